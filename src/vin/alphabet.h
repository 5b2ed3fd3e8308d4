// The VIN's alphabets: the characters a VIN may hold and the model-year
// characters of position 10. VIN layer.
#pragma once

#include <array>
#include <string_view>

#include "base/ascii.h"

namespace tessarik {

// The VIN alphabet (no I, O or Q) and the model-year characters of position 10.
inline constexpr std::string_view kVinAlphabet = "ABCDEFGHJKLMNPRSTUVWXYZ0123456789";
inline constexpr std::string_view kModelYearChars = "ABCDEFGHJKLMNPRSTVWXY123456789";

// The alphabet's letters, then its digits.
inline constexpr std::string_view kVinLetters = kVinAlphabet.substr(0, 23);
inline constexpr std::string_view kVinDigits = kVinAlphabet.substr(23);
static_assert(kVinDigits == "0123456789");

namespace alphabet_detail {
constexpr std::array<bool, 256> membership(std::string_view chars) {
  std::array<bool, 256> in{};
  for (char c : chars) in[static_cast<unsigned char>(c)] = true;
  return in;
}
inline constexpr std::array<bool, 256> kInVin = membership(kVinAlphabet);
inline constexpr std::array<bool, 256> kInModelYear = membership(kModelYearChars);
}  // namespace alphabet_detail

// Whether `c` belongs to the VIN alphabet (upper case only).
constexpr bool is_vin_char(char c) { return alphabet_detail::kInVin[static_cast<unsigned char>(c)]; }

// Whether `c` is a model-year character of position 10.
constexpr bool is_model_year_char(char c) {
  return alphabet_detail::kInModelYear[static_cast<unsigned char>(c)];
}

// I, O and Q: the letters the VIN alphabet leaves out.
constexpr bool is_excluded_letter(char c) {
  return is_ascii_upper(static_cast<unsigned char>(c)) && !is_vin_char(c);
}

}  // namespace tessarik
