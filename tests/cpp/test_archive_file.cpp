// The checks an archive file passes before a Db views it: every damaged
// image is refused with a reason, and checking never reads outside it (the
// sanitizer build would see that).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "archive/archive_file.h"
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
  };
  for (const Case& c : cases) {
    ArchiveFile file(fixture_path("sample"));
    c.damage(file.mutable_bytes());
    const auto problem = archive_problem(file.bytes());
    ASSERT_NE(problem, std::nullopt) << c.message;
    EXPECT_NE(problem->find(c.message), std::string::npos) << *problem;
  }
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
