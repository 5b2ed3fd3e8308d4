#include <gtest/gtest.h>

#include <string>

#include "vin/checkdigit.h"
#include "base/unicode.h"
#include "vin/wmi.h"

namespace tessarik {
namespace {

TEST(NormalizeVin, ReplacesTrimsAndUpperCases) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  1hgcm82633a004352 ", "1HGCM82633A004352"},
      {"\t\n\v\f\r 1hg \r\n", "1HG"},
      {"", ""},
      {"   ", ""},
      // Each non-ASCII character becomes one '&', whatever its byte length.
      {"1HG\xC3\xA9X", "1HG&X"},              // e-acute, 2 bytes
      {"A\xE2\x80\x83" "B", "A&B"},           // em space, 3 bytes
      {"A\xF0\x9F\x9A\x97", "A&"},            // emoji, 4 bytes
      {"a\xFF" "b", "A&B"},                   // a stray byte is one character
      // Replacement happens before trimming, so non-ASCII spaces stay.
      {"\xC2\xA0" "abc\xC2\xA0", "&ABC&"},
      {"abc \xE3\x80\x80", "ABC &"},          // ideographic space
      // Only 0x09-0x0D and 0x20 are trimmed; the separators 0x1C-0x1F are not.
      {"\x1C" "abc\x1F", "\x1C" "ABC\x1F"},
      // Only a-z change case.
      {"a_z-09[]", "A_Z-09[]"},
      {"1HGCM82633A004352XYZ", "1HGCM82633A004352XYZ"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_vin(c.in), c.out) << c.in;
}

TEST(VinWmi, ThreeOrSixCharacters) {
  struct Case {
    std::string vin, wmi;
  };
  const Case cases[] = {
      {"1HGCM82633A004352", "1HG"},
      {"1M9ABCDEFGH903XXXX", "1M9903"},   // small manufacturer
      {"1M9ABCDEFGH903", "1M9903"},       // exactly 14 characters
      {"1M9ABCDEFGHIJ", "1M9"},           // 13 characters keep the short form
      {"1M9A", "1M9"},
      {"1H", "1H"},
      {"1HG", "1HG"},
      {"", ""},
      {"1H\xFF" "DEFG", "1H\xEF\xBF\xBD"},  // ill-formed bytes become U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(vin_wmi(c.vin), c.wmi) << c.vin;
}

TEST(CheckDigit, ExpectedCharacter) {
  using N = NumericFrom13;
  struct Case {
    std::string vin;
    N numeric;
    int expected;
  };
  const Case cases[] = {
      {"11111111111111111", N::Yes, '1'},  // weighted sum 89
      {"1HGCM82633A004352", N::Yes, '3'},
      {"1M8GDM9AXKP042788", N::Yes, 'X'},  // remainder 10
      {"1HGCM82633A00435", N::Yes, kNoCheckDigit},
      {"1HGCM82633A0043521", N::Yes, kNoCheckDigit},
      {"", N::Unknown, kNoCheckDigit},
      {"1HGCM82633O004352", N::Yes, '?'},  // O is not a VIN character
      {"1HGCM8263UA004352", N::Yes, '?'},  // U is not a model-year character
      {"1HGCM82630A004352", N::Yes, '?'},  // nor is 0
      {"1HGCM82633A004A52", N::Yes, '?'},  // letter at 15
      {"1HGCM82633A0043X2", N::Yes, '?'},  // letter at 16
      {"1hgcm82633a004352", N::Yes, '?'},  // lower case
      // Position 13: a digit unless the caller knows it may be a letter.
      {"1HGCM82633A0A4352", N::Yes, '?'},
      {"1HGCM82633A0A4352", N::Unknown, '?'},
      {"1HGCM82633A0A4352", N::No, '9'},
      // Position 14 must be a digit unless position 3 is '9'.
      {"1HGCM82633A00A352", N::No, '?'},
      {"1HGCM82633A00A352", N::Unknown, '?'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_digit_kernel(c.vin, c.vin.size() >= 3 ? c.vin[2] : 0, c.numeric), c.expected)
        << c.vin;
  }
  // With '9' third, positions 13 and 14 may be letters whatever the flag says.
  EXPECT_NE(check_digit_kernel("1M9ABCDEFGHABC567", '9', N::Yes), '?');
  EXPECT_EQ(check_digit_kernel("1M9ABCDEFGHABC567", '1', N::No), '?');
}

// The one-position variants of a VIN get the kernel's check character for
// every byte at every position but the third, whatever the other positions hold.
TEST(CheckDigit, OnePositionVariantsMatchTheKernel) {
  using N = NumericFrom13;
  for (const std::string vin : {"1HGCM82633A004352", "1M9ABCDEFGHABC567", "1HGCM82633O004352",
                                "1hgcm82633a004352", "1HGCM82633A0A4352"}) {
    for (const N numeric : {N::No, N::Yes, N::Unknown}) {
      for (size_t p = 1; p <= 17; ++p) {
        if (p == 3) continue;
        const CheckDigitAt at(vin, p, numeric);
        for (int b = 0; b < 256; ++b) {
          std::string variant = vin;
          variant[p - 1] = static_cast<char>(b);
          ASSERT_EQ(at.with(static_cast<char>(b)), check_digit_kernel(variant, vin[2], numeric))
              << vin << " position " << p << " byte " << b;
        }
      }
    }
  }
}

TEST(Unicode, TrimUpperAndPrefix) {
  EXPECT_EQ(trim_white_space("\xC2\xA0\t c15 \xE2\x80\xAF"), "c15");  // NBSP, NNBSP
  EXPECT_EQ(trim_white_space("\xC2\xA0"), "");
  EXPECT_EQ(trim_white_space("a\xC2\xA0" "b"), "a\xC2\xA0" "b");
  EXPECT_EQ(trim_white_space("x\xE9"), "x\xE9");  // an ill-formed tail is kept

  EXPECT_EQ(unicode_upper("Citro\xC3\xABn"), "CITRO\xC3\x8BN");             // ë -> Ë
  EXPECT_EQ(unicode_upper("stra\xC3\x9F" "e"), "STRASSE");                   // ß -> SS
  EXPECT_EQ(unicode_upper("\xC5\xA1koda \xC3\xBF"), "\xC5\xA0KODA \xC5\xB8");  // š, ÿ
  EXPECT_EQ(unicode_upper("\xD0\xB0\xCE\xB1 \xE2\x80\x99"), "\xD0\x90\xCE\x91 \xE2\x80\x99");
  EXPECT_TRUE(has_lower_case("AbC"));
  EXPECT_TRUE(has_lower_case("S\xC3\xB6"));
  EXPECT_FALSE(has_lower_case("S\xC3\x96 \xC2\xAB 1"));

  EXPECT_EQ(utf8_prefix("a\xC3\xA9" "bc", 2), "a\xC3\xA9");
  EXPECT_EQ(utf8_prefix("ab", 5), "ab");
}

}  // namespace
}  // namespace tessarik
