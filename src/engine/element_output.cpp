// Element output: lookups resolved and items ordered for the result. Engine layer.
#include "engine/element_output.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>

#include "archive/tables.h"
#include "base/byte_scan.h"
#include "engine/archive_state.h"
#include "engine/element_meta.h"
#include "engine/scan_index.h"

namespace tessarik {

namespace {

struct ElementTable {
  int32_t element_id;
  std::string_view table;
};

// Elements whose values are lookup ids, and the table each is looked up in.
constexpr ElementTable kElementTables[] = {
    {2, "batterytype"},
    {3, "bedtype"},
    {4, "bodycab"},
    {5, "bodystyle"},
    {10, "destinationmarket"},
    {15, "drivetype"},
    {23, "entertainmentsystem"},
    {24, "fueltype"},
    {25, "grossvehicleweightrating"},
    {26, "make"},
    {27, "manufacturer"},
    {28, "model"},
    {36, "steering"},
    {37, "transmission"},
    {39, "vehicletype"},
    {42, "brakesystem"},
    {55, "airbaglocations"},
    {56, "airbaglocations"},
    {60, "wheelbasetype"},
    {62, "valvetraindesign"},
    {64, "engineconfiguration"},
    {65, "airbaglocfront"},
    {66, "fueltype"},
    {67, "fueldeliverytype"},
    {69, "airbaglocknee"},
    {72, "evdriveunit"},
    {75, "country"},
    {78, "pretensioner"},
    {79, "seatbeltsall"},
    {81, "adaptivecruisecontrol"},
    {86, "abs"},
    {87, "autobrake"},
    {88, "blindspotmonitoring"},
    {99, "ecs"},
    {100, "tractioncontrol"},
    {101, "forwardcollisionwarning"},
    {102, "lanedeparturewarning"},
    {103, "lanekeepsystem"},
    {104, "rearvisibilitycamera"},
    {105, "parkassist"},
    {107, "airbaglocations"},
    {116, "trailertype"},
    {117, "trailerbodytype"},
    {122, "coolingtype"},
    {126, "electrificationlevel"},
    {127, "chargerlevel"},
    {135, "turbo"},
    {143, "errorcode"},
    {145, "axleconfiguration"},
    {148, "busfloorconfigtype"},
    {149, "bustype"},
    {151, "custommotorcycletype"},
    {152, "motorcyclesuspensiontype"},
    {153, "motorcyclechassistype"},
    {168, "tpms"},
    {170, "dynamicbrakesupport"},
    {171, "pedestrianautomaticemergencybraking"},
    {172, "autoreversesystem"},
    {173, "automaticpedestrainalertingsound"},
    {174, "can_aacn"},
    {175, "edr"},
    {176, "keylessignition"},
    {177, "daytimerunninglight"},
    {178, "lowerbeamheadlamplightsource"},
    {179, "semiautomaticheadlampbeamswitching"},
    {180, "adaptivedrivingbeam"},
    {183, "rearcrosstrafficalert"},
    {184, "grossvehicleweightrating"},
    {185, "grossvehicleweightrating"},
    {190, "grossvehicleweightrating"},
    {192, "rearautomaticemergencybraking"},
    {193, "blindspotintervention"},
    {194, "lanecenteringassistance"},
    {195, "nonlanduse"},
    {200, "fueltanktype"},
    {201, "fueltankmaterial"},
    {202, "combinedbrakingsystem"},
    {203, "wheeliemitigation"},
};

// The largest element id that has a table.
constexpr int32_t kMaxTabledElement =
    std::max_element(std::begin(kElementTables), std::end(kElementTables),
                     [](const ElementTable& a, const ElementTable& b) {
                       return a.element_id < b.element_id;
                     })->element_id;

static_assert(std::all_of(std::begin(kElementTables), std::end(kElementTables),
                          [](const ElementTable& e) {
                            return e.element_id >= 0 && lookup_table_number(e.table).has_value();
                          }),
              "every element's table is in the lookup-table list");

// Element id -> lookup-table number, or -1 when its values are literal.
constexpr auto kElementLookupTables = [] {
  std::array<int32_t, kMaxTabledElement + 1> t;
  t.fill(-1);
  for (const auto& [element_id, name] : kElementTables)
    t[static_cast<size_t>(element_id)] = *lookup_table_number(name);
  return t;
}();

// The display value of a placeholder item: its lookup text, or the
// attribute itself for literal elements.
Text resolve_placeholder(const ScanIndex& index, const DecodingItem& item) {
  const auto& tables = kElementLookupTables;
  int32_t id = item.element_id;
  if (id < 0 || static_cast<size_t>(id) >= tables.size() || tables[static_cast<size_t>(id)] < 0) {
    const Text& attr = item.attribute_id;
    return attr.is_owned() ? Text::owned(attr.view()) : Text::borrowed(attr.view());
  }
  auto table = static_cast<uint16_t>(tables[static_cast<size_t>(id)]);
  auto key = parse_i32(item.attribute_id.view());
  if (!key) return Text();
  auto text = index.lookup(table, *key);
  return text ? Text::borrowed(*text) : Text();
}

// Tabs and line breaks would break tabular output; they become spaces.
bool is_break(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// Whether `v` may hold a break: any byte below 0x0E. Texts are checked a
// block of bytes at a time (values run to hundreds of bytes), and a hit is
// only a hint.
bool may_have_break(std::string_view v) {
  constexpr uint8_t kBreaksBelow = 0x0E;
  const size_t n = v.size();
  auto word_has = [](uint64_t w) { return bytes_below(w, kBreaksBelow) != 0; };
  if (n < 8) {
    if (n < 4) {
      for (char c : v)
        if (static_cast<unsigned char>(c) < kBreaksBelow) return true;
      return false;
    }
    // Two 4-byte halves that may overlap.
    uint32_t a, b;
    std::memcpy(&a, v.data(), 4);
    std::memcpy(&b, v.data() + n - 4, 4);
    return word_has((uint64_t{a} << 32) | b);
  }
  uint64_t w;
  size_t i = 0;
#ifdef __SSE2__
  // Sixteen bytes a step where the machine has the vector compares.
  for (; i + 16 <= n; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v.data() + i));
    if (_mm_movemask_epi8(bytes_below(block, kBreaksBelow)) != 0) return true;
  }
#endif
  for (; i + 8 <= n; i += 8) {
    std::memcpy(&w, v.data() + i, 8);
    if (word_has(w)) return true;
  }
  // The last bytes as one word that overlaps the ones already read.
  if (i == n) return false;
  std::memcpy(&w, v.data() + n - 8, 8);
  return word_has(w);
}

void flatten_breaks(Text& value) {
  std::string_view v = value.view();
  if (!may_have_break(v) || std::none_of(v.begin(), v.end(), is_break)) return;
  std::string s(v);
  std::replace_if(s.begin(), s.end(), is_break, ' ');
  value = Text(std::move(s));
}

}  // namespace

namespace {

// The positions of the items that become output elements, in display order:
// group rank, element id, then item order. Filled into `order`.
//
// Each output element has a fixed place in that order (ArchiveState::
// display_place), so the items are dropped into one bucket per place, a
// bucket chaining its items in item order, and the occupied places are read
// back from a bit set: linear in the items, where a sort compared them.
void output_order(const ArchiveState& state, const std::vector<DecodingItem>& items,
                  std::vector<uint32_t>& order) {
  constexpr uint32_t kEnd = UINT32_MAX;
  // A pass has a few dozen items and an archive a few hundred output
  // elements: the buckets live on the stack when they fit.
  constexpr size_t kItemsOnStack = 128, kPlacesOnStack = 512;
  const std::vector<uint32_t>& place_of = state.display_place;
  const size_t places = state.display_places;
  const size_t words = (places + 63) / 64;
  std::array<uint64_t, kPlacesOnStack / 64> stack_present{};
  std::array<uint32_t, kPlacesOnStack> stack_first, stack_last;  // read only where present
  std::array<uint32_t, kItemsOnStack> stack_next;
  std::vector<uint64_t> heap_present;
  std::vector<uint32_t> heap_first, heap_last, heap_next;
  uint64_t* present = stack_present.data();
  uint32_t* first = stack_first.data();
  uint32_t* last = stack_last.data();
  uint32_t* next = stack_next.data();
  if (places > kPlacesOnStack) {
    heap_present.assign(words, 0);
    heap_first.resize(places);
    heap_last.resize(places);
    present = heap_present.data();
    first = heap_first.data();
    last = heap_last.data();
  }
  if (items.size() > kItemsOnStack) {
    heap_next.resize(items.size());
    next = heap_next.data();
  }
  size_t n = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const DecodingItem& item = items[i];
    if (item.to_be_qced) continue;
    const int32_t id = item.element_id;
    if (id < 0 || static_cast<size_t>(id) >= place_of.size()) continue;
    const uint32_t p1 = place_of[static_cast<size_t>(id)];
    if (p1 == 0) continue;  // not an output element
    const uint32_t p = p1 - 1;
    const auto at = static_cast<uint32_t>(i);
    next[at] = kEnd;
    uint64_t& word = present[p / 64];
    const uint64_t bit = uint64_t{1} << (p % 64);
    if (word & bit) {
      next[last[p]] = at;
    } else {
      word |= bit;
      first[p] = at;
    }
    last[p] = at;
    ++n;
  }
  order.resize(n);
  size_t k = 0;
  for (size_t w = 0; w < words; ++w) {
    for (uint64_t bits = present[w]; bits != 0; bits &= bits - 1) {
      const size_t p = w * 64 + static_cast<size_t>(std::countr_zero(bits));
      for (uint32_t at = first[p]; at != kEnd; at = next[at]) order[k++] = at;
    }
  }
}

// The displayed value of an output item, stored into `to`: its lookup
// resolved, breaks flattened. Consumes the item's value. Written in place,
// since a value passed along by moves costs a move per step.
void take_output_value(const ScanIndex& index, DecodingItem& item, Text& to) {
  if (item.value == kUnresolved) {
    to = resolve_placeholder(index, item);
  } else {
    to = std::move(item.value);
  }
  flatten_breaks(to);
}

Text output_value(const ScanIndex& index, DecodingItem& item) {
  Text value;
  take_output_value(index, item, value);
  return value;
}

}  // namespace

std::vector<DecodedElement> build_elements(const Db& db, std::vector<DecodingItem>& items) {
  const ArchiveState& state = ArchiveState::of(db);
  const std::vector<ElementMeta>& meta = state.element_meta;
  const ScanIndex& index = state.scan_index;
  std::vector<uint32_t> order;
  output_order(state, items, order);

  std::vector<DecodedElement> out;
  out.reserve(order.size());
  for (const uint32_t at : order) {
    DecodingItem& item = items[at];
    const ElementMeta& m = meta[static_cast<size_t>(item.element_id)];
    DecodedElement& e = out.emplace_back();
    e.group_name = m.group_name;
    e.variable = m.variable;
    take_output_value(index, item, e.value);
    e.element_id = item.element_id;
    e.attribute_id = std::move(item.attribute_id);
    e.code = m.code;
    e.data_type = m.data_type;
    e.decode = m.decode;
    e.source = std::move(item.source);
    e.pattern_id = item.pattern_id;
    e.vin_schema_id = item.vin_schema_id;
    e.keys = std::move(item.keys);
    e.created_on = item.created_on;
    e.wmi_id = item.wmi_id;
    e.to_be_qced = item.to_be_qced;
  }
  return out;
}

void visit_outputs(const Db& db, std::vector<DecodingItem>& items, Scratch& scratch,
                   const ElementFilter& wanted, const OutputVisitor& visit) {
  const ArchiveState& state = ArchiveState::of(db);
  std::vector<uint32_t>& order = scratch.output_order;
  output_order(state, items, order);
  for (const uint32_t at : order) {
    DecodingItem& item = items[at];
    if (!wanted(item.element_id)) continue;
    visit(item, output_value(state.scan_index, item));
  }
}

void build_attributes(const Db& db, std::vector<DecodingItem>& items, Scratch& scratch,
                      std::vector<std::pair<std::string_view, FlatValue>>& out) {
  const ArchiveState& state = ArchiveState::of(db);
  const std::vector<ElementMeta>& meta = state.element_meta;
  std::vector<uint32_t>& order = scratch.output_order;
  output_order(state, items, order);

  // Variable -> its position in `out`, for the variables seen in this call.
  std::vector<uint64_t>& seen = scratch.variable_at;
  if (seen.size() != state.variable_count || ++scratch.variable_epoch == 0) {
    seen.assign(state.variable_count, 0);
    scratch.variable_epoch = 1;
  }
  const uint64_t epoch = uint64_t{scratch.variable_epoch} << 32;

  out.clear();
  out.reserve(order.size());
  for (const uint32_t at : order) {
    DecodingItem& item = items[at];
    const ElementMeta& m = meta[static_cast<size_t>(item.element_id)];
    uint64_t& slot = seen[m.variable_index];
    if ((slot & ~uint64_t{0xFFFFFFFF}) != epoch) {
      slot = epoch | out.size();
      if (is_multi_valued(item.element_id)) {
        auto& values = out.emplace_back(std::piecewise_construct, std::forward_as_tuple(m.variable),
                                        std::forward_as_tuple(std::in_place_type<std::vector<Text>>))
                           .second;
        take_output_value(state.scan_index, item,
                          std::get_if<std::vector<Text>>(&values)->emplace_back());
      } else {
        auto& value = out.emplace_back(std::piecewise_construct, std::forward_as_tuple(m.variable),
                                       std::forward_as_tuple(std::in_place_type<Text>))
                          .second;
        take_output_value(state.scan_index, item, *std::get_if<Text>(&value));
      }
    } else if (auto* many = std::get_if<std::vector<Text>>(&out[slot & 0xFFFFFFFF].second)) {
      take_output_value(state.scan_index, item, many->emplace_back());
    }
    // A single-valued variable keeps its first value.
  }
}

}  // namespace tessarik
