// Parquet files as a columnar decode source: one file or every .parquet file
// of a directory, read one file at a time. Each file's VIN and caller-year
// columns are found by name, or by sniffing a sample of its rows when no
// name matches; only those two columns are read, in batches, so memory stays
// at one batch whatever the size of the data set. Columnar layer.
#pragma once

#include <arrow/api.h>
#include <parquet/arrow/reader.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "columnar/arrow_io.h"
#include "columnar/ids.h"

namespace tessarik {

struct ParquetOpts {
  std::vector<ColumnSpec> columns;
  std::optional<std::string> vin_column;
  std::optional<std::string> year_column;
  uint64_t batch_size = 65536;
  uint64_t sample_rows = 100;
  bool column_names = false;
};

// The files a source path stands for, in processing order: a regular file
// itself, or a directory's *.parquet entries sorted by name bytes.
std::vector<std::string> expand_src(const std::string& path);

class ParquetChunkIter {
 public:
  // Resolves the projection, expands the path and opens the first file, so
  // the output schema is known before any batch is read. Decodes against
  // `db`, which must outlive the iterator.
  ParquetChunkIter(const Db& db, const std::string& path, ParquetOpts opts);
  ParquetChunkIter(const ParquetChunkIter&) = delete;
  ParquetChunkIter& operator=(const ParquetChunkIter&) = delete;
  ~ParquetChunkIter();

  enum class Advance { Opened, NoFilesLeft };
  // Opens the next file in place of the current one.
  Advance advance_file();
  bool has_file() const { return current_ != nullptr; }
  // The open file's next batch, or null at its end (which closes the file).
  arrow::Result<std::shared_ptr<arrow::RecordBatch>> read_batch();
  // The open file's decoder.
  const ArrowDecoder& decoder() const;
  // The resolved projection, the same for every file.
  const std::vector<IdMeta>& projection() const { return ids_; }
  // The output schema of the first file opened (null before that).
  const std::shared_ptr<arrow::Schema>& schema() const { return first_schema_; }

 private:
  struct FileState;

  const Db& db_;
  std::unique_ptr<FileState> current_;
  ParquetOpts opts_;
  std::vector<IdMeta> ids_;
  std::vector<std::string> paths_;
  size_t next_path_ = 0;
  std::shared_ptr<arrow::Schema> first_schema_;
};

}  // namespace tessarik
