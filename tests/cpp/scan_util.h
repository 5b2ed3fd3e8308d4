// Helpers for tests of the pattern scan: run one pass the way the decode
// driver does, and print items compactly for whole-list comparisons.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/decode.h"
#include "vin/wmi.h"

namespace tessarik::testing {

// Microseconds since the epoch of a UTC date.
inline int64_t micros(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  auto days = sys_days(year(y) / month(m) / day(d)).time_since_epoch();
  return duration_cast<microseconds>(days).count();
}

inline const int64_t kNow = micros(2024, 1, 1);

// Positions 4-8, then '|' and positions 10-17 when the VIN has them.
inline std::string vin_key_of(std::string_view vin) {
  if (vin.size() <= 3) return "";
  std::string key(vin.substr(3, 5));
  if (vin.size() > 9) key += "|" + std::string(vin.substr(9));
  return key;
}

inline CoreResult run_pass(const Db& db, std::string_view vin, std::optional<int32_t> year,
                           PatternScan& scan, int64_t now = kNow) {
  return decode_core(db, vin_wmi(vin), vin_key_of(vin), year, "***X*|Y", now, scan,
                     Scratch::of(db));
}

inline CoreResult run_pass(const Db& db, std::string_view vin, std::optional<int32_t> year) {
  PatternScan scan;
  return run_pass(db, vin, year, scan);
}

// "element source keys attribute value priority", fields separated by ' ; '.
inline std::string line(const DecodingItem& item) {
  return std::to_string(item.element_id) + " ; " + std::string(item.source.view()) + " ; " +
         std::string(item.keys.view()) + " ; " + std::string(item.attribute_id.view()) + " ; " +
         std::string(item.value.view()) + " ; " + std::to_string(item.priority);
}

inline std::vector<std::string> lines(const std::vector<DecodingItem>& items) {
  std::vector<std::string> out;
  for (const DecodingItem& item : items) out.push_back(line(item));
  return out;
}

inline std::vector<const DecodingItem*> of_element(const std::vector<DecodingItem>& items,
                                                   int32_t element) {
  std::vector<const DecodingItem*> out;
  for (const DecodingItem& item : items)
    if (item.element_id == element) out.push_back(&item);
  return out;
}

}  // namespace tessarik::testing
