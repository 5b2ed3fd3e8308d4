// The display rank of element groups and Db's lookups by key (lookup texts,
// WMIs, schema links, patterns). Archive layer.
#include "archive/tables.h"

#include <algorithm>

#include "base/ascii.h"
#include "archive/db.h"

namespace tessarik {

namespace {

// Text keys compare bytewise (unsigned), a shorter prefix first.
struct Bytes {
  // Wraps a text key so the generic binary searches compare it in the unsigned bytewise order the
  // sorted text tables rely on.
  std::string_view s;
  friend bool operator<(Bytes a, Bytes b) {
    // Chars compare as unsigned, so bytes above 0x7F sort after ASCII, and a proper prefix sorts
    // first: "AB" comes before "ABC".
    return std::lexicographical_compare(
        a.s.begin(), a.s.end(), b.s.begin(), b.s.end(),
        [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
  }
};

}  // namespace

// The rank is the group's position in the fixed list, with the empty group first at 0. Any group
// not in the list gets 99, so it sorts after all 27 known ones.
uint32_t tables::group_rank(std::string_view g) {
  static constexpr std::array<std::string_view, 27> kGroups = {
      "",
      "General",
      "Exterior / Body",
      "Exterior / Dimension",
      "Exterior / Truck",
      "Exterior / Trailer",
      "Exterior / Wheel tire",
      "Exterior / Motorcycle",
      "Exterior / Bus",
      "Interior",
      "Interior / Seat",
      "Mechanical / Transmission",
      "Mechanical / Drivetrain",
      "Mechanical / Brake",
      "Mechanical / Battery",
      "Mechanical / Battery / Charger",
      "Engine",
      "Passive Safety System",
      "Passive Safety System / Air Bag Location",
      "Active Safety System",
      "Active Safety System / Maintaining Safe Distance",
      "Active Safety System / Forward Collision Prevention",
      "Active Safety System / Lane and Side Assist",
      "Active Safety System / Backing Up and Parking",
      "Active Safety System / 911 Notification",
      "Active Safety System / Lighting Technologies",
      "Internal",
  };
  // A linear scan of 27 entries; matching is exact and case-sensitive.
  for (size_t i = 0; i < kGroups.size(); ++i)
    if (kGroups[i] == g) return static_cast<uint32_t>(i);
  return 99;
}

std::optional<std::string_view> Db::lookup(uint16_t table, int32_t id) const {
  // The index gives each table number the half-open range of its rows. A table number beyond the
  // index has no rows.
  auto index = lookup_index();
  if (table >= index.size()) return std::nullopt;
  auto [b, e] = index[table];
  auto rows = lookups_.range(b, e);
  // Within one table the rows must be sorted by id for this search to find the row.
  size_t i = lower_bound_by(rows, id, [](const ArchivedLookupRow& r) { return r.id; });
  // The name is a pool string id, resolved through str, which is fatal on an id outside the pool.
  if (i < rows.size() && rows[i].id == id) return str(rows[i].name);
  return std::nullopt;
}

size_t Db::wmi_lower_bound(std::string_view code) const {
  // WMI rows must be sorted by code text in Bytes order. Every probe resolves a pool string, so
  // the search fetches about log n strings.
  return lower_bound_by(wmis_.all(), Bytes{code},
                        [&](const ArchivedWmi& w) { return Bytes{str(w.code)}; });
}

const ArchivedWmi* Db::wmi_any(std::string_view code) const {
  size_t i = wmi_lower_bound(code);
  // Several rows may share a code; this returns the first of them.
  if (i < wmis_.size() && str(wmis_[i].code) == code) return &wmis_[i];
  return nullptr;
}

std::span<const ArchivedMakeModel> Db::makes_for_model(int32_t model_id) const {
  // The make-model rows must be sorted by model id. No match gives an empty span.
  return equal_range_by(make_models_.all(), model_id,
                        [](const ArchivedMakeModel& r) { return r.model_id; });
}

std::vector<int32_t> Db::makeids_for_wmi_str(std::string_view code) const {
  std::vector<int32_t> ids;
  // Walks every WMI row sharing the code; after the lower bound these rows sit next to each other.
  for (size_t i = wmi_lower_bound(code); i < wmis_.size() && str(wmis_[i].code) == code; ++i) {
    for (const auto& link : wmi_makes_for(wmis_[i].id)) ids.push_back(link.make_id);
  }
  // Sorted and deduplicated, so rows with makes {5, 3} and {3} give {3, 5}.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::span<const ArchivedVSpecSchema> Db::vspecschemas_for_make(int32_t make_id) const {
  // The vspec schema rows must be sorted by make id.
  return equal_range_by(vspec_schemas_.all(), make_id,
                        [](const ArchivedVSpecSchema& r) { return r.make_id; });
}

std::span<const ArchivedVSpecPattern> Db::vspecpatterns_for(int32_t id) const {
  return equal_range_by(vspec_patterns_.all(), id,
                        [](const ArchivedVSpecPattern& r) { return r.vspec_schema_pattern_id; });
}

std::vector<int32_t> Db::lookup_ids_by_name(uint16_t table, std::string_view name) const {
  std::vector<int32_t> ids;
  for (const auto& row : lookups_) {
    // A full scan that ignores the lookup index, so ids come back in stored order and repeated ids
    // are kept.
    if (row.table == table && ascii_iequal(str(row.name), name)) ids.push_back(row.id);
  }
  return ids;
}

// Like the other ranged lookups here, this needs rows sorted by the key and returns matches in
// stored order, or an empty span.
std::span<const ArchivedWmiSchema> Db::wmi_schemas_for(int32_t wmi_id) const {
  return equal_range_by(wmi_schemas_.all(), wmi_id,
                        [](const ArchivedWmiSchema& r) { return r.wmi_id; });
}

// Pattern rows must be sorted by schema id.
std::span<const ArchivedPattern> Db::patterns_for_schema(int32_t vin_schema_id) const {
  return equal_range_by(patterns_.all(), vin_schema_id,
                        [](const ArchivedPattern& r) { return r.vin_schema_id; });
}

std::span<const ArchivedWmiMake> Db::wmi_makes_for(int32_t wmi_id) const {
  return equal_range_by(wmi_makes_.all(), wmi_id, [](const ArchivedWmiMake& r) { return r.wmi_id; });
}

// Engine pattern rows must be sorted by engine model id.
std::span<const ArchivedEnginePattern> Db::engine_patterns_for(int32_t engine_model_id) const {
  return equal_range_by(engine_patterns_.all(), engine_model_id,
                        [](const ArchivedEnginePattern& r) { return r.engine_model_id; });
}

// Default rows must be sorted by vehicle type id.
std::span<const ArchivedDefaultValue> Db::defaults_for(int32_t vehicle_type_id) const {
  return equal_range_by(defaults_.all(), vehicle_type_id,
                        [](const ArchivedDefaultValue& r) { return r.vehicle_type_id; });
}

std::span<const ArchivedVSpecSchemaPattern> Db::vspec_schema_patterns_for(int32_t id) const {
  return equal_range_by(vspec_schema_patterns_.all(), id,
                        [](const ArchivedVSpecSchemaPattern& r) { return r.vspec_schema_id; });
}

std::span<const ArchivedVSpecSchemaModel> Db::vspec_schema_models_for(int32_t id) const {
  return equal_range_by(vspec_schema_models_.all(), id,
                        [](const ArchivedVSpecSchemaModel& r) { return r.vspec_schema_id; });
}

std::span<const ArchivedVSpecSchemaYear> Db::vspec_schema_years_for(int32_t id) const {
  return equal_range_by(vspec_schema_years_.all(), id,
                        [](const ArchivedVSpecSchemaYear& r) { return r.vspec_schema_id; });
}

const ArchivedVinSchema* Db::vin_schema(int32_t id) const {
  auto rows = vin_schemas_.all();
  // The schema rows must be sorted by id. Null when no row has that id.
  size_t i = lower_bound_by(rows, id, [](const ArchivedVinSchema& r) { return r.id; });
  return i < rows.size() && rows[i].id == id ? &rows[i] : nullptr;
}

const ArchivedVinException* Db::vin_exception(std::string_view vin) const {
  auto rows = vin_exceptions_.all();
  // Exception rows must be sorted by VIN text in Bytes order. Null unless the row found matches
  // the text exactly.
  size_t i = lower_bound_by(rows, Bytes{vin},
                            [&](const ArchivedVinException& r) { return Bytes{str(r.vin)}; });
  return i < rows.size() && str(rows[i].vin) == vin ? &rows[i] : nullptr;
}

}  // namespace tessarik
