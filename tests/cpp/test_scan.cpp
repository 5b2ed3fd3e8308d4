#include <gtest/gtest.h>

#include "fixture.h"
#include "scan_util.h"

namespace tessarik {
namespace {

using testing::Fixture;
using testing::kNow;
using testing::lines;
using testing::micros;
using testing::of_element;
using testing::run_pass;
using Lines = std::vector<std::string>;

// ---- Which patterns take part ------------------------------------------

constexpr std::string_view kSelectVin = "AAAXYCZZ9XA123456";

TEST(ScanSelect, WmiMustBePublishedByNow) {
  Fixture f("scan_select");
  for (std::string_view vin : {"AABXYCZZ9XA123456", "AACXYCZZ9XA123456", "ZZZXYCZZ9XA123456"}) {
    CoreResult r = run_pass(f.db(), vin, 2004);
    EXPECT_FALSE(r.wmi_found) << vin;
    EXPECT_TRUE(r.items.empty()) << vin;
  }
  PatternScan scan;
  EXPECT_TRUE(run_pass(f.db(), "AACXYCZZ9XA123456", 2004, scan, micros(2030, 1, 1)).wmi_found);
  EXPECT_TRUE(run_pass(f.db(), kSelectVin, 2004).wmi_found);
}

TEST(ScanSelect, YearSelectsSchemaLinks) {
  Fixture f("scan_select");
  const std::string wmi_items[] = {
      "39 ; VehType ; AAA ; 2 ; PASSENGER CAR ; 100",
      "27 ; Manu. Name ; AAA ; 10 ; SOCI\xC3\x89T\xC3\x89 G\xC3\x89N\xC3\x89RALE MOTORS ; 100",
      "157 ; Manu. Id ; AAA ; 10 ; 10 ; 100",
  };
  auto with_wmi = [&](Lines head, Lines tail) {
    head.insert(head.end(), std::begin(wmi_items), std::end(wmi_items));
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::string formula = "114 ; Formula Pattern ; *****|**# ; formula ; 1 ; 100";
  struct Case {
    std::optional<int32_t> year;
    Lines expected;
  };
  const Case cases[] = {
      // Schema 100 through two links: its patterns twice, so the note twice;
      // priority from its first link (2000). The formula schema counts once.
      {2004,
       with_wmi({"5 ; Pattern ; [A-Z]*C ; 13 ; XXX ; 2000", "114 ; Pattern ; * ; note B ; XXX ; 2004",
                 "38 ; Pattern ; * ; Open ; XXX ; 2004", "114 ; Pattern ; * ; note A ; XXX ; 2000",
                 "114 ; Pattern ; * ; note A ; XXX ; 2000"},
                {"29 ; ModelYear ; ***X*|Y ; 2004 ; 2004 ; 100", formula})},
      // Only the second link of schema 100 covers 2010: priority 2003.
      {2010,
       with_wmi({"5 ; Pattern ; [A-Z]*C ; 13 ; XXX ; 2003", "114 ; Pattern ; * ; note B ; XXX ; 2004",
                 "38 ; Pattern ; * ; Open ; XXX ; 2004", "114 ; Pattern ; * ; note A ; XXX ; 2003"},
                {"29 ; ModelYear ; ***X*|Y ; 2010 ; 2010 ; 100", formula})},
      // No year: every link, the nineties schema too (its trim loses).
      {std::nullopt,
       with_wmi({"5 ; Pattern ; [A-Z]*C ; 13 ; XXX ; 2000", "114 ; Pattern ; * ; note B ; XXX ; 2004",
                 "38 ; Pattern ; * ; Open ; XXX ; 2004", "114 ; Pattern ; * ; note A ; XXX ; 2000",
                 "114 ; Pattern ; * ; note A ; XXX ; 2000"},
                {formula})},
      // Open-ended link only; schema 102 is flagged for QC.
      {2999,
       with_wmi({"114 ; Pattern ; * ; note B ; XXX ; 2004", "38 ; Pattern ; * ; Open ; XXX ; 2004"},
                {"29 ; ModelYear ; ***X*|Y ; 2999 ; 2999 ; 100"})},
      {1993,
       with_wmi({"38 ; Pattern ; * ; Old ; XXX ; 1990"},
                {"29 ; ModelYear ; ***X*|Y ; 1993 ; 1993 ; 100"})},
      // Outside every link: the WMI and year items only.
      {3000, with_wmi({}, {"29 ; ModelYear ; ***X*|Y ; 3000 ; 3000 ; 100"})},
  };
  for (const Case& c : cases) {
    CoreResult r = run_pass(f.db(), kSelectVin, c.year);
    EXPECT_EQ(lines(r.items), c.expected) << c.year.value_or(-1);
  }
}

TEST(ScanSelect, ItemFields) {
  Fixture f("scan_select");
  CoreResult r = run_pass(f.db(), kSelectVin, 2004);
  ASSERT_GE(r.items.size(), 9u);
  const DecodingItem& pattern = r.items[0];
  EXPECT_EQ(pattern.pattern_id, 10);
  EXPECT_EQ(pattern.vin_schema_id, 100);
  EXPECT_EQ(pattern.wmi_id, 1);
  EXPECT_EQ(pattern.created_on, micros(2015, 1, 1));
  EXPECT_FALSE(pattern.to_be_qced);
  EXPECT_FALSE(r.items[1].keys.is_owned());  // borrowed unless upper-casing changed it

  auto only = [&](int32_t element) {
    auto found = of_element(r.items, element);
    EXPECT_EQ(found.size(), 1u) << element;
    return found.empty() ? DecodingItem() : *found[0];
  };
  DecodingItem type = only(39);
  EXPECT_EQ(type.created_on, micros(2009, 6, 1));
  EXPECT_EQ(type.wmi_id, 1);
  EXPECT_FALSE(type.pattern_id.has_value());
  for (int32_t element : {27, 157}) {
    DecodingItem item = only(element);
    EXPECT_FALSE(item.created_on.has_value());
    EXPECT_EQ(item.wmi_id, 1);
  }
  DecodingItem year = only(29);
  EXPECT_FALSE(year.created_on.has_value());
  EXPECT_FALSE(year.wmi_id.has_value());
  const DecodingItem& formula = r.items.back();
  EXPECT_EQ(formula.source, "Formula Pattern");
  EXPECT_EQ(formula.pattern_id, 50);
  EXPECT_EQ(formula.vin_schema_id, 100);
  EXPECT_FALSE(formula.wmi_id.has_value());
  EXPECT_EQ(formula.created_on, micros(2015, 1, 1));
}

TEST(ScanSelect, ScanCacheIsFilledAndReused) {
  Fixture f("scan_select");
  auto hits_of = [](const PatternScan& scan, int32_t schema) {
    auto hits = scan.find(schema);
    return hits ? std::vector<uint32_t>(hits->begin(), hits->end()) : std::vector<uint32_t>{99};
  };
  PatternScan scan;
  run_pass(f.db(), kSelectVin, 2004, scan);
  // Positions within each schema's stored patterns; the private, undecoded,
  // Make, negative and unknown elements are filtered, as are non-matches.
  ASSERT_EQ(scan.size(), 2u);
  EXPECT_EQ(hits_of(scan, 100), (std::vector<uint32_t>{0, 1, 8}));
  EXPECT_EQ(hits_of(scan, 101), (std::vector<uint32_t>{0, 1}));

  // A later pass trusts the cache: an empty entry hides schema 101.
  PatternScan preset;
  preset.add(101, {});
  CoreResult r = run_pass(f.db(), kSelectVin, 2004, preset);
  auto trim = of_element(r.items, 38);
  ASSERT_EQ(trim.size(), 1u);
  EXPECT_EQ(trim[0]->attribute_id, "Base");
  EXPECT_EQ(hits_of(preset, 100), (std::vector<uint32_t>{0, 1, 8}));
  EXPECT_EQ(hits_of(preset, 101), (std::vector<uint32_t>{}));
}

// ---- One value per element -------------------------------------------

TEST(ScanWinner, RungsNotesEngineAndFormulas) {
  Fixture f("scan_winner");
  CoreResult r = run_pass(f.db(), "WINABCDE9FGH12345", 2010);
  ASSERT_TRUE(r.wmi_found);
  auto attributes = [&](int32_t element) {
    std::vector<std::string> out;
    for (const DecodingItem* item : of_element(r.items, element))
      out.emplace_back(item->attribute_id.view());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(attributes(201), V{"newer general"});
  EXPECT_EQ(attributes(202), V{"two"});
  EXPECT_EQ(attributes(203), V{"bracketed"});
  EXPECT_EQ(attributes(204), V{"*BC"});
  EXPECT_EQ(attributes(205), V{"first"});
  // The pattern (priority 2000) beats the engine (50) and formula (100) items.
  EXPECT_EQ(attributes(206), V{"higher schema"});
  EXPECT_EQ(attributes(114), (V{"n1", "n2", "n3"}));
  EXPECT_EQ(attributes(18), V{"X9"});
  EXPECT_EQ(of_element(r.items, 18)[0]->pattern_id, 120);

  // The engine model came from pattern 121 (" c15 " = " C15 ", row 2).
  EXPECT_EQ(lines({*of_element(r.items, 13)[0], *of_element(r.items, 207)[0]}),
            (Lines{"13 ; EngineModelPattern ; A ; 15.2 ; XXX ; 50",
                   "207 ; EngineModelPattern ; A ; engine only ; XXX ; 50"}));
  const DecodingItem& engine = *of_element(r.items, 13)[0];
  EXPECT_EQ(engine.pattern_id, 121);
  EXPECT_EQ(engine.vin_schema_id, 200);
  EXPECT_EQ(engine.wmi_id, 1);
  EXPECT_EQ(engine.created_on, micros(2015, 1, 1));

  // Formula keys: digits cut from the VIN key; Make and elements without a
  // row are excluded, a private element is not, nor a schema without a row.
  Lines formulas;
  for (const DecodingItem& item : r.items)
    if (item.source == "Formula Pattern") formulas.push_back(testing::line(item));
  EXPECT_EQ(formulas, (Lines{"208 ; Formula Pattern ; *****|***## ; TBD ; 12 ; 100",
                             "96 ; Formula Pattern ; *****|***# ; private ; 1 ; 100",
                             "209 ; Formula Pattern ; *****|****# ; TBD ; 2 ; 100",
                             "210 ; Formula Pattern ; *****|***# ; orphan ; 1 ; 100"}));
  EXPECT_TRUE(of_element(r.items, 26).empty());
  EXPECT_TRUE(of_element(r.items, 555).empty());

  // Kept items stay in list order: pattern items by id, then the engine
  // items, then the formula items.
  std::vector<int32_t> pattern_ids;
  for (const DecodingItem& item : r.items)
    if (item.source == "Pattern") pattern_ids.push_back(*item.pattern_id);
  EXPECT_TRUE(std::is_sorted(pattern_ids.begin(), pattern_ids.end()));
  EXPECT_EQ(r.items.back().source, "Formula Pattern");
}

TEST(ScanWinner, FormulaNeedsDigitsUnderHashes) {
  Fixture f("scan_winner");
  // Position 10 is a letter: '*****|***##' no longer matches.
  CoreResult r = run_pass(f.db(), "WINABCDE9FGHX2345", 2010);
  EXPECT_TRUE(of_element(r.items, 208).empty());
  EXPECT_EQ(of_element(r.items, 209).size(), 1u);
}

// ---- The make ----------------------------------------------------------

TEST(ScanMake, FromModelOrFromTheWmisOnlyMake) {
  Fixture f("scan_make");
  auto makes = [&](std::string_view vin) {
    return lines(run_pass(f.db(), vin, std::nullopt).items);
  };
  EXPECT_EQ(makes("MK1AAAAA9AAAAAAAA"), Lines{"26 ; Make ; MK1 ; 5 ; MAZDA ; -100"});
  EXPECT_EQ(makes("MK2AAAAA9AAAAAAAA"), Lines{});  // two makes
  EXPECT_EQ(makes("MK3AAAAA9AAAAAAAA"), Lines{"26 ; Make ; MK3 ; 7 ;  ; -100"});
  EXPECT_EQ(makes("MD1AAAAA9AAAAAAAA"),
            (Lines{"28 ; Pattern ; A ; 1860 ; XXX ; 2000",
                   "26 ; pattern - model ; A ; 474 ; HONDA ; 1000",
                   "26 ; pattern - model ; A ; 999 ;  ; 1000",
                   "26 ; pattern - model ; A ; 475 ; ACURA ; 1000"}));
  // A Model item that does not name a model with makes leaves the make out,
  // even though the WMI has one.
  EXPECT_EQ(makes("MD1BAAAA9AAAAAAAA"), Lines{"28 ; Pattern ; B ; 12a ; XXX ; 2000"});
  EXPECT_EQ(makes("MD1CAAAA9AAAAAAAA"), Lines{"28 ; Pattern ; C ; + ; XXX ; 2000"});
  EXPECT_EQ(makes("MD1DAAAA9AAAAAAAA"), Lines{"28 ; Pattern ; D ; -7 ; XXX ; 2000"});
  EXPECT_EQ(makes("MD1EAAAA9AAAAAAAA"), Lines{"26 ; Make ; MD1 ; 5 ; MAZDA ; -100"});

  CoreResult r = run_pass(f.db(), "MD1AAAAA9AAAAAAAA", std::nullopt);
  const DecodingItem& make = r.items[1];
  EXPECT_EQ(make.pattern_id, 1);
  EXPECT_EQ(make.vin_schema_id, 400);
  EXPECT_FALSE(make.wmi_id.has_value());
  EXPECT_FALSE(make.created_on.has_value());
  CoreResult mk1 = run_pass(f.db(), "MK1AAAAA9AAAAAAAA", std::nullopt);
  const DecodingItem& wmi_make = mk1.items[0];
  EXPECT_EQ(wmi_make.wmi_id, 1);
  EXPECT_EQ(wmi_make.created_on, micros(2009, 6, 1));
}

// ---- Defaults ----------------------------------------------------------

TEST(ScanDefaults, ForElementsThePassLeftEmpty) {
  Fixture f("scan_defaults");
  CoreResult r = run_pass(f.db(), "DEFAAAAA9AAAAAAAA", 2010);
  EXPECT_EQ(lines(r.items),
            (Lines{"38 ; Pattern ; * ;  ; XXX ; 2000",
                   "39 ; VehType ; DEF ; 2 ; PASSENGER CAR ; 100",
                   "29 ; ModelYear ; ***X*|Y ; 2010 ; 2010 ; 100",
                   "5 ; Default ;  ; 0 ; Not Applicable ; 10",
                   "10 ; Default ;  ; 0 ; Not Applicable ; 10",  // data type "LOOKUP"
                   "11 ; Default ;  ; 0 ; XXX ; 10",              // not a lookup
                   "12 ; Default ;  ; 00 ; XXX ; 10",             // not exactly "0"
                   "77 ; Default ;  ; 0 ; XXX ; 10",              // no element row
                   "16 ; Default ;  ; two ; XXX ; 10",
                   "16 ; Default ;  ; four ; XXX ; 10"}));
  EXPECT_EQ(r.items.back().created_on, micros(2016, 1, 1));
  EXPECT_FALSE(r.items.back().wmi_id.has_value());
  // Without a vehicle type there are no defaults.
  CoreResult none = run_pass(f.db(), "DEGAAAAA9AAAAAAAA", 2010);
  EXPECT_EQ(lines(none.items), (Lines{"38 ; Pattern ; * ;  ; XXX ; 2000",
                                      "29 ; ModelYear ; ***X*|Y ; 2010 ; 2010 ; 100"}));
}

}  // namespace
}  // namespace tessarik
