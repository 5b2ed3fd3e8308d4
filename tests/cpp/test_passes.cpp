// Decode passes: the model-year plan, the choice between passes, the output
// elements of the chosen pass, and whole decodes on the reference archive.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/decode.h"
#include "engine/element_output.h"
#include "fixture.h"
#include "engine/lib.h"
#include "archive/tables.h"

namespace tessarik {
namespace {

using testing::Fixture;

// 2026-06-01T00:00:00Z: results must not drift with the calendar.
const Clock kClock = clock_at(1780272000);

DecodeResult decode_at(const Db& db, std::string_view vin, std::optional<int32_t> year = {}) {
  return decode_full(db, vin, kClock.now, kClock.current_year, year);
}

const DecodedElement* find(const DecodeResult& r, int32_t element_id) {
  for (const auto& e : r.elements)
    if (e.element_id == element_id) return &e;
  return nullptr;
}

std::string value_of(const DecodeResult& r, int32_t element_id) {
  const DecodedElement* e = find(r, element_id);
  return e ? std::string(e->value.view()) : "<absent>";
}

bool has_code(const DecodeResult& r, int32_t code) {
  return std::find(r.error_codes.begin(), r.error_codes.end(), code) != r.error_codes.end();
}

constexpr std::string_view kModelYearNote = "The Model Year decoded for this VIN may be incorrect.";

TEST(Clock, CivilYear) {
  struct Case {
    int64_t seconds;
    int32_t year;
  };
  const std::vector<Case> table = {
      {0, 1970},
      {951782400, 2000},    // 2000-02-29
      {978307199, 2000},    // 2000-12-31T23:59:59
      {978307200, 2001},
      {1780272000, 2026},
      {-1, 1969},
      {-62135596800, 1},    // 0001-01-01
      {253402300799, 9999}, // 9999-12-31T23:59:59
  };
  for (const auto& c : table) EXPECT_EQ(clock_at(c.seconds).current_year, c.year) << c.seconds;
  EXPECT_EQ(clock_at(1780272000).now, 1780272000000000);
}

TEST(YearPlan, PicksTheYearAndThePass) {
  const Fixture f("pass_years");
  struct Case {
    std::string label;
    std::string vin;
    std::optional<int32_t> caller;
    std::optional<int32_t> year;
    std::string body;  // which schema decoded it
    bool code12;
    std::string year_keys;
    bool certain = true;
  };
  const std::string coupe = "Coupe", sedan = "Sedan/Saloon";
  const std::vector<Case> table = {
      {"car, position 7 digit", "PCAABC1DXAA123456", {}, 1980, coupe, false, "***X*|Y"},
      {"car, position 7 letter", "PCAABCED7AA123456", {}, 2010, sedan, false, "***X*|Y"},
      {"truck of type 1, digit", "PTAABC1DXAA123456", {}, 1980, coupe, false, "***X*|Y"},
      // 1980 has no schema of the WMI but 2010 has: the year swaps.
      {"car without 1980s schemas", "PCSABC1D5AA123456", {}, 2010, sedan, false, "***X*|Y"},
      // Ambiguous: both cycles decode equally; the later year wins.
      {"bus, both cycles", "PBAABC1D3AA123456", {}, 2010, sedan, false, "***X*|Y", false},
      {"bus, only the 1980s", "PBBABC1D9AA123456", {}, 1980, coupe, false, "***X*|Y", false},
      // '9' would be 2039, beyond next year: the previous cycle.
      {"bus, position 10 nine", "PBAABC1D99A123456", {}, 2009, sedan, false, "***X*|Y"},
      // Without a year every schema takes part; the later one's priority wins.
      {"no year character", "PCAABCED70A123456", {}, std::nullopt, sedan, false, ""},
      // Caller years.
      {"caller year equal", "PCAABCED7AA123456", 2010, 2010, sedan, false, "***X*|Y"},
      {"caller year differs", "PCAABCED7AA123456", 2015, 2015, sedan, true, "2015"},
      {"caller year at the limit", "PCAABCED7AA123456", 2028, 2028, sedan, true, "2028"},
      // The caller's year has no data: the VIN's own passes run as well and win.
      {"caller year without data", "PCAABCED7AA123456", 2005, 2010, sedan, true, "***X*|Y"},
      {"caller year too early", "PCAABCED7AA123456", 1979, 2010, sedan, true, "***X*|Y"},
      {"caller year too late", "PCAABCED7AA123456", 2029, 2010, sedan, true, "***X*|Y"},
      // Ambiguous with the caller naming the alternate: that pass has no conflict.
      {"caller names the alternate", "PBAABC1D3AA123456", 1980, 1980, sedan, false, "***X*|Y",
       false},
      // Ambiguous with the caller naming the primary: the standard passes, the
      // primary without a conflict, and the model-year note stays.
      {"caller names the primary", "PBAABC1D3AA123456", 2010, 2010, sedan, false, "***X*|Y",
       false},
      // Ambiguous with the caller naming neither year: the caller's pass alone.
      {"caller names neither year", "PBAABC1D3AA123456", 2015, 2015, sedan, true, "2015"},
  };
  for (const auto& c : table) {
    DecodeResult r = decode_at(f.db(), c.vin, c.caller);
    EXPECT_EQ(r.model_year, c.year) << c.label;
    EXPECT_EQ(value_of(r, 5), c.body) << c.label;
    EXPECT_EQ(has_code(r, 12), c.code12) << c.label;
    EXPECT_EQ(has_code(r, 11), !c.year.has_value()) << c.label;
    const DecodedElement* year = find(r, 29);
    EXPECT_EQ(year ? std::string(year->keys.view()) : "", c.year_keys) << c.label;
    bool note = value_of(r, 156).find(kModelYearNote) != std::string::npos;
    EXPECT_EQ(note, !c.certain) << c.label;
  }
}

TEST(Output, ElementsOfTheChosenPass) {
  const Fixture f("pass_output");
  DecodeResult r = decode_at(f.db(), "UTAABCED6FA123456");
  // Group '' first, then General, Exterior / Body, Engine and unranked
  // groups; element id within a group; repeated elements in item order.
  std::vector<int32_t> ids;
  for (const auto& e : r.elements) ids.push_back(e.element_id);
  EXPECT_EQ(ids, (std::vector<int32_t>{142, 143, 144, 156, 191, 196, 27, 29, 38, 39, 114, 114, 5,
                                       24, 15, 92}));

  EXPECT_EQ(value_of(r, 27), "UTA MOTORS");
  EXPECT_EQ(value_of(r, 29), "2015");
  EXPECT_EQ(value_of(r, 39), "PASSENGER CAR");
  EXPECT_EQ(value_of(r, 24), "Gasoline");  // lookup
  EXPECT_EQ(value_of(r, 5), "");           // lookup id without a row
  EXPECT_EQ(value_of(r, 15), "");          // lookup id that is not a number
  EXPECT_EQ(value_of(r, 92), "Shown");     // literal default
  // Line breaks and tabs become spaces in the value only.
  EXPECT_EQ(value_of(r, 38), "Line1 Line2  ");
  EXPECT_EQ(find(r, 38)->attribute_id.view(), "Line1\tLine2\r\n");
  // No element row (the manufacturer id) or not decoded: never output.
  EXPECT_EQ(find(r, 157), nullptr);
  EXPECT_EQ(find(r, 91), nullptr);

  std::vector<std::string> notes;
  for (const auto& e : r.elements)
    if (e.element_id == 114) notes.emplace_back(e.value.view());
  EXPECT_EQ(notes, (std::vector<std::string>{"first", "second"}));

  const DecodedElement* trim = find(r, 38);
  EXPECT_EQ(trim->group_name, "General");
  EXPECT_EQ(trim->variable, "Trim");
  EXPECT_EQ(trim->code, "Trim");
  EXPECT_EQ(trim->data_type, "string");
  EXPECT_EQ(trim->decode, "Pattern");
  EXPECT_EQ(trim->source, "Pattern");
  EXPECT_EQ(trim->pattern_id, 10);
  EXPECT_EQ(trim->vin_schema_id, 1);
  EXPECT_EQ(trim->keys.view(), "A");
  EXPECT_EQ(trim->wmi_id, 1);
}

// Output order for more items and more output elements than fit the
// stack: group rank, element id, then item order, whatever order the items
// come in; private elements and ids without a row are left out.
TEST(Output, OrderOfManyItemsAndElements) {
  const Fixture f("many_elements");
  for (const size_t count : {size_t{100}, size_t{1500}}) {
    std::vector<DecodingItem> items;
    std::vector<std::pair<std::pair<uint32_t, int32_t>, std::string>> expected;
    for (size_t i = 0; i < count; ++i) {
      // Ids 1-600 and 601 (private), 700 (no row), visited out of order and
      // each several times.
      const auto id = static_cast<int32_t>((i * 7919) % 602 + 1);
      const int32_t element_id = id == 602 ? 700 : id;
      DecodingItem& item = items.emplace_back();
      item.element_id = element_id;
      item.value = Text::owned("v" + std::to_string(i));
      if (element_id > 600) continue;
      const ArchivedElement* row = f.db().element(element_id);
      expected.push_back({{tables::group_rank(f.db().str(row->group_name)), element_id},
                          "v" + std::to_string(i)});
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::vector<DecodedElement> out = build_elements(f.db(), items);
    std::vector<std::string> got, want;
    for (const auto& e : out) got.emplace_back(e.value.view());
    for (const auto& [key, value] : expected) want.push_back(value);
    EXPECT_EQ(got, want) << count << " items";
  }
}

// Values are checked for breaks a block of bytes at a time: a tab, line
// feed or carriage return becomes a space at any offset of a value of any
// length, and other bytes below 0x0E stay.
TEST(Output, BreaksFlattenedAtEveryOffset) {
  const Fixture f("pass_output");
  for (size_t length = 1; length <= 40; ++length) {
    for (size_t at = 0; at < length; ++at) {
      for (const char byte : {'\t', '\n', '\r', '\x01'}) {
        std::string text;
        for (size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
        text[at] = byte;
        std::vector<DecodingItem> items(1);
        items[0].element_id = 38;  // Trim: a literal value
        items[0].value = Text::owned(text);
        std::string want = text;
        if (byte != '\x01') want[at] = ' ';
        const std::vector<DecodedElement> out = build_elements(f.db(), items);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].value.view(), want) << length << " " << at;
      }
    }
  }
}

TEST(Decode, DescriptorAndShortInputs) {
  const Fixture f("pass_years");
  struct Case {
    std::string input;
    std::string vin;
    std::string wmi;
    std::string descriptor;
  };
  const std::vector<Case> table = {
      {"", "", "", "***********"},
      {"pca", "PCA", "PCA", "PCA********"},
      {"PCAABC1DX", "PCAABC1DX", "PCA", "PCAABC1D***"},
      {" pcaabc1dxaa12345\t", "PCAABC1DXAA12345", "PCA", "PCAABC1D*AA"},
      {"PC9ABC1DXAA123456", "PC9ABC1DXAA123456", "PC9123", "PC9ABC1D*AA123"},
      {"PCAABC1DXAA1234567", "PCAABC1DXAA1234567", "PCA", "PCAABC1D*AA"},
  };
  for (const auto& c : table) {
    DecodeResult r = decode_at(f.db(), c.input);
    EXPECT_EQ(r.vin, c.vin) << c.input;
    EXPECT_EQ(r.wmi, c.wmi) << c.input;
    EXPECT_EQ(r.descriptor, c.descriptor) << c.input;
    EXPECT_EQ(value_of(r, 196), c.descriptor) << c.input;
    EXPECT_EQ(has_code(r, 6), c.vin.size() < 17) << c.input;
  }
}

// --- Whole decodes on the reference archive ------------------------------------

TEST(ReferenceArchive, ErrorCodesAndCorrections) {
  const Db& db = Db::embedded();
  struct Case {
    std::string label;
    std::string input;
    std::vector<int32_t> codes;
    std::string corrected;
    std::string possible = "";
  };
  const std::vector<Case> table = {
      {"clean", "1HGCM82633A004352", {0}, ""},
      {"lower case and blanks", "  1hgcm82633a004352 ", {0}, ""},
      {"wrong check digit", "1HGCM82643A004352", {1}, ""},
      {"sixteen characters", "1HGCM82633A00435", {6}, ""},
      {"unknown WMI", "AAABCDEFXAA123456", {7}, ""},
      {"I at position 4", "1HGIM82633A004352", {1, 3, 14, 400}, "1HG!M82633A004352", "(4:C)"},
      {"position 10 zero", "1HGCM82630A004352", {1, 11, 400}, "1HGCM8263!A004352"},
      {"one allowed character", "WBA3A5C01CF256651", {2, 14}, "WBA3A5C51CF256651", "(8:5)"},
      {"check digit picks the character", "5YJSJ1E14FF087599", {3, 14}, "5YJSA1E14FF087599",
       "(5:A)"},
      {"several fit, none fixes it", "5YJSA1A14FF087599", {1, 4, 14}, "5YJSA1!14FF087599",
       "(7:EHSV)"},
      {"eighteen characters", "5YJSA1A14FF0875991", {4, 14}, "5YJSA1!14FF087599", "(7:EHSV)"},
      {"glider", "1XPBG49X6ED123456", {0, 9}, ""},
  };
  for (const auto& c : table) {
    DecodeResult r = decode_at(db, c.input);
    EXPECT_EQ(r.error_codes, c.codes) << c.label;
    EXPECT_EQ(r.corrected_vin, c.corrected) << c.label;
    EXPECT_EQ(value_of(r, 142), c.corrected) << c.label;
    EXPECT_EQ(value_of(r, 144), c.possible) << c.label;
    std::string code_list;
    for (int32_t code : c.codes) code_list += (code_list.empty() ? "" : ",") + std::to_string(code);
    EXPECT_EQ(value_of(r, 143), code_list) << c.label;
  }
}

TEST(ReferenceArchive, CleanVin) {
  DecodeResult r = decode_at(Db::embedded(), "  1hgcm82633a004352 ");
  EXPECT_EQ(r.vin, "1HGCM82633A004352");
  EXPECT_EQ(r.wmi, "1HG");
  EXPECT_EQ(r.descriptor, "1HGCM826*3A");
  EXPECT_EQ(r.model_year, 2003);
  EXPECT_TRUE(r.check_digit_valid);
  EXPECT_EQ(value_of(r, 191), "0 - VIN decoded clean. Check Digit (9th position) is correct");
  EXPECT_EQ(value_of(r, 26), "HONDA");
  EXPECT_EQ(value_of(r, 28), "Accord");
  EXPECT_EQ(value_of(r, 29), "2003");
  // Output order: group rank, then element id.
  uint32_t last_rank = 0;
  int32_t last_id = -1;
  for (const auto& e : r.elements) {
    uint32_t rank = tables::group_rank(e.group_name);
    ASSERT_GE(rank, last_rank) << e.element_id;
    if (rank == last_rank) {
      ASSERT_GE(e.element_id, last_id);
    }
    last_rank = rank;
    last_id = e.element_id;
    EXPECT_FALSE(e.value == kUnresolved) << e.element_id;
  }
}

TEST(ReferenceArchive, InvalidCharacterTexts) {
  DecodeResult r = decode_at(Db::embedded(), "1HGIM82633A004352");
  std::string more = value_of(r, 156);
  std::string tail = "Invalid character(s): 4:I.";
  ASSERT_GE(more.size(), tail.size());
  EXPECT_EQ(more.substr(more.size() - tail.size()), tail);
  EXPECT_NE(value_of(r, 191).find("400 - Invalid Characters Present"), std::string::npos);
}

}  // namespace
}  // namespace tessarik
