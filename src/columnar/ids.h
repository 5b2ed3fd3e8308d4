// The column model of columnar decoding: which elements become output
// columns (resolve_columns), the error type of the whole columnar path, and
// the row phase that decodes one batch of VINs into a grid of typed cells.
//
// Nothing here knows about Arrow: arrow_io turns the grid into arrays.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "archive/db.h"
#include "base/hash.h"
#include "engine/lib.h"
#include "runtime/pool.h"
#include "base/unicode.h"

namespace tessarik {

// A request the columnar path cannot satisfy (Invalid, raised as ValueError)
// or a data, cast, library or file failure (Io, raised as OSError).
class ArrowError : public std::runtime_error {
 public:
  enum class Kind : uint8_t { Io, Invalid };
  ArrowError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  static ArrowError io(const std::string& message) { return {Kind::Io, message}; }
  static ArrowError invalid(const std::string& message) { return {Kind::Invalid, message}; }
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// One entry of a projection request: an element id or a variable name.
struct ColumnSpec {
  enum class Kind : uint8_t { Id, Name };
  Kind kind = Kind::Id;
  int32_t id = 0;
  std::string name;

  static ColumnSpec by_id(int32_t id) { return {Kind::Id, id, {}}; }
  static ColumnSpec by_name(std::string name) { return {Kind::Name, 0, std::move(name)}; }
};

enum class ValueKind : uint8_t { Text = 0, Int = 1, Decimal = 2 };

// One resolved output column.
struct IdMeta {
  std::string name;  // the element's variable name
  int32_t element_id = 0;
  ValueKind kind = ValueKind::Text;
};

// The kind of an element from its data type text.
ValueKind value_kind(std::string_view data_type);

// Resolves a projection request against the element table, in order; the
// first bad entry throws ArrowError::Invalid and nothing is returned.
std::vector<IdMeta> resolve_columns(const Db& db, std::span<const ColumnSpec> specs);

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

// Owned value texts of one batch (computed values, not archive texts).
// Blocks never move, so views into them stay valid until the store dies.
class TextStore {
 public:
  std::string_view copy(std::string_view s);
  // Adopts another store's blocks (a worker's, once its rows are done).
  void absorb(TextStore&& other);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;
  size_t capacity_ = 0;
};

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

// The double-quoted form of a name in messages: backslash escapes for
// quotes, backslashes and control characters; ill-formed UTF-8 shows as
// U+FFFD. Inline because the Python module quotes with it too.
inline std::string quoted_form(std::string_view text) {
  std::string out = "\"";
  for (size_t at = 0; at < text.size();) {
    const Utf8Char ch = decode_utf8(text, at);
    const char32_t cp = ch.code_point;
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == 0) {
      out += "\\0";
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      char hex[8];
      const auto end = std::to_chars(hex, hex + sizeof hex, static_cast<uint32_t>(cp), 16).ptr;
      out += "\\u{" + std::string(hex, end) + "}";
    } else if (ch.valid) {
      out.append(text.substr(at, ch.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    at += ch.length;
  }
  out += '"';
  return out;
}

}  // namespace tessarik
