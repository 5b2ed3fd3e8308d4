#include "engine/lib.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>

#include "engine/decode.h"
#include "engine/element_set.h"
#include "engine/errors.h"
#include "engine/scan_index.h"
#include "archive/tables.h"
#include "vin/wmi.h"

namespace tessarik {

namespace {

// Model years: position 10 cycles every 30 years; no year before 1980 or
// more than two years ahead of the calendar is accepted.
constexpr int32_t kFirstModelYear = 1980;
constexpr int32_t kCycle = 30;
constexpr int32_t kLookAhead = 2;
// A certain year this far back may really be the next cycle's (and one from
// this year on the previous cycle's) when only that year has schemas.
constexpr int32_t kUpwardRetrySpan = 28;
constexpr int32_t kDownwardRetryFloor = 2010;
constexpr int32_t kOpenYearTo = 2999;

// The model-year item's keys in the passes whose year comes from the VIN.
constexpr std::string_view kVinYearKeys = "***X*|Y";

constexpr uint32_t kCallerPass = 2;
constexpr uint32_t kPrimaryPass = 3;
constexpr uint32_t kAlternatePass = 4;

struct Pass {
  std::vector<DecodingItem> items;
  std::vector<int32_t> error_codes;
  std::string corrected_vin;
  std::optional<int32_t> model_year;
  uint32_t pass_id = 0;
  bool check_digit_valid = false;
};

// The 2010-2039 cycle of position 10.
std::optional<int32_t> position10_year(char c) {
  size_t i = kModelYearChars.find(c);
  if (i == std::string_view::npos) return std::nullopt;
  return 2010 + static_cast<int32_t>(i);
}

int32_t schema_links_covering(const Db& db, const ArchivedWmi& wmi, int32_t year) {
  int32_t n = 0;
  for (const auto& link : db.wmi_schemas_for(wmi.id)) {
    if (link.year_from <= year && year <= opt(link.year_to).value_or(kOpenYearTo)) ++n;
  }
  return n;
}

}  // namespace

YearPlan plan_years(const Db& db, std::string_view vin, std::string_view wmi,
                    int32_t current_year) {
  YearPlan plan;
  if (vin.size() <= 9) return plan;
  auto y0 = position10_year(vin[9]);
  if (!y0) return plan;

  const ArchivedWmi* row = ScanIndex::of(db).wmi_any(wmi);
  const bool eligible = errors::position7_eligible(row);
  const char p7 = vin[6];
  const bool p7_digit = p7 >= '0' && p7 <= '9';
  const bool p7_letter = p7 >= 'A' && p7 <= 'Z';
  const int64_t latest = int64_t{current_year} + kLookAhead;

  const int32_t y1 = eligible && p7_digit ? *y0 - kCycle : *y0;
  int32_t y;
  if (eligible && p7_letter) {
    y = y1 > latest ? y1 - kCycle : y1;
  } else if (y1 > latest) {
    y = y1 - kCycle;
  } else if (eligible && p7_digit) {
    y = y1;
  } else {
    plan.primary = *y0;
    plan.alternate = *y0 - kCycle;
    plan.certain = false;
    plan.ambiguous = true;
    return plan;
  }

  // The manufacturer's schemas may only know the other cycle's year.
  std::optional<int32_t> alt;
  if (y >= kFirstModelYear && y <= int64_t{current_year} - kUpwardRetrySpan) {
    alt = y + kCycle;
  } else if (y >= kDownwardRetryFloor && y <= latest) {
    alt = y - kCycle;
  }
  if (alt && row != nullptr && schema_links_covering(db, *row, y) == 0 &&
      schema_links_covering(db, *row, *alt) > 0) {
    y = *alt;
  }
  plan.primary = y;
  return plan;
}

namespace {

// Positions 1-11 with position 9 blanked; 1-14 for a small manufacturer,
// whose identity continues in positions 12-14.
std::string make_descriptor(std::string_view vin) {
  std::string d(vin);
  while (d.size() < 17) d += '*';
  d[8] = '*';
  d.resize(d[2] == '9' ? 14 : 11);
  return d;
}

// Positions 4-8, then '|' and positions 10-17: what pattern keys match.
std::string make_vin_key(std::string_view vin) {
  std::string key;
  if (vin.size() <= 3) return key;
  key = vin.substr(3, std::min<size_t>(vin.size(), 8) - 3);
  if (vin.size() > 9) {
    key += '|';
    key += vin.substr(9, std::min<size_t>(vin.size(), 17) - 9);
  }
  return key;
}

Pass run_pass(const Db& db, std::string_view vin, std::string_view wmi, std::string_view vin_key,
              int64_t now, std::string_view descriptor, uint32_t pass_id,
              std::optional<int32_t> year, std::string_view year_keys, bool year_certain,
              bool year_conflict, PatternScan& scan) {
  CoreResult core = decode_core(db, wmi, vin_key, year, year_keys, now, scan);
  errors::PassVerdict verdict = errors::assess_pass(
      db, vin, wmi, descriptor, year, year_certain, year_conflict, core.wmi_found, core.items);
  Pass pass;
  pass.items = std::move(core.items);
  pass.error_codes = std::move(verdict.error_codes);
  pass.corrected_vin = std::move(verdict.corrected_vin);
  pass.model_year = year;
  pass.pass_id = pass_id;
  pass.check_digit_valid = verdict.check_digit_valid;
  return pass;
}

// --- Element metadata ---------------------------------------------------------

// What scoring and the output take from one element row.
struct ElementMeta {
  int64_t weight = 0;   // 0 without a row or a weight
  bool output = false;  // the row exists and is public
  uint32_t rank = 0;
  std::string_view group_name, variable, code, data_type, decode;
};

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

// --- Scoring ------------------------------------------------------------------

int32_t penalty_of(int32_t code) {
  switch (code) {
    case 1: return -5;
    case 2: return -100;
    case 3: return -100;
    case 4: return -200;
    case 5: return -300;
    case 6: return -10;
    case 7: return -10000;
    case 8: return -1000;
    case 11: return -20;
    case 12: return -20;
    case 14: return -30;
    case 400: return -40;
    default: return 0;
  }
}

struct Score {
  uint32_t pass_id = 0;
  int64_t penalty = 0;
  int64_t weight = 0;
  int64_t evidence = 0;
  bool has_year = false;
  int64_t year_score = 0;
};

Score score_pass(const Db& db, const Pass& pass, std::optional<int32_t> caller_year) {
  Score s;
  s.pass_id = pass.pass_id;
  for (int32_t code : pass.error_codes) s.penalty += penalty_of(code);

  const std::vector<ElementMeta>& meta = element_meta(db);
  ElementSet weighed;
  for (const auto& item : pass.items) {
    if (item.value.empty()) continue;
    // Each element with a value weighs once.
    const int32_t id = item.element_id;
    if (weighed.insert(id) && id >= 0 && static_cast<size_t>(id) < meta.size())
      s.weight += meta[static_cast<size_t>(id)].weight;
    std::string_view source = item.source.view();
    if ((source == "Pattern" || source == "Formula Pattern" || source == "EngineModelPattern") &&
        item.value.view() != "Not Applicable") {
      ++s.evidence;
    }
  }

  auto year_item = std::find_if(pass.items.begin(), pass.items.end(), [](const DecodingItem& it) {
    return it.element_id == element::kModelYear;
  });
  if (year_item != pass.items.end()) {
    if (auto year = parse_i32(year_item->value.view())) {
      s.has_year = true;
      s.year_score = *year;
      if (caller_year == *year) s.year_score += 10000;
    }
  }
  return s;
}

// Whether `a` is the better pass: fewer penalties, more weight, more
// evidence, a (later, or the caller's) year, and finally the lower pass id.
bool better(const Score& a, const Score& b) {
  if (a.penalty != b.penalty) return a.penalty > b.penalty;
  if (a.weight != b.weight) return a.weight > b.weight;
  if (a.evidence != b.evidence) return a.evidence > b.evidence;
  if (a.has_year != b.has_year) return a.has_year;
  if (a.has_year && a.year_score != b.year_score) return a.year_score > b.year_score;
  return a.pass_id < b.pass_id;
}

// --- Output elements ----------------------------------------------------------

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

constexpr size_t kMaxTabledElement = 203;

// Element id -> lookup-table number, or -1 when its values are literal.
const std::array<int32_t, kMaxTabledElement + 1>& element_lookup_tables() {
  static const auto tables = [] {
    std::array<int32_t, kMaxTabledElement + 1> t;
    t.fill(-1);
    for (const auto& [element_id, name] : kElementTables) {
      auto number = lookup_table_number(name);
      if (!number) fatal("unknown lookup table " + std::string(name));
      t[static_cast<size_t>(element_id)] = *number;
    }
    return t;
  }();
  return tables;
}

// The display value of a placeholder item: its lookup text, or the
// attribute itself for literal elements.
Text resolve_placeholder(const ScanIndex& index, const DecodingItem& item) {
  const auto& tables = element_lookup_tables();
  int32_t id = item.element_id;
  if (id < 0 || static_cast<size_t>(id) >= tables.size() || tables[static_cast<size_t>(id)] < 0) {
    const Text& attr = item.attribute_id;
    return attr.is_owned() ? Text(std::string(attr.view())) : Text::borrowed(attr.view());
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
// word at a time (values run to hundreds of bytes), and a hit is only a hint.
bool may_have_break(std::string_view v) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, v.data() + i, 8);
    if ((w - kOnes * 0x0E) & ~w & kHigh) return true;
  }
  for (; i < v.size(); ++i)
    if (static_cast<unsigned char>(v[i]) < 0x0E) return true;
  return false;
}

Text flatten_breaks(Text value) {
  std::string_view v = value.view();
  if (!may_have_break(v) || std::none_of(v.begin(), v.end(), is_break)) return value;
  std::string s(v);
  std::replace_if(s.begin(), s.end(), is_break, ' ');
  return Text(std::move(s));
}

std::vector<DecodedElement> build_elements(const Db& db, std::vector<DecodingItem>& items) {
  const std::vector<ElementMeta>& meta = element_meta(db);
  const ScanIndex& index = ScanIndex::of(db);
  // Output order: group rank, element id, then item order.
  struct Slot {
    uint32_t rank;
    int32_t element_id;
    uint32_t index;
  };
  std::vector<Slot> slots;
  slots.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const DecodingItem& item = items[i];
    if (item.to_be_qced) continue;
    const int32_t id = item.element_id;
    if (id < 0 || static_cast<size_t>(id) >= meta.size() || !meta[static_cast<size_t>(id)].output)
      continue;
    slots.push_back({meta[static_cast<size_t>(id)].rank, id, static_cast<uint32_t>(i)});
  }
  std::sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.element_id != b.element_id) return a.element_id < b.element_id;
    return a.index < b.index;
  });

  std::vector<DecodedElement> out;
  out.reserve(slots.size());
  for (const Slot& slot : slots) {
    DecodingItem& item = items[slot.index];
    const ElementMeta& m = meta[static_cast<size_t>(slot.element_id)];
    if (item.value == kUnresolved) item.value = resolve_placeholder(index, item);
    DecodedElement& e = out.emplace_back();
    e.group_name = m.group_name;
    e.variable = m.variable;
    e.value = flatten_breaks(std::move(item.value));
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

}  // namespace

// --- Clock --------------------------------------------------------------------

int32_t civil_year(int64_t days) {
  // Days-to-civil over 400-year eras of 146,097 days, each starting on
  // 1 March so that the leap day ends the year.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return static_cast<int32_t>(std::clamp<int64_t>(year, std::numeric_limits<int32_t>::min(),
                                                   std::numeric_limits<int32_t>::max()));
}

Clock clock_at(int64_t seconds) {
  constexpr int64_t kMicros = 1'000'000;
  constexpr int64_t kDay = 86'400;
  Clock c;
  if (seconds > std::numeric_limits<int64_t>::max() / kMicros) {
    c.now = std::numeric_limits<int64_t>::max();
  } else if (seconds < std::numeric_limits<int64_t>::min() / kMicros) {
    c.now = std::numeric_limits<int64_t>::min();
  } else {
    c.now = seconds * kMicros;
  }
  int64_t days = seconds / kDay - (seconds % kDay < 0 ? 1 : 0);
  c.current_year = civil_year(days);
  return c;
}

Clock read_clock() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  int64_t seconds = std::chrono::floor<std::chrono::seconds>(since).count();
  return clock_at(std::max<int64_t>(seconds, 0));
}

// --- Decoding -------------------------------------------------------------------

std::optional<std::string_view> public_decode(const Db& db, const ArchivedElement& element) {
  if (!flag(element.decoded) || flag(element.is_private)) return std::nullopt;
  std::string_view text = db.str(element.decode);
  if (text.empty()) return std::nullopt;
  return text;
}

DecodeResult decode(std::string_view vin, std::optional<int32_t> caller_year) {
  const Db& db = Db::embedded();
  Clock clock = read_clock();
  return decode_full(db, vin, clock.now, clock.current_year, caller_year);
}

DecodeResult decode_full(const Db& db, std::string_view input, int64_t now, int32_t current_year,
                         std::optional<int32_t> caller_year) {
  std::string vin = normalize_vin(input);
  std::string wmi = vin_wmi(vin);
  std::string descriptor = make_descriptor(vin);
  std::string vin_key = make_vin_key(vin);
  const YearPlan plan = plan_years(db, vin, wmi, current_year);

  PatternScan scan;
  std::vector<Pass> passes;
  passes.reserve(3);
  auto run = [&](uint32_t pass_id, std::optional<int32_t> year, std::string_view year_keys,
                 bool certain, bool conflict) {
    passes.push_back(run_pass(db, vin, wmi, vin_key, now, descriptor, pass_id, year, year_keys,
                              certain, conflict, scan));
  };
  // Primary and, for an ambiguous year, alternate pass; `conflict` says
  // whether a pass year disagrees with what the caller asked for.
  auto run_standard = [&](auto conflict) {
    run(kPrimaryPass, plan.primary, kVinYearKeys, plan.certain, conflict(plan.primary));
    if (plan.ambiguous) run(kAlternatePass, plan.alternate, kVinYearKeys, false,
                            conflict(plan.alternate));
  };
  const bool vin_has_year = plan.primary.has_value();
  const bool caller_usable = caller_year && *caller_year >= kFirstModelYear &&
                             *caller_year <= int64_t{current_year} + kLookAhead;

  if (caller_usable) {
    const int32_t c = *caller_year;
    auto differs = [c](std::optional<int32_t> y) { return y != c; };
    // The caller agrees with one of the VIN's own years: decode as without a
    // caller year, flagging only the pass whose year differs.
    if (plan.primary == c || (plan.ambiguous && plan.alternate == c)) {
      run_standard(differs);
    } else {
      run(kCallerPass, c, std::to_string(c), true, true);
      const auto& codes = passes.front().error_codes;
      if (vin_has_year && std::find(codes.begin(), codes.end(), 8) != codes.end())
        run_standard(differs);
    }
  } else {
    run_standard([&](std::optional<int32_t> y) {
      return vin_has_year && caller_year.has_value() && y != caller_year;
    });
  }

  if (passes.empty()) fatal("at least one pass ran");
  size_t best = 0;
  Score best_score = score_pass(db, passes[0], caller_year);
  for (size_t i = 1; i < passes.size(); ++i) {
    Score s = score_pass(db, passes[i], caller_year);
    if (!better(best_score, s)) {
      best = i;
      best_score = s;
    }
  }
  Pass& chosen = passes[best];

  DecodeResult result;
  result.vin = std::move(vin);
  result.wmi = std::move(wmi);
  result.descriptor = std::move(descriptor);
  result.model_year = chosen.model_year;
  result.error_codes = std::move(chosen.error_codes);
  result.check_digit_valid = chosen.check_digit_valid;
  result.corrected_vin = std::move(chosen.corrected_vin);
  result.elements = build_elements(db, chosen.items);
  return result;
}

}  // namespace tessarik
