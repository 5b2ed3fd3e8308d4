// Vehicle specs: values that the vehicle-spec tables add for the model and
// year a pass settled on. Engine layer, one of the decode pass's stages.
#include "engine/vehicle_specs.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "archive/tables.h"
#include "base/ascii.h"
#include "base/hash.h"
#include "engine/element_set.h"
#include "engine/provenance.h"

namespace tessarik {

namespace {

// Vehicle specs may add to these even when the decode already has a value:
// the multi-valued notes and the battery's free text.
bool note_like(int32_t id) { return id == element::kOtherBatteryInfo || is_multi_valued(id); }

namespace vspec {

// A schema pattern that may apply: it has key rows and its schema fits.
struct Candidate {
  int32_t vspec_schema_pattern_id;
  int32_t vspec_schema_id;
  bool to_be_qced;
};

// One collected non-key value.
struct Tbl1 {
  std::string_view value;  // archive text
  int64_t created_on;
  int32_t vspec_schema_id;
  int32_t vspec_schema_pattern_id;
  int32_t element_id;
  bool to_be_qced;
};

bool schema_applies(const Db& db, const ArchivedVSpecSchema& schema, int32_t vehicle_type_id,
                    int32_t model_id, std::optional<int32_t> year) {
  if (schema.vehicle_type_id != vehicle_type_id || flag(schema.to_be_qced)) return false;
  const auto models = db.vspec_schema_models_for(schema.id);
  if (std::none_of(models.begin(), models.end(),
                   [&](const ArchivedVSpecSchemaModel& m) { return m.model_id == model_id; }))
    return false;
  const auto years = db.vspec_schema_years_for(schema.id);
  if (years.empty()) return true;
  return year && std::any_of(years.begin(), years.end(),
                             [&](const ArchivedVSpecSchemaYear& y) { return y.year == *year; });
}

// Every key row matches some item, and no item is matched by two key rows.
bool keys_satisfied(const Db& db, const Candidate& c, const std::vector<DecodingItem>& items) {
  std::unordered_set<size_t, FxHasher> matched;
  size_t needed = 0;
  for (const ArchivedVSpecPattern& row : db.vspecpatterns_for(c.vspec_schema_pattern_id)) {
    if (!flag(row.is_key)) continue;
    if (items.empty()) {
      ++needed;
      continue;
    }
    const std::string_view want = db.str(row.attribute_id);
    size_t k = 0;
    for (size_t pos = 0; pos < items.size(); ++pos) {
      if (items[pos].element_id == row.element_id &&
          ascii_iequal(items[pos].attribute_id.view(), want)) {
        matched.insert(pos);
        ++k;
      }
    }
    needed += k >= 2 ? k : 1;
  }
  return matched.size() == needed;
}

// Whether `a` replaces `b` as its element's value.
bool greater(const Tbl1& a, const Tbl1& b) {
  if (a.created_on != b.created_on) return a.created_on > b.created_on;
  if (a.vspec_schema_pattern_id != b.vspec_schema_pattern_id)
    return a.vspec_schema_pattern_id > b.vspec_schema_pattern_id;
  return a.vspec_schema_id > b.vspec_schema_id;
}

}  // namespace vspec
}  // namespace

void append_vehicle_specs(const Db& db, std::string_view wmi, int32_t vehicle_type_id,
                          int32_t model_id, std::optional<int32_t> year,
                          std::vector<DecodingItem>& items) {
  // Most archives hold few or no spec schemas; skip the per-pass make list then.
  if (db.vspec_schemas().empty()) return;
  std::vector<vspec::Candidate> candidates;
  for (int32_t make_id : db.makeids_for_wmi_str(wmi)) {
    for (const ArchivedVSpecSchema& schema : db.vspecschemas_for_make(make_id)) {
      if (!vspec::schema_applies(db, schema, vehicle_type_id, model_id, year)) continue;
      for (const ArchivedVSpecSchemaPattern& sp : db.vspec_schema_patterns_for(schema.id)) {
        const auto rows = db.vspecpatterns_for(sp.id);
        if (std::any_of(rows.begin(), rows.end(),
                        [](const ArchivedVSpecPattern& r) { return flag(r.is_key); }))
          candidates.push_back({sp.id, schema.id, flag(schema.to_be_qced)});
      }
    }
  }
  std::erase_if(candidates,
                [&](const vspec::Candidate& c) { return !vspec::keys_satisfied(db, c, items); });
  if (candidates.empty()) return;

  std::unordered_set<int32_t, FxHasher> filled;
  for (const DecodingItem& item : items)
    if (!note_like(item.element_id)) filled.insert(item.element_id);

  std::vector<vspec::Tbl1> collected;
  for (const vspec::Candidate& c : candidates) {
    for (const ArchivedVSpecPattern& row : db.vspecpatterns_for(c.vspec_schema_pattern_id)) {
      if (flag(row.is_key) || filled.contains(row.element_id)) continue;
      collected.push_back({db.str(row.attribute_id), row.created_on, c.vspec_schema_id,
                           c.vspec_schema_pattern_id, row.element_id, c.to_be_qced});
    }
  }
  std::unordered_map<int32_t, size_t, FxHasher> chosen;
  for (size_t i = 0; i < collected.size(); ++i) {
    auto [it, fresh] = chosen.try_emplace(collected[i].element_id, i);
    if (!fresh && vspec::greater(collected[i], collected[it->second])) it->second = i;
  }
  std::vector<size_t> positions;
  positions.reserve(chosen.size());
  for (const auto& entry : chosen) positions.push_back(entry.second);
  std::sort(positions.begin(), positions.end());
  for (size_t pos : positions) {
    const vspec::Tbl1& t = collected[pos];
    DecodingItem& item = items.emplace_back();
    item.attribute_id = Text::borrowed(t.value);
    item.value = Text::borrowed(kUnresolved);
    item.source = Text::borrowed(kSourceVehicleSpecs);
    item.created_on = t.created_on;
    item.pattern_id = t.vspec_schema_pattern_id;
    item.vin_schema_id = t.vspec_schema_id;
    item.element_id = t.element_id;
    item.priority = kVehicleSpecPriority;
    item.to_be_qced = t.to_be_qced;
  }
}

}  // namespace tessarik
