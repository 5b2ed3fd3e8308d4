#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fixture.h"
#include "scan_index.h"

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

}  // namespace
}  // namespace tessarik
