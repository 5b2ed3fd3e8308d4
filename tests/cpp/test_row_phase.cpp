#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/text_store.h"
#include "columnar/ids.h"
#include "columnar/row_phase.h"
#include "engine/lib.h"
#include "fixture.h"
#include "runtime/pool.h"

namespace tessarik {
namespace {

std::string cell_text(const CellValue& c) {
  switch (c.state) {
    case CellValue::State::Unset: return "unset";
    case CellValue::State::Null: return "null";
    case CellValue::State::Str: return "'" + std::string(c.str()) + "'";
    case CellValue::State::Int: return std::to_string(c.i);
    case CellValue::State::Float: return std::to_string(c.f);
  }
  return "?";
}

// The columnar row phase decodes against the Db it is given, here a fixture
// archive: the projection resolves against its element table, and each row
// holds what the engine decodes from it.
TEST(RowPhase, DecodesAgainstTheGivenArchive) {
  const testing::Fixture f("pass_output");
  const Db& db = f.db();
  const ColumnSpec specs[] = {ColumnSpec::by_name("Manufacturer Name"), ColumnSpec::by_id(29),
                              ColumnSpec::by_name("Fuel Type - Primary"), ColumnSpec::by_id(5)};
  const std::vector<IdMeta> ids = resolve_columns(db, specs);
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[1].kind, ValueKind::Int);
  ColumnMap columns;
  for (size_t j = 0; j < ids.size(); ++j) columns.emplace(ids[j].element_id, static_cast<uint32_t>(j));

  const std::vector<std::string> vins = {"UTAABCED6FA123456", "ZZZABCED6FA123456"};
  std::vector<std::optional<int32_t>> years(vins.size());
  std::vector<CellValue> grid(vins.size() * ids.size());
  const Clock clock = clock_at(1780272000);
  const RowPhase phase{vins, {}, clock, ids, &columns, ids.size(), years, grid};
  TextStore store;
  decode_batch_ids(*make_pool(2), db, phase, store);

  std::vector<std::string> cells;
  for (const CellValue& c : grid) cells.push_back(cell_text(c));
  EXPECT_EQ(cells, (std::vector<std::string>{"'UTA MOTORS'", "2015", "'Gasoline'", "null",  //
                                             "unset", "unset", "unset", "unset"}));
  for (size_t r = 0; r < vins.size(); ++r)
    EXPECT_EQ(years[r], decode_full(db, vins[r], clock.now, clock.current_year, std::nullopt).model_year);
  // A column the fixture's element table does not hold is refused.
  const ColumnSpec unknown[] = {ColumnSpec::by_name("Make")};
  EXPECT_THROW(resolve_columns(db, unknown), ArrowError);
}

}  // namespace
}  // namespace tessarik
