// The decode clock: wall-clock reading and civil years. Base layer.
#include "base/clock.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace tessarik {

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

}  // namespace tessarik
