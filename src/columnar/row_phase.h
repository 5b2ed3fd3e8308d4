// The row phase of columnar decoding: one batch of VINs decoded on the pool
// into a row-major grid of typed cells. Columnar layer; arrow_io turns the
// grid into Arrow arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "archive/db.h"
#include "base/clock.h"
#include "base/hash.h"
#include "base/text_store.h"
#include "columnar/ids.h"
#include "runtime/pool.h"

namespace tessarik {

// One cell of the row-major grid that the row phase fills: unset until the
// first value for its element arrives, then null (empty or unparseable) or a
// typed value. Texts are borrowed from the archive or from the batch's
// TextStore, both of which outlive the grid. Trivial, so the grid can be
// allocated without a serial pass: each row is reset by the worker that
// decodes it.
struct CellValue {
  enum class State : uint8_t { Unset, Null, Str, Int, Float };
  union {
    const char* text;
    int64_t i;
    double f;
  };
  uint32_t len;
  State state;

  std::string_view str() const { return {text, len}; }
};
static_assert(sizeof(CellValue) == 16 && std::is_trivial_v<CellValue>);

// Cell parsers: an Int cell holds an optional sign and decimal digits within
// the signed 64-bit range; a Decimal cell a decimal or inf/infinity/nan
// number, correctly rounded.
std::optional<int64_t> parse_int_cell(std::string_view s);
std::optional<double> parse_decimal_cell(std::string_view s);

using ColumnMap = std::unordered_map<int32_t, uint32_t, FxHasher>;

// The per-batch inputs and outputs of the row phase.
struct RowPhase {
  std::span<const std::string> vins;
  // One entry per row, or empty when the decoder has no caller-year column.
  std::span<const std::optional<int32_t>> caller_years;
  Clock clock;
  std::span<const IdMeta> ids;
  const ColumnMap* column_map = nullptr;
  size_t width = 1;
  std::span<std::optional<int32_t>> decoded_years;
  std::span<CellValue> grid;  // rows x width, uninitialised
};

// Decodes every row on the pool and fills decoded years and cells; owned
// texts end up in `store`. Rows are handed out in the batch drivers'
// locality order (each row still writes only its own slots), which keeps
// the workers' per-thread caches warm.
void decode_batch_ids(WorkerPool& pool, const Db& db, const RowPhase& phase, TextStore& store);

}  // namespace tessarik
