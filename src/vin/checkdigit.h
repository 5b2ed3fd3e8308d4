// The check character of VIN position 9. VIN layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessarik {

// Whether position 13 must be numeric: known true/false, or unknown (the
// correction search), which the kernel reads as Yes.
enum class NumericFrom13 : uint8_t { No, Yes, Unknown };

// No result: the VIN is not exactly 17 bytes long.
inline constexpr int kNoCheckDigit = -1;

// The expected character of position 9: '0'..'9' or 'X'; '?' when some
// character is not allowed at its position; kNoCheckDigit unless 17 bytes.
// `third` is the VIN's third byte (0 when it is shorter).
int check_digit_kernel(std::string_view vin, char third, NumericFrom13 numeric_from_13);

// check_digit_kernel of the variants of one 17-byte VIN that differ from it
// at one position (not the third) only: the other sixteen are read once.
class CheckDigitAt {
 public:
  // `position`: 1-based, not 3; `vin`: 17 bytes.
  CheckDigitAt(std::string_view vin, size_t position, NumericFrom13 numeric_from_13);
  // The kernel's result for the VIN with `c` at the position.
  int with(char c) const;

 private:
  size_t index_;
  bool small_;
  NumericFrom13 numeric_;
  bool others_ok_ = true;
  int others_sum_ = 0;
};

}  // namespace tessarik
