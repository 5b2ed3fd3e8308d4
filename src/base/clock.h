// The instant a decode runs at, and the UTC calendar year of an instant.
// Base layer: no knowledge of VINs.
#pragma once

#include <cstdint>

namespace tessarik {

// The instant a decode runs at: microseconds since the Unix epoch and the
// UTC calendar year of that instant.
struct Clock {
  int64_t now = 0;
  int32_t current_year = 1970;
};

// Reads the wall clock once: whole seconds (0 before the epoch).
Clock read_clock();
// Clock of a whole-second instant (microseconds saturate).
Clock clock_at(int64_t seconds);
// Proleptic Gregorian UTC year of a day count since 1970-01-01.
int32_t civil_year(int64_t days);

}  // namespace tessarik
