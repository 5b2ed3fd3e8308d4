#include <gtest/gtest.h>

#include "engine/scan_index.h"
#include "scan_util.h"

namespace tessarik {
namespace {

// Each schema's patterns, found through the sampled table, are the Db's
// bisection's: ids below, between and above the stored ones, those at the
// samples' edges included.
TEST(ScanArchive, SchemaPatternsAsTheDbBisects) {
  const Db& db = Db::embedded();
  const ScanIndex& index = ScanIndex::of(db);
  const auto rows = db.patterns().all();
  ASSERT_GT(rows.size(), 1000u);
  const int32_t last = rows.back().vin_schema_id;
  size_t checked = 0;
  for (int32_t id = -2; id <= last + 2; ++id) {
    const auto got = index.patterns(id);
    const auto want = db.patterns_for_schema(id);
    ASSERT_EQ(got.size(), want.size()) << id;
    if (!want.empty()) {
      ASSERT_EQ(got.data(), want.data()) << id;
    }
    checked += want.size();
  }
  EXPECT_EQ(checked, rows.size());
}

// A few VINs against the embedded reference archive, checked against the
// vPIC tables it was built from.
TEST(ScanArchive, KnownVins) {
  const Db& db = Db::embedded();
  struct Expect {
    int32_t element;
    std::string source, attribute, value;
  };
  struct Case {
    std::string vin;
    int32_t year;
    std::vector<Expect> expected;
  };
  const Case cases[] = {
      {"1HGCM82633A004352",
       2003,
       {{26, "pattern - model", "474", "HONDA"},
        {27, "Manu. Name", "988", "AMERICAN HONDA MOTOR CO., INC."},
        {28, "Pattern", "1861", "XXX"},  // Accord
        {29, "ModelYear", "2003", "2003"},
        {39, "VehType", "2", "PASSENGER CAR"}}},
      {"1FTFW1ET5DFC10312",
       2013,
       {{26, "pattern - model", "460", "FORD"},
        {28, "Pattern", "1801", "XXX"},  // F-150
        {13, "Pattern", "3.5", "XXX"},
        {11, "Conversion 4: 3.5 * 1000", "3500.0", "3500.0"},
        {12, "Conversion 7: 3.5 / 0.016387064 ", "213.5831043315629938", "213.5831043315629938"},
        {39, "VehType", "3", "TRUCK"}}},
      // A small manufacturer: the WMI continues in positions 12-14.
      {"1M9AB6CD9EF667123",
       2010,
       {{26, "pattern - model", "453", "MOTORCYCLE MACHINE SHOP SERVICES"},
        {28, "Pattern", "1726", "XXX"},  // Brighton Comet
        {39, "VehType", "1", "MOTORCYCLE"}}},
  };
  for (const Case& c : cases) {
    CoreResult r = testing::run_pass(db, c.vin, c.year);
    ASSERT_TRUE(r.wmi_found) << c.vin;
    for (const Expect& e : c.expected) {
      auto found = testing::of_element(r.items, e.element);
      ASSERT_EQ(found.size(), 1u) << c.vin << " element " << e.element;
      EXPECT_EQ(found[0]->source, e.source) << c.vin << " element " << e.element;
      EXPECT_EQ(found[0]->attribute_id, e.attribute) << c.vin << " element " << e.element;
      EXPECT_EQ(found[0]->value, e.value) << c.vin << " element " << e.element;
    }
  }
}

}  // namespace
}  // namespace tessarik
