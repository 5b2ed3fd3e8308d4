// The pass driver: one VIN through year planning, its passes, scoring and
// element output. Engine layer.
#include "engine/lib.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "engine/archive_state.h"
#include "engine/decode.h"
#include "engine/element_output.h"
#include "engine/error_codes.h"
#include "engine/errors.h"
#include "engine/scoring.h"
#include "vin/wmi.h"

namespace tessarik {

namespace {

// The model-year item's keys in the passes whose year comes from the VIN.
constexpr std::string_view kVinYearKeys = "***X*|Y";

constexpr uint32_t kCallerPass = 2;
constexpr uint32_t kPrimaryPass = 3;
constexpr uint32_t kAlternatePass = 4;

// Positions 1-11 with position 9 blanked; 1-14 for a small manufacturer,
// whose identity continues in positions 12-14. Built at its final size,
// which a string holds without a heap block.
std::string make_descriptor(std::string_view vin) {
  const size_t size = small_manufacturer(vin) ? 14 : 11;
  std::string d(size, '*');
  vin.substr(0, size).copy(d.data(), size);
  d[8] = '*';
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

// Fills `pass`, a new one.
void run_pass(const Db& db, std::string_view vin, std::string_view wmi, std::string_view vin_key,
              int64_t now, uint32_t pass_id, std::optional<int32_t> year,
              std::string_view year_keys, bool year_certain, bool year_conflict, bool judge,
              const ElementFilter* kept, PatternScan& scan, Scratch& scratch, Pass& pass) {
  CoreResult core = decode_core(db, wmi, vin_key, year, year_keys, now, scan, scratch, kept);
  if (judge) {
    pass.verdict = errors::assess_pass(db, vin, wmi, year, year_certain, year_conflict,
                                       core.wmi_found, core.items, scratch);
  }
  pass.items = std::move(core.items);
  pass.model_year = year;
  pass.pass_id = pass_id;
}

// Built in place as they run: a pass is large, and most decodes run one.
class PassList {
 public:
  PassList() = default;
  PassList(const PassList&) = delete;
  PassList& operator=(const PassList&) = delete;
  ~PassList() {
    for (size_t i = 0; i < size_; ++i) data()[i].~Pass();
  }

  // A new pass, to be filled where it stays.
  Pass& emplace_back() {
    if (size_ == kMax) fatal("a decode ran more than three passes");
    Pass* pass = new (storage_ + size_ * sizeof(Pass)) Pass();
    ++size_;
    return *pass;
  }
  size_t size() const { return size_; }
  Pass& operator[](size_t i) { return data()[i]; }
  Pass& front() { return data()[0]; }
  operator std::span<const Pass>() { return {data(), size_}; }

 private:
  static constexpr size_t kMax = 3;
  Pass* data() { return std::launder(reinterpret_cast<Pass*>(storage_)); }
  alignas(Pass) std::byte storage_[kMax * sizeof(Pass)];
  size_t size_ = 0;
};

// A decode up to its chosen pass: what both result shapes are made of.
// Filled in place by decode_passes, passes included.
struct Decoded {
  std::string vin;
  std::string wmi;
  std::string descriptor;
  PassList passes;
  size_t best = 0;
  Pass& chosen() { return passes[best]; }
};

// `wanted`: the elements the caller reads, when it reads neither the
// codes, the suggested VIN nor the correction elements; null when it reads
// the whole result. Passes are judged and scored to choose between them, so
// a VIN that runs one pass only needs neither for such a caller, nor items
// of other elements than the wanted ones and those they derive from: the
// correction stage is a fifth of a pass, and most items go unread.
void decode_passes(const Db& db, std::string_view input, int64_t now, int32_t current_year,
                   std::optional<int32_t> caller_year, const ElementFilter* wanted,
                   Scratch& scratch, Decoded& d) {
  d.vin = normalize_vin(input);
  d.wmi = vin_wmi(d.vin);
  d.descriptor = make_descriptor(d.vin);
  const std::string& vin = d.vin;
  const std::string& wmi = d.wmi;
  const std::string& descriptor = d.descriptor;
  const std::string vin_key = make_vin_key(vin);
  const YearPlan plan = plan_years(db, vin, wmi, current_year);

  PatternScan& scan = scratch.pattern_scan;
  scan.clear();
  PassList& passes = d.passes;
  const bool vin_has_year = plan.primary.has_value();
  const bool caller_usable = caller_year && caller_year_usable(*caller_year, current_year);
  // One pass runs when the VIN's year is unambiguous and the caller's year,
  // if usable, is that year; otherwise the passes are judged to choose.
  const bool lone_pass = !plan.ambiguous && (!caller_usable || plan.primary == *caller_year);
  const bool judge = wanted == nullptr || !lone_pass;
  const ElementSet* inputs = judge ? nullptr : &ArchiveState::of(db).derivation_inputs;
  const auto keeps = [&](int32_t id) { return inputs->contains(id) || (*wanted)(id); };
  const ElementFilter kept_filter = keeps;
  const ElementFilter* kept = judge ? nullptr : &kept_filter;
  auto run = [&](uint32_t pass_id, std::optional<int32_t> year, std::string_view year_keys,
                 bool certain, bool conflict) {
    run_pass(db, vin, wmi, vin_key, now, pass_id, year, year_keys, certain, conflict, judge, kept,
             scan, scratch, passes.emplace_back());
  };
  // Primary and, for an ambiguous year, alternate pass; `conflict` says
  // whether a pass year disagrees with what the caller asked for.
  auto run_standard = [&](auto conflict) {
    run(kPrimaryPass, plan.primary, kVinYearKeys, plan.certain, conflict(plan.primary));
    if (plan.ambiguous) run(kAlternatePass, plan.alternate, kVinYearKeys, false,
                            conflict(plan.alternate));
  };
  if (caller_usable) {
    const int32_t c = *caller_year;
    auto differs = [c](std::optional<int32_t> y) { return y != c; };
    // The caller agrees with one of the VIN's own years: decode as without a
    // caller year, flagging only the pass whose year differs.
    if (plan.primary == c || (plan.ambiguous && plan.alternate == c)) {
      run_standard(differs);
    } else {
      run(kCallerPass, c, std::to_string(c), true, true);
      const auto& codes = passes.front().verdict.error_codes;
      const bool no_data =
          std::find(codes.begin(), codes.end(), error_code::kNoDetailedData) != codes.end();
      if (vin_has_year && no_data) run_standard(differs);
    }
  } else {
    run_standard([&](std::optional<int32_t> y) {
      return vin_has_year && caller_year.has_value() && y != caller_year;
    });
  }

  if (!judge) {
    // Unjudged passes cannot be told apart.
    if (passes.size() != 1)
      fatal("an unjudged decode ran " + std::to_string(passes.size()) + " passes");
    return;
  }
  d.best = passes.size() == 1 ? 0 : best_pass(db, passes, caller_year, descriptor);
  for (size_t i = 0; i < passes.size(); ++i)
    if (i != d.best) scratch.item_lists().recycle(std::move(passes[i].items));
  Pass& chosen = d.chosen();
  // A caller that names its elements reads none of the correction items.
  if (wanted == nullptr)
    errors::append_corrections(db, chosen.verdict, descriptor, chosen.items, scratch);
}

// The members both result shapes share.
template <class Result>
void fill_head(Decoded& d, Result& result) {
  result.vin = std::move(d.vin);
  result.wmi = std::move(d.wmi);
  result.descriptor = std::move(d.descriptor);
  Pass& chosen = d.chosen();
  result.model_year = chosen.model_year;
  const errors::CodeList& codes = chosen.verdict.error_codes;
  result.error_codes.assign(codes.begin(), codes.end());
  result.check_digit_valid = chosen.verdict.check_digit_valid;
  result.corrected_vin = std::move(chosen.verdict.corrected_vin);
}

}  // namespace

DecodeResult decode(std::string_view vin, std::optional<int32_t> caller_year) {
  const Db& db = Db::embedded();
  Clock clock = read_clock();
  return decode_full(db, vin, clock.now, clock.current_year, caller_year);
}

FlatResult decode_attributes(std::string_view vin, std::optional<int32_t> caller_year) {
  const Db& db = Db::embedded();
  Clock clock = read_clock();
  return decode_attributes(db, vin, clock.now, clock.current_year, caller_year);
}

DecodeResult decode_full(const Db& db, std::string_view vin, int64_t now, int32_t current_year,
                         std::optional<int32_t> caller_year) {
  Scratch& scratch = Scratch::of(db);
  Decoded d;
  decode_passes(db, vin, now, current_year, caller_year, nullptr, scratch, d);
  DecodeResult result;
  fill_head(d, result);
  result.elements = build_elements(db, d.chosen().items);
  scratch.item_lists().recycle(std::move(d.chosen().items));
  return result;
}

FlatResult decode_attributes(const Db& db, std::string_view vin, int64_t now, int32_t current_year,
                             std::optional<int32_t> caller_year) {
  FlatResult result;
  decode_attributes(db, vin, now, current_year, caller_year, result);
  return result;
}

void decode_attributes(const Db& db, std::string_view vin, int64_t now, int32_t current_year,
                       std::optional<int32_t> caller_year, FlatResult& out) {
  Scratch& scratch = Scratch::of(db);
  Decoded d;
  decode_passes(db, vin, now, current_year, caller_year, nullptr, scratch, d);
  fill_head(d, out);
  build_attributes(db, d.chosen().items, scratch, out.attributes);
  scratch.item_lists().recycle(std::move(d.chosen().items));
}

std::optional<int32_t> decode_values(const Db& db, std::string_view vin, int64_t now,
                                     int32_t current_year, std::optional<int32_t> caller_year,
                                     const ElementFilter& wanted, const OutputVisitor& visit) {
  Scratch& scratch = Scratch::of(db);
  const bool corrections_wanted =
      std::any_of(errors::kCorrectionElements.begin(), errors::kCorrectionElements.end(),
                  [&](int32_t id) { return wanted(id); });
  Decoded d;
  decode_passes(db, vin, now, current_year, caller_year, corrections_wanted ? nullptr : &wanted,
                scratch, d);
  visit_outputs(db, d.chosen().items, scratch, wanted, visit);
  scratch.item_lists().recycle(std::move(d.chosen().items));
  return d.chosen().model_year;
}

}  // namespace tessarik
