/*
 * Exercises the exact decimal arithmetic behind unit conversions and the stage that appends
 * converted items. Dec::parse is checked field by field, then the digit-string helpers on their
 * own, then evaluate on whole formulas, where every failure still yields "0". append_conversions
 * runs against the conv_rows and conv_cache fixture archives, filling empty target elements from
 * the best source item. Its results are compared as "element label = value" strings.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/conversion.h"
#include "engine/decode.h"
#include "fixture.h"

namespace tessarik {
namespace {

using namespace conversion;

// weight_and_firstdigit reads the number as groups of four decimal digits aligned at the point:
// weight is the index of the first non-zero group and group is that group's value, e.g.
// "0.016387064" splits its fraction into 0163|8706|4, giving (-1, 163), and "123456789" splits
// into 1|2345|6789, giving (2, 1).
TEST(Dec, ParseAndMagnitude) {
  struct Case {
    std::string text;
    std::string digits;
    uint32_t scale;
    bool negative;
    int64_t weight;
    uint32_t group;
  };
  // digits keeps every written digit, integer part then fraction, including leading zeros ("0.05"
  // gives "005"); scale counts the fraction digits, and " -0 " keeps its sign while surrounding
  // spaces are dropped.
  const Case cases[] = {
      {"3.50", "350", 2, false, 0, 3},
      {".5", "5", 1, false, -1, 5000},
      {"12.", "12", 0, false, 0, 12},
      {" -0 ", "0", 0, true, 0, 0},
      {"+7", "7", 0, false, 0, 7},
      {"16.387064", "16387064", 6, false, 0, 16},
      {"0.016387064", "0016387064", 9, false, -1, 163},
      {"0.05", "005", 2, false, -1, 500},
      {"0.00012", "000012", 5, false, -1, 1},
      {"12345", "12345", 0, false, 1, 1},
      {"123456789", "123456789", 0, false, 2, 1},
      {"1998", "1998", 0, false, 0, 1998},
  };
  for (const Case& c : cases) {
    auto d = Dec::parse(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(d->digits, c.digits) << c.text;
    EXPECT_EQ(d->scale, c.scale) << c.text;
    EXPECT_EQ(d->negative, c.negative) << c.text;
    EXPECT_EQ(d->weight_and_firstdigit(), std::make_pair(c.weight, c.group)) << c.text;
  }
  // Lone signs or points, a second point, inner spaces, exponents, commas, suffixes and hex are
  // all refused.
  for (std::string bad : {"", " ", ".", "+", "-.", "1.2.3", "1 2", "1e3", "--1", "2,0", "2.0L", "0x1"})
    EXPECT_FALSE(Dec::parse(bad)) << bad;
}

TEST(Dec, DigitStringHelpers) {
  // The quotient keeps the dividend's width: 123 / 7 is 17 remainder 4, written "00017"; an empty
  // dividend gives an empty quotient and remainder 0.
  EXPECT_EQ(long_div("00123", 7), std::make_pair(std::string("00017"), u128{4}));
  EXPECT_EQ(long_div("", 7), std::make_pair(std::string(""), u128{0}));
  EXPECT_EQ(round_up_if("129", true), "130");
  // A carry through all nines adds a digit.
  EXPECT_EQ(round_up_if("999", true), "1000");
  EXPECT_EQ(round_up_if("129", false), "129");
  // The point is placed scale digits from the right, short inputs get leading zeros ("5" at scale
  // 2 is "0.05"), and surplus integer zeros go ("00350" gives "3.50").
  EXPECT_EQ(format_fixed("00350", 2), "3.50");
  EXPECT_EQ(format_fixed("5", 2), "0.05");
  EXPECT_EQ(format_fixed("0", 3), "0.000");
  EXPECT_EQ(format_fixed("000", 0), "0");
  EXPECT_EQ(format_fixed("120", 0), "120");
}

TEST(Evaluate, ExactDecimalResults) {
  struct Case {
    std::string formula, value, expected;
  };
  // A product's scale is the sum of its operands' scales, e.g. 350 (scale 0) times 0.016387064
  // (scale 9) prints nine places: 5.735472400. A formula is accepted only as #x#, then * or /,
  // then a plain decimal, with spaces allowed around each token.
  const Case cases[] = {
      // Quotients: at least 16 significant digits, rounded half up.
      {"#x# / 16.387064 ", "2.0", "0.12204748818946456791"},
      {"#x# / 16.387064 ", "-2.0", "-0.12204748818946456791"},
      {"#x# / 0.016387064 ", "3.5", "213.5831043315629938"},
      {"#x# / 1000.", "1998", "1.9980000000000000"},
      {"#x# / 3", "2", "0.66666666666666666667"},
      {"#x# / 1", "12345", "12345.0000000000000000"},
      {"#x# / 16.387064 ", "0.05", "0.00305118720473661420"},
      {"#x# / 16.387064 ", "0", "0.00000000000000000000"},
      {"#x# / -16.387064 ", "0", "0.00000000000000000000"},  // zero is never negative
      // Products: every fraction digit of both operands.
      {"#x# * 1000", "2.0", "2000.0"},
      {"#x# * 16.387064 ", "-0", "0.000000"},
      {"#x# * 0.016387064 ", "350", "5.735472400"},
      {"#x# * -2", "1.5", "-3.0"},
      {"  #x#   *   2  ", " +1.5 ", "3.0"},
      // Failures still give a value.
      {"#x# / 1000.", "2,0", "0"},
      {"#x# / 1000.", "2.0L", "0"},
      {"#x# / 0.000", "5", "0"},
      {"#x# + 1", "5", "0"},
      {"x * 2", "5", "0"},
      {"#x#", "5", "0"},
      {"#x#   ", "5", "0"},
      {"#x# * 1e3", "5", "0"},
      {"#x# * ", "5", "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(evaluate(c.formula, c.value), c.expected) << c.formula << " / " << c.value;
}

// tiny has 1001 fraction digits; the result keeps 1000, and the dropped 5 rounds the final 1 up to
// 2.
TEST(Evaluate, ScaleCapOfOneThousandDigits) {
  // More fraction digits than the cap: the extra quotient digits are
  // dropped and the first of them rounds.
  std::string tiny = "0." + std::string(999, '0') + "15";
  EXPECT_EQ(evaluate("#x# / 1", tiny), "0." + std::string(999, '0') + "2");
  std::string one = "1." + std::string(1100, '0');
  // 1 over 4 is padded out to exactly 1000 fraction digits: "0.25" and then 998 zeros.
  EXPECT_EQ(evaluate("#x# / 4", one), "0.25" + std::string(998, '0'));
  // A divisor beyond the 128-bit range cannot be used.
  EXPECT_EQ(evaluate("#x# / 1" + std::string(40, '0'), "5"), "0");
}

// ---- The conversion stage ----------------------------------------------

DecodingItem source_item(int32_t element, std::string attribute, int32_t priority,
                         std::optional<int64_t> created_on) {
  // The ids derive from the element (pattern element*10, schema element*100) so a converted item
  // can be traced to its source; the numeric input travels in attribute_id, while value holds a
  // filler.
  DecodingItem item;
  item.keys = std::string("K") + std::to_string(element);
  item.attribute_id = std::move(attribute);
  item.value = Text::borrowed("XXX");
  item.source = Text::borrowed("Pattern");
  item.created_on = created_on;
  item.pattern_id = element * 10;
  item.vin_schema_id = element * 100;
  item.wmi_id = 7;
  item.element_id = element;
  item.priority = priority;
  return item;
}

TEST(AppendConversions, FillsEmptyTargetsFromTheBestSource) {
  testing::Fixture f("conv_rows");
  struct Case {
    const char* name;
    std::vector<DecodingItem> items;
    std::vector<std::string> added;  // "element source = value"
  };
  // In conv_rows, elements 11 and 13 convert into 12 (and into each other), and 20 into 21. Among
  // candidate sources, higher priority wins, then a missing creation instant, then the later
  // instant; with all equal, element 11's conversion 1 fills 12. The label "Conversion 9: 2.5 * "
  // (20 characters) plus 30 digits reaches exactly 50 characters.
  const std::vector<Case> cases = {
      {"all present",
       {source_item(11, "2000", 2000, 1), source_item(12, "122", 2000, 1),
        source_item(13, "2.0", 2000, 1)},
       {}},
      {"one source, two targets in conversion-id order",
       {source_item(11, "2.0", 2000, 1)},
       {"12 Conversion 1: 2.0 / 16.387064  = 0.12204748818946456791",
        "13 Conversion 3: 2.0 / 1000. = 0.00200000000000000000"}},
      {"higher priority first",
       {source_item(11, "1998", 2000, 5), source_item(13, "2.0", 2001, 1)},
       {"12 Conversion 7: 2.0 / 0.016387064  = 122.0474881894645679"}},
      {"no creation instant first",
       {source_item(13, "2.0", 2000, 5), source_item(11, "1998", 2000, std::nullopt)},
       {"12 Conversion 1: 1998 / 16.387064  = 121.9254407012751033"}},
      {"later instant first",
       {source_item(11, "1998", 2000, 5), source_item(13, "2.0", 2000, 6)},
       {"12 Conversion 7: 2.0 / 0.016387064  = 122.0474881894645679"}},
      {"smaller conversion id last",
       {source_item(13, "2.0", 2000, 5), source_item(11, "1998", 2000, 5)},
       {"12 Conversion 1: 1998 / 16.387064  = 121.9254407012751033"}},
      {"unparsable value",
       {source_item(11, "2,0", 2000, 1)},
       {"12 Conversion 1: 2,0 / 16.387064  = 0", "13 Conversion 3: 2,0 / 1000. = 0"}},
      {"label cut to 50 characters",
       {source_item(20, "2.5", 2000, 1)},
       {"21 Conversion 9: 2.5 * 123456789012345678901234567890 = "
        "308641972530864197253086419725.0"}},
  };
  for (const Case& c : cases) {
    std::vector<DecodingItem> items = c.items;
    // New items are appended after the inputs, so the loop below reads from c.items.size() on.
    append_conversions(f.db(), items, Scratch::of(f.db()));
    ASSERT_GE(items.size(), c.items.size()) << c.name;
    std::vector<std::string> added;
    for (size_t i = c.items.size(); i < items.size(); ++i) {
      const DecodingItem& item = items[i];
      EXPECT_LE(item.source.size(), 50u);
      // A converted item carries its result in both value and attribute_id.
      EXPECT_EQ(item.value.view(), item.attribute_id.view());
      added.push_back(std::to_string(item.element_id) + " " + std::string(item.source.view()) +
                      " = " + std::string(item.value.view()));
    }
    EXPECT_EQ(added, c.added) << c.name;
  }
}

// Source 13 = 3.5 yields two items: element 11 as 3.5 * 1000 = 3500.0 (scale 1), then element 12
// as 3.5 / 0.016387064. Each copies the source's keys and ids, has no creation instant, takes
// priority 100 and is not marked for QC.
TEST(AppendConversions, ConvertedItemCarriesTheSourceRow) {
  testing::Fixture f("conv_rows");
  std::vector<DecodingItem> items = {source_item(13, "3.5", 2013, 42)};
  append_conversions(f.db(), items, Scratch::of(f.db()));
  ASSERT_EQ(items.size(), 3u);
  const DecodingItem& ci = items[1];
  EXPECT_EQ(ci.element_id, 11);
  EXPECT_EQ(ci.value, "3500.0");
  EXPECT_EQ(ci.keys, "K13");
  EXPECT_EQ(ci.pattern_id, 130);
  EXPECT_EQ(ci.vin_schema_id, 1300);
  EXPECT_EQ(ci.wmi_id, 7);
  EXPECT_FALSE(ci.created_on.has_value());
  EXPECT_EQ(ci.priority, 100);
  EXPECT_FALSE(ci.to_be_qced);
  EXPECT_EQ(items[2].value, "213.5831043315629938");
}

// Converted values are remembered per thread; a repeat gives the same item,
// and the same conversion id in another archive is computed afresh.
TEST(AppendConversions, RememberedPerArchive) {
  // conv_cache defines conversion 1 as * 2, so results cached by conversion id alone would leak
  // between archives; two rounds check both orders of use.
  testing::Fixture a("conv_rows"), b("conv_cache");
  auto converted = [](const Db& db) {
    std::vector<DecodingItem> items = {source_item(11, "2.0", 2000, 1)};
    append_conversions(db, items, Scratch::of(db));
    std::vector<std::string> out;
    for (size_t i = 1; i < items.size(); ++i) {
      out.push_back(std::string(items[i].source.view()) + " = " +
                    std::string(items[i].value.view()));
    }
    return out;
  };
  using V = std::vector<std::string>;
  const V from_a = {"Conversion 1: 2.0 / 16.387064  = 0.12204748818946456791",
                    "Conversion 3: 2.0 / 1000. = 0.00200000000000000000"};
  const V from_b = {"Conversion 1: 2.0 * 2 = 4.0"};
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(converted(a.db()), from_a);
    EXPECT_EQ(converted(a.db()), from_a);
    EXPECT_EQ(converted(b.db()), from_b);
  }
}

}  // namespace
}  // namespace tessarik
