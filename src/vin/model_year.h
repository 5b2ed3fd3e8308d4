// The model-year cycle of position 10: where it starts, how long it runs and
// how far ahead of the calendar a model year may lie. VIN layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "vin/alphabet.h"

namespace tessarik {

// No model year before this one exists.
inline constexpr int32_t kFirstModelYear = 1980;
// Position 10 repeats every 30 years: one character per year.
inline constexpr int32_t kModelYearCycle = static_cast<int32_t>(kModelYearChars.size());
static_assert(kModelYearCycle == 30);
// The first year of the cycle position 10 reads by default (2010-2039).
inline constexpr int32_t kPosition10BaseYear = kFirstModelYear + kModelYearCycle;
inline constexpr int32_t kPosition10LastYear = kPosition10BaseYear + kModelYearCycle - 1;
// A model year may lie this many years ahead of the calendar year.
inline constexpr int32_t kModelYearLookAhead = 2;

// The year of the 2010-2039 cycle that position-10 character `c` names.
constexpr std::optional<int32_t> position10_year(char c) {
  const size_t i = kModelYearChars.find(c);
  if (i == std::string_view::npos) return std::nullopt;
  return kPosition10BaseYear + static_cast<int32_t>(i);
}

}  // namespace tessarik
