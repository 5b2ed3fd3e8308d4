// Columnar decoding over Arrow record batches: finding the VIN and caller-
// year columns of an input schema, the output schema, and ArrowDecoder,
// which turns one input batch into one output batch with one typed column
// per projected element. Columnar layer.
//
// The output schema is a pure function of the input schema and the options,
// so a stream can show it before a single row is decoded.
#pragma once

#include <arrow/api.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "columnar/cell_columns.h"
#include "columnar/row_phase.h"

namespace tessarik {

struct ArrowOpts {
  std::vector<ColumnSpec> columns;
  std::optional<std::string> vin_column;
  std::optional<std::string> year_column;
  bool column_names = false;  // true: "attr_<id>" labels; false: variable names
};

// Where the columnar layer's Arrow buffers come from: the C library's
// allocator. Arrow's default (mimalloc) hands freed pages back to the system
// between batches, so every batch paid again for fresh, zeroed pages; the C
// library's allocator keeps them for the next batch. The arrays users get
// are freed the same way whatever pool they came from.
arrow::MemoryPool* columnar_pool();

// An Arrow library error as a columnar error: invalid-argument errors keep
// their bare message as Invalid, I/O errors (among them our own Io errors
// coming back through a reader) their bare message as Io, everything else
// becomes Io with the library's full text.
ArrowError arrow_error(const arrow::Status& status);
// The reverse, for errors that leave a batch reader.
arrow::Status to_status(const ArrowError& error);

// Field index of the VIN column: the named field, else the one field called
// "vin" in any letter case; nothing when no field has that name.
std::optional<size_t> vin_by_name(const arrow::Schema& schema, const std::optional<std::string>& name);
// Field index of the caller-year column: the named field, else the one field
// matching any of the usual year column names.
std::optional<size_t> year_by_name(const arrow::Schema& schema,
                                   const std::optional<std::string>& name);
// The fields' names joined with ", ".
std::string names(const arrow::Schema& schema, std::span<const size_t> indices);

// Unconvertible values become null rather than failing the cast (invalid
// UTF-8 in binary columns; years that are NaN or outside the 32-bit range).
arrow::Result<std::shared_ptr<arrow::StringArray>> cast_to_utf8(std::shared_ptr<arrow::Array> array);
arrow::Result<std::shared_ptr<arrow::Int32Array>> cast_to_int32(std::shared_ptr<arrow::Array> array);
// Integer columns only; values above the signed 64-bit range become null.
arrow::Result<std::vector<std::optional<int64_t>>> integer_values(std::shared_ptr<arrow::Array> array);

// The type after removing dictionary encoding (repeatedly).
std::shared_ptr<arrow::DataType> value_type(std::shared_ptr<arrow::DataType> type);
bool is_text_type(const arrow::DataType& type);
bool is_integer_type(const arrow::DataType& type);

class ArrowDecoder {
 public:
  // A decoder for an Arrow-interface input, decoding against `db` (which
  // must outlive it): resolves the projection and finds the VIN and
  // caller-year columns by name.
  static ArrowDecoder make(const Db& db, const arrow::Schema& input, const ArrowOpts& opts);
  // A decoder over known column positions (the Parquet source finds them per
  // file); checks the columns and builds the output schema.
  static ArrowDecoder with_columns(const Db& db, const arrow::Schema& input, size_t vin_index,
                                   std::optional<size_t> year_index, std::vector<IdMeta> ids,
                                   bool column_names);

  // One output batch for one input batch (its columns, by position). With
  // `dictionaries` (one per projected column, kept across the batches of a
  // stream), text columns may come out dictionary-encoded over them, and
  // the batch's schema says so; the values are the same.
  std::shared_ptr<arrow::RecordBatch> decode_batch(
      std::span<const std::shared_ptr<arrow::Array>> columns,
      std::span<TextDictionary> dictionaries = {}) const;

  const std::shared_ptr<arrow::Schema>& schema() const { return schema_; }
  const std::vector<IdMeta>& ids() const { return ids_; }

 private:
  explicit ArrowDecoder(const Db& db) : db_(&db) {}

  const Db* db_;
  std::optional<size_t> year_index_;
  std::vector<IdMeta> ids_;
  std::shared_ptr<arrow::Schema> schema_;
  size_t vin_index_ = 0;
  std::vector<int32_t> column_of_;
  // The row phase's cells, reused from batch to batch: a decoder decodes
  // one batch at a time.
  mutable std::unique_ptr<CellPlanes> cells_;
};

}  // namespace tessarik
