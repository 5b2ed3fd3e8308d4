// Year planning: the candidate model years of a VIN. Engine layer.
#include "engine/year_plan.h"

#include "archive/schema_link.h"
#include "engine/errors.h"
#include "engine/scan_index.h"
#include "vin/model_year.h"
#include "vin/wmi.h"

namespace tessarik {

namespace {

// A certain year may really be the other cycle's when only that year has
// schemas: the next cycle's when the year is this far back (so the next is
// within the look-ahead), the previous cycle's from this year on (so the
// previous is no earlier than the first model year).
constexpr int32_t kUpwardRetrySpan = kModelYearCycle - kModelYearLookAhead;
constexpr int32_t kDownwardRetryFloor = kFirstModelYear + kModelYearCycle;

int32_t schema_links_covering(const Db& db, const ArchivedWmi& wmi, int32_t year) {
  int32_t n = 0;
  for (const auto& link : ScanIndex::of(db).links(wmi.id)) {
    if (link_covers(link, year)) ++n;
  }
  return n;
}

}  // namespace

bool caller_year_usable(int32_t year, int32_t current_year) {
  return year >= kFirstModelYear && year <= int64_t{current_year} + kModelYearLookAhead;
}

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
  const int64_t latest = int64_t{current_year} + kModelYearLookAhead;

  const int32_t y1 = eligible && p7_digit ? *y0 - kModelYearCycle : *y0;
  int32_t y;
  if (eligible && p7_letter) {
    y = y1 > latest ? y1 - kModelYearCycle : y1;
  } else if (y1 > latest) {
    y = y1 - kModelYearCycle;
  } else if (eligible && p7_digit) {
    y = y1;
  } else {
    plan.primary = *y0;
    plan.alternate = *y0 - kModelYearCycle;
    plan.certain = false;
    plan.ambiguous = true;
    return plan;
  }

  // The manufacturer's schemas may only know the other cycle's year.
  std::optional<int32_t> alt;
  if (y >= kFirstModelYear && y <= int64_t{current_year} - kUpwardRetrySpan) {
    alt = y + kModelYearCycle;
  } else if (y >= kDownwardRetryFloor && y <= latest) {
    alt = y - kModelYearCycle;
  }
  if (alt && row != nullptr && schema_links_covering(db, *row, y) == 0 &&
      schema_links_covering(db, *row, *alt) > 0) {
    y = *alt;
  }
  plan.primary = y;
  return plan;
}

}  // namespace tessarik
