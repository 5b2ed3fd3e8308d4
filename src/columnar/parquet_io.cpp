// Reading Parquet files (one file or a directory) as a decode source.
// Columnar layer.
#include "columnar/parquet_io.h"

#include "base/unicode.h"

#include <arrow/io/file.h>
#include <fcntl.h>
#include <parquet/arrow/schema.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/properties.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <system_error>

#include "base/files.h"
#include "columnar/arrow_io.h"
#include "columnar/sniff.h"

namespace tessarik {

namespace {

// Paths may hold bytes that are not UTF-8, so messages show them converted lossily.
std::string display(const std::string& path) { return utf8_lossy(path); }

std::string system_error_text(int error) { return std::system_category().message(error); }

// Adds a separator only when the directory lacks a trailing one: both "data" and "data/" with
// "a.parquet" give "data/a.parquet".
std::string join_path(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

struct OpenedFile {
  std::unique_ptr<parquet::arrow::FileReader> reader;
  std::shared_ptr<arrow::Schema> schema;
};

// Opens a file and reads its footer; batches of at most `batch_size` rows.
OpenedFile open_parquet(const std::string& path, uint64_t batch_size) {
  // O_CLOEXEC keeps the descriptor from leaking into child processes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ArrowError::io(display(path) + ": " + system_error_text(errno));
  // The ReadableFile owns the descriptor from here on.
  auto file = arrow::io::ReadableFile::Open(fd);
  if (!file.ok()) throw ArrowError::io(display(path) + ": " + file.status().ToString());
  // Turns any failed status from the footer, the reader build or the schema read into an Io error
  // that names the file.
  const auto footer = [&](const arrow::Status& s) {
    if (!s.ok()) throw ArrowError::io(display(path) + ": reading parquet footer: " + s.ToString());
  };
  parquet::arrow::FileReaderBuilder builder;
  footer(builder.Open(*file, parquet::ReaderProperties(columnar_pool())));
  const int64_t rows = builder.raw_reader()->metadata()->num_rows();
  parquet::ArrowReaderProperties props;
  // Never more than the file holds: the reader sizes buffers by batch size.
  const uint64_t cap = static_cast<uint64_t>(std::max<int64_t>(rows, 1));
  props.set_batch_size(static_cast<int64_t>(std::clamp<uint64_t>(batch_size, 1, cap)));
  // Pre-buffering would read every row group's column chunks up front.
  props.set_pre_buffer(false);
  builder.memory_pool(columnar_pool());
  builder.properties(props);
  auto reader = builder.Build();
  footer(reader.status());
  OpenedFile out{*std::move(reader), nullptr};
  footer(out.reader->GetSchema(&out.schema));
  return out;
}

// Lists every row group index from 0 to n-1, so the batch reader covers the whole file.
std::vector<int> all_row_groups(parquet::arrow::FileReader& reader) {
  std::vector<int> groups(static_cast<size_t>(reader.num_row_groups()));
  std::iota(groups.begin(), groups.end(), 0);
  return groups;
}

// Walks depth-first, so a nested root field contributes all its leaf column indices in schema
// order, while a flat field contributes its own index.
void collect_leaves(const parquet::arrow::SchemaField& field, std::vector<int>& out) {
  if (field.is_leaf()) out.push_back(field.column_index);
  for (const auto& child : field.children) collect_leaves(child, out);
}

// The output fields before "decoded_model_year": the VIN and caller-year columns.
std::string passthrough_names(const arrow::Schema& schema, size_t projected) {
  // Assumes the output fields are laid out as passthrough columns, then "decoded_model_year", then
  // the projected element columns. For example, 5 fields with 2 projected give the indices 0 and
  // 1.
  const size_t count = static_cast<size_t>(schema.num_fields()) - projected - 1;
  std::vector<size_t> indices(count);
  std::iota(indices.begin(), indices.end(), size_t{0});
  return names(schema, indices);
}

}  // namespace

// stat follows symlinks. Anything that is neither a regular file nor a directory is reported as
// not found, the same as a missing path.
std::vector<std::string> expand_src(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw ArrowError::io(display(path) + ": not found");
  if (S_ISREG(st.st_mode)) return {path};
  if (!S_ISDIR(st.st_mode)) throw ArrowError::io(display(path) + ": not found");

  std::vector<std::string> names;
  // A nonzero return is an error number, shown with its system message.
  if (const int error = parquet_entries(path, names)) {
    throw ArrowError::io(display(path) + ": " + system_error_text(error));
  }
  if (names.empty()) throw ArrowError::invalid(display(path) + " contains no .parquet files");
  // Sorting makes the processing order independent of the order in which the directory lists its
  // entries.
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& name : names) out.push_back(join_path(path, name));
  return out;
}

struct ParquetChunkIter::FileState {
  // Declared first so it outlives the batch reader that reads through it.
  std::unique_ptr<parquet::arrow::FileReader> file;
  std::unique_ptr<arrow::RecordBatchReader> batches;
  ArrowDecoder decoder;
};

ParquetChunkIter::ParquetChunkIter(const Db& db, const std::string& path, ParquetOpts opts)
    : db_(db), opts_(std::move(opts)) {
  // The projection is resolved before any file is touched, so a bad request fails without opening
  // anything. The advance_file call below leaves schema() set, or throws.
  ids_ = resolve_columns(db_, opts_.columns);
  paths_ = expand_src(path);
  advance_file();
}

ParquetChunkIter::~ParquetChunkIter() = default;

ParquetChunkIter::Advance ParquetChunkIter::advance_file() {
  // The previous file is closed first, so at most one file is open at a time. On NoFilesLeft,
  // current_ stays null and has_file() is false.
  current_.reset();
  if (next_path_ >= paths_.size()) return Advance::NoFilesLeft;
  const std::string& path = paths_[next_path_++];
  // A batch size or sample size of zero is treated as 1.
  const uint64_t batch_size = std::max<uint64_t>(opts_.batch_size, 1);
  const size_t sample_limit = static_cast<size_t>(std::max<uint64_t>(opts_.sample_rows, 1));
  OpenedFile opened = open_parquet(path, batch_size);
  const arrow::Schema& schema = *opened.schema;

  // The sample comes from a second open of the same file, with batches no larger than the sample
  // limit, so sniffing reads one small batch. It returns null for a file with no rows, and
  // find_columns calls it only when a name lookup fails.
  const auto first_rows = [&]() -> std::shared_ptr<arrow::RecordBatch> {
    OpenedFile again = open_parquet(path, std::min<uint64_t>(batch_size, sample_limit));
    auto reader = again.reader->GetRecordBatchReader();
    if (!reader.ok()) throw ArrowError::io(display(path) + ": " + reader.status().ToString());
    std::shared_ptr<arrow::RecordBatch> batch;
    const arrow::Status st = (*reader)->ReadNext(&batch);
    if (!st.ok()) throw ArrowError::io(display(path) + ": " + st.ToString());
    return batch;
  };
  const SourceColumns found = find_columns(schema, opts_.vin_column, opts_.year_column,
                                           sample_limit, first_rows, display(path));
  const std::optional<size_t> vin = found.vin;
  const std::optional<size_t> year = found.year;

  // A year column that is also the VIN column is read only once. Sorting puts the projection in
  // file order, which position() below relies on.
  std::vector<size_t> projection = {*vin};
  if (year && *year != *vin) projection.push_back(*year);
  std::sort(projection.begin(), projection.end());
  // The reader addresses leaf columns; a root field may hold several.
  std::vector<int> leaves;
  // at() throws std::out_of_range for a root index outside the manifest.
  for (size_t root : projection) {
    collect_leaves(opened.reader->manifest().schema_fields.at(root), leaves);
  }
  auto batches = opened.reader->GetRecordBatchReader(all_row_groups(*opened.reader), leaves);
  if (!batches.ok()) throw ArrowError::io(display(path) + ": " + batches.status().ToString());

  // Gives a root field's index within the sorted projection, which is its column in each batch.
  // For example, with VIN at 7 and year at 3 the projection is {3,7}, so the year is column 0 and
  // the VIN is column 1.
  const auto position = [&](size_t root) {
    return static_cast<size_t>(std::find(projection.begin(), projection.end(), root) - projection.begin());
  };
  std::optional<size_t> year_position;
  if (year) year_position = position(*year);
  ArrowDecoder decoder = ArrowDecoder::with_columns(db_, *(*batches)->schema(), position(*vin),
                                                    year_position, ids_, opts_.column_names);

  // The first file fixes the output schema. Every later file must produce an equal schema,
  // metadata included, or it is rejected with both files' passthrough column names.
  if (!first_schema_) {
    first_schema_ = decoder.schema();
  } else if (!decoder.schema()->Equals(*first_schema_, /*check_metadata=*/true)) {
    throw ArrowError::invalid(
        display(path) + ": passes through [" + passthrough_names(*decoder.schema(), ids_.size()) +
        "], but the first file passes through [" + passthrough_names(*first_schema_, ids_.size()) +
        "] \xE2\x80\x94 every file in a directory must resolve the same columns; name the "
        "VIN/year columns explicitly");
  }
  // Moving the file reader into FileState keeps it alive for as long as the batch reader that
  // reads through it.
  current_ = std::make_unique<FileState>(
      FileState{std::move(opened.reader), *std::move(batches), std::move(decoder)});
  return Advance::Opened;
}

// Requires an open file (has_file()). A null batch drops the file state, after which decoder()
// must not be called until advance_file opens another. A failed read returns its status and leaves
// the file open.
arrow::Result<std::shared_ptr<arrow::RecordBatch>> ParquetChunkIter::read_batch() {
  std::shared_ptr<arrow::RecordBatch> batch;
  ARROW_RETURN_NOT_OK(current_->batches->ReadNext(&batch));
  if (!batch) current_.reset();
  return batch;
}

// Valid only while a file is open.
const ArrowDecoder& ParquetChunkIter::decoder() const { return current_->decoder; }

}  // namespace tessarik
