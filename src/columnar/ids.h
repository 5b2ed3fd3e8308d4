// The column model of columnar decoding: which elements become output
// columns (resolve_columns) and the error type of the whole columnar path.
// Columnar layer; nothing here knows about Arrow.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "archive/db.h"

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

}  // namespace tessarik
