// Element metadata, built once per thread and archive. Engine layer.
#include "engine/element_meta.h"

#include "archive/tables.h"

namespace tessarik {

// Element id -> its weight and output texts, built once per thread and
// archive: every decode scores and outputs dozens of elements, and the row,
// its public decode and its group rank never change.
const std::vector<ElementMeta>& element_meta(const Db& db) {
  thread_local uint64_t archive = 0;
  thread_local std::vector<ElementMeta> meta;
  if (archive != db.serial()) {
    meta.assign(db.element_index().size(), ElementMeta{});
    for (size_t id = 0; id < meta.size(); ++id) {
      const ArchivedElement* row = db.element(static_cast<int32_t>(id));
      if (row == nullptr) continue;
      ElementMeta& m = meta[id];
      m.weight = opt(row->weight).value_or(0);
      auto decode_text = public_decode(db, *row);
      if (!decode_text) continue;
      m.output = true;
      m.group_name = db.str(row->group_name);
      m.rank = tables::group_rank(m.group_name);
      m.variable = db.str(row->name);
      m.code = db.str(row->code);
      m.data_type = db.str(row->data_type);
      m.decode = *decode_text;
    }
    archive = db.serial();
  }
  return meta;
}

std::optional<std::string_view> public_decode(const Db& db, const ArchivedElement& element) {
  if (!flag(element.decoded) || flag(element.is_private)) return std::nullopt;
  std::string_view text = db.str(element.decode);
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace tessarik
