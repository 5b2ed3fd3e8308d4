#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <span>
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

std::string cell_text(const CellPlanes& cells, std::span<const IdMeta> ids, size_t j, size_t r) {
  switch (static_cast<CellState>(cells.states(j)[r])) {
    case CellState::Unset: return "unset";
    case CellState::Null: return "null";
    case CellState::Value:
    case CellState::OwnedText: break;
  }
  switch (ids[j].kind) {
    case ValueKind::Text: return "'" + std::string(cells.text(j, r)) + "'";
    case ValueKind::Int: return std::to_string(static_cast<int64_t>(cells.slots(j)[r]));
    case ValueKind::Decimal: return std::to_string(std::bit_cast<double>(cells.slots(j)[r]));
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
  const std::vector<int32_t> columns = column_of_elements(ids);

  const std::vector<std::string> vins = {"UTAABCED6FA123456", "ZZZABCED6FA123456"};
  std::vector<std::optional<int32_t>> years(vins.size());
  CellPlanes planes(ids, vins.size());
  planes.reset(vins.size());
  const Clock clock = clock_at(1780272000);
  const RowPhase phase{vins, {}, clock, ids, columns, years, &planes};
  TextStore store;
  decode_batch_ids(*make_pool(2), db, phase, store);

  std::vector<std::string> cells;
  for (size_t r = 0; r < vins.size(); ++r) {
    for (size_t j = 0; j < ids.size(); ++j) cells.push_back(cell_text(planes, ids, j, r));
  }
  EXPECT_EQ(cells, (std::vector<std::string>{"'UTA MOTORS'", "2015", "'Gasoline'", "null",  //
                                             "unset", "unset", "unset", "unset"}));
  // The fourth column holds only a null: flagged as without values.
  EXPECT_EQ((std::vector<bool>{planes.has_values(0), planes.has_values(1), planes.has_values(2),
                               planes.has_values(3)}),
            (std::vector<bool>{true, true, true, false}));
  for (size_t r = 0; r < vins.size(); ++r)
    EXPECT_EQ(years[r], decode_full(db, vins[r], clock.now, clock.current_year, std::nullopt).model_year);
  // A column the fixture's element table does not hold is refused.
  const ColumnSpec unknown[] = {ColumnSpec::by_name("Make")};
  EXPECT_THROW(resolve_columns(db, unknown), ArrowError);
}

}  // namespace
}  // namespace tessarik
