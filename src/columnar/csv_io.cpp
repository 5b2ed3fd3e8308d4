// CSV files as a columnar decode source. Columnar layer.
#include "columnar/csv_io.h"

#include <arrow/io/buffered.h>
#include <arrow/io/compressed.h>
#include <arrow/io/memory.h>
#include <arrow/util/compression.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/unicode.h"
#include "columnar/arrow_io.h"
#include "columnar/sniff.h"

namespace tessarik {

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
// The reader's blocks of text: no row can be longer than one. Rows are
// decoded a batch at a time whatever the block holds, so a block only needs
// to be large enough for the longest row: 16 MiB, or up to 64 MiB when the
// first rows are that long.
constexpr int64_t kBlock = 16 * kMiB;
// Caps the head probe, which doubles from 1 MiB up to this size, and is also the upper bound when
// the constructor sizes the reader's blocks.
constexpr int64_t kMaxBlock = 64 * kMiB;
// Lines looked at to choose the delimiter.
constexpr size_t kDelimiterLines = 20;
// Tried in this order, and a delimiter replaces the current best only with strictly more fields,
// so on a tie the earlier one here wins.
constexpr std::array<char, 4> kDelimiters = {',', ';', '\t', '|'};
// Longest message text taken from the CSV reader (which may quote a row).
constexpr size_t kMaxReaderMessage = 300;

// Counts the bytes read through another stream (the decompressed text).
class CountedInput final : public arrow::io::InputStream {
 public:
  explicit CountedInput(std::shared_ptr<arrow::io::InputStream> inner) : inner_(std::move(inner)) {}
  arrow::Status Close() override { return inner_->Close(); }
  bool closed() const override { return inner_->closed(); }
  // Tell reports bytes passed through rather than the inner stream's position, so for compressed
  // input it counts decompressed text from zero.
  arrow::Result<int64_t> Tell() const override { return count_.load(std::memory_order_relaxed); }
  arrow::Result<int64_t> Read(int64_t nbytes, void* out) override {
    ARROW_ASSIGN_OR_RAISE(const int64_t n, inner_->Read(nbytes, out));
    // Relaxed is enough because the count is only read as a progress estimate and orders no other
    // data.
    count_.fetch_add(n, std::memory_order_relaxed);
    return n;
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(int64_t nbytes) override {
    ARROW_ASSIGN_OR_RAISE(auto buffer, inner_->Read(nbytes));
    count_.fetch_add(buffer->size(), std::memory_order_relaxed);
    return buffer;
  }
  int64_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<arrow::io::InputStream> inner_;
  std::atomic<int64_t> count_{0};
};

// The constructor passes 10 bytes, exactly what the bzip2 test needs: three letters, one digit and
// a six-byte magic. A shorter head fails every test and yields nullopt, meaning plain text.
std::optional<arrow::Compression::type> compression_of(std::string_view head) {
  const auto starts = [&](std::string_view magic) { return head.substr(0, magic.size()) == magic; };
  if (starts("\x1f\x8b")) return arrow::Compression::GZIP;
  if (starts("\x28\xb5\x2f\xfd")) return arrow::Compression::ZSTD;
  // "BZh", the block size digit, then a block's or the end's magic.
  if (head.size() >= 10 && starts("BZh") && head[3] >= '1' && head[3] <= '9' &&
      (head.substr(4, 6) == "\x31\x41\x59\x26\x53\x59" || head.substr(4, 6) == "\x17\x72\x45\x38\x50\x90")) {
    return arrow::Compression::BZ2;
  }
  return std::nullopt;
}

// The ends of the complete records in `text` (past each record's newline),
// at most `limit` of them; a newline inside quotes belongs to its field.
std::vector<size_t> record_ends(std::string_view text, size_t limit) {
  std::vector<size_t> ends;
  bool quoted = false;
  // Each quote toggles the state, so a doubled quote inside a field leaves it unchanged. For
  // example, in a,"x\ny"\nb\n the first newline is quoted, so the ends are {8, 10}.
  for (size_t i = 0; i < text.size() && ends.size() < limit; ++i) {
    if (text[i] == '"') quoted = !quoted;
    else if (text[i] == '\n' && !quoted) ends.push_back(i + 1);
  }
  return ends;
}

// Counts unquoted delimiters plus one, so an empty record is one field; with ';' the record
// a;b;"c;d" has 3 fields.
size_t field_count(std::string_view record, char delimiter) {
  size_t fields = 1;
  bool quoted = false;
  for (char c : record) {
    if (c == '"') quoted = !quoted;
    else if (c == delimiter && !quoted) ++fields;
  }
  return fields;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// [+-] digits [. digits] [e [+-] digits], or [+-] . digits [e ...]: the
// numbers a caller year may be written as (2015, 2015.0, 2.015e3).
bool is_number(std::string_view s) {
  size_t i = 0;
  const auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

std::string reader_message(const arrow::Status& status) {
  std::string message = status.message();
  // The cut is in bytes and can fall inside a multibyte character, so the result goes through
  // utf8_lossy.
  if (message.size() > kMaxReaderMessage) message = message.substr(0, kMaxReaderMessage) + "...";
  return utf8_lossy(message);
}

}  // namespace

char sniff_delimiter(std::string_view head) {
  // Only complete records are judged; a trailing partial line is ignored unless there is no
  // complete record at all.
  const std::vector<size_t> ends = record_ends(head, kDelimiterLines);
  std::vector<std::string_view> lines;
  size_t from = 0;
  for (size_t end : ends) {
    lines.push_back(head.substr(from, end - from));
    from = end;
  }
  // Guarantees lines[0] exists for both passes below.
  if (lines.empty()) lines.push_back(head);  // one line, without its end
  char best = '\0';
  size_t best_fields = 1;
  // First pass: a delimiter must give the same count, greater than one, on every sampled line. For
  // example, vin;year over rows X;2015 makes ';' steady at 2 fields.
  for (char d : kDelimiters) {
    const size_t fields = field_count(lines[0], d);
    const bool steady = std::all_of(lines.begin(), lines.end(),
                                    [&](std::string_view l) { return field_count(l, d) == fields; });
    if (steady && fields > best_fields) best = d, best_fields = fields;
  }
  if (best != '\0') return best;
  // Fallback when no delimiter is steady: the most fields on the first line alone, and ',' if
  // every candidate gives one field.
  for (char d : kDelimiters) {
    const size_t fields = field_count(lines[0], d);
    if (fields > best_fields) best = d, best_fields = fields;
  }
  return best != '\0' ? best : ',';
}

CsvSource::CsvSource(std::shared_ptr<DescriptorInput> input,
                     std::shared_ptr<arrow::io::BufferedInputStream> buffered, std::string shown,
                     std::optional<int64_t> size, const CsvOpts& opts, std::vector<std::string>* header)
    : shown_(std::move(shown)), size_(size), raw_(std::move(input)) {
  // fail prefixes the shown name to an Arrow status. ok unwraps a Result or throws that error, so
  // every setup failure surfaces as ArrowError::io.
  const auto fail = [&](const arrow::Status& s) -> ArrowError {
    return ArrowError::io(shown_ + ": " + reader_message(s));
  };
  const auto ok = [&](auto result) {
    if (!result.ok()) throw fail(result.status());
    return *std::move(result);
  };

  // Compression, by the first bytes.
  std::shared_ptr<arrow::io::BufferedInputStream> text;
  if (const auto codec_type = compression_of(ok(peek_front(*buffered, 10)))) {
    // The codec is kept as a member because the compressed stream receives only its raw pointer,
    // so it must outlive the stream.
    codec_ = ok(arrow::util::Codec::Create(*codec_type));
    auto counted = std::make_shared<CountedInput>(
        ok(arrow::io::CompressedInputStream::Make(codec_.get(), buffered)));
    // text_read_ reports how much text exists for the CSV reader to draw on: decompressed bytes
    // through CountedInput, or raw bytes when uncompressed. next() divides by it for progress.
    text_read_ = [counted] { return counted->count(); };
    text = ok(arrow::io::BufferedInputStream::Create(kMiB, columnar_pool(), counted));
  } else {
    const auto raw = raw_;
    text_read_ = [raw] { return raw->bytes_read(); };
    text = buffered;
  }
  text_ = text;

  // The first lines: enough for the sample, and for one full row at least.
  const size_t wanted = static_cast<size_t>(std::max<uint64_t>(opts.sample_rows, 1)) + 1;
  std::string_view head;
  std::vector<size_t> ends;
  bool at_end = false;
  // Peeks 1, 2, 4, and up to 64 MiB until enough records are seen or a short peek shows the input
  // has ended. At 64 MiB, fewer records are accepted if there is at least one.
  for (int64_t n = kMiB;; n *= 2) {
    head = ok(peek_front(*text, n));
    ends = record_ends(head, wanted);
    at_end = static_cast<int64_t>(head.size()) < n;
    if (ends.size() >= wanted || at_end) break;
    if (n >= kMaxBlock) {
      if (!ends.empty()) break;
      throw ArrowError::io(shown_ + ": no line ends within the first " + std::to_string(kMaxBlock / kMiB) +
                           " MiB; this is not a CSV file of VINs (or a quote is never closed)");
    }
  }
  // An owned copy: the stream's buffer moves on once the reader starts.
  const std::string sample_text(at_end ? head : head.substr(0, ends.back()));
  // A nonzero opts.delimiter is used as given; '\0' asks for sniffing.
  delimiter_ = opts.delimiter != '\0' ? opts.delimiter : sniff_delimiter(sample_text);

  auto parse = arrow::csv::ParseOptions::Defaults();
  parse.delimiter = delimiter_;
  // Matches record_ends, which also treats a quoted newline as part of its field.
  parse.newlines_in_values = true;

  // The sample, with the types the values suggest (for sniffing).
  auto read = arrow::csv::ReadOptions::Defaults();
  read.use_threads = false;
  // One byte more than the sample keeps it in a single block, so one ReadNext returns every
  // sampled row.
  read.block_size = static_cast<int32_t>(sample_text.size() + 1);
  auto sample_reader = ok(arrow::csv::StreamingReader::Make(
      arrow::io::default_io_context(),
      std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(sample_text)), read, parse,
      arrow::csv::ConvertOptions::Defaults()));
  const std::shared_ptr<arrow::Schema> sample_schema = sample_reader->schema();
  if (header != nullptr) *header = sample_schema->field_names();
  std::shared_ptr<arrow::RecordBatch> sample;
  if (const arrow::Status st = sample_reader->ReadNext(&sample); !st.ok()) throw fail(st);
  // An empty first batch counts as no sample, so the callback below yields null.
  if (sample && sample->num_rows() == 0) sample = nullptr;
  const size_t sample_limit = static_cast<size_t>(std::max<uint64_t>(opts.sample_rows, 1));
  // Slice clamps to the rows present and trims to sample_rows, with a minimum of one.
  if (sample) sample = sample->Slice(0, static_cast<int64_t>(sample_limit));

  const SourceColumns found = find_columns(*sample_schema, opts.vin_column, opts.year_column, sample_limit,
                                           [&] { return sample; }, shown_);
  const arrow::FieldVector& fields = sample_schema->fields();
  vin_name_ = fields[found.vin]->name();
  arrow::FieldVector read_fields = {arrow::field(vin_name_, arrow::binary())};
  auto convert = arrow::csv::ConvertOptions::Defaults();
  null_values_ = convert.null_values;
  // Only the chosen columns are converted, and both as binary, so a bad year is counted and nulled
  // by year_values instead of failing the read.
  convert.include_columns = {vin_name_};
  convert.column_types[vin_name_] = arrow::binary();
  if (found.year) {
    year_name_ = fields[*found.year]->name();
    // When the year column is the VIN column, read_year_ stays false and no second column is read.
    read_year_ = *found.year != found.vin;
  }
  if (read_year_) {
    read_fields.push_back(arrow::field(*year_name_, arrow::float64()));
    convert.include_columns.push_back(*year_name_);
    convert.column_types[*year_name_] = arrow::binary();
  }
  schema_ = arrow::schema(read_fields);

  // The longest complete record in the head, in bytes.
  int64_t longest = 0;
  for (size_t i = 0, from = 0; i < ends.size(); from = ends[i++]) {
    longest = std::max(longest, static_cast<int64_t>(ends[i] - from));
  }
  // Twice the longest row, clamped to 16–64 MiB: a 10 MiB row gives 20 MiB blocks, and a 40 MiB
  // row gives 64 MiB.
  block_size_ = static_cast<int32_t>(std::clamp(2 * longest, kBlock, kMaxBlock));
  batch_size_ =
      static_cast<int64_t>(std::clamp<uint64_t>(opts.batch_size, 1, std::numeric_limits<int32_t>::max()));
  // Fresh options drop the sample's single-threaded setting and block size.
  read = arrow::csv::ReadOptions::Defaults();
  read.block_size = block_size_;
  reader_ =
      ok(arrow::csv::StreamingReader::Make(arrow::io::default_io_context(), text_, read, parse, convert));
}

CsvSource::~CsvSource() = default;

std::shared_ptr<arrow::RecordBatch> CsvSource::next() {
  // Each Arrow block is kept and handed out in slices of batch_size_; another block is read only
  // after offset_ has passed the current one's end.
  if (!block_ || offset_ >= block_->num_rows()) {
    block_ = nullptr;
    offset_ = 0;
    while (!block_) {
      std::shared_ptr<arrow::RecordBatch> batch;
      const arrow::Status st = reader_->ReadNext(&batch);
      if (!st.ok()) {
        // Arrow says "straddling object straddles two block boundaries".
        if (st.message().find("straddl") != std::string::npos) {
          throw ArrowError::io(shown_ + ": a CSV row after row " + std::to_string(rows_) +
                               " is longer than " + std::to_string(block_size_ / kMiB) +
                               " MiB, more than any VIN or year needs (is a quote never closed?)");
        }
        throw ArrowError::io(shown_ + ": " + reader_message(st));
      }
      // End of input: progress is set to complete and null is returned.
      if (!batch) {
        fraction_.store(1.0, std::memory_order_relaxed);
        return nullptr;
      }
      if (batch->num_rows() == 0) continue;
      arrow::ArrayVector columns;
      columns.reserve(2);
      columns.push_back(batch->column(0));
      // Column 1 is the year because include_columns lists the VIN first.
      if (read_year_) columns.push_back(year_values(*batch->column(1)));
      block_ = arrow::RecordBatch::Make(schema_, batch->num_rows(), std::move(columns));
      // block_start_ and block_end_ are fractions of the input size; the next block starts where
      // the last one ended.
      block_start_ = block_end_;
      if (size_ && *size_ > 0) {
        // Where this block ends in the input: the reader's count of text
        // processed, scaled to the input's bytes when it is compressed.
        const double text_read = static_cast<double>(text_read_());
        // Example: the reader has used 30 MB of 60 MB of decompressed text while 10 MB of a 100 MB
        // file was read, so done is 0.5 and block_end_ is 0.05.
        const double done = text_read > 0 ? static_cast<double>(reader_->bytes_read()) / text_read : 0.0;
        block_end_ = done * static_cast<double>(raw_->bytes_read()) / static_cast<double>(*size_);
      }
    }
  }
  const int64_t length = std::min(batch_size_, block_->num_rows() - offset_);
  std::shared_ptr<arrow::RecordBatch> slice = block_->Slice(offset_, length);
  offset_ += length;
  rows_ += static_cast<uint64_t>(length);
  if (size_ && *size_ > 0) {
    // Interpolates within the block: with start 0.2, end 0.3 and 250 of 1000 rows handed out,
    // progress is 0.225.
    const double within = static_cast<double>(offset_) / static_cast<double>(block_->num_rows());
    fraction_.store(std::min(1.0, block_start_ + (block_end_ - block_start_) * within),
                    std::memory_order_relaxed);
  }
  return slice;
}

std::optional<double> CsvSource::fraction() const {
  // Without a known positive size there is no fraction to report.
  if (!size_ || *size_ <= 0) return std::nullopt;
  return fraction_.load(std::memory_order_relaxed);
}

std::shared_ptr<arrow::Array> CsvSource::year_values(const arrow::Array& column) {
  // The cast relies on convert.column_types having read the year column as binary.
  const auto& texts = static_cast<const arrow::BinaryArray&>(column);
  arrow::DoubleBuilder out;
  // Reserving all rows up front is what makes the UnsafeAppend calls below valid.
  if (!out.Reserve(texts.length()).ok()) throw std::bad_alloc();
  for (int64_t i = 0; i < texts.length(); ++i) {
    if (texts.IsNull(i)) {
      out.UnsafeAppendNull();
      continue;
    }
    const std::string_view text = trimmed(texts.GetView(i));
    if (!is_number(text)) {
      // Text that is not a number adds to unreadable_ unless it is one of Arrow's default null
      // strings; either way the row gets null.
      if (std::find(null_values_.begin(), null_values_.end(), text) == null_values_.end()) ++unreadable_;
      out.UnsafeAppendNull();
      continue;
    }
    std::string_view digits = text;
    // std::from_chars rejects a leading '+', so "+2015" is parsed as 2015.
    if (digits.front() == '+') digits.remove_prefix(1);
    double value = 0.0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Out of double's range: no year either, but it was a number.
    if (error != std::errc() || end != digits.data() + digits.size()) {
      out.UnsafeAppendNull();
    } else {
      out.UnsafeAppend(value);
    }
  }
  std::shared_ptr<arrow::Array> array;
  if (!out.Finish(&array).ok()) throw std::bad_alloc();
  return array;
}

}  // namespace tessarik
