// The `tessarik file` job: a CSV or Parquet input decoded into a CSV or
// Parquet output, with its C ABI (file_api.h). Columnar layer.
#include <arrow/csv/writer.h>
#include <arrow/io/compressed.h>
#include <arrow/io/file.h>
#include <arrow/ipc/writer.h>
#include <arrow/util/compression.h>
#include <fcntl.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/file_reader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "archive/tables.h"
#include "base/fatal.h"
#include "base/quoted.h"
#include "base/unicode.h"
#include "columnar/abi_entry.h"
#include "columnar/arrow_io.h"
#include "columnar/csv_io.h"
#include "columnar/descriptor_io.h"
#include "columnar/file_api.h"
#include "columnar/ids.h"
#include "columnar/parquet_io.h"
#include "columnar/parquet_out.h"
#include "columnar/test_panic.h"
#include "records/json_cursor.h"
#include "runtime/abi_error.h"
#include "runtime/pool.h"

namespace tessarik {

namespace {

// The name used for the output in messages when no output path is given.
constexpr char kStandardOutput[] = "standard output";
// Detection compares the first four bytes of the stream with this; an input shorter than four
// bytes can't match, so it is read as CSV.
constexpr char kParquetMagic[] = "PAR1";
// Spooling reads and writes the input in pieces of 1 MiB (2^20 bytes).
constexpr int64_t kSpoolChunk = int64_t{1} << 20;

std::string system_text(int error) { return std::system_category().message(error); }

// Unwraps an Arrow result, or throws an I/O ArrowError made of `prefix` and the status message
// alone.
template <class T>
T ok_or(arrow::Result<T> r, const std::string& prefix) {
  if (!r.ok()) throw ArrowError::io(prefix + r.status().message());
  return *std::move(r);
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// searched again and the loop always ends.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// A descriptor closed with its owner.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A Parquet input that is not a file we can reopen (standard input, a pipe)
// is copied to an unnamed temporary file first: its footer, which says
// where everything is, comes last. TMPDIR chooses the directory.
std::unique_ptr<Fd> spool(arrow::io::InputStream& in, const std::string& shown) {
  // TMPDIR when it is set and not empty, else /tmp.
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/tessarik-input-XXXXXX";
  // mkstemp fills in the XXXXXX of `pattern` in place, so later messages name the file actually
  // created.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    throw ArrowError::io(shown + ": spooling to " + utf8_lossy(pattern) + ": " + system_text(errno));
  }
  // Owned before anything else can throw, so the descriptor is closed on every failure below.
  auto owned = std::make_unique<Fd>(fd);
  ::unlink(pattern.c_str());
  while (true) {
    // Lets a cancel stop a long copy between chunks.
    interruption_point();
    auto chunk = in.Read(kSpoolChunk);
    if (!chunk.ok()) throw ArrowError::io(shown + ": " + chunk.status().message());
    // An empty chunk is the end of the stream.
    if ((*chunk)->size() == 0) break;
    const uint8_t* at = (*chunk)->data();
    int64_t left = (*chunk)->size();
    // write may take fewer bytes than asked, or be interrupted by a signal (EINTR, retried); the
    // loop goes on until the whole chunk is on disk.
    while (left > 0) {
      const ssize_t n = ::write(fd, at, static_cast<size_t>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        throw ArrowError::io(shown + ": spooling to " + utf8_lossy(pattern) + ": " + system_text(errno));
      }
      at += n;
      left -= n;
    }
  }
  return owned;
}

// Rows per distinct Error Code value ("" for none).
class Tally {
 public:
  // A Utf8 column, or one dictionary-encoded over Utf8 values.
  void add(const arrow::Array& column) {
    // A null index counts as the empty value, the same as a null in a plain Utf8 column.
    if (column.type_id() == arrow::Type::DICTIONARY) {
      const auto& encoded = static_cast<const arrow::DictionaryArray&>(column);
      const auto& values = static_cast<const arrow::StringArray&>(*encoded.dictionary());
      for (int64_t i = 0; i < encoded.length(); ++i) {
        count(encoded.IsNull(i) ? std::string_view() : values.GetView(encoded.GetValueIndex(i)));
      }
      return;
    }
    const auto& values = static_cast<const arrow::StringArray&>(column);
    for (int64_t i = 0; i < values.length(); ++i) {
      count(values.IsNull(i) ? std::string_view() : values.GetView(i));
    }
  }
  // The map's transparent comparator looks the view up without building a string; only a value not
  // seen before is copied.
  void count(std::string_view v) {
    auto it = by_value_.find(v);
    if (it == by_value_.end()) it = by_value_.emplace(std::string(v), 0).first;
    ++it->second;
  }
  // Rows per code: "1,7" counts under 1 and 7, "" under "none".
  std::map<std::string, uint64_t> by_code() const {
    std::map<std::string, uint64_t> out;
    for (const auto& [value, rows] : by_value_) {
      if (value.empty()) {
        out["none"] += rows;
        continue;
      }
      size_t from = 0;
      while (true) {
        const size_t comma = value.find(',', from);
        out[value.substr(from, comma == std::string::npos ? std::string::npos : comma - from)] += rows;
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
    }
    return out;
  }

 private:
  std::map<std::string, uint64_t, std::less<>> by_value_;
};

// The output schema with every projected column labelled by its element's
// flat variable code, checked against the other labels as the decoder
// checks its own.
std::shared_ptr<arrow::Schema> code_labels(const Db& db, const arrow::Schema& schema, size_t projected) {
  // The passthrough columns come first and the projected ones last: with 5 fields and 3 projected,
  // relabelling starts at index 2.
  const size_t first = static_cast<size_t>(schema.num_fields()) - projected;
  arrow::FieldVector fields = schema.fields();
  std::vector<std::string> used;
  // The passthrough names are reserved first; each new code is added too, so a code that repeats
  // an earlier code is also refused.
  for (size_t i = 0; i < first; ++i) used.push_back(fields[i]->name());
  for (size_t i = first; i < fields.size(); ++i) {
    // The element id comes from the field's "element_id" metadata; a missing key or an id with no
    // element row fails the job.
    const auto id = fields[i]->metadata()->Get("element_id");
    const ArchivedElement* row = id.ok() ? db.element(std::stoi(*id)) : nullptr;
    if (row == nullptr) throw ArrowError::io("no element row for output column " + fields[i]->name());
    std::string label(db.str(row->code));
    if (std::find(used.begin(), used.end(), label) != used.end()) {
      throw ArrowError::invalid("projected column " + quoted_form(label) +
                                " collides with a passthrough column of the same name; rename "
                                "the input column or drop that element from the projection");
    }
    used.push_back(label);
    fields[i] = fields[i]->WithName(std::move(label));
  }
  return arrow::schema(std::move(fields));
}

// The column names of a Parquet source's first file, for a message about
// columns that are not there; none when they cannot be read (the source
// then fails in its own words).
std::vector<std::string> parquet_columns(const std::string& path) {
  // Any failure, thrown or returned, gives an empty list; the caller then sends no column names.
  try {
    const std::vector<std::string> files = expand_src(path);
    // A directory path expands to several files; only the first one's schema is read.
    auto in = arrow::io::ReadableFile::Open(files.at(0));
    if (!in.ok()) return {};
    std::shared_ptr<arrow::Schema> schema;
    auto opened = parquet::arrow::OpenFile(*in, columnar_pool());
    if (!opened.ok() || !(*opened)->GetSchema(&schema).ok()) return {};
    return schema->field_names();
  } catch (const std::exception&) {
    return {};
  }
}

// A JSON string of a text (the codes and names come from files).
std::string json_string(std::string_view text) {
  // Bytes that are not UTF-8 are replaced first; the buffer is sized for the worst escape of each
  // byte plus the two quotes, then cut to where the cursor stopped.
  const std::string valid = utf8_lossy(text);
  std::string out(valid.size() * json::kEscapedBytes + 2, '\0');
  json::JsonCursor cursor(out.data());
  cursor.quoted(valid);
  out.resize(static_cast<size_t>(cursor.end() - out.data()));
  return out;
}

}  // namespace

// One decode from an input to an output. The constructor opens the input and fixes schema_; run()
// may be called once; cancel() and progress() only touch atomics, so another thread may call them
// while run() works.
class FileJob {
 public:
  // `columns` receives the input's column names once they are read.
  FileJob(const TkFileOptions& o, std::vector<std::string>& columns);
  void run();
  void cancel() { cancel_.store(true, std::memory_order_relaxed); }
  TkFileProgress progress() const;
  std::string summary() const;

 private:
  std::shared_ptr<arrow::RecordBatch> next_decoded();

  // The embedded database that resolves element ids.
  const Db& db_;
  std::string shown_;
  std::optional<std::string> output_;
  uint8_t output_format_;
  // Parquet output: the stream's text dictionaries, one per projected column.
  std::vector<TextDictionary> dictionaries_;
  uint8_t compression_;
  uint64_t batch_size_;
  // CSV input.
  std::unique_ptr<CsvSource> csv_;
  // Set only for CSV input; a Parquet iterator carries its own decoder.
  std::optional<ArrowDecoder> decoder_;
  // Parquet input (and its spooled copy, when it came through a pipe).
  std::unique_ptr<Fd> spooled_;
  // The /proc/self/fd path of the spooled copy; messages that contain it are rewritten to name the
  // input as shown_.
  std::optional<std::string> spooled_path_;
  std::unique_ptr<ParquetChunkIter> parquet_;
  // Rows declared by the Parquet footers; stays 0 for CSV.
  uint64_t total_rows_ = 0;

  std::shared_ptr<arrow::Schema> schema_;
  // True when schema_ carries code labels, so each decoded batch is rebuilt under those names.
  bool relabel_ = false;
  // Index of the Error Code column in the output; without one the summary reports error_codes as
  // null.
  std::optional<int> code_column_;
  Tally tally_;
  bool ran_ = false;
  // Read and written from other threads through tessarik_file_cancel and tessarik_file_progress.
  std::atomic<bool> cancel_{false};
  std::atomic<uint64_t> rows_{0};
  std::atomic<double> decoded_fraction_{0.0};
};

FileJob::FileJob(const TkFileOptions& o, std::vector<std::string>& columns)
    : db_(Db::embedded()),
      shown_(text(o.shown).value_or("standard input")),
      output_(text(o.output)),
      output_format_(o.output_format),
      compression_(o.output_compression),
      batch_size_(o.decode.batch_size) {
  // Checked before the input is opened, so a bad format fails before any read.
  if (output_format_ != TK_FORMAT_CSV && output_format_ != TK_FORMAT_PARQUET) {
    throw ArrowError::invalid("unknown output format");
  }
  const std::optional<std::string> path = text(o.input);
  const std::vector<ColumnSpec> specs = column_specs(o.decode);
  const bool id_labels = o.labels == TK_LABEL_ID;

  struct stat st {};
  // A stat failure, such as a missing path, counts as not reopenable; the open below then reports
  // its errno.
  const bool reopenable =
      path && ::stat(path->c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
  const auto parquet_opts = [&] {
    return ParquetOpts{specs, text(o.decode.vin_column), text(o.decode.year_column), o.decode.batch_size,
                       o.decode.sample_rows, id_labels};
  };
  // Only an explicitly requested Parquet input is read by path; with detection, a file takes the
  // stream route below and is spooled when it turns out to be Parquet.
  if (o.input_format == TK_FORMAT_PARQUET && reopenable) {
    columns = parquet_columns(*path);
    parquet_ = std::make_unique<ParquetChunkIter>(db_, *path, parquet_opts());
  } else {
    // Read once, front to back.
    const int fd = path ? ::open(path->c_str(), O_RDONLY | O_CLOEXEC) : ::dup(0);
    if (fd < 0) throw ArrowError::io(shown_ + ": " + system_text(errno));
    auto raw = std::make_shared<DescriptorInput>(fd);
    std::optional<int64_t> size;
    // The size is known only for a regular file; for a pipe the CSV fraction stays unknown.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) size = st.st_size;
    auto buffered = ok_or(
        arrow::io::BufferedInputStream::Create(64 * 1024, columnar_pool(), raw), shown_ + ": ");
    uint8_t format = o.input_format;
    if (format == TK_FORMAT_DETECT) {
      // Peeking consumes nothing, so the CSV reader or the spool still sees these four bytes.
      const std::string_view head = ok_or(peek_front(*buffered, 4), shown_ + ": ");
      format = head == kParquetMagic ? TK_FORMAT_PARQUET : TK_FORMAT_CSV;
    }
    if (format == TK_FORMAT_PARQUET) {
      // Spools from the buffered stream, so the bytes already peeked are part of the copy.
      spooled_ = spool(*buffered, shown_);
      spooled_path_ = "/proc/self/fd/" + std::to_string(spooled_->get());
      columns = parquet_columns(*spooled_path_);
      try {
        // The iterator's messages name the /proc path; they are rewritten to name the input as the
        // user gave it.
        parquet_ = std::make_unique<ParquetChunkIter>(db_, *spooled_path_, parquet_opts());
      } catch (const ArrowError& e) {
        std::string message = e.what();
        replace_all(message, *spooled_path_, shown_);
        throw ArrowError(e.kind(), message);
      }
    } else {
      CsvOpts csv{text(o.decode.vin_column), text(o.decode.year_column), o.decode.batch_size,
                  o.decode.sample_rows, o.delimiter};
      // `columns` is filled as soon as the header is read, even when this constructor then throws
      // over missing columns.
      csv_ = std::make_unique<CsvSource>(std::move(raw), std::move(buffered), shown_, size, csv, &columns);
      // The decoder reads the columns the CSV source found, under the names it reports.
      decoder_.emplace(ArrowDecoder::make(db_, *csv_->schema(),
                                          ArrowOpts{specs, csv_->vin_name(), csv_->year_name(), id_labels}));
    }
  }

  size_t projected = 0;
  if (parquet_) {
    schema_ = parquet_->schema();
    // The count of decoded element columns; the columns before them are passthrough.
    projected = parquet_->decoder().ids().size();
    // The total, for the progress display only: a footer that cannot be
    // read here fails the decode in its own words.
    for (const std::string& file : expand_src(spooled_path_ ? *spooled_path_ : *path)) {
      auto in = arrow::io::ReadableFile::Open(file);
      if (!in.ok()) continue;
      try {
        total_rows_ += static_cast<uint64_t>(parquet::ReadMetaData(*in)->num_rows());
      } catch (const std::exception&) {
      }
    }
  } else {
    schema_ = decoder_->schema();
    projected = decoder_->ids().size();
  }
  // Code labels replace the decoder's names only in schema_; the batches are relabelled in run().
  if (o.labels == TK_LABEL_CODE) {
    schema_ = code_labels(db_, *schema_, projected);
    relabel_ = true;
  }
  for (int i = 0; i < schema_->num_fields(); ++i) {
    const auto& metadata = schema_->field(i)->metadata();
    // Should several fields carry the Error Code element id, the last one is tallied.
    if (metadata && metadata->Get("element_id").ValueOr("") == std::to_string(element::kErrorCode)) {
      code_column_ = i;
    }
  }
}

// Returns the next decoded batch, or null once the input is used up; for Parquet, it moves on to
// the next file until a batch comes or no files are left.
std::shared_ptr<arrow::RecordBatch> FileJob::next_decoded() {
  std::shared_ptr<arrow::RecordBatch> batch;
  if (csv_) {
    batch = csv_->next();
  } else {
    while (!batch) {
      if (!parquet_->has_file() && parquet_->advance_file() == ParquetChunkIter::Advance::NoFilesLeft) {
        return nullptr;
      }
      auto read = parquet_->read_batch();
      if (!read.ok()) throw ArrowError::io("reading row group: " + read.status().ToString());
      batch = *std::move(read);
    }
  }
  if (!batch) return nullptr;
  // A broken invariant while decoding is reported as a decode stream
  // reports it, whichever command met it.
  try {
    test_panic_point();
    const ArrowDecoder& decoder = csv_ ? *decoder_ : parquet_->decoder();
    // Sized on the first batch, one dictionary per projected column; kept across batches so the
    // Parquet output shares them. For CSV output it stays empty.
    if (output_format_ == TK_FORMAT_PARQUET && dictionaries_.empty()) {
      dictionaries_.resize(decoder.ids().size());
    }
    return decoder.decode_batch(batch->columns(), dictionaries_);
  } catch (const FatalError& e) {
    // A FatalError from decoding ends in fatal() with the same wording as the decode stream uses.
    fatal(std::string("panic while decoding: ") + e.what());
  }
}

void FileJob::run() {
  // A second run is refused, as the input has already been read.
  if (ran_) throw ArrowError::invalid("this job has already run");
  ran_ = true;
  // Each interruption_point() below runs this check; a cancel surfaces as Interrupted at the next
  // one.
  InterruptScope scope([this] {
    if (cancel_.load(std::memory_order_relaxed)) throw Interrupted();
  });
  const std::string out_shown = output_ ? utf8_lossy(*output_) : kStandardOutput;
  // An existing output is truncated; standard output is duplicated so closing the stream leaves
  // descriptor 1 open.
  const int fd =
      output_ ? ::open(output_->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666) : ::dup(1);
  if (fd < 0) throw ArrowError::io(out_shown + ": " + system_text(errno));
  std::shared_ptr<arrow::io::OutputStream> file = std::make_shared<DescriptorStream>(fd);
  std::shared_ptr<arrow::io::OutputStream> sink = file;
  // The compressed stream takes the codec by pointer, so the codec is held here for the whole run.
  std::unique_ptr<arrow::util::Codec> codec;
  if (output_format_ == TK_FORMAT_CSV && compression_ != TK_PLAIN) {
    const auto type = compression_ == TK_GZIP  ? arrow::Compression::GZIP
                      : compression_ == TK_BZ2 ? arrow::Compression::BZ2
                                               : arrow::Compression::ZSTD;
    codec = ok_or(arrow::util::Codec::Create(type), out_shown + ": ");
    sink = ok_or(arrow::io::CompressedOutputStream::Make(codec.get(), file), out_shown + ": ");
  }
  const std::string writing = "writing " + out_shown + ": ";
  std::shared_ptr<arrow::ipc::RecordBatchWriter> csv_writer;
  std::unique_ptr<parquet::arrow::FileWriter> parquet_writer;
  if (output_format_ == TK_FORMAT_CSV) {
    // The CSV writer writes a header line from schema_, code labels included.
    csv_writer = ok_or(arrow::csv::MakeCSVWriter(sink, schema_), writing);
  } else {
    parquet_writer = ok_or(open_parquet_writer(*schema_, sink, batch_size_), writing);
  }

  try {
    while (true) {
      interruption_point();
      std::shared_ptr<arrow::RecordBatch> batch = next_decoded();
      if (!batch) break;
      if (relabel_) {
        // The labels of schema_, the types of the batch (dictionary-encoded
        // text columns among them).
        std::shared_ptr<arrow::Schema> labelled = schema_;
        for (int i = 0; i < labelled->num_fields(); ++i) {
          const auto& type = batch->column(i)->type();
          if (!type->Equals(*labelled->field(i)->type())) {
            labelled = ok_or(labelled->SetField(i, labelled->field(i)->WithType(type)), writing);
          }
        }
        batch = arrow::RecordBatch::Make(std::move(labelled), batch->num_rows(), batch->columns());
      }
      // Tallied from each batch as it is written, so the counts cover exactly the rows written.
      if (code_column_) tally_.add(*batch->column(*code_column_));
      const arrow::Status st =
          csv_writer ? csv_writer->WriteRecordBatch(*batch) : parquet_writer->WriteRecordBatch(*batch);
      if (!st.ok()) throw ArrowError::io(writing + st.message());
      rows_.fetch_add(static_cast<uint64_t>(batch->num_rows()), std::memory_order_relaxed);
      // The share of a CSV input behind the rows written, not behind what
      // the reader has read ahead.
      if (csv_) decoded_fraction_.store(csv_->fraction().value_or(0.0), std::memory_order_relaxed);
    }
  } catch (const ArrowError& e) {
    // Only errors that may name the spooled copy are rewritten; all others pass unchanged.
    if (!spooled_path_) throw;
    std::string message = e.what();
    replace_all(message, *spooled_path_, shown_);
    throw ArrowError(e.kind(), message);
  }
  // Set to 1.0 once the whole input has been decoded.
  decoded_fraction_.store(1.0, std::memory_order_relaxed);
  // Close in order: the writer (Parquet footer, CSV flush), then the compressor when there is one
  // (its trailer), then the file; each step runs only after the one before it succeeds.
  arrow::Status st = csv_writer ? csv_writer->Close() : parquet_writer->Close();
  if (st.ok() && sink != file) st = sink->Close();
  if (st.ok()) st = file->Close();
  if (!st.ok()) throw ArrowError::io("finalizing " + out_shown + ": " + st.message());
}

// CSV reports the share behind written rows when the input size is known; Parquet reports rows
// over the footer total, capped at 1; otherwise -1.
TkFileProgress FileJob::progress() const {
  const uint64_t rows = rows_.load(std::memory_order_relaxed);
  double fraction = -1.0;
  if (csv_) {
    if (csv_->fraction()) fraction = decoded_fraction_.load(std::memory_order_relaxed);
  } else if (total_rows_ > 0) {
    fraction = std::min(1.0, static_cast<double>(rows) / static_cast<double>(total_rows_));
  }
  return {rows, fraction, total_rows_};
}

// Example: {"rows":3,"unreadable_years":0,"error_codes":{"1":2,"none":1}}; unreadable_years is
// always 0 for Parquet input.
std::string FileJob::summary() const {
  std::string out = "{\"rows\":" + std::to_string(rows_.load()) +
                    ",\"unreadable_years\":" + std::to_string(csv_ ? csv_->unreadable_years() : 0) +
                    ",\"error_codes\":";
  if (!code_column_) return out + "null}";
  out += "{";
  bool first = true;
  for (const auto& [code, rows] : tally_.by_code()) {
    if (!first) out += ",";
    first = false;
    out += json_string(code) + ":" + std::to_string(rows);
  }
  return out + "}}";
}

namespace {

// Hands a text to the caller, who frees it with tessarik_file_free_bytes.
void give(const std::string& value, TkBytes* out) {
  // One byte more than the text, so the copy carries the terminating NUL; the length leaves it
  // out.
  out->data = static_cast<char*>(std::malloc(value.size() + 1));
  if (out->data == nullptr) throw std::bad_alloc();
  std::memcpy(out->data, value.data(), value.size() + 1);
  out->length = value.size();
}

std::string json_array(const std::vector<std::string>& texts) {
  std::string out = "[";
  // A size above 1 means an entry already follows the opening bracket, so a comma goes first.
  for (const std::string& t : texts) out += (out.size() > 1 ? "," : "") + json_string(t);
  return out + "]";
}

}  // namespace

}  // namespace tessarik

// Wraps the job so the C side only ever holds an opaque handle.
struct TkFileJob {
  TkFileJob(const TkFileOptions& options, std::vector<std::string>& columns) : job(options, columns) {}
  tessarik::FileJob job;
};

extern "C" {

uint32_t tessarik_file_abi(void) { return TESSARIK_FILE_ABI; }

int32_t tessarik_file_open(const TkFileOptions* options, TkFileJob** job, TkBytes* columns, TkError* error) {
  columns->data = nullptr;
  columns->length = 0;
  std::vector<std::string> names;
  // `names` is filled by the constructor even when it throws, which is how a failed open can still
  // list the input's columns.
  const int32_t status = tessarik::entry(error, [&] { *job = new TkFileJob(*options, names); });
  // Column names are returned only with TK_INVALID; the second call gets no error slot, so its own
  // failure leaves `columns` null and the open's status stands.
  if (status == TK_INVALID && !names.empty()) {
    tessarik::entry(nullptr, [&] { tessarik::give(tessarik::json_array(names), columns); });
  }
  return status;
}

int32_t tessarik_file_run(TkFileJob* job, TkError* error) {
  return tessarik::entry(error, [&] { job->job.run(); });
}

// Only sets a flag; the running job sees it at its next interruption point.
void tessarik_file_cancel(TkFileJob* job) { job->job.cancel(); }

void tessarik_file_progress(const TkFileJob* job, TkFileProgress* out) { *out = job->job.progress(); }

int32_t tessarik_file_summary(const TkFileJob* job, TkBytes* out, TkError* error) {
  return tessarik::entry(error, [&] { tessarik::give(job->job.summary(), out); });
}

// Deleting the job closes its input, its spooled copy and any reader it still holds.
void tessarik_file_free(TkFileJob* job) { delete job; }

// Reset after freeing, so a second call frees a null pointer, which does nothing.
void tessarik_file_free_bytes(TkBytes* bytes) {
  std::free(bytes->data);
  bytes->data = nullptr;
  bytes->length = 0;
}

void tessarik_file_free_error(TkError* error) {
  std::free(error->message);
  error->message = nullptr;
  error->length = 0;
}

}  // extern "C"
