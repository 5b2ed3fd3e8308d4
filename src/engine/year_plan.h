// Year planning: which model years a decode tries for a VIN, from position
// 10, position 7 and the manufacturer's schemas. Engine layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "archive/db.h"

namespace tessarik {

// The model years a decode tries for a normalised VIN and its WMI: a
// certain year, an ambiguous pair (primary, then alternate 30 years
// earlier), or none. Without a caller year the chosen pass's year is one of
// these, which is how corpus tools tell which candidate a decode settled on.
struct YearPlan {
  std::optional<int32_t> primary;
  std::optional<int32_t> alternate;  // only when ambiguous
  bool certain = true;
  bool ambiguous = false;
};
YearPlan plan_years(const Db& db, std::string_view vin, std::string_view wmi, int32_t current_year);

// Whether a caller's model year is one a decode can try: from the first
// model year to two years ahead of `current_year`.
bool caller_year_usable(int32_t year, int32_t current_year);

}  // namespace tessarik
