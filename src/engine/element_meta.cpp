// Element metadata, built once per archive. Engine layer.
#include "engine/element_meta.h"

#include "engine/archive_state.h"

namespace tessarik {

// Every decode scores and outputs dozens of elements, and the row, its
// public decode and its group rank never change: built once per archive.
const std::vector<ElementMeta>& element_meta(const Db& db) { return ArchiveState::of(db).element_meta; }

std::optional<std::string_view> public_decode(const Db& db, const ArchivedElement& element) {
  if (!flag(element.decoded) || flag(element.is_private)) return std::nullopt;
  std::string_view text = db.str(element.decode);
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace tessarik
