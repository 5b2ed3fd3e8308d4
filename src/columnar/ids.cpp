// The column model: projection requests resolved against the element table.
// Columnar layer.
#include "columnar/ids.h"

#include <unordered_set>

#include "base/hash.h"
#include "base/quoted.h"
#include "engine/element_meta.h"

namespace tessarik {

// Only the exact texts "decimal" and "int" map to numeric kinds; any other data type text,
// including other letter cases, maps to Text.
ValueKind value_kind(std::string_view data_type) {
  if (data_type == "decimal") return ValueKind::Decimal;
  if (data_type == "int") return ValueKind::Int;
  return ValueKind::Text;
}

// An id is looked up through the element index, which maps an id to a row position, with a
// negative entry meaning no row. A name is found by scanning the element table and taking the
// first exact match. The resolved output keeps the request's order.
std::vector<IdMeta> resolve_columns(const Db& db, std::span<const ColumnSpec> specs) {
  std::vector<IdMeta> out;
  out.reserve(specs.size());
  // Keyed by element id, so by_id(5) together with a name that resolves to element 5 counts as a
  // duplicate.
  std::unordered_set<int32_t, FxHasher> seen;
  const auto index = db.element_index();
  for (const ColumnSpec& spec : specs) {
    const ArchivedElement* row = nullptr;
    if (spec.kind == ColumnSpec::Kind::Id) {
      // Negative ids, ids past the end of the index and ids whose index entry is negative all get
      // the same error.
      if (spec.id >= 0 && static_cast<size_t>(spec.id) < index.size() &&
          index[static_cast<size_t>(spec.id)] >= 0) {
        row = &db.elements()[static_cast<size_t>(index[static_cast<size_t>(spec.id)])];
      } else {
        throw ArrowError::invalid("unknown element_id " + std::to_string(spec.id) +
                                  "; valid ids are in tessarik.ELEMENTS (pin element_id, not "
                                  "variable name)");
      }
    } else {
      for (const ArchivedElement& e : db.elements()) {
        if (db.str(e.name) == spec.name) {
          row = &e;
          break;
        }
      }
      if (row == nullptr) {
        throw ArrowError::invalid("unknown column " + quoted_form(spec.name) +
                                  "; valid names are in tessarik.ELEMENTS (matched exactly, "
                                  "case-sensitively)");
      }
    }
    const std::string name(db.str(row->name));
    const std::string label = "element_id " + std::to_string(row->id) + " (" + name + ")";
    if (!seen.insert(row->id).second) throw ArrowError::invalid(label + " requested more than once");
    // An element that public_decode rejects could never fill its column, so it is refused here
    // rather than producing an always-empty column.
    if (!public_decode(db, *row)) throw ArrowError::invalid(label + " never appears in decode output");
    out.push_back({name, row->id, value_kind(db.str(row->data_type))});
  }
  return out;
}

}  // namespace tessarik
