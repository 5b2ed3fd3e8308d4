// Unit conversions between elements (engine displacement in cc, ci and l).
// Engine layer.
//
// A conversion row holds a one-operator formula such as "#x# / 16.387064 ".
// The arithmetic is exact decimal arithmetic on digit strings, never binary
// floating point, so converted texts are reproducible to the last digit:
// products keep every fraction digit of both operands, quotients carry at
// least 16 significant digits and are rounded half up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessarik::conversion {

using u128 = unsigned __int128;

// An exact decimal: (-1 if negative) x digits / 10^scale.
struct Dec {
  std::string digits;  // integer then fraction digits, as written
  uint32_t scale = 0;  // number of fraction digits
  bool negative = false;

  // Optional sign, digits with at most one '.', at least one digit; white
  // space around is ignored, anything else gives nothing.
  static std::optional<Dec> parse(std::string_view text);

  // Magnitude in base-10,000 groups: the weight (exponent) of the leading
  // non-zero group and that group's value; (0, 0) for zero.
  std::pair<int64_t, uint32_t> weight_and_firstdigit() const;
};

// Schoolbook long division, one quotient digit per dividend digit (leading
// zeros kept). `divisor` must be non-zero and below 2^124.
std::pair<std::string, u128> long_div(std::string_view digits, u128 divisor);

// Adds one to the decimal number in `digits` when `up` is set.
std::string round_up_if(std::string digits, bool up);

// "00350" at scale 2 -> "3.50"; "5" at scale 2 -> "0.05"; "0" at scale 3 -> "0.000".
std::string format_fixed(std::string_view digits, uint32_t scale);

// The text of `formula` applied to `attribute_id`; "0" when the formula has
// no "#x#", an unknown operator, an unparsable operand or a zero divisor.
std::string evaluate(std::string_view formula, std::string_view attribute_id);

}  // namespace tessarik::conversion
