// The engine's per-archive state, built once and owned by the Db.
// Engine layer.
#include "engine/archive_state.h"

#include <memory>

#include "archive/tables.h"

namespace tessarik {

namespace {

std::vector<ElementMeta> build_element_meta(const Db& db) {
  std::vector<ElementMeta> meta(db.element_index().size());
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
  return meta;
}

std::unique_ptr<DerivedState> build(const Db& db) { return std::make_unique<ArchiveState>(db); }

}  // namespace

ArchiveState::ArchiveState(const Db& db) : scan_index(db), element_meta(build_element_meta(db)) {}

const ArchiveState& ArchiveState::of(const Db& db) {
  return static_cast<const ArchiveState&>(db.derived(&build));
}

}  // namespace tessarik
