// The row phase of columnar decoding: one batch of VINs decoded on the pool
// into sparse typed cells. Columnar layer; cell_columns turns the cells into
// Arrow arrays.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/db.h"
#include "base/clock.h"
#include "base/text_store.h"
#include "columnar/ids.h"
#include "runtime/pool.h"

namespace tessarik {

// Cell parsers: an Int cell holds an optional sign and decimal digits within
// the signed 64-bit range; a Decimal cell a decimal or inf/infinity/nan
// number, correctly rounded.
std::optional<int64_t> parse_int_cell(std::string_view s);
std::optional<double> parse_decimal_cell(std::string_view s);

// What the row phase writes, column-major and sparse: per projected column a
// state byte per row (zeroed per chunk, so untouched cells read as unset),
// an 8-byte slot per row written only where a value lands (an Int, the bits
// of a Float, or the address of a text), and for text columns the text's
// length. A column without a value in the chunk is flagged, so the column
// builders spend nothing on it. Allocated once per decoder and reused from
// chunk to chunk, so the pages stay mapped.
enum class CellState : uint8_t {
  Unset = 0,
  Null = 1,       // a value was seen but is empty or does not parse
  Value = 2,      // Int, Float, or a text that lives for the process
  OwnedText = 3,  // a computed text, copied into the chunk's TextStore
};

class CellPlanes {
 public:
  CellPlanes(std::span<const IdMeta> ids, size_t capacity);

  // Starts a chunk of `rows` rows (at most the capacity): every cell unset.
  void reset(size_t rows);
  size_t rows() const { return rows_; }
  size_t capacity() const { return capacity_; }
  size_t width() const { return width_; }

  uint8_t* states(size_t column) { return states_.get() + column * capacity_; }
  const uint8_t* states(size_t column) const { return states_.get() + column * capacity_; }
  uint64_t* slots(size_t column) { return slots_.get() + column * capacity_; }
  const uint64_t* slots(size_t column) const { return slots_.get() + column * capacity_; }
  // Text columns only.
  uint32_t* lengths(size_t column) { return lengths_.get() + text_index_[column] * capacity_; }
  const uint32_t* lengths(size_t column) const {
    return lengths_.get() + text_index_[column] * capacity_;
  }
  std::string_view text(size_t column, size_t row) const {
    return {std::bit_cast<const char*>(slots(column)[row]), lengths(column)[row]};
  }
  // Whether any row of the chunk holds a value (not Null) in the column.
  bool has_values(size_t column) const { return has_values_[column] != 0; }
  // Merges one worker's flags (one byte per column) into the chunk's.
  void add_has_values(std::span<const uint8_t> columns);

 private:
  size_t width_ = 0, capacity_ = 0, rows_ = 0;
  std::vector<size_t> text_index_;
  std::vector<uint8_t> has_values_;
  std::unique_ptr<uint8_t[]> states_;
  std::unique_ptr<uint64_t[]> slots_;
  std::unique_ptr<uint32_t[]> lengths_;
};

// Element id -> projected column, -1 for an element not projected.
std::vector<int32_t> column_of_elements(std::span<const IdMeta> ids);

// The per-chunk inputs and outputs of the row phase.
struct RowPhase {
  std::span<const std::string> vins;
  // One entry per row, or empty when the decoder has no caller-year column.
  std::span<const std::optional<int32_t>> caller_years;
  Clock clock;
  std::span<const IdMeta> ids;
  std::span<const int32_t> column_of;
  std::span<std::optional<int32_t>> decoded_years;
  CellPlanes* cells = nullptr;  // reset to the chunk's rows
};

// Decodes every row on the pool and fills decoded years and cells; owned
// texts end up in `store`. Rows are handed out in the batch drivers'
// locality order (each row still writes only its own slots), which keeps
// the workers' per-thread caches warm.
void decode_batch_ids(WorkerPool& pool, const Db& db, const RowPhase& phase, TextStore& store);

}  // namespace tessarik
