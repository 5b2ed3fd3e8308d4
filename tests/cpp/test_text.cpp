#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/byte_scan.h"
#include "base/text.h"

namespace tessarik {
namespace {

// One text of each form, every inline length (each copied by its own mix of
// moves) and lengths beyond the inline limit.
std::vector<std::pair<std::string, Text>> samples() {
  static const std::string archive = "an archive text that lives for the process";
  std::vector<std::pair<std::string, Text>> out;
  out.emplace_back("", Text());
  out.emplace_back("", Text::owned(""));
  out.emplace_back(archive, Text::borrowed(archive));
  std::vector<size_t> lengths;
  for (size_t n = 1; n <= Text::kInline + 1; ++n) lengths.push_back(n);
  lengths.push_back(600);
  for (size_t n : lengths) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
    out.emplace_back(s, Text::owned(s));
    out.emplace_back(s, Text(s));
  }
  return out;
}

// Copies, moves and assignments between every pair of forms keep the text,
// whether owned, and leave the source readable; shared heap texts survive
// the first holder.
TEST(Text, EveryFormSurvivesCopyMoveAndAssignment) {
  const auto a = samples();
  for (const auto& [want, text] : a) {
    SCOPED_TRACE("'" + want + "'");
    Text copy(text);
    EXPECT_EQ(copy.view(), want);
    EXPECT_EQ(copy.is_owned(), text.is_owned());
    Text moved(std::move(copy));
    EXPECT_EQ(moved.view(), want);
    copy = moved;  // assigning into a moved-from text
    EXPECT_EQ(copy.view(), want);
    copy = copy;  // NOLINT: self-assignment must keep the text
    EXPECT_EQ(copy.view(), want);
    for (const auto& [other_want, other] : a) {
      Text target(other);
      target = text;
      EXPECT_EQ(target.view(), want);
      Text source(text);
      target = Text(other);
      target = std::move(source);
      EXPECT_EQ(target.view(), want);
      EXPECT_EQ(other.view(), other_want);
    }
    {
      Text holder(text);
      Text second(holder);
      holder = Text();
      EXPECT_EQ(second.view(), want);
    }
    EXPECT_EQ(text.view(), want);
  }
}

TEST(Text, InlineCopiesDoNotPointIntoTheirSource) {
  const std::string s = "1HGCM82633A004352";
  ASSERT_LE(s.size(), Text::kInline);
  Text first = Text::owned(s);
  Text second(first);
  EXPECT_NE(second.view().data(), first.view().data());
  Text moved(std::move(first));
  first = Text::owned("other");
  EXPECT_EQ(moved.view(), s);
  EXPECT_EQ(second.view(), s);
}

// A long text's copies share its bytes and may be dropped on any thread.
TEST(Text, SharedHeapTextsAreDroppedOnManyThreads) {
  const std::string s(200, 'x');
  const Text origin = Text::owned(s);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&origin, &s] {
      for (int i = 0; i < 20000; ++i) {
        Text copy(origin);
        Text again = copy;
        if (again.view() != s || again.view().data() != origin.view().data()) std::abort();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(origin.view(), s);
}

// Every byte value at every place of texts up to three words long, among
// bytes that never count (the neighbours of the range and non-ASCII ones).
TEST(ByteScan, HasAsciiLowerAgreesWithAByteLoop) {
  for (size_t n = 0; n <= 24; ++n) {
    for (size_t at = 0; at < std::max<size_t>(n, 1); ++at) {
      for (int b = 0; b < 256; ++b) {
        std::string s(n, n % 2 == 0 ? '`' : '{');
        for (size_t i = 0; i < n; i += 3) s[i] = static_cast<char>(0xE0 + i);
        if (n > 0) s[at] = static_cast<char>(b);
        const bool expected = n > 0 && b >= 'a' && b <= 'z';
        ASSERT_EQ(has_ascii_lower(s), expected) << "length " << n << ", byte " << b << " at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace tessarik
