// VIN text primitives: the canonical form of caller input and the world
// manufacturer identifier (WMI) cut out of a VIN. VIN layer.
#pragma once

#include <string>
#include <string_view>

namespace tessarik {

// Non-ASCII characters become '&', surrounding white space is trimmed and
// a-z are upper-cased; the result is ASCII of whatever length remains.
std::string normalize_vin(std::string_view text);

// Positions 1-3, plus 12-14 for a small manufacturer ('9' in position 3 and
// at least 14 characters); the whole VIN when it has 3 characters or fewer.
std::string vin_wmi(std::string_view vin);

}  // namespace tessarik
