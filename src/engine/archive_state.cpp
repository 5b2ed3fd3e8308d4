// The engine's per-archive state, built once and owned by the Db.
// Engine layer.
#include "engine/archive_state.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "archive/tables.h"
#include "engine/errors.h"

namespace tessarik {

namespace {

// Gives one entry per slot of the element index, so a missing row leaves the defaults. Any
// existing row gets its weight, but only a row with a public decode becomes an output element.
// Variable indexes are handed out in the order names are first seen, and a repeated name shares
// its index: names A, B, A get 0, 1, 0.
std::vector<ElementMeta> build_element_meta(const Db& db) {
  std::vector<ElementMeta> meta(db.element_index().size());
  std::unordered_map<std::string_view, uint32_t> variables;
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
    m.variable_index =
        variables.try_emplace(m.variable, static_cast<uint32_t>(variables.size())).first->second;
  }
  return meta;
}

// Indexes are dense from 0, so the largest plus one is the count of distinct names. With no output
// element the count is 0.
uint32_t count_variables(const std::vector<ElementMeta>& meta) {
  uint32_t n = 0;
  for (const ElementMeta& m : meta)
    if (m.output) n = std::max(n, m.variable_index + 1);
  return n;
}

// Output ids are sorted by group rank, then by id, and given places from 1 so that 0 can mark a
// non-output element. Example: id 3 (rank 2), id 5 (rank 1), id 7 (rank 1) gives 5→1, 7→2, 3→3.
std::vector<uint32_t> places_in_display_order(const std::vector<ElementMeta>& meta) {
  std::vector<uint32_t> ids;
  for (size_t id = 0; id < meta.size(); ++id)
    if (meta[id].output) ids.push_back(static_cast<uint32_t>(id));
  std::sort(ids.begin(), ids.end(), [&](uint32_t a, uint32_t b) {
    return meta[a].rank != meta[b].rank ? meta[a].rank < meta[b].rank : a < b;
  });
  std::vector<uint32_t> place(meta.size(), 0);
  for (size_t k = 0; k < ids.size(); ++k) place[ids[k]] = static_cast<uint32_t>(k + 1);
  return place;
}

ElementSet conversion_sources(const Db& db) {
  ElementSet sources;
  for (const ArchivedConversion& c : db.conversions().all()) sources.insert(c.from_element_id);
  return sources;
}

// Holds the three fixed elements, both ends of every conversion and each key element of the
// vehicle-spec patterns.
ElementSet derivation_inputs(const Db& db) {
  ElementSet inputs;
  for (int32_t id : {element::kEngineModel, element::kModel, element::kVehicleType})
    inputs.insert(id);
  for (const ArchivedConversion& c : db.conversions().all()) {
    inputs.insert(c.from_element_id);
    inputs.insert(c.to_element_id);
  }
  for (const ArchivedVSpecPattern& row : db.vspec_patterns().all())
    if (flag(row.is_key)) inputs.insert(row.element_id);
  return inputs;
}

// The factory handed to db.derived; the cast in `of` relies on it making only ArchiveState.
std::unique_ptr<DerivedState> build(const Db& db) { return std::make_unique<ArchiveState>(db); }

}  // namespace

// These initializers read element_meta and display_place, so those members must be declared before
// variable_count and display_places. The qualified names reach the free functions that the
// same-named members would otherwise hide.
ArchiveState::ArchiveState(const Db& db)
    : scan_index(db),
      element_meta(build_element_meta(db)),
      variable_count(count_variables(element_meta)),
      display_place(places_in_display_order(element_meta)),
      display_places(display_place.empty()
                         ? 0
                         : *std::max_element(display_place.begin(), display_place.end())),
      conversion_sources(tessarik::conversion_sources(db)),
      derivation_inputs(tessarik::derivation_inputs(db)),
      valid_chars(std::make_unique<const ValidCharTables>(db)) {}

ArchiveState::~ArchiveState() = default;

const ArchiveState& ArchiveState::of(const Db& db) {
  return static_cast<const ArchiveState&>(db.derived(&build));
}

}  // namespace tessarik
