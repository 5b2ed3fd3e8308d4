// The position-9 check character: transliteration and weights. VIN layer.
#include "vin/checkdigit.h"

#include <array>

#include "vin/alphabet.h"
#include "vin/wmi.h"

namespace tessarik {

namespace {

// Position 9 weighs 0, so the character already there never affects the sum.
constexpr std::array<int, 17> kWeights = {8, 7, 6, 5, 4, 3, 2, 10, 0, 9, 8, 7, 6, 5, 4, 3, 2};

// Transliteration of the VIN alphabet; -1 for I, O, Q and anything else.
constexpr std::array<int8_t, 256> make_values() {
  std::array<int8_t, 256> v{};
  // Every byte starts at -1; digits and the alphabet's letters are then given values.
  for (auto& x : v) x = -1;
  for (size_t d = 0; d < kVinDigits.size(); ++d)
    v[static_cast<unsigned char>(kVinDigits[d])] = static_cast<int8_t>(d);
  // The value of each of kVinLetters, in its order.
  constexpr int8_t values[] = {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 7, 9, 2, 3, 4, 5, 6, 7, 8, 9};
  static_assert(std::size(values) == kVinLetters.size());
  for (size_t i = 0; i < kVinLetters.size(); ++i)
    v[static_cast<unsigned char>(kVinLetters[i])] = values[i];
  return v;
}
constexpr std::array<int8_t, 256> kValues = make_values();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `c` (of transliterated `value`) may stand at 1-based position `p`.
bool allowed_at(size_t p, char c, int value, bool small, NumericFrom13 numeric_from_13) {
  if (p == 10) return is_model_year_char(c);
  // Outside a small-manufacturer VIN, position 13 must be a digit unless it is known not to need
  // one. Unknown is treated like Yes.
  if (p == 13) return !small && numeric_from_13 != NumericFrom13::No ? is_digit(c) : value >= 0;
  if (p == 14) return small ? value >= 0 : is_digit(c);
  if (p >= 15) return is_digit(c);
  // Any other position, including 9, accepts any VIN character.
  return value >= 0;
}

int check_character(int sum) {
  const int r = sum % 11;
  // For example, a sum of 357 leaves 5, giving '5'; a remainder of 10 gives 'X'.
  return r == 10 ? 'X' : '0' + r;
}

}  // namespace

int check_digit_kernel(std::string_view vin, char third, NumericFrom13 numeric_from_13) {
  if (vin.size() != 17) return kNoCheckDigit;
  const bool small = small_manufacturer_mark(third);
  int sum = 0;
  for (size_t i = 0; i < 17; ++i) {
    const char c = vin[i];
    const int value = kValues[static_cast<unsigned char>(c)];
    // Any character not allowed at its position ends the calculation with '?'.
    if (!allowed_at(i + 1, c, value, small, numeric_from_13)) return '?';
    sum += kWeights[i] * value;
  }
  return check_character(sum);
}

CheckDigitAt::CheckDigitAt(std::string_view vin, size_t position, NumericFrom13 numeric_from_13)
    : index_(position - 1), small_(small_manufacturer_mark(vin[2])), numeric_(numeric_from_13) {
  for (size_t i = 0; i < 17; ++i) {
    if (i == index_) continue;
    const char c = vin[i];
    const int value = kValues[static_cast<unsigned char>(c)];
    if (!allowed_at(i + 1, c, value, small_, numeric_)) others_ok_ = false;
    // Still adds up after a failed character; with() returns '?' in that case, so the sum is never
    // used.
    others_sum_ += kWeights[i] * value;
  }
}

int CheckDigitAt::with(char c) const {
  const int value = kValues[static_cast<unsigned char>(c)];
  if (!others_ok_ || !allowed_at(index_ + 1, c, value, small_, numeric_)) return '?';
  // Only the varied position's weighted value is added to the sum of the other sixteen.
  return check_character(others_sum_ + kWeights[index_] * value);
}

}  // namespace tessarik
