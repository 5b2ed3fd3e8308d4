#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fixture.h"
#include "engine/matcher.h"
#include "engine/scan_index.h"
#include "archive/tables.h"

namespace tessarik {
namespace {

// Engine model names are compared trimmed and ignoring ASCII case; of
// several equal names the first stored row wins.
TEST(ScanIndexEngineModel, TrimmedCaseFoldedFirstRow) {
  testing::Fixture f("scan_index");
  const ScanIndex& index = ScanIndex::of(f.db());
  struct Case {
    std::string name;
    std::optional<int32_t> id;
  };
  const Case cases[] = {
      {"C15", 2},    {"c15", 2},     {" \tc15\n", 2}, {"C18", 1},
      {"c18", 1},    {"C7", 5},      {"c7", 5},       {"X9", 4},
      {"x9 ", 4},    {"ISX 15", 6},  {"Isx15", 7},    {"C1", std::nullopt},
      {"c155", std::nullopt},        {"", std::nullopt},
      {"isx 1", std::nullopt},       {"C 15", std::nullopt},
  };
  for (const Case& c : cases) {
    const ArchivedEngineModel* row = index.engine_model(c.name);
    EXPECT_EQ(row ? std::optional<int32_t>(row->id) : std::nullopt, c.id) << '"' << c.name << '"';
  }
}

// The hashed WMI table finds the same rows as the Db's bisection.
TEST(ScanIndexWmi, SameRowsAsBisection) {
  testing::Fixture f("scan_index");
  const Db& db = f.db();
  const ScanIndex& index = ScanIndex::of(db);
  for (std::string_view code : {"1HG", "1HGX", "1M9903", "1M990", "1M9903AB", "1M9903ABC", "5YJ",
                                "", "1H", "1HGY", "1M99030", "1M9903A", "ZZZ", "1M9903ABCD"}) {
    const auto& wmis = db.wmis();
    std::vector<int32_t> want;
    for (size_t i = db.wmi_lower_bound(code); i < wmis.size() && db.str(wmis[i].code) == code; ++i)
      want.push_back(wmis[i].id);
    std::vector<int32_t> got;
    for (const ArchivedWmi& row : index.wmi_rows(code)) got.push_back(row.id);
    EXPECT_EQ(got, want) << code;
    EXPECT_EQ(index.wmi_any(code), db.wmi_any(code)) << code;
  }
}

// Memoised ranges are the Db's, for ids with and without rows, on the first
// request and on later ones.
TEST(ScanIndexRanges, SameAsTheDb) {
  testing::Fixture f("db_lookups");
  const Db& db = f.db();
  const ScanIndex& index = ScanIndex::of(db);
  auto same = [](auto a, auto b) {
    return a.size() == b.size() && (a.empty() || a.data() == b.data());
  };
  for (int round = 0; round < 2; ++round) {
    for (int32_t id : {-1, 0, 11, 99, 100, 101, 102, 1859, 1860, 1861, 2094, 2095, 1 << 30}) {
      EXPECT_TRUE(same(index.links(id), db.wmi_schemas_for(id))) << id;
      EXPECT_TRUE(same(index.patterns(id), db.patterns_for_schema(id))) << id;
      EXPECT_TRUE(same(index.makes_for_model(id), db.makes_for_model(id))) << id;
      EXPECT_TRUE(same(index.wmi_makes(id), db.wmi_makes_for(id))) << id;
      EXPECT_EQ(index.vin_schema(id), db.vin_schema(id)) << id;
    }
  }
  EXPECT_EQ(index.makes_for_model(1860).size(), 2u);
  EXPECT_EQ(index.wmi_makes(2094).size(), 3u);
  EXPECT_NE(index.vin_schema(101), nullptr);
}

// Lookup names by id, as they are and upper-cased, dense ids and sparse.
TEST(ScanIndexLookup, NamesAsTheyAreAndUpperCased) {
  testing::Fixture f("scan_index");
  const ScanIndex& index = ScanIndex::of(f.db());
  const uint16_t make = *lookup_table_number("make");
  const uint16_t vehicle_type = *lookup_table_number("vehicletype");
  const uint16_t manufacturer = *lookup_table_number("manufacturer");
  struct Case {
    uint16_t table;
    int32_t id;
    std::optional<std::string_view> name;
  };
  const Case cases[] = {
      {make, 441, "TESLA"},   {make, 12, "TESLA"},     {make, 7, "\u0160KODA"},
      {make, 9, "STRASSE"},   {make, 3, ""},           {make, 8, std::nullopt},
      {vehicle_type, 2, "PASSENGER CAR"},
      {vehicle_type, 7, "MULTIPURPOSE PASSENGER VEHICLE (MPV)"},
      {vehicle_type, 441, std::nullopt},
      {manufacturer, 441, std::nullopt}, {manufacturer, 1, "TESLA, INC."},
      {manufacturer, 5000, "HONDA"},     {manufacturer, -3, "SS"},
      {manufacturer, 0, std::nullopt},
      {uint16_t{60000}, 441, std::nullopt},
  };
  // The second round reads the names upper-cased in the first.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      EXPECT_EQ(index.upper_lookup(c.table, c.id), c.name) << c.table << " " << c.id;
      EXPECT_EQ(index.lookup(c.table, c.id), f.db().lookup(c.table, c.id)) << c.id;
    }
  }
}

// Threads that meet a fresh archive at once build each table once or drop
// their copy, and all of them read the same results.
TEST(ScanIndexThreads, RacingFirstUseAgrees) {
  testing::Fixture f("scan_select");
  const Db& db = f.db();
  const ScanIndex& index = ScanIndex::of(db);
  const ProbeKey key("XYCZZ|XA123456");
  auto read_all = [&] {
    std::vector<std::vector<uint32_t>> hits;
    for (int32_t schema : {100, 101, 102, 103, 104}) {
      hits.emplace_back();
      index.keys(schema).scan(key, hits.back(), [](uint32_t) { return false; });
    }
    hits.push_back({static_cast<uint32_t>(index.wmi_rows("AAA").size())});
    return hits;
  };
  std::vector<std::vector<std::vector<uint32_t>>> seen(4);
  std::vector<std::thread> threads;
  for (auto& out : seen) threads.emplace_back([&] { out = read_all(); });
  for (std::thread& t : threads) t.join();
  for (const auto& out : seen) EXPECT_EQ(out, read_all());
  EXPECT_FALSE(seen[0][0].empty());
}

}  // namespace
}  // namespace tessarik
