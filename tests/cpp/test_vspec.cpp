#include <gtest/gtest.h>

#include "fixture.h"
#include "scan_util.h"
#include "engine/vehicle_specs.h"

namespace tessarik {
namespace {

using Lines = std::vector<std::string>;

DecodingItem given(int32_t element, std::string attribute) {
  DecodingItem item;
  item.attribute_id = std::move(attribute);
  item.value = Text::borrowed("XXX");
  item.source = Text::borrowed("Pattern");
  item.element_id = element;
  item.priority = 2000;
  return item;
}

// "element attribute pattern schema" of the items after the first `from`.
Lines appended(const std::vector<DecodingItem>& items, size_t from) {
  Lines out;
  for (size_t i = from; i < items.size(); ++i) {
    const DecodingItem& item = items[i];
    out.push_back(std::to_string(item.element_id) + " " + std::string(item.attribute_id.view()) +
                  " " + std::to_string(item.pattern_id.value_or(-1)) + " " +
                  std::to_string(item.vin_schema_id.value_or(-1)));
  }
  return out;
}

TEST(VehicleSpecs, SchemaFilterKeyTestAndOneValuePerElement) {
  testing::Fixture f("vspec_rules");
  // The key rows compare raw attribute ids; "abc" finds "ABC", "ab" does not.
  const std::vector<DecodingItem> base = {given(28, "100"), given(5, "ABC"), given(39, "2"),
                                          given(114, "existing note")};
  std::vector<DecodingItem> two_makes = base;
  two_makes.push_back(given(26, "474"));
  two_makes.push_back(given(26, "474"));

  struct Case {
    const char* name;
    std::vector<DecodingItem> items;
    std::optional<int32_t> year;
    Lines expected;
  };
  const std::vector<Case> cases = {
      {"year 2020", base, 2020,
       {"114 spec note 11 1", "64 year bound 61 6", "66 case ok 72 7", "38 later trim 75 7",
        "69 x77 77 7"}},
      // Schemas with year rows need a matching pass year.
      {"no year", base, std::nullopt,
       {"114 spec note 11 1", "66 case ok 72 7", "38 later trim 75 7", "69 x77 77 7"}},
      {"year 2018", base, 2018,
       {"114 spec note 11 1", "66 case ok 72 7", "38 later trim 75 7", "69 x77 77 7"}},
      // One key row matched by two items counts both and still passes.
      {"two make items", two_makes, std::nullopt,
       {"114 spec note 11 1", "66 case ok 72 7", "38 later trim 75 7", "69 x77 77 7",
        "70 two makes 78 7"}},
  };
  for (const Case& c : cases) {
    std::vector<DecodingItem> items = c.items;
    append_vehicle_specs(f.db(), "VSP", 2, 100, c.year, items);
    EXPECT_EQ(appended(items, c.items.size()), c.expected) << c.name;
  }

  // Another vehicle type or model: nothing applies.
  for (auto [type, model] : {std::pair{4, 100}, std::pair{2, 101}}) {
    std::vector<DecodingItem> items = base;
    append_vehicle_specs(f.db(), "VSP", type, model, 2020, items);
    EXPECT_EQ(items.size(), base.size()) << type << "/" << model;
  }
  // A WMI without makes has no schemas.
  std::vector<DecodingItem> items = base;
  append_vehicle_specs(f.db(), "XXX", 2, 100, 2020, items);
  EXPECT_EQ(items.size(), base.size());
}

TEST(VehicleSpecs, ItemFields) {
  testing::Fixture f("vspec_rules");
  std::vector<DecodingItem> items = {given(28, "100")};
  append_vehicle_specs(f.db(), "VSP", 2, 100, std::nullopt, items);
  ASSERT_GE(items.size(), 2u);
  // Element 5 is empty here, so schema pattern 11 fills it.
  const DecodingItem& spec = items[1];
  EXPECT_EQ(spec.element_id, 5);
  EXPECT_EQ(spec.attribute_id, "already decoded");
  EXPECT_EQ(spec.keys, "");
  EXPECT_EQ(spec.value, "XXX");
  EXPECT_EQ(spec.source, "Vehicle Specs");
  EXPECT_EQ(spec.created_on, testing::micros(2015, 1, 1));
  EXPECT_FALSE(spec.wmi_id.has_value());
  EXPECT_EQ(spec.priority, -100);
  EXPECT_FALSE(spec.to_be_qced);
}

TEST(VehicleSpecs, InsideThePassBeforeDefaults) {
  testing::Fixture f("vspec_rules");
  CoreResult r = testing::run_pass(f.db(), "VSPAAAAA9AAAAAAAA", 2020);
  // The vehicle-spec trim fills element 38, so only the seats default remains.
  EXPECT_EQ(testing::lines(r.items),
            (Lines{"28 ; Pattern ; * ; 100 ; XXX ; 2000", "5 ; Pattern ; * ; ABC ; XXX ; 2000",
                   "39 ; VehType ; VSP ; 2 ; PASSENGER CAR ; 100",
                   "29 ; ModelYear ; ***X*|Y ; 2020 ; 2020 ; 100",
                   "114 ; Vehicle Specs ;  ; spec note ; XXX ; -100",
                   "64 ; Vehicle Specs ;  ; year bound ; XXX ; -100",
                   "66 ; Vehicle Specs ;  ; case ok ; XXX ; -100",
                   "38 ; Vehicle Specs ;  ; later trim ; XXX ; -100",
                   "69 ; Vehicle Specs ;  ; x77 ; XXX ; -100",
                   "71 ; Default ;  ; 5 ; XXX ; 10"}));
}

}  // namespace
}  // namespace tessarik
