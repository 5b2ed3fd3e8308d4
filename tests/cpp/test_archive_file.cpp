// The checks an archive file passes before a Db views it: every damaged
// image is refused with a reason, and checking never reads outside it (the
// sanitizer build would see that).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/archive_file.h"
#include "base/fatal.h"
#include "engine/scan_index.h"
#include "fixture.h"

namespace tessarik {
namespace {

using testing::ArchiveFile;
using testing::fixture_path;

// A copy of the first `size` bytes in a buffer of its own (16-byte aligned,
// nothing readable past its end for ASan).
std::optional<std::string> problem_of_prefix(std::span<const std::byte> image, size_t size) {
  std::unique_ptr<std::byte[], testing::AlignedDelete> copy(
      static_cast<std::byte*>(::operator new[](size == 0 ? 1 : size, std::align_val_t{16})));
  std::memcpy(copy.get(), image.data(), size);
  return archive_problem({copy.get(), size});
}

TEST(ArchiveFile, SoundArchivesPass) {
  // Every fixture the builder made, and the embedded archive: the order
  // checks hold for what the builder writes.
  for (const char* name :
       {"sample", "placeholder", "scan_winner", "conv_cache", "conv_rows", "db_lookups", "err_cases", "generate",
        "matcher_a", "matcher_b", "pass_output", "pass_years", "scan_defaults", "scan_index", "scan_make",
        "scan_select", "vspec_rules"}) {
    ArchiveFile file(fixture_path(name));
    EXPECT_EQ(archive_problem(file.bytes()), std::nullopt) << name;
  }
  EXPECT_EQ(archive_problem(embedded_image()), std::nullopt);
}

TEST(ArchiveFile, EveryTruncationIsRefused) {
  ArchiveFile file(fixture_path("sample"));
  const auto image = file.bytes();
  for (size_t size = 0; size < image.size(); ++size) {
    EXPECT_NE(problem_of_prefix(image, size), std::nullopt) << "truncated to " << size << " bytes";
  }
}

// Root field k sits at size - 176 + 8k: its offset, then its row count.
size_t root_field(std::span<std::byte> image, int k) { return image.size() - 176 + 8 * static_cast<size_t>(k); }

void put(std::span<std::byte> image, size_t at, uint32_t value) { std::memcpy(image.data() + at, &value, 4); }

void shift(std::span<std::byte> image, size_t at, int32_t by) {
  int32_t rel;
  std::memcpy(&rel, image.data() + at, 4);
  put(image, at, static_cast<uint32_t>(rel + by));
}

// Byte position of field `at` of row `row` of the table whose root field is `k`.
size_t row_field(std::span<std::byte> image, int k, size_t row, size_t row_bytes, size_t at) {
  const size_t field = root_field(image, k);
  int32_t rel;
  std::memcpy(&rel, image.data() + field, 4);
  return static_cast<size_t>(static_cast<int64_t>(field) + rel) + row * row_bytes + at;
}

// Copies four bytes of one row's field over another's.
void copy_field(std::span<std::byte> image, int k, size_t from, size_t to, size_t row_bytes, size_t at) {
  std::memcpy(image.data() + row_field(image, k, to, row_bytes, at),
              image.data() + row_field(image, k, from, row_bytes, at), 4);
}

constexpr int kWmis = 2, kPatterns = 5, kElements = 6, kLookups = 14;

TEST(ArchiveFile, DamageIsNamed) {
  struct Case {
    const char* message;
    void (*damage)(std::span<std::byte>);
  };
  const Case cases[] = {
      {"does not start with TESSARIK", [](std::span<std::byte> b) { put(b, 0, 0x58585858); }},
      {"archive format 7", [](std::span<std::byte> b) { put(b, 8, 7); }},
      {"vector patterns", [](std::span<std::byte> b) { put(b, root_field(b, 5), 1u << 30); }},
      {"vector patterns", [](std::span<std::byte> b) { put(b, root_field(b, 5) + 4, 1u << 20); }},
      {"vector wmis at byte", [](std::span<std::byte> b) { shift(b, root_field(b, 2), 4); }},
      {"string pool boundary", [](std::span<std::byte> b) { shift(b, root_field(b, 1), 4); }},
      {"of the pool is not valid UTF-8",
       [](std::span<std::byte> b) { b[row_field(b, 0, 0, 1, 0)] = std::byte{0xC0}; }},
      // Orders that lookups bisect and indexes size themselves by.
      {"lookups row 2 is out of order",  // rows 1 and 2 are of one table
       [](std::span<std::byte> b) { put(b, row_field(b, kLookups, 1, 12, 4), INT32_MAX); }},
      {"lookups row 1 is out of order",
       [](std::span<std::byte> b) { put(b, row_field(b, kLookups, 0, 12, 0), 71); }},
      {"elements row 1 is out of order (the table is sorted by id, each once)", [](std::span<std::byte> b) { copy_field(b, kElements, 0, 1, 36, 0); }},
      {"patterns row 1 is out of order",
       [](std::span<std::byte> b) { put(b, row_field(b, kPatterns, 0, 40, 4), INT32_MAX); }},
      {"wmis row 1 is out of order", [](std::span<std::byte> b) { copy_field(b, kWmis, 2, 0, 40, 4); }},
  };
  for (const Case& c : cases) {
    ArchiveFile file(fixture_path("sample"));
    c.damage(file.mutable_bytes());
    const auto problem = archive_problem(file.bytes());
    ASSERT_NE(problem, std::nullopt) << c.message;
    EXPECT_NE(problem->find(c.message), std::string::npos) << *problem;
  }
}

// A Db made over an image the open-time checks would refuse: the lookup
// table's by-id slots stop at the row out of order (fatal), and never
// write past their end.
TEST(ArchiveFile, IndexesRefuseRowsOutOfOrder) {
  ArchiveFile file(fixture_path("sample"));
  const Db db(file.bytes());
  const auto rows = db.lookups().all();
  // A middle row of a table given the id just past the table's last one:
  // first and last stay, so the slots span them, and that row lies beyond.
  size_t i = 0;
  while (!(rows[i].table == rows[i + 1].table && rows[i].table == rows[i + 2].table)) ++i;
  put(file.mutable_bytes(), row_field(file.mutable_bytes(), kLookups, i + 1, 12, 4),
      static_cast<uint32_t>(rows[i + 2].id + 1));
  EXPECT_THROW(ScanIndex::of(db).lookup(rows[i].table, rows[i].id), FatalError);
}

std::string write_temp(std::span<const std::byte> bytes) {
  char name[] = "/tmp/tessarik-archive-XXXXXX";
  const int fd = ::mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  return name;
}

TEST(ArchiveFile, BodyDigestIsCheckedUnlessZero) {
  ArchiveFile file(fixture_path("sample"));
  const auto image = file.mutable_bytes();
  // A byte of the last string changed: sound in structure, not what was built.
  const size_t text = row_field(image, 0, 0, 1, 0) + 10;
  image[text] ^= std::byte{1};
  const std::string changed = write_temp(image);
  try {
    read_archive_file(changed);
    ADD_FAILURE() << "no error";
  } catch (const ArchiveError& e) {
    EXPECT_EQ(e.kind, ArchiveError::Kind::Invalid);
    EXPECT_NE(std::string(e.what()).find(changed + ": corrupt archive: the SHA-256 of its body does not match"),
              std::string::npos)
        << e.what();
  }
  // Without a digest the same file opens through its structure alone.
  std::memset(image.data() + 14, 0, 32);
  const std::string undigested = write_temp(image);
  EXPECT_EQ(Db(read_archive_file(undigested)).wmis().size(), 3u);
  std::remove(changed.c_str());
  std::remove(undigested.c_str());
}

TEST(ArchiveFile, FileErrorsNameTheFile) {
  try {
    read_archive_file("/nonexistent/archive.tessarik");
    FAIL() << "no error";
  } catch (const ArchiveError& e) {
    EXPECT_EQ(e.kind, ArchiveError::Kind::Io);
    EXPECT_EQ(e.error_number, ENOENT);
    EXPECT_EQ(e.path, "/nonexistent/archive.tessarik");
  }
  // The placeholder is sound but holds nothing to decode with.
  try {
    read_archive_file(fixture_path("placeholder"));
    FAIL() << "no error";
  } catch (const ArchiveError& e) {
    EXPECT_EQ(e.kind, ArchiveError::Kind::Invalid);
    EXPECT_NE(std::string(e.what()).find("holds no data"), std::string::npos) << e.what();
  }
  const auto image = read_archive_file(fixture_path("sample"));
  const Db db(image);
  EXPECT_EQ(db.wmis().size(), 3u);
}

}  // namespace
}  // namespace tessarik
