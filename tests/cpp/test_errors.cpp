// Error codes, valid characters and corrections.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "fixture.h"

namespace tessarik {
namespace {

using testing::Fixture;

const Fixture& cases() {
  static const Fixture f("err_cases");
  return f;
}

// Every key of the EAA schema for 2010-2019 (see err_cases.sql).
const std::vector<std::string_view> kAllKeys = {"B",     "*[CD]", "**[0-9]", "**-",
                                                "***E",  "****F", "****7",   "*****|*G"};
constexpr std::string_view kClean = "EAABC5EF5AG123456";

TEST(ValidCharsInKey, TokensAndClasses) {
  struct Case {
    std::string key;
    std::vector<KeyChar> pairs;
  };
  auto run = [](uint32_t pos, std::string_view chars) {
    std::vector<KeyChar> v;
    for (char c : chars) v.emplace_back(pos, c);
    return v;
  };
  auto cat = [](std::vector<KeyChar> a, const std::vector<KeyChar>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> table = {
      {"*", {}},
      {"**A", run(3, "A")},
      {"_", run(1, "_")},
      {"#", run(1, "0123456789")},
      {"*****|*G", cat(run(6, "|"), run(8, "G"))},
      // A literal keeps its case; a character beyond ASCII is one code point.
      {"*b", run(2, "b")},
      {"\xC3\xA9Z", {{1, U'\u00E9'}, {2, 'Z'}}},
      // Class text is upper-cased; a class is one position.
      {"[ab]C", cat(run(1, "AB"), run(2, "C"))},
      // Ranges and negation are tested against the VIN alphabet, in its order.
      {"[H-K]", run(1, "HJK")},
      {"[^0-9A-X]", run(1, "YZ")},
      {"[y-z]", run(1, "YZ")},
      {"*[-A]", run(2, "A")},
      // A class that does not compile allows nothing at its position.
      {"[C-A]B", run(2, "B")},
      // A class that no ']' closes runs to the end of the key: listed
      // characters still count, a range does not compile.
      {"*[ab", run(2, "AB")},
      {"*[A-C", {}},
  };
  for (const auto& c : table) {
    EXPECT_EQ(errors::valid_chars_in_key(c.key), c.pairs) << c.key;
  }
}

TEST(BuildReplace, KeepsAtMostSeventeenCharacters) {
  struct Case {
    std::string vin;
    size_t position;
    std::string expected;
  };
  const std::vector<Case> table = {
      {"1HGCM82633A004352", 5, "1HGCX82633A004352"},
      {"1HGCM82633A004352", 1, "XHGCM82633A004352"},
      {"1HGCM82633A004352", 17, "1HGCM82633A00435X"},
      {"1HGCM82633A0043529", 5, "1HGCX82633A004352"},
      {"1HGCM82633A0043529", 18, "1HGCM82633A004352X"},
      {"1HGCM", 4, "1HGXM"},
  };
  for (const auto& c : table) {
    EXPECT_EQ(errors::build_replace(c.vin, c.position, "X"), c.expected)
        << c.vin << " @" << c.position;
  }
}

TEST(ValidChars, RendersSymbolsThenDigitsThenLetters) {
  ValidChars v;
  for (char32_t c : {U'B', U'1', U'-', U'A', U'0', U'_', U'\u00C9'}) v.insert(c);
  EXPECT_EQ(v.rendered(), "-_\u00C901AB");
  EXPECT_TRUE(v.contains(U'\u00C9'));
  EXPECT_FALSE(v.contains(U'C'));
  v.insert(U'C');
  EXPECT_EQ(v.rendered(), "-_\u00C901ABC");
  // Lower case after upper case; ASCII symbols of either half before the rest.
  for (char32_t c : {U'z', U'~', U'a', U'\u00DC'}) v.insert(c);
  EXPECT_EQ(v.rendered(), "-_~\u00C9\u00DC01ABCaz");
}

TEST(Errorcode, CorrectionsFromPositionSets) {
  struct Case {
    std::string vin;
    std::string wmi;
    std::optional<int32_t> year;
    std::vector<int32_t> codes;
    std::string suggested;
    std::string possible;
  };
  const std::vector<Case> table = {
      {std::string(kClean), "EAA", 2015, {}, "", ""},
      // One allowed character: replaced outright.
      {"EAAXC5EF5AG123456", "EAA", 2015, {2}, "EAABC5EF5AG123456", "(4:B)"},
      {"EAABC5EF5AH123456", "EAA", 2015, {2}, "EAABC5EF5AG123456", "(11:G)"},
      // Several allowed: the one that makes the check digit right wins.
      {"EAABX5EF5AG123456", "EAA", 2015, {3}, "EAABC5EF5AG123456", "(5:C)"},
      {"EAABX5EF9AG123456", "EAA", 2015, {3}, "EAABD5EF9AG123456", "(5:D)"},
      {"EAABX5EF1AG123456", "EAA", 2015, {4}, "EAAB!5EF1AG123456", "(5:CD)"},
      // Several positions; rendered sets put symbols and digits before letters.
      {"EAAXCZEZ5AG123456", "EAA", 2015, {5}, "EAA!C!E!5AG123456",
       "(4:B)(6:-0123456789)(8:7F)"},
      // Longer VINs are suggested at 17 characters.
      {"EAAXX5EF5AG1234567", "EAA", 2015, {5}, "EAA!!5EF5AG123456", "(4:B)(5:CD)"},
      // The year picks the schemas: from 2020 position 4 must be Z.
      {std::string(kClean), "EAA", 2020, {2}, "EAAZC5EF5AG123456", "(4:Z)"},
      // Years far from today's are looked up the same way.
      {std::string(kClean), "EAA", 2200, {2}, "EAAZC5EF5AG123456", "(4:Z)"},
      {"EAAXCZEZ5AG123456", "EAA", 1900, {}, "", ""},
      // Without a year nothing is known about the positions.
      {"EAAXCZEZ5AG123456", "EAA", std::nullopt, {}, "", ""},
      // A six-character WMI: positions 12-14 belong to it and are not checked.
      {"EA9X00001AGZZZ456", "EA9ZZZ", 2015, {4}, "EA9!00001AGZZZ456", "(4:AB)"},
      {"EA9X00002AGZZZ456", "EA9ZZZ", 2015, {3}, "EA9A00002AGZZZ456", "(4:A)"},
      // Too short to hold a WMI.
      {"EA", "EA", 2015, {6}, "", ""},
      // Two schemas of one WMI and year: their characters are merged, those
      // beyond ASCII included.
      {"EAUXX5EF5AG123456", "EAU", 2015, {5}, "EAU!!5EF5AG123456",
       "(4:\u00C9\u00DCAB)(5:CD)"},
      {"EAUAD5EF5AG123456", "EAU", 2015, {}, "", ""},
  };
  for (const auto& c : table) {
    auto r = errors::errorcode(cases().db(), c.vin, c.wmi, c.year, kAllKeys,
                               Scratch::of(cases().db()));
    std::vector<int32_t> codes = r.codes.to_vector();
    codes.erase(std::remove(codes.begin(), codes.end(), 14), codes.end());
    EXPECT_EQ(codes, c.codes) << c.vin;
    EXPECT_EQ(r.suggested_vin, c.suggested) << c.vin;
    EXPECT_EQ(r.possible_values, c.possible) << c.vin;
  }
}

TEST(Errorcode, UnusedPositionsAreThoseNoMatchedKeyPins) {
  struct Case {
    std::string vin;
    std::vector<std::string_view> keys;
    std::optional<std::string> unused;
  };
  const std::vector<Case> table = {
      {std::string(kClean), kAllKeys, std::nullopt},
      {std::string(kClean), {"B"}, "5,6,7,8,11"},
      // '*' pins nothing, and the separator is not a position of its own.
      {std::string(kClean), {"*****|*G", "B*5**"}, "5,7,8"},
      // A key that allows another character does not pin this one.
      {std::string(kClean), {"[AC]", "*C5EF|*G"}, "4"},
      // A range pins only the VIN-alphabet characters within it: never I, O or Q.
      {"EAAOC5EF5AG123456", {"[A-Z]C5EF|*G"}, "4"},
      {std::string(kClean), {"[a-c]C5EF|*G"}, std::nullopt},  // the class is upper-cased
      {"EAABC5", {"B"}, "5,6"},
      {"EAA", {}, std::nullopt},
      // Bytes beyond ASCII: a class admits the bytes of its own UTF-8 text.
      {"EAA\xC3\x89" "C5EF5AG12345", {"[\xC3\x89]"}, "5,6,7,8,11"},
      {"EAA\xC3\x89" "C5EF5AG12345", {"[AB]"}, "4,5,6,7,8,11"},
      // Digits ('#') and classes with ranges the strict reading refuses.
      {std::string(kClean), {"[^X]C5EF|*G"}, std::nullopt},
      {"EAA9C5EF5AG123456", {"#C5EF|*G"}, std::nullopt},
      // '_' is itself here, though it matches anything; a character beyond
      // ASCII is one token, however many bytes it takes.
      {std::string(kClean), {"_C5EF|*G"}, "4"},
      {"EAA\xC3\x89" "C5EF5AG12345", {"\xC3\x89" "C5EF"}, "4,5,6,7,8,11"},
  };
  for (const auto& c : table) {
    auto r = errors::errorcode(cases().db(), c.vin, "EAA", std::nullopt, c.keys,
                               Scratch::of(cases().db()));
    EXPECT_EQ(r.unused_positions, c.unused) << c.vin;
    bool has14 = std::find(r.codes.begin(), r.codes.end(), 14) != r.codes.end();
    EXPECT_EQ(has14, c.unused.has_value()) << c.vin;
  }
}

// --- One pass's verdict ------------------------------------------------------

DecodingItem item(int32_t element_id, std::string attribute, std::string source = "Pattern",
                  std::optional<int32_t> pattern_id = 1, std::string keys = "") {
  DecodingItem it;
  it.element_id = element_id;
  it.attribute_id = Text(std::move(attribute));
  it.value = Text::borrowed("XXX");
  it.source = Text(std::move(source));
  it.pattern_id = pattern_id;
  it.keys = Text(std::move(keys));
  return it;
}

// The items of a pass that matched every EAA key and found a model.
std::vector<DecodingItem> matched_items() {
  std::vector<DecodingItem> items;
  for (std::string_view k : kAllKeys) items.push_back(item(5, "13", "Pattern", 1, std::string(k)));
  items.push_back(item(28, "1861", "Pattern", 2, "B"));
  items.push_back(item(39, "2", "VehType", std::nullopt, "EAA"));
  return items;
}

struct PassCase {
  std::string label;
  std::string vin;
  std::vector<DecodingItem> items;
  std::vector<int32_t> codes;
  bool check_digit_valid = true;
  std::optional<int32_t> year = 2015;
  bool wmi_found = true;
  bool year_conflict = false;
};

std::string wmi_of(std::string_view vin) {
  if (vin.size() >= 14 && vin[2] == '9') return std::string(vin.substr(0, 3)) + std::string(vin.substr(11, 3));
  return std::string(vin.substr(0, std::min<size_t>(3, vin.size())));
}

constexpr std::string_view kDescriptor = "EAABC5EF*AG";

// Judges the pass and writes its six correction items after `c.items`.
errors::PassVerdict assess(const PassCase& c, std::vector<DecodingItem>& items,
                           bool year_certain = true) {
  items = c.items;
  Scratch& scratch = Scratch::of(cases().db());
  errors::PassVerdict v = errors::assess_pass(cases().db(), c.vin, wmi_of(c.vin), c.year,
                                              year_certain, c.year_conflict, c.wmi_found, items,
                                              scratch);
  errors::append_corrections(cases().db(), v, kDescriptor, items, scratch);
  return v;
}

std::vector<DecodingItem> with(std::vector<DecodingItem> items, DecodingItem extra) {
  items.push_back(std::move(extra));
  return items;
}

std::vector<PassCase> pass_cases() {
  auto no_model = matched_items();
  no_model.erase(no_model.begin() + 8);
  return {
      {"clean", std::string(kClean), matched_items(), {0}},
      {"clean without a model", std::string(kClean), no_model, {0, 14}},
      {"unknown WMI", "ZZZBC5EF9AG123456", {}, {7}, true, 2015, false},
      {"no pattern matched", std::string(kClean), {item(39, "2", "VehType", std::nullopt)}, {8}},
      {"wrong check digit", "EAABC5EF4AG123456", matched_items(), {1}, false},
      {"glider", std::string(kClean), with(matched_items(), item(5, "64")), {0, 9}},
      {"off-road, wrong check digit", "EAABC5EF4AG123456",
       with(matched_items(), item(5, "105")), {1, 10}, false},
      // Position 9 is not checked for characters on an off-road pass.
      {"off-road, letter check digit", "EAABC5EFZAG123456",
       with(matched_items(), item(5, "105")), {1, 10}, false},
      {"letter check digit", "EAABC5EFZAG123456", matched_items(), {1, 400}, false},
      {"no year", std::string(kClean), matched_items(), {11}, true, std::nullopt},
      {"year conflict", std::string(kClean), matched_items(), {0, 12}, true, 2015, true, true},
      {"sixteen characters", "EAABC5EF4AG12345", matched_items(), {6}, false},
      {"eighteen characters", "EAABC5EF5AG1234567", matched_items(), {0}, false},
      {"position 10 zero", "EAABC5EF50G123456", matched_items(), {1, 11, 400}, false,
       std::nullopt},
      // Listed as an exception with the check-digit flag (in its second row).
      {"check digit exception", "EAABC5EF0AG123456", matched_items(), {0}, false},
      {"exception without the flag", "EAABC5EF1AG123456", matched_items(), {1}, false},
      // Passenger car: numeric from position 13; motorcycle: from 14.
      {"car, letter at 13", "EAABC5EF5AG1A3456", matched_items(), {1, 400}, false},
      {"motorcycle, letter at 13", "EAMBC5EF6AG1A3456", matched_items(), {0}},
      {"motorcycle, letter at 14", "EAMBC5EF5AG12A456", matched_items(), {1, 400}, false},
  };
}

TEST(CodeList, AddKeepsEachCodeOnceInOrder) {
  errors::CodeList codes;
  for (int32_t c : {14, 1, 400, 1, 0, 14, 7}) codes.add(c);
  EXPECT_EQ(codes.to_vector(), (std::vector<int32_t>{0, 1, 7, 14, 400}));
  EXPECT_TRUE(codes.has(7));
  EXPECT_FALSE(codes.has(6));
  errors::CodeList raised;
  for (int32_t c : {6, 5, 14}) raised.push_back(c);
  EXPECT_EQ(raised.to_vector(), (std::vector<int32_t>{6, 5, 14}));
}

TEST(AssessPass, RaisesCodes) {
  const std::vector<PassCase> table = pass_cases();
  for (const auto& c : table) {
    std::vector<DecodingItem> items;
    auto v = assess(c, items);
    EXPECT_EQ(v.error_codes.to_vector(), c.codes) << c.label;
    EXPECT_EQ(v.check_digit_valid, c.check_digit_valid) << c.label;
  }
}

// Scoring weighs the correction elements of passes whose texts are never
// written: the elements it is told carry a value must be exactly those that
// come out non-empty when they are written.
TEST(AssessPass, CorrectionsWithValueMatchTheWrittenTexts) {
  std::vector<PassCase> table = pass_cases();
  // Several fits at one position, several positions, invalid characters.
  table.push_back({"one position, several fits", "EAABX5EF1AG123456", matched_items(), {}});
  table.push_back({"several positions", "EAAXXIEI5UG12A4II", matched_items(), {}});
  table.push_back({"incomplete", std::string(kClean), with(matched_items(), item(5, "62")), {}});
  for (const auto& c : table) {
    for (bool certain : {true, false}) {
      std::vector<DecodingItem> items;
      const errors::PassVerdict v = assess(c, items, certain);
      std::set<int32_t> written, told;
      for (size_t i = c.items.size(); i < items.size(); ++i)
        if (!items[i].value.empty()) written.insert(items[i].element_id);
      errors::corrections_with_value(cases().db(), v, kDescriptor,
                                     [&](int32_t id) { told.insert(id); });
      EXPECT_EQ(told, written) << c.label << (certain ? "" : ", year uncertain");
    }
  }
}

// The texts of the six appended items, by element id.
std::string text_of(const std::vector<DecodingItem>& items, int32_t element_id) {
  for (const auto& it : items)
    if (it.element_id == element_id) return std::string(it.value.view());
  ADD_FAILURE() << "no item " << element_id;
  return {};
}

size_t char_count(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

TEST(AssessPass, AppendsSixCorrectionItems) {
  PassCase c{"", std::string(kClean), matched_items(), {}};
  std::vector<DecodingItem> items;
  auto v = assess(c, items);
  ASSERT_EQ(items.size(), c.items.size() + 6);
  const int32_t order[] = {142, 143, 144, 156, 191, 196};
  for (size_t i = 0; i < 6; ++i) {
    const auto& it = items[c.items.size() + i];
    EXPECT_EQ(it.element_id, order[i]);
    EXPECT_EQ(it.source, "Corrections");
    EXPECT_EQ(it.priority, 999);
    EXPECT_EQ(it.attribute_id.view(), it.value.view());
    EXPECT_TRUE(it.keys.empty());
    EXPECT_FALSE(it.pattern_id || it.vin_schema_id || it.wmi_id || it.created_on);
  }
  EXPECT_EQ(v.corrected_vin, "");
  EXPECT_EQ(text_of(items, 142), "");
  EXPECT_EQ(text_of(items, 143), "0");
  EXPECT_EQ(text_of(items, 191), "0 - VIN decoded clean. Check Digit (9th position) is correct");
  EXPECT_EQ(text_of(items, 156), "");
  EXPECT_EQ(text_of(items, 196), "EAABC5EF*AG");
}

TEST(AssessPass, InvalidCharacterMarksSuggestedVin) {
  PassCase c{"", "EAAIC5EF5AG123456", matched_items(), {}};
  c.year = std::nullopt;  // no position sets: only the character check speaks
  std::vector<DecodingItem> items;
  auto v = assess(c, items);
  EXPECT_EQ(v.error_codes.to_vector(), (std::vector<int32_t>{1, 11, 14, 400}));
  EXPECT_EQ(v.corrected_vin, "EAA!C5EF5AG123456");
  EXPECT_EQ(text_of(items, 142), "EAA!C5EF5AG123456");
  EXPECT_EQ(text_of(items, 143), "1,11,14,400");
  EXPECT_EQ(text_of(items, 156), "Unused position(s): 4. Invalid character(s): 4:I.");
}

TEST(AssessPass, CorrectionAndInvalidCharacterTogether) {
  // Position 4 is corrected to B by the manufacturer data, position 10 is
  // not a year character: both show in the one suggested VIN.
  PassCase c{"", "EAAXC5EF5UG123456", matched_items(), {}};
  std::vector<DecodingItem> items;
  auto v = assess(c, items);
  EXPECT_EQ(v.error_codes.to_vector(), (std::vector<int32_t>{1, 2, 14, 400}));
  EXPECT_EQ(v.corrected_vin, "EAABC5EF5!G123456");
  EXPECT_EQ(text_of(items, 144), "(4:B)");
  EXPECT_EQ(text_of(items, 143), "1,2,14,400");
}

TEST(AssessPass, ErrorTextNotes) {
  {
    PassCase c{"", "EAABC5EF4AG123456", with(matched_items(), item(5, "105")), {}};
    std::vector<DecodingItem> items;
    assess(c, items);
    std::string text = text_of(items, 191);
    EXPECT_EQ(text.rfind("1 - Check Digit (9th position) does not calculate properly NOTE: "
                         "Disregard if this is an off-road vehicle PIN, as check digit "
                         "calculation may not be accurate.; 10 - Off-Road Vehicle Warning \u2013 ",
                         0),
              0u)
        << text;
    EXPECT_EQ(text.back(), '.');  // the stored text's trailing blank is trimmed
  }
  // The same code without and with the exception's note, one after the
  // other on this thread: the texts are kept by what they are made of.
  for (int round = 0; round < 2; ++round) {
    {
      PassCase c{"", std::string(kClean), matched_items(), {}};
      std::vector<DecodingItem> items;
      assess(c, items);
      EXPECT_EQ(text_of(items, 191), "0 - VIN decoded clean. Check Digit (9th position) is correct");
    }
    {
      PassCase c{"", "EAABC5EF0AG123456", matched_items(), {}};
      std::vector<DecodingItem> items;
      assess(c, items);
      EXPECT_EQ(text_of(items, 191),
                "0 - VIN decoded clean. Check Digit (9th position) is correct NOTE: Check Digit "
                "Exception - The check digit was given an exception based on data from the OEM "
                "indicating an error on production.");
    }
  }
}

TEST(AssessPass, AdditionalErrorText) {
  const std::string several =
      "The error positions are indicated by ! in Suggested VIN. In the Possible values section, "
      "each pair of parenthesis indicate information about each error position in VIN . The "
      "Numeric value before the : indicates the position in error and the values after the : "
      "indicate the possible values that are allowed in this position";
  const std::string incomplete =
      "Incomplete Vehicle Warning - Please be advised that the vehicle may have been altered and "
      "may not be an accurate representation of the vehicle in its current condition.";
  const std::string year_note =
      "The Model Year decoded for this VIN may be incorrect. If you know the Model year, please "
      "enter it and decode again to get more accurate information.";
  {
    // Incomplete through the vehicle type, uncertain year.
    auto items0 = matched_items();
    items0.insert(items0.begin(), item(39, "10", "VehType", std::nullopt));
    PassCase c{"", std::string(kClean), items0, {}};
    std::vector<DecodingItem> items;
    assess(c, items, /*year_certain=*/false);
    EXPECT_EQ(text_of(items, 156), incomplete + " " + year_note);
  }
  {
    // Only the first vehicle-type item counts.
    auto items0 = with(matched_items(), item(39, "10", "VehType", std::nullopt));
    PassCase c{"", std::string(kClean), items0, {}};
    std::vector<DecodingItem> items;
    assess(c, items);
    EXPECT_EQ(text_of(items, 156), "");
  }
  {
    // Incomplete through the body class; single-position explanation.
    PassCase c{"", "EAABX5EF1AG123456", with(matched_items(), item(5, "62")), {}};
    std::vector<DecodingItem> items;
    auto v = assess(c, items);
    EXPECT_EQ(v.error_codes.to_vector(), (std::vector<int32_t>{1, 4, 14}));
    EXPECT_EQ(text_of(items, 156),
              "In the Possible values section, the Numeric value before the : indicates the "
              "position in error and the values after the : indicate the possible values that "
              "are allowed in this position. Unused position(s): 5. " + incomplete);
  }
  {
    // Everything at once stays within 500 characters.
    auto items0 = matched_items();
    items0.resize(1);  // only key "B": five unused positions
    items0.push_back(item(5, "62"));
    PassCase c{"", "EAAXXIEI5UG12A4II", items0, {}};
    std::vector<DecodingItem> items;
    assess(c, items, /*year_certain=*/false);
    std::string text = text_of(items, 156);
    EXPECT_EQ(text.rfind(several + " Unused position(s): 4,5,6,7,8,11. Invalid character(s): "
                                   "6:I, 8:I, 10:U, 14:A, 16:I, 17:I. Incomplete",
                         0),
              0u)
        << text;
    EXPECT_EQ(char_count(text), 500u);
  }
}

TEST(AssessPass, ErrorTextIsCutAtFiveHundredCharacters) {
  // Codes 1, 10, 11 and 12 with the off-road note run past 500 characters;
  // the cut counts characters (the en dash of code 10 is one).
  PassCase c{"", "EAABC5EF4AG123456", with(matched_items(), item(5, "105")), {}};
  c.year = std::nullopt;
  c.year_conflict = true;
  std::vector<DecodingItem> items;
  assess(c, items);
  std::string text = text_of(items, 191);
  EXPECT_EQ(char_count(text), 500u);
  EXPECT_EQ(text.size(), 502u);
  EXPECT_NE(text.find("11 - Incorrect Model Year"), std::string::npos);
  EXPECT_EQ(text.find("12 - "), std::string::npos);
}

}  // namespace
}  // namespace tessarik
