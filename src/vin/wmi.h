// VIN text primitives: the canonical form of caller input and the world
// manufacturer identifier (WMI) cut out of a VIN. VIN layer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessarik {

// Non-ASCII characters become '&', surrounding white space is trimmed and
// a-z are upper-cased; the result is ASCII of whatever length remains.
std::string normalize_vin(std::string_view text);

// A '9' in position 3 marks a small manufacturer (fewer than 1,000 vehicles
// a year): its identity continues in positions 12-14, and its serial number
// is numeric only from position 15.
inline bool small_manufacturer_mark(char third) { return third == '9'; }
inline bool small_manufacturer(std::string_view vin) {
  return vin.size() >= 3 && small_manufacturer_mark(vin[2]);
}

// The first position (1-based) from which a VIN's serial number is numeric:
// 15 for a small manufacturer, 13 where position 7 counts (vehicles whose
// model year position 7 settles), else 14.
inline size_t numeric_serial_from(bool small, bool position7_counts) {
  return small ? 15 : position7_counts ? 13 : 14;
}

// Positions 1-3, plus 12-14 for a small manufacturer ('9' in position 3 and
// at least 14 characters); the whole VIN when it has 3 characters or fewer.
std::string vin_wmi(std::string_view vin);

}  // namespace tessarik
