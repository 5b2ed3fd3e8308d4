// Scoring and choosing between decode passes. Engine layer.
#include "engine/scoring.h"

#include <algorithm>

#include "archive/tables.h"
#include "base/fatal.h"
#include "engine/element_meta.h"
#include "engine/error_codes.h"
#include "engine/element_set.h"
#include "engine/provenance.h"

namespace tessarik {

namespace {

// Penalty added for each error code a pass reports; codes not listed cost nothing. The values are
// negative, so a larger total is better: a pass whose only code is kCheckDigit (-5) outranks one
// whose only code is kIncompleteVin (-10).
int32_t penalty_of(int32_t code) {
  using namespace error_code;
  switch (code) {
    case kCheckDigit: return -5;
    case kCorrectedOne: return -100;
    case kCorrectedByCheckDigit: return -100;
    case kOnePositionSeveralFits: return -200;
    case kSeveralPositions: return -300;
    case kIncompleteVin: return -10;
    case kUnknownManufacturer: return -10000;
    case kNoDetailedData: return -1000;
    case kInvalidModelYear: return -20;
    case kModelYearMismatch: return -20;
    case kUnusedPositions: return -30;
    case kInvalidCharacters: return -40;
    default: return 0;
  }
}

// The measures passes are compared by. penalty is the sum of penalty_of over the pass's codes,
// weight the summed element weights, evidence the count of pattern, formula or engine items with a
// real value, and year_score the decoded year plus 10000 when it equals the caller's year.
struct Score {
  uint32_t pass_id = 0;
  int64_t penalty = 0;
  int64_t weight = 0;
  int64_t evidence = 0;
  bool has_year = false;
  int64_t year_score = 0;
};

Score score_pass(const Db& db, const Pass& pass, std::optional<int32_t> caller_year,
                 std::string_view descriptor) {
  Score s;
  s.pass_id = pass.pass_id;
  // A code reported twice is charged twice.
  for (int32_t code : pass.verdict.error_codes) s.penalty += penalty_of(code);

  const std::vector<ElementMeta>& meta = element_meta(db);
  ElementSet weighed;
  // Each element with a value weighs once.
  auto weigh = [&](int32_t id) {
    if (weighed.insert(id) && id >= 0 && static_cast<size_t>(id) < meta.size())
      s.weight += meta[static_cast<size_t>(id)].weight;
  };
  // The correction items are not written yet; they weigh as if they were.
  errors::corrections_with_value(db, pass.verdict, descriptor, weigh);
  for (const auto& item : pass.items) {
    if (item.value.empty()) continue;
    weigh(item.element_id);
    std::string_view source = item.source.view();
    if ((source == kSourcePattern || source == kSourceFormula || source == kSourceEngine) &&
        item.value.view() != kNotApplicable) {
      ++s.evidence;
    }
  }

  auto year_item = std::find_if(pass.items.begin(), pass.items.end(), [](const DecodingItem& it) {
    return it.element_id == element::kModelYear;
  });
  // With caller year 2015, a 2015 pass scores 12015 and beats a 2045 pass at 2045; without a
  // caller year the later year wins. A year that does not parse counts as no year.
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
  // Fields are compared in order, so one point of penalty outweighs any difference in weight or
  // evidence.
  if (a.penalty != b.penalty) return a.penalty > b.penalty;
  if (a.weight != b.weight) return a.weight > b.weight;
  if (a.evidence != b.evidence) return a.evidence > b.evidence;
  if (a.has_year != b.has_year) return a.has_year;
  if (a.has_year && a.year_score != b.year_score) return a.year_score > b.year_score;
  return a.pass_id < b.pass_id;
}

}  // namespace

size_t best_pass(const Db& db, std::span<const Pass> passes, std::optional<int32_t> caller_year,
                 std::string_view descriptor) {
  if (passes.empty()) fatal("at least one pass ran");
  size_t best = 0;
  Score best_score = score_pass(db, passes[0], caller_year, descriptor);
  for (size_t i = 1; i < passes.size(); ++i) {
    Score s = score_pass(db, passes[i], caller_year, descriptor);
    // A later pass replaces the best unless the best is strictly better, so among otherwise equal
    // scores the lowest pass id is kept.
    if (!better(best_score, s)) {
      best = i;
      best_score = s;
    }
  }
  return best;
}

}  // namespace tessarik
