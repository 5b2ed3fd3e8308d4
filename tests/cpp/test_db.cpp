/*
 * Exercises Db over archive images. A hand-built minimal image pins how archived strings are read.
 * Fixture images cover header and placeholder refusal, string-pool and row bounds that raise
 * FatalError, and the WMI, make, schema and lookup-table queries. The element index, the
 * pattern-element filter, group ranking and the embedded archive are checked last.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "archive/db.h"
#include "fixture.h"
#include "archive/tables.h"

namespace tessarik {
namespace {

using testing::ArchiveFile;
using testing::Fixture;

// A minimal image holding only a cover list, to pin the archived-string forms.
struct CoverImage {
  // The image is a 64-byte header ("TESSARIK", format 1 at byte 8), the text padded to 8 bytes,
  // the 8-byte records, then a zeroed ArchivedRoot whose only set field is cover_vins.
  explicit CoverImage(const std::vector<std::vector<uint8_t>>& records,
                      const std::vector<uint8_t>& text) {
    std::vector<uint8_t> img(64, 0);
    std::memcpy(img.data(), "TESSARIK", 8);
    uint32_t format = 1;
    std::memcpy(img.data() + 8, &format, 4);
    size_t text_at = img.size();
    img.insert(img.end(), text.begin(), text.end());
    while (img.size() % 8 != 0) img.push_back(0);
    size_t vec_at = img.size();
    for (auto rec : records) {
      // Out-of-line records carry their offset relative to themselves.
      if ((rec[0] & 0xC0) == 0x80) {
        int32_t off = static_cast<int32_t>(text_at) - static_cast<int32_t>(img.size());
        std::memcpy(rec.data() + 4, &off, 4);
      }
      img.insert(img.end(), rec.begin(), rec.end());
    }
    size_t root_at = img.size();
    img.resize(root_at + sizeof(ArchivedRoot), 0);
    size_t field = root_at + offsetof(ArchivedRoot, cover_vins);
    // Root offsets are relative to the field that holds them, so rel is negative: the records lie
    // before the root.
    int32_t rel = static_cast<int32_t>(vec_at) - static_cast<int32_t>(field);
    uint32_t count = static_cast<uint32_t>(records.size());
    std::memcpy(img.data() + field, &rel, 4);
    std::memcpy(img.data() + field + 4, &count, 4);
    size = img.size();
    // A 16-byte aligned copy, matching how fixture files are loaded.
    buf.reset(static_cast<std::byte*>(::operator new[](size, std::align_val_t{16})));
    std::memcpy(buf.get(), img.data(), size);
  }
  std::unique_ptr<std::byte[], testing::AlignedDelete> buf;
  size_t size;
};

TEST(ArchivedString, InlineOutOfLineAndEmpty) {
  // 17 bytes out of line: length word 0x91 = 0b10_010001 -> 17.
  std::vector<uint8_t> text = {'1', 'H', 'G', 'C', 'M', '8', '2', '6', '3',
                               '3', 'A', '0', '0', '4', '3', '5', '2'};
  // Per the expected reads, 0xFF fills unused inline bytes: eight of them read as "", and "AB" is
  // followed by six.
  CoverImage image({{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                    {'1', '2', '3', '4', '5', '6', '7', '8'},
                    {'A', 'B', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                    {0x91, 0, 0, 0, 0, 0, 0, 0}},
                   text);
  Db db({image.buf.get(), image.size});
  ASSERT_EQ(db.cover_vins().size(), 4u);
  EXPECT_EQ(db.archived_string(db.cover_vins()[0]), "");
  EXPECT_EQ(db.archived_string(db.cover_vins()[1]), "12345678");
  EXPECT_EQ(db.archived_string(db.cover_vins()[2]), "AB");
  EXPECT_EQ(db.archived_string(db.cover_vins()[3]), "1HGCM82633A004352");
  // Every other vector is empty and reads as an empty table.
  EXPECT_TRUE(db.wmis().empty());
  EXPECT_TRUE(db.patterns().empty());
  EXPECT_TRUE(db.element_index().empty());
  // Even with no lookup rows the lookup index has one slot, and lookups return nothing rather than
  // failing.
  EXPECT_EQ(db.lookup_index().size(), 1u);
  EXPECT_FALSE(db.lookup(0, 1).has_value());
  EXPECT_THROW(db.require_real(), FatalError);
}

TEST(Header, FormatMismatchIsFatalWithItsMessage) {
  ArchiveFile file(testing::fixture_path("db_lookups"));
  uint32_t format = 2;
  std::memcpy(file.mutable_bytes().data() + 8, &format, 4);
  try {
    // Format 2 written at byte 8 is refused when the Db is built, with this exact message.
    Db db(file.bytes());
    FAIL() << "accepted format 2";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "embedded artifact header is valid: artifact format 2 != 1");
  }
}

TEST(Placeholder, EmptyWmiTableIsRefusedNamingTheBuildVariable) {
  ArchiveFile file(testing::fixture_path("placeholder"));
  Db db(file.bytes());
  try {
    db.require_real();
    FAIL() << "placeholder accepted";
  } catch (const FatalError& e) {
    std::string message = e.what();
    // rfind at position 0 checks that the message starts with this prefix.
    EXPECT_EQ(message.rfind("tessarik: this binary embeds the EMPTY placeholder artifact", 0), 0u);
    EXPECT_NE(message.find("TESSARIK_DATA"), std::string::npos);
  }
}

TEST(Strings, PoolBoundsAreFatal) {
  Fixture f("db_lookups");
  const Db& db = f.db();
  // Ids 0..W-1 are the WMI codes in byte order.
  EXPECT_EQ(db.str(0), "1HG");
  EXPECT_EQ(db.str(1), "1HGX");
  EXPECT_EQ(db.str(2), "1M9903");
  // The offset table holds one entry more than there are strings (each string's end), so the last
  // valid id is count - 2.
  uint32_t strings = db.root().string_offsets.count - 1;
  EXPECT_NO_THROW(db.str(strings - 1));
  EXPECT_THROW(db.str(strings), FatalError);
  EXPECT_THROW(db.str(UINT32_MAX), FatalError);
  EXPECT_THROW(db.wmis()[db.wmis().size()], FatalError);
}

TEST(Lookups, WmiAnyMatchesExactLength) {
  Fixture f("db_lookups");
  const Db& db = f.db();
  // Only a whole WMI code matches: neither a prefix ("1H") nor a longer code not in the table is
  // found.
  ASSERT_NE(db.wmi_any("1HG"), nullptr);
  EXPECT_EQ(db.wmi_any("1HG")->id, 2094);
  EXPECT_EQ(db.wmi_any("1HGX")->id, 2095);
  EXPECT_EQ(db.wmi_any("1H"), nullptr);
  EXPECT_EQ(db.wmi_any("1HGY"), nullptr);
  EXPECT_EQ(db.wmi_any(""), nullptr);
  EXPECT_EQ(db.wmi_any("1M9903")->truck_type_id, 1);
}

TEST(Lookups, MakeIdsForWmiAreDistinctAndSorted) {
  Fixture f("db_lookups");
  const Db& db = f.db();
  EXPECT_EQ(db.makeids_for_wmi_str("1HG"), (std::vector<int32_t>{12, 474}));
  EXPECT_TRUE(db.makeids_for_wmi_str("1M9903").empty());
  EXPECT_TRUE(db.makeids_for_wmi_str("XXX").empty());
  auto makes = db.makes_for_model(1860);
  ASSERT_EQ(makes.size(), 2u);
  EXPECT_EQ(makes[0].make_id, 474);
  EXPECT_EQ(makes[1].make_id, 475);
  EXPECT_TRUE(db.makes_for_model(1).empty());
  EXPECT_EQ(db.wmi_schemas_for(2094).size(), 2u);
  EXPECT_TRUE(db.wmi_schemas_for(7).empty());
  EXPECT_NE(db.vin_schema(101), nullptr);
  EXPECT_EQ(db.vin_schema(102), nullptr);
}

TEST(Lookups, LookupTablesByNumberAndName) {
  Fixture f("db_lookups");
  const Db& db = f.db();
  // Table numbers are fixed and names are case-sensitive: "Make" finds nothing.
  uint16_t vehicletype = *lookup_table_number("vehicletype");
  uint16_t make = *lookup_table_number("make");
  EXPECT_EQ(vehicletype, 14);
  EXPECT_EQ(make, 9);
  EXPECT_EQ(lookup_table_number("errorcode"), 44);
  EXPECT_EQ(lookup_table_number("automaticpedestrainalertingsound"), 55);
  EXPECT_FALSE(lookup_table_number("Make").has_value());
  EXPECT_EQ(db.lookup(vehicletype, 2), "Passenger Car");
  EXPECT_FALSE(db.lookup(vehicletype, 4).has_value());
  EXPECT_FALSE(db.lookup(72, 1).has_value());
  // Unknown table numbers give no value instead of failing.
  EXPECT_FALSE(db.lookup(UINT16_MAX, 1).has_value());
  // The builder supplies the error vocabulary when the export has none.
  auto clean = db.lookup(44, 0);
  ASSERT_TRUE(clean.has_value());
  EXPECT_EQ(clean->rfind("0 - VIN decoded clean", 0), 0u);
  EXPECT_EQ(db.lookup_ids_by_name(make, "tesla"), (std::vector<int32_t>{12, 441}));
  // A partial name ("TESL") finds nothing.
  EXPECT_EQ(db.lookup_ids_by_name(make, "TESL"), std::vector<int32_t>{});
  EXPECT_EQ(db.lookup_ids_by_name(vehicletype, "truck"), std::vector<int32_t>{});
}

TEST(Indexes, ElementIndexAndPatternElementFilter) {
  Fixture f("db_lookups");
  const Db& db = f.db();
  auto index = db.element_index();
  // The index has one slot per id up to the highest (200), holding -1 for ids with no row;
  // element() returns null outside that range on either side.
  ASSERT_EQ(index.size(), 201u);
  EXPECT_GE(index[200], 0);
  EXPECT_EQ(index[6], -1);
  EXPECT_EQ(index[7], -1);
  EXPECT_EQ(db.element(200)->id, 200);
  EXPECT_EQ(db.element(201), nullptr);
  EXPECT_EQ(db.element(-1), nullptr);
  // Indexed by element id like element_index.
  auto ok = db.pattern_element_ok();
  ASSERT_EQ(ok.size(), index.size());
  EXPECT_TRUE(ok[1]);
  EXPECT_TRUE(ok[5]);
  EXPECT_TRUE(ok[200]);   // private flag absent counts as public
  EXPECT_FALSE(ok[26]);   // produced from the WMI, whatever its flags
  EXPECT_FALSE(ok[8]);    // no decode source
  EXPECT_FALSE(ok[96]);   // private
  EXPECT_FALSE(ok[6]);
}

TEST(Tables, GroupRank) {
  struct Case {
    const char* group;
    uint32_t rank;
  } cases[] = {
      {"", 0},
      {"General", 1},
      {"Exterior / Body", 2},
      {"Exterior/Body", 99},
      {"general", 99},
      {"Active Safety System / Lighting Technologies", 25},
      {"Internal", 26},
  };
  // Names must match exactly: a change of spacing or case falls to rank 99, and the empty group
  // ranks 0.
  for (const auto& c : cases) EXPECT_EQ(tables::group_rank(c.group), c.rank) << c.group;
}

TEST(Embedded, RealArchiveOpensWithoutTouchingTables) {
  const Db& db = Db::embedded();
  EXPECT_FALSE(db.wmis().empty());
  // String ids start with the WMI codes, so id 0 is the first WMI's code.
  EXPECT_EQ(db.str(0), db.str(db.wmis()[0].code));
  ASSERT_NE(db.wmi_any("1HG"), nullptr);
  EXPECT_EQ(db.lookup(*lookup_table_number("vehicletype"), 2), "Passenger Car");
  // Unlike the db_lookups fixture, which yields 12 and 441, the embedded archive yields only 441
  // for "tesla".
  EXPECT_EQ(db.lookup_ids_by_name(*lookup_table_number("make"), "tesla"),
            std::vector<int32_t>{441});
}

}  // namespace
}  // namespace tessarik
