// Cell parsing and the quoted form of names in columnar messages.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "base/quoted.h"
#include "columnar/row_phase.h"

namespace tessarik {
namespace {

// Integer cells accept one optional sign and then decimal digits only. Leading zeros are fine
// ("007" is 7), and a value past the int64 bounds, such as max plus one, gives no value instead of
// wrapping.
TEST(IntCell, SignAndDigitsWithinTheInt64Range) {
  const struct {
    std::string text;
    std::optional<int64_t> value;
  } cases[] = {
      {"12", 12},
      {"+12", 12},
      {"-12", -12},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"12.0", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"+-1", std::nullopt},
      {"1,000", std::nullopt},
      {"1e3", std::nullopt},
  };
  // The quoted text goes into the failure message so a failing case names its input, even when
  // that input is empty.
  for (const auto& c : cases) EXPECT_EQ(parse_int_cell(c.text), c.value) << '"' << c.text << '"';
}

// Decimal cells must round to the nearest double: "9007199254740993" lies exactly between 2^53 and
// 2^53+2 and ties to the even 2^53.
TEST(DecimalCell, NumbersAndWordsCorrectlyRounded) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::string text;
    double value;
  } cases[] = {
      {"2.5", 2.5},
      {"1e3", 1000.0},
      {"12.", 12.0},
      {".5", 0.5},
      {"-.5E-1", -0.05},
      {"+1e+2", 100.0},
      {"0.1", 0.1},
      {"9007199254740993", 9007199254740992.0},  // halfway: rounds to even
      {"2.4703282292062328e-324", std::numeric_limits<double>::denorm_min()},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e-400", 0.0},
      {"inf", inf},
      {"-Infinity", -inf},
      {"+INF", inf},
  };
  for (const auto& c : cases) {
    const auto v = parse_decimal_cell(c.text);
    // ASSERT ends the test at the first absent value, because dereferencing an empty optional on
    // the next line would be undefined.
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
  }
  // "-1e-400" underflows to zero, and equality with 0.0 cannot tell -0.0 apart, so the sign bit is
  // checked on its own.
  EXPECT_TRUE(std::signbit(*parse_decimal_cell("-1e-400")));
  // NaN never compares equal to itself, so NaN inputs are checked with isnan here and not in the
  // table.
  EXPECT_TRUE(std::isnan(*parse_decimal_cell("NaN")));
  EXPECT_TRUE(std::isnan(*parse_decimal_cell("-nan")));
}

// Whitespace, separators, hex, bare exponents and partial words are all refused whole; no prefix
// such as "1" of "1.2.3" is taken.
TEST(DecimalCell, AnythingElseIsNull) {
  for (const char* text : {"", ".", "+", "-.", "e5", ".e5", "1e", "1e+", "1.2.3", " 1", "1 ", "abc",
                           "nan(1)", "infinit", "infinityy", "0x10", "1_000", "1,5", "--1"}) {
    EXPECT_EQ(parse_decimal_cell(text), std::nullopt) << '"' << text << '"';
  }
}

TEST(QuotedForm, EscapesQuotesBackslashesAndControls) {
  const struct {
    std::string text, quoted;
  } cases[] = {
      {"Make", "\"Make\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("\n\r\t\0", 4), "\"\\n\\r\\t\\0\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"\xc2\x85", "\"\\u{85}\""},               // a C1 control
      {"Citro\xc3\xabn \xe2\x80\x94", "\"Citro\xc3\xabn \xe2\x80\x94\""},  // printable non-ASCII kept
      {"bad\xff", "\"bad\xef\xbf\xbd\""},        // ill-formed UTF-8 shows as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_form(c.text), c.quoted);
}

}  // namespace
}  // namespace tessarik
