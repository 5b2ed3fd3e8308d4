#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "vin/checkdigit.h"
#include "fixture.h"
#include "generate/generate.h"
#include "engine/keyspec.h"
#include "vin/alphabet.h"
#include "vin/wmi.h"

namespace tessarik {
namespace {

using testing::Fixture;

TEST(SplitMix64, MatchesTheReferenceStream) {
  SplitMix64 rng{0};
  EXPECT_EQ(rng.next(), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(rng.next(), 0x6e789e6aa1b965f4ULL);
  SplitMix64 a{42}, b{42};
  EXPECT_EQ(a.pick(33), b.next() % 33);
}

TEST(KeySpec, ClassesRangesAndUnclosedBrackets) {
  struct Case {
    std::string_view key;
    std::vector<std::optional<char>> fixed;  // without a random state
  };
  const Case cases[] = {
      {"**C[A-C]", {std::nullopt, std::nullopt, 'C', 'A'}},
      {"_#[ZX]", {std::nullopt, '1', 'X'}},          // several members: the smallest byte
      {"[C-A]K", {std::nullopt, 'K'}},              // reversed range: empty class
      {"[IO][IQJ]", {'I', 'J'}},                    // only I/O/Q: the smallest, which is invalid
      {"A[B", {'A', '[', 'B'}},                     // unclosed: a literal
  };
  for (const Case& c : cases) EXPECT_EQ(key_positions(c.key, nullptr), c.fixed) << c.key;

  // One draw per class even with a single usable member, none for '*'.
  SplitMix64 rng{7}, mirror{7};
  const auto drawn = key_positions("*[AI]#[A-C]", &rng);
  mirror.next();
  ASSERT_EQ(drawn.size(), 4u);
  EXPECT_EQ(drawn[1], 'A');
  EXPECT_EQ(drawn[2], static_cast<char>('0' + mirror.pick(10)));
  EXPECT_EQ(drawn[3], "ABC"[mirror.pick(3)]);
  EXPECT_EQ(rng.state, mirror.state);

  EXPECT_EQ(keyspec::class_members("A-CX"), "ABCX");
  keyspec::Token hash;
  hash.kind = keyspec::TokenKind::kDigit;
  EXPECT_FALSE(keyspec::token_accepts(hash, '5'));  // '#' is a literal when classing characters
}

TEST(ModelYearCode, CyclesEveryThirtyYears) {
  const std::pair<int32_t, char> cases[] = {{2010, 'A'}, {2030, 'Y'}, {2031, '1'}, {2039, '9'},
                                            {2009, '9'}, {2040, 'A'}, {1980, 'A'}, {1995, 'S'}};
  for (auto [year, code] : cases) EXPECT_EQ(model_year_code(year), code) << year;
}

TEST(DefaultModelYear, NewestYearTheRangeAndCycleAllow) {
  struct Case {
    int32_t from, to, current, expected;
  };
  const Case cases[] = {
      {2015, 9999, 2025, 2027},  // open end: current year + 2
      {2012, 2014, 2025, 2014},
      {2020, 9999, 2040, 2039},  // capped at the end of the letter cycle
      {2000, 2005, 2025, 2005},  // before the cycle: the range end
      {2035, 9999, 2025, 2035},  // starts in the future: the range start
  };
  for (const Case& c : cases) EXPECT_EQ(default_model_year(c.from, c.to, c.current), c.expected) << c.from;
}

bool check_digit_ok(const std::string& vin) {
  return check_digit_kernel(vin, vin[2], NumericFrom13::No) == vin[8];
}

TEST(BuildVinFilled, FillsOpenPositionsFromTheStream) {
  SplitMix64 rng{99}, mirror{99};
  const auto vin = build_vin_filled("1AB", "*****|*G", 2015, &rng);
  ASSERT_TRUE(vin);
  EXPECT_EQ(vin->substr(0, 3), "1AB");
  for (int p = 4; p <= 8; ++p) EXPECT_EQ((*vin)[p - 1], kVinAlphabet[mirror.pick(33)]) << p;
  EXPECT_EQ((*vin)[9], 'F');   // 2015
  EXPECT_EQ((*vin)[10], 'G');  // the key overrides the random filler
  mirror.next();               // position 11's filler draw
  for (int p = 12; p <= 17; ++p) EXPECT_EQ((*vin)[p - 1], static_cast<char>('0' + mirror.pick(10))) << p;
  EXPECT_TRUE(check_digit_ok(*vin));

  // The key's draws follow the twelve filler draws.
  SplitMix64 r2{5}, m2{5};
  const auto drawn = build_vin_filled("1AB", "**C[A-C]", 2015, &r2);
  for (int i = 0; i < 12; ++i) m2.next();
  ASSERT_TRUE(drawn);
  EXPECT_EQ((*drawn)[5], 'C');
  EXPECT_EQ((*drawn)[6], "ABC"[m2.pick(3)]);
}

TEST(BuildVinFilled, FixedFillersWmiFormsAndInvalidKeys) {
  struct Case {
    std::string_view wmi, key;
    int32_t year;
    std::optional<std::string> expected;  // with the check digit as '?'
  };
  const Case cases[] = {
      {"1AB", "**C[A-C]", 2009, "1ABAACAA?9A111111"},
      {"1AB", "*****|*G", 2040, "1ABAAAAA?AG111111"},
      {"1M9903", "*****", 2015, "1M9AAAAA?FA903111"},
      {"1M9903", "*****|**X", 2015, "1M9AAAAA?FAX03111"},  // the key overrides the WMI tail
      {"1AB", "**O**", 2015, std::nullopt},                  // a literal O makes it invalid
      {"1AB", "*[IO]", 2015, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto vin = build_vin_filled(c.wmi, c.key, c.year, nullptr);
    if (!c.expected) {
      EXPECT_FALSE(vin) << c.key;
      continue;
    }
    ASSERT_TRUE(vin) << c.key;
    std::string masked = *vin;
    masked[8] = '?';
    EXPECT_EQ(masked, *c.expected) << c.key;
    EXPECT_TRUE(check_digit_ok(*vin)) << *vin;
  }
}

TEST(FillAndRetire, EmptySetTakesTheLastClass) {
  PairSet none;
  std::array<std::optional<uint32_t>, 12> pinned;
  pinned[4] = 0;
  const std::array<uint32_t, 12> counts = {3, 1, 2, 1, 5, 0, 1, 1, 1, 1, 1, 4};
  const Choices chosen = fill_and_retire(pinned, counts, none);
  const Choices expected = {2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 3};
  EXPECT_EQ(chosen, expected);
}

TEST(FillAndRetire, GreedyChoiceTiesAndRetirement) {
  std::array<uint32_t, 12> counts;
  counts.fill(1);
  counts[0] = 2;
  counts[1] = 3;
  counts[2] = 2;
  ClassLists classes;
  for (size_t d = 0; d < 12; ++d) classes[d] = std::string("ABC").substr(0, counts[d]);
  PairSet pairs = all_pairs(classes);
  ASSERT_EQ(pairs.size(), 2u * 3 + 2 * 2 + 3 * 2 + (2 + 3 + 2) * 9 + 36);

  // Position 1 pinned to class 2: position 0 can cover (0,a,1,2) with
  // either class (tie -> the higher one), then position 2 ties too.
  std::array<std::optional<uint32_t>, 12> pinned;
  pinned[1] = 2;
  const Choices row = fill_and_retire(pinned, counts, pairs);
  EXPECT_EQ(row[0], 1u);
  EXPECT_EQ(row[1], 2u);
  EXPECT_EQ(row[2], 1u);
  for (uint32_t i = 0; i < 12; ++i)
    for (uint32_t j = i + 1; j < 12; ++j) EXPECT_FALSE(pairs.contains({i, row[i], j, row[j]}));

  // Now (0,1,1,2) is covered, so with position 1 pinned to 2 again the
  // greedy choice for position 0 is the class that still has pairs.
  const Choices next = fill_and_retire(pinned, counts, pairs);
  EXPECT_EQ(next[0], 0u);
}

TEST(Emit, RepresentativesAndTheSmallManufacturerTail) {
  ClassLists classes;
  for (size_t d = 0; d < 12; ++d) classes[d] = "AB";
  Choices row{};
  row[0] = 1;
  row[6] = 1;   // position 12
  row[11] = 5;  // outside its list
  const auto vin = emit("1AB", classes, row, 2015);
  ASSERT_TRUE(vin);
  EXPECT_EQ(vin->substr(3, 5), "BAAAA");
  EXPECT_EQ(vin->substr(9), "FABAAAAA");
  const auto small = emit("1M9903", classes, row, 2015);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->substr(3, 5), "BAAAA");
  EXPECT_EQ(small->substr(9), "FA903AAA");
  EXPECT_EQ(vin_wmi(*small), "1M9903");
}

TEST(WmiIndex, LowestWmiRepresentsEachSchema) {
  Fixture fx("generate");
  const WmiIndex index = WmiIndex::build(fx.db());
  ASSERT_EQ(index.schemas.size(), 4u);
  EXPECT_EQ(index.schemas[0], (WmiIndex::Schema{10, 3, 2012, 2014}));
  EXPECT_EQ(index.schemas[1], (WmiIndex::Schema{20, 5, 2018, 2020}));
  EXPECT_EQ(index.schemas[2], (WmiIndex::Schema{30, 7, 2016, 9999}));
  EXPECT_EQ(index.code(9), "XP7");
  EXPECT_FALSE(index.code(4));
  EXPECT_EQ(index.schema(40)->wmi_id, 9);
  EXPECT_EQ(index.schema(41), nullptr);
}

TEST(PositionClasses, SignaturesAndNumericTails) {
  Fixture fx("generate");
  // One all-wildcard key: every character looks the same, so one class per
  // position and nothing to pair.
  const ClassLists flat = position_classes(fx.db(), 10, 'C', false);
  for (size_t d = 0; d < 12; ++d) {
    const char expected = kDescriptorPositions[d] >= 14 ? '0' : 'A';
    EXPECT_EQ(flat[d], std::string(1, expected)) << d;
  }
  // Pairs of single classes are covered by any row: pairwise emits one.
  const auto one_row = pairwise(fx.db(), clock_at(1'750'000'000), 1);
  ASSERT_EQ(one_row.size(), 1u);
  EXPECT_EQ(one_row[0], *build_vin_filled("2CD", "AAAAA|*AAA0000", 2014, nullptr));

  const ClassLists classes = position_classes(fx.db(), 20, 'B', true);
  EXPECT_EQ(classes[2], "AC");  // position 6: C against the rest
  EXPECT_EQ(classes[3], "AD");  // position 7: A-C against the rest
  EXPECT_EQ(classes[5], "AG");  // position 11
  EXPECT_EQ(classes[6], "A");
  EXPECT_EQ(classes[7], "0");   // light vehicle: numeric from position 13

  const ClassLists small = position_classes(fx.db(), 30, '9', true);
  EXPECT_EQ(small[3], "A0");    // [0-9] against letters
  EXPECT_EQ(small[8], "A");     // position 14 may be a letter for a small manufacturer
  EXPECT_EQ(small[9], "0");
}

// Which class of each descriptor position a VIN shows.
std::set<std::tuple<size_t, char, size_t, char>> shown_pairs(const std::vector<std::string>& vins) {
  std::set<std::tuple<size_t, char, size_t, char>> shown;
  for (const std::string& v : vins)
    for (size_t i = 0; i < 12; ++i)
      for (size_t j = i + 1; j < 12; ++j)
        shown.emplace(i, v[kDescriptorPositions[i] - 1], j, v[kDescriptorPositions[j] - 1]);
  return shown;
}

TEST(Drivers, PairwiseCoversEveryClassPairAndSeededPinsKeys) {
  Fixture fx("generate");
  const Clock clock = clock_at(1'750'000'000);  // 2025
  const auto rows = pairwise(fx.db(), clock, 0);
  std::vector<std::string> schema20;
  for (const auto& v : rows)
    if (v.compare(0, 3, "1AB") == 0) schema20.push_back(v);
  ASSERT_GE(schema20.size(), 4u);  // 2 x 2 x 2 classes need four rows
  const ClassLists classes = position_classes(fx.db(), 20, 'B', true);
  const auto shown = shown_pairs(schema20);
  const PairSet pairs = all_pairs(classes);
  for (const auto& [i, a, j, b] : pairs.ordered())
    EXPECT_TRUE(shown.count({i, classes[i][a], j, classes[j][b]})) << i << a << j << b;
  for (const auto& v : schema20) EXPECT_EQ(v[9], 'L') << v;  // 2018..2020 -> 2020

  EXPECT_EQ(pairwise(fx.db(), clock, 2).size(), 2u);

  const auto corpus = seeded(fx.db(), clock, 0);
  EXPECT_EQ(std::set<std::string>(corpus.begin(), corpus.end()).size(), corpus.size());
  // The key "**C[A-C]" pins positions 6 and 7 of some VIN.
  EXPECT_TRUE(std::any_of(corpus.begin(), corpus.end(),
                          [](const std::string& v) { return v.compare(0, 3, "1AB") == 0 && v[5] == 'C' && v[6] == 'A'; }));
  for (const auto& v : corpus) {
    const NumericFrom13 numeric = light_vehicle(fx.db(), vin_wmi(v)) ? NumericFrom13::Yes : NumericFrom13::No;
    EXPECT_EQ(check_digit_kernel(v, v[2], numeric), v[8]) << v;
  }
}

TEST(Drivers, SweepDimensionsInOrder) {
  Fixture fx("generate");
  const Clock clock = clock_at(1'750'000'000);
  const Dimension dims[] = {Dimension::Pattern, Dimension::Wmi};
  const auto vins = sweep(fx.db(), clock, dims);
  // Patterns: schema 10 via 2CD, schema 20's two distinct keys via 1AB,
  // schema 30 via 1M9903, schema 40 via XP7; then one VIN per WMI.
  ASSERT_EQ(vins.size(), 5u + 4u);
  EXPECT_EQ(vins[0].substr(0, 3), "2CD");
  EXPECT_EQ(vins[0][9], 'E');  // 2012..2014 -> 2014
  EXPECT_EQ(vins[1].substr(0, 3), "1AB");
  EXPECT_EQ(vins[5].substr(0, 3), "1AB");  // WMI table order is by code
  EXPECT_EQ(parse_dimension("engine"), Dimension::Engine);
  EXPECT_FALSE(parse_dimension("Engine"));
  EXPECT_TRUE(sweep(fx.db(), clock, {}).empty());
}

TEST(Drivers, GenerateDrawsOnlyPublishedCandidates) {
  Fixture fx("generate");
  const Clock clock = clock_at(1'750'000'000);
  GenerateRequest request;
  request.n = 50;
  request.seed = 3;
  const auto vins = generate(fx.db(), clock, request);
  ASSERT_EQ(vins.size(), 50u);
  EXPECT_EQ(generate(fx.db(), clock, request), vins);
  for (const auto& v : vins) EXPECT_NE(v.substr(0, 3), "XP7");

  request.wmi = "xp7";
  EXPECT_TRUE(generate(fx.db(), clock, request).empty());
  request.wmi = "1ab";
  for (const auto& v : generate(fx.db(), clock, request)) EXPECT_EQ(v.substr(0, 3), "1AB");
  request.wmi.reset();
  EXPECT_TRUE(generate(fx.db(), clock_at(-1), request).empty());  // before every publication
}

}  // namespace
}  // namespace tessarik
