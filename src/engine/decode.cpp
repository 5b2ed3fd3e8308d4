// The pattern scan of one decode pass: WMI, schemas, key matching, winners
// per element, and the items the pass derives from them. Engine layer.
#include "engine/decode.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include "base/ascii.h"
#include "base/byte_scan.h"
#include "engine/element_set.h"
#include "engine/matcher.h"
#include "engine/provenance.h"
#include "engine/vehicle_specs.h"
#include "engine/scan_index.h"
#include "archive/schema_link.h"
#include "archive/tables.h"
#include "base/unicode.h"

namespace tessarik {

namespace {

// Makes, manufacturers and the model year come from the WMI and the year,
// never from formula keys.
constexpr std::array<int32_t, 4> kNotFromFormula = {element::kMake, element::kManufacturerName,
                                                    element::kModelYear, element::kVehicleType};

template <size_t N>
bool one_of(const std::array<int32_t, N>& ids, int32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Archive text with a-z upper-cased; borrowed unless that changes it.
Text ascii_upper_text(std::string_view s) {
  if (!has_ascii_lower(s)) return Text::borrowed(s);
  std::string up(s);
  for (char& c : up) c = ascii_upper(c);
  return up;
}

// A number's decimal text, written straight into a text (it fits inline).
Text int_text(int32_t v) {
  char buf[32];  // 11 bytes at most; the slack keeps the compiler's bounds check quiet
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  return Text::owned(std::string_view(buf, static_cast<size_t>(end - buf)));
}

// Creation instants as tie-breaks: an absent instant beats a present one,
// a later one beats an earlier one. Positive when `a` is better.
int compare_created(std::optional<int64_t> a, std::optional<int64_t> b) {
  if (a.has_value() != b.has_value()) return a.has_value() ? -1 : 1;
  if (!a || *a == *b) return 0;
  return *a > *b ? 1 : -1;
}

size_t non_star_count(std::string_view keys) {
  return keys.size() - static_cast<size_t>(std::count(keys.begin(), keys.end(), '*'));
}

// Keys compared byte by byte with the class brackets skipped; negative when
// `a` sorts first (a text that runs out first is smaller).
int compare_keys_unbracketed(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  for (;;) {
    while (i < a.size() && (a[i] == '[' || a[i] == ']')) ++i;
    while (j < b.size() && (b[j] == '[' || b[j] == ']')) ++j;
    if (i == a.size() || j == b.size()) {
      if (i == a.size() && j == b.size()) return 0;
      return i == a.size() ? -1 : 1;
    }
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[j]);
    if (x != y) return x < y ? -1 : 1;
    ++i;
    ++j;
  }
}

// Whether `challenger` replaces the current winner of its element.
bool beats(const DecodingItem& challenger, const DecodingItem& current) {
  if (challenger.priority != current.priority) return challenger.priority > current.priority;
  if (int c = compare_created(challenger.created_on, current.created_on)) return c > 0;
  size_t a = non_star_count(challenger.keys.view()), b = non_star_count(current.keys.view());
  if (a != b) return a < b;
  return compare_keys_unbracketed(challenger.keys.view(), current.keys.view()) < 0;
}

// The WMI row that is public at `now`.
const ArchivedWmi* resolve_wmi(const ScanIndex& index, std::string_view wmi, int64_t now) {
  for (const ArchivedWmi& row : index.wmi_rows(wmi)) {
    std::optional<int64_t> published = opt(row.published_on);
    if (published && *published <= now) return &row;
  }
  return nullptr;
}

// A pass without a year takes every link.
bool link_applies(const ArchivedWmiSchema& link, std::optional<int32_t> year) {
  return !year || link_covers(link, *year);
}

struct PatternCandidate {
  const ArchivedPattern* pattern;
  int32_t id;  // the pattern's, kept here so sorting does not chase pointers
  int32_t priority;
};

// First kept link of each schema -> its year_from, sorted by schema id.
class SchemaPriority {
 public:
  void clear() { entries_.clear(); }

  // True when this is the schema's first link.
  bool record(int32_t schema, int32_t year_from) {
    auto it = find(schema);
    if (it != entries_.end() && it->first == schema) return false;
    entries_.insert(it, {schema, year_from});
    return true;
  }
  int32_t of(int32_t schema) const { return find(schema)->second; }

 private:
  std::vector<std::pair<int32_t, int32_t>>::const_iterator find(int32_t schema) const {
    return std::lower_bound(entries_.begin(), entries_.end(), std::pair{schema, INT32_MIN});
  }
  std::vector<std::pair<int32_t, int32_t>>::iterator find(int32_t schema) {
    return std::lower_bound(entries_.begin(), entries_.end(), std::pair{schema, INT32_MIN});
  }
  std::vector<std::pair<int32_t, int32_t>> entries_;
};

// Positions of one schema's patterns that pass the element filter and match.
// Valid until the next schema is scanned.
std::span<const uint32_t> scan_schema(const Db& db, const ScanIndex& index, int32_t schema,
                                      std::span<const ArchivedPattern> patterns,
                                      const ProbeKey& probe_key, std::string_view vin_key,
                                      PatternScan& scan, Scratch& scratch) {
  if (auto known = scan.find(schema)) return *known;
  std::vector<uint32_t>& hits = scratch.hits;
  hits.clear();
  std::optional<KeyMatcher> matcher;  // borrowed when the compiled keys cannot decide
  index.keys(schema).scan(probe_key, hits, [&](uint32_t pos) {
    if (!matcher) matcher.emplace(db, scratch);
    return matcher->matches(patterns[pos], vin_key);
  });
  return scan.add(schema, hits);
}

// Strictly better Engine Model item: higher priority, then the creation
// instant rule.
bool beats_engine(const DecodingItem& a, const DecodingItem& b) {
  if (a.priority != b.priority) return a.priority > b.priority;
  return compare_created(a.created_on, b.created_on) > 0;
}

void append_engine_model(const Db& db, const ScanIndex& index, const ArchivedWmi& wmi,
                         std::vector<DecodingItem>& items, const ElementFilter* kept) {
  const DecodingItem* chosen = nullptr;
  for (const DecodingItem& item : items) {
    if (item.element_id != element::kEngineModel) continue;
    // Ties go to the later item.
    if (chosen == nullptr || !beats_engine(*chosen, item)) chosen = &item;
  }
  if (chosen == nullptr) return;
  const ArchivedEngineModel* model = index.engine_model(chosen->attribute_id.view());
  if (model == nullptr) return;
  // Copy what the new items share: appending may move the chosen item.
  const Text keys = chosen->keys;
  const auto pattern_id = chosen->pattern_id;
  const auto vin_schema_id = chosen->vin_schema_id;
  for (const ArchivedEnginePattern& ep : db.engine_patterns_for(model->id)) {
    if (kept != nullptr && !(*kept)(ep.element_id)) continue;
    DecodingItem& item = items.emplace_back();
    item.keys = keys;
    item.attribute_id = Text::borrowed(db.str(ep.attribute_id));
    item.value = Text::borrowed(kUnresolved);
    item.source = Text::borrowed(kSourceEngine);
    item.created_on = opt(ep.created_on);
    item.pattern_id = pattern_id;
    item.vin_schema_id = vin_schema_id;
    item.wmi_id = wmi.id;
    item.element_id = ep.element_id;
    item.priority = kEnginePriority;
  }
}

}  // namespace

// decode_core's working lists, kept by the thread so that a pass allocates
// none of them once their capacity is there.
struct ScanBuffers {
  SchemaPriority priority;
  std::vector<int32_t> covered;
  std::vector<const ArchivedWmiSchema*> applying;
  std::vector<PatternCandidate> candidates;
  std::vector<const ArchivedPattern*> formulas;
};

ScanBuffers& Scratch::scan_buffers() { return part(scan_buffers_); }

std::vector<DecodingItem> ItemLists::take() {
  if (spare_.empty()) return {};
  std::vector<DecodingItem> items = std::move(spare_.back());
  spare_.pop_back();
  return items;
}

void ItemLists::recycle(std::vector<DecodingItem>&& items) {
  // A decode runs at most three passes.
  constexpr size_t kKept = 4;
  if (spare_.size() >= kKept) return;
  items.clear();
  spare_.push_back(std::move(items));
}

ItemLists& Scratch::item_lists() { return part(item_lists_); }

namespace {

void append_wmi_items(const Db& db, const ScanIndex& index, const ArchivedWmi& wmi,
                      std::optional<int32_t> year, std::string_view year_keys,
                      std::vector<DecodingItem>& items) {
  // The resolved row's code equals the WMI text byte for byte.
  const std::string_view code = db.str(wmi.code);
  if (auto type_id = opt(wmi.vehicle_type_id)) {
    constexpr uint16_t kVehicleTypes = lookup_table("vehicletype");
    if (auto name = index.upper_lookup(kVehicleTypes, *type_id)) {
      DecodingItem& item = items.emplace_back();
      item.keys = ascii_upper_text(code);
      item.attribute_id = int_text(*type_id);
      item.value = Text::borrowed(*name);
      item.source = Text::borrowed(kSourceVehType);
      item.created_on = opt(wmi.created_on);
      item.wmi_id = wmi.id;
      item.element_id = element::kVehicleType;
      item.priority = kWmiPriority;
    }
  }
  if (auto manufacturer = opt(wmi.manufacturer_id)) {
    constexpr uint16_t kManufacturers = lookup_table("manufacturer");
    auto name = index.upper_lookup(kManufacturers, *manufacturer);
    const Text id = int_text(*manufacturer);
    DecodingItem& by_name = items.emplace_back();
    by_name.keys = Text::borrowed(code);
    by_name.attribute_id = id;
    by_name.value = name ? Text::borrowed(*name) : Text();
    by_name.source = Text::borrowed(kSourceManuName);
    by_name.wmi_id = wmi.id;
    by_name.element_id = element::kManufacturerName;
    by_name.priority = kWmiPriority;
    DecodingItem& by_id = items.emplace_back();
    by_id.keys = Text::borrowed(code);
    by_id.attribute_id = id;
    by_id.value = id;
    by_id.source = Text::borrowed(kSourceManuId);
    by_id.wmi_id = wmi.id;
    by_id.element_id = element::kManufacturerId;
    by_id.priority = kWmiPriority;
  }
  if (year) {
    const Text text = int_text(*year);
    DecodingItem& item = items.emplace_back();
    item.keys = Text::owned(year_keys);
    item.attribute_id = text;
    item.value = text;
    item.source = Text::borrowed(kSourceModelYear);
    item.element_id = element::kModelYear;
    item.priority = kWmiPriority;
  }
}

// Formula keys ('#' = a digit) of every selected schema, matched against the
// VIN key with its digits masked; the value is the digits the '#'s cover.
// `schemas`: each selected schema once, in the order of its first covering link.
void append_formula_items(const Db& db, const ScanIndex& index, std::span<const int32_t> schemas,
                          std::string_view vin_key, std::vector<const ArchivedPattern*>& formulas,
                          std::vector<DecodingItem>& items, const ElementFilter* kept) {
  formulas.clear();
  for (int32_t schema : schemas) index.formulas(schema, formulas);
  if (formulas.empty()) return;
  std::string masked(vin_key);
  for (char& c : masked)
    if (c >= '0' && c <= '9') c = '#';
  for (const ArchivedPattern* formula : formulas) {
    const ArchivedPattern& p = *formula;
    if (one_of(kNotFromFormula, p.element_id) || db.element(p.element_id) == nullptr) continue;
    if (kept != nullptr && !(*kept)(p.element_id)) continue;
    const std::string_view keys = db.str(p.keys);
    if (!plain_match(keys, masked)) continue;
    const size_t first = keys.find('#'), last = keys.rfind('#');
    std::string value;
    if (first < vin_key.size())
      value = utf8_lossy(vin_key.substr(first, std::min(last + 1, vin_key.size()) - first));
    DecodingItem& item = items.emplace_back();
    item.keys = Text::borrowed(keys);
    item.attribute_id = Text::borrowed(db.str(p.attribute_id));
    item.value = std::move(value);
    item.source = Text::borrowed(kSourceFormula);
    item.created_on = opt(p.created_on);
    item.pattern_id = p.id;
    item.vin_schema_id = p.vin_schema_id;
    item.element_id = p.element_id;
    item.priority = kFormulaPriority;
  }
}

// Keeps every multi-valued item and one winner per other element, in list order.
void keep_winners(std::vector<DecodingItem>& items) {
  constexpr int32_t kDirect = 512;
  // An element's slot is set on its first sight (a set to clear, not the
  // whole array to fill).
  std::array<int32_t, kDirect> direct;
  ElementSet seen;
  std::vector<std::pair<int32_t, int32_t>> far;  // (element, winner) beyond the array
  auto winner = [&](int32_t element) -> int32_t& {
    if (element >= 0 && element < kDirect) {
      const auto e = static_cast<size_t>(element);
      if (seen.insert(element)) direct[e] = -1;
      return direct[e];
    }
    for (auto& [id, pos] : far)
      if (id == element) return pos;
    return far.emplace_back(element, -1).second;
  };
  for (size_t i = 0; i < items.size(); ++i) {
    const int32_t element = items[i].element_id;
    if (is_multi_valued(element)) continue;
    int32_t& w = winner(element);
    if (w < 0 || beats(items[i], items[static_cast<size_t>(w)])) w = static_cast<int32_t>(i);
  }
  size_t out = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const int32_t element = items[i].element_id;
    if (!is_multi_valued(element) && winner(element) != static_cast<int32_t>(i)) continue;
    if (out != i) items[out] = std::move(items[i]);
    ++out;
  }
  items.erase(items.begin() + static_cast<ptrdiff_t>(out), items.end());
}

const DecodingItem* first_of(const std::vector<DecodingItem>& items, int32_t element) {
  for (const DecodingItem& item : items)
    if (item.element_id == element) return &item;
  return nullptr;
}

void append_make(const Db& db, const ScanIndex& index, const ArchivedWmi& wmi,
                 std::vector<DecodingItem>& items) {
  constexpr uint16_t kMakes = lookup_table("make");
  auto make_name = [&](int32_t make_id) {
    auto name = index.upper_lookup(kMakes, make_id);
    return name ? Text::borrowed(*name) : Text();
  };
  if (const DecodingItem* model = first_of(items, element::kModel)) {
    auto model_id = parse_i32(model->attribute_id.view());
    if (!model_id) return;
    auto makes = index.makes_for_model(*model_id);
    if (makes.empty()) return;
    const Text keys = model->keys;
    const auto pattern_id = model->pattern_id;
    const auto vin_schema_id = model->vin_schema_id;
    for (const ArchivedMakeModel& row : makes) {
      DecodingItem& item = items.emplace_back();
      item.keys = keys;
      item.attribute_id = int_text(row.make_id);
      item.value = make_name(row.make_id);
      item.source = Text::borrowed(kSourceModelMake);
      item.pattern_id = pattern_id;
      item.vin_schema_id = vin_schema_id;
      item.element_id = element::kMake;
      item.priority = kModelMakePriority;
    }
    return;
  }
  std::optional<int32_t> only;
  for (const ArchivedWmiMake& link : index.wmi_makes(wmi.id)) {
    if (only && *only != link.make_id) return;  // several makes: none is named
    only = link.make_id;
  }
  if (!only) return;
  DecodingItem& item = items.emplace_back();
  item.keys = Text::borrowed(db.str(wmi.code));
  item.attribute_id = int_text(*only);
  item.value = make_name(*only);
  item.source = Text::borrowed(kSourceMake);
  item.created_on = opt(wmi.created_on);
  item.wmi_id = wmi.id;
  item.element_id = element::kMake;
  item.priority = kWmiMakePriority;
}

void append_defaults(const Db& db, std::vector<DecodingItem>& items) {
  const DecodingItem* type = first_of(items, element::kVehicleType);
  if (type == nullptr) return;
  auto type_id = parse_i32(type->attribute_id.view());
  if (!type_id) return;
  ElementSet present;
  for (const DecodingItem& item : items) present.insert(item.element_id);
  for (const ArchivedDefaultValue& row : db.defaults_for(*type_id)) {
    if (!flag(row.active) || present.contains(row.element_id)) continue;
    const std::string_view value = db.str(row.default_value);
    const ArchivedElement* element = db.element(row.element_id);
    const bool not_applicable =
        element != nullptr && ascii_iequal(db.str(element->data_type), "lookup") && value == "0";
    DecodingItem& item = items.emplace_back();
    item.attribute_id = Text::borrowed(value);
    item.value = Text::borrowed(not_applicable ? kNotApplicable : kUnresolved);
    item.source = Text::borrowed(kSourceDefault);
    item.created_on = opt(row.created_on);
    item.element_id = row.element_id;
    item.priority = kDefaultPriority;
  }
}

}  // namespace

CoreResult decode_core(const Db& db, std::string_view wmi, std::string_view vin_key,
                        std::optional<int32_t> year, std::string_view year_keys,
                        int64_t now, PatternScan& scan, Scratch& scratch,
                        const ElementFilter* kept) {
  CoreResult result;
  const ScanIndex& index = ScanIndex::of(db);
  const ArchivedWmi* row = resolve_wmi(index, wmi, now);
  if (row == nullptr) return result;
  result.wmi_found = true;
  std::vector<DecodingItem>& items = result.items;
  items = scratch.item_lists().take();
  items.reserve(64);

  const auto links = index.links(row->id);
  ScanBuffers& buffers = scratch.scan_buffers();
  SchemaPriority& priority = buffers.priority;
  priority.clear();
  std::vector<int32_t>& covered = buffers.covered;  // each schema once, at its first covering link
  covered.clear();
  std::vector<const ArchivedWmiSchema*>& applying = buffers.applying;
  applying.clear();
  for (const ArchivedWmiSchema& link : links) {
    if (!link_applies(link, year)) continue;
    applying.push_back(&link);
    if (priority.record(link.vin_schema_id, link.year_from)) covered.push_back(link.vin_schema_id);
    // The scans below read each schema's compiled keys one after another;
    // asked for now, their memory arrives together.
    index.prefetch_keys(link.vin_schema_id);
  }

  const ProbeKey probe_key(vin_key);
  std::vector<PatternCandidate>& candidates = buffers.candidates;
  candidates.clear();
  for (const ArchivedWmiSchema* applied : applying) {
    const ArchivedWmiSchema& link = *applied;
    const ArchivedVinSchema* schema = index.vin_schema(link.vin_schema_id);
    if (schema == nullptr || flag(schema->to_be_qced)) continue;
    const auto patterns = index.patterns(link.vin_schema_id);
    const int32_t schema_priority = priority.of(link.vin_schema_id);
    // A schema reached through two links contributes its patterns twice.
    const auto hits =
        scan_schema(db, index, link.vin_schema_id, patterns, probe_key, vin_key, scan, scratch);
    for (uint32_t pos : hits) {
      if (kept != nullptr && !(*kept)(patterns[pos].element_id)) continue;
      candidates.push_back({&patterns[pos], patterns[pos].id, schema_priority});
    }
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const PatternCandidate& a, const PatternCandidate& b) { return a.id < b.id; });

  for (const PatternCandidate& c : candidates) {
    const ArchivedPattern& p = *c.pattern;
    DecodingItem& item = items.emplace_back();
    item.keys = ascii_upper_text(db.str(p.keys));
    item.attribute_id = Text::borrowed(db.str(p.attribute_id));
    item.value = Text::borrowed(kUnresolved);
    item.source = Text::borrowed(kSourcePattern);
    item.created_on = opt(p.created_on);
    item.pattern_id = p.id;
    item.vin_schema_id = p.vin_schema_id;
    item.wmi_id = row->id;
    item.element_id = p.element_id;
    item.priority = c.priority;
  }

  append_engine_model(db, index, *row, items, kept);
  append_wmi_items(db, index, *row, year, year_keys, items);
  append_formula_items(db, index, covered, vin_key, buffers.formulas, items, kept);
  keep_winners(items);
  append_make(db, index, *row, items);
  append_conversions(db, items, scratch);

  const DecodingItem* type = first_of(items, element::kVehicleType);
  const DecodingItem* model = first_of(items, element::kModel);
  if (type != nullptr && model != nullptr) {
    auto type_id = parse_i32(type->attribute_id.view());
    auto model_id = parse_i32(model->attribute_id.view());
    if (type_id && model_id) append_vehicle_specs(db, wmi, *type_id, *model_id, year, items);
  }
  append_defaults(db, items);
  return result;
}

}  // namespace tessarik
