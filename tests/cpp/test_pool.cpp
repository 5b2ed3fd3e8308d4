#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fatal.h"
#include "pool.h"

namespace tessarik {
namespace {

TEST(PoolSize, EnvironmentRules) {
  struct Case {
    const char* threads;
    const char* alias;
    std::optional<size_t> cpus;
    size_t expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, 8, 8},
      {nullptr, nullptr, std::nullopt, 1},
      {nullptr, nullptr, 0, 1},
      {"3", nullptr, 8, 3},
      {"+3", nullptr, 8, 3},
      {"0", "5", 8, 8},  // 0 selects the CPU count, not the alias
      {"", "5", 8, 5},
      {"x", "5", 8, 5},
      {"-2", "5", 8, 5},
      {" 2", nullptr, 8, 8},
      {"2 ", nullptr, 8, 8},
      {"99999999999999999999999", "4", 8, 4},  // overflow does not parse
      {nullptr, "0", 8, 8},
      {nullptr, "6", 8, 6},
      {"70000", nullptr, 8, 65535},
      {nullptr, "70000", 8, 65535},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pool_size_from(c.threads, c.alias, c.cpus), c.expected)
        << (c.threads ? c.threads : "(unset)") << " / " << (c.alias ? c.alias : "(unset)");
  }
}

// Every index runs exactly once, whatever the pool size, the count and the
// unevenness of the per-entry cost.
TEST(ParallelFor, CoversEveryIndexOnce) {
  for (size_t threads : {1, 2, 5}) {
    auto pool = make_pool(threads);
    EXPECT_EQ(pool_size(*pool), threads);
    for (size_t n : {0, 1, 2, 7, 1000, 100003}) {
      std::vector<std::atomic<int>> hits(n);
      parallel_for(*pool, n, [&](size_t b, size_t e) {
        ASSERT_LT(b, e);
        ASSERT_LE(e, n);
        for (size_t i = b; i < e; ++i) {
          if (i % 97 == 0) std::this_thread::yield();
          hits[i].fetch_add(1);
        }
      });
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "n=" << n << " i=" << i;
    }
  }
}

TEST(ParallelFor, UsesSeveralWorkersAndSmallRanges) {
  auto pool = make_pool(3);
  std::mutex m;
  std::set<std::thread::id> ids;
  size_t smallest = SIZE_MAX;
  parallel_for(*pool, 30000, [&](size_t b, size_t e) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    std::lock_guard<std::mutex> lock(m);
    ids.insert(std::this_thread::get_id());
    smallest = std::min(smallest, e - b);
  });
  EXPECT_GE(ids.size(), 2u);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u) << "the caller only waits";
  EXPECT_EQ(smallest, 1u) << "ranges shrink to single entries";
}

TEST(ParallelFor, CarriesTheFirstErrorBackAndStaysUsable) {
  auto pool = make_pool(2);
  std::atomic<size_t> ran{0};
  try {
    parallel_for(*pool, 100000, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) {
        if (i == 777) fatal("boom at 777");
        ran.fetch_add(1);
      }
    });
    FAIL() << "no exception";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "boom at 777");
  }
  EXPECT_LT(ran.load(), 100000u) << "work stops after a failure";

  std::atomic<size_t> sum{0};
  parallel_for(*pool, 1000, [&](size_t b, size_t e) { sum.fetch_add(e - b); });
  EXPECT_EQ(sum.load(), 1000u);
}

// A worker that starts a parallel_for of its own pool must not deadlock, even
// when every worker does so at once.
TEST(ParallelFor, NestedCallsFromWorkersComplete) {
  for (size_t threads : {1, 2, 4}) {
    auto pool = make_pool(threads);
    std::atomic<size_t> inner{0};
    parallel_for(*pool, 16, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) {
        parallel_for(*pool, 1000, [&](size_t ib, size_t ie) { inner.fetch_add(ie - ib); });
      }
    });
    EXPECT_EQ(inner.load(), 16u * 1000u);
  }
}

TEST(ParallelFor, ConcurrentCallersShareOnePool) {
  auto pool = make_pool(2);
  std::vector<std::thread> callers;
  std::vector<size_t> sums(6, 0);
  for (size_t c = 0; c < sums.size(); ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 20; ++round) {
        std::atomic<size_t> s{0};
        parallel_for(*pool, 5000 + c, [&](size_t b, size_t e) {
          size_t local = 0;
          for (size_t i = b; i < e; ++i) local += i;
          s.fetch_add(local);
        });
        sums[c] = s.load();
      }
    });
  }
  for (auto& t : callers) t.join();
  for (size_t c = 0; c < sums.size(); ++c) {
    size_t n = 5000 + c;
    EXPECT_EQ(sums[c], n * (n - 1) / 2);
  }
}

TEST(ParallelSort, MatchesSequentialSort) {
  std::mt19937_64 rng(7);
  for (size_t threads : {1, 3}) {
    auto pool = make_pool(threads);
    for (size_t n : {0, 1, 5, 4095, 4096 * 3 + 17, 200000}) {
      std::vector<uint64_t> v(n);
      for (auto& x : v) x = rng() % 1000;  // many ties
      auto expected = v;
      std::sort(expected.begin(), expected.end());
      parallel_sort(*pool, std::span<uint64_t>(v), std::less<uint64_t>());
      ASSERT_EQ(v, expected) << "threads=" << threads << " n=" << n;
    }
  }
}

TEST(BatchPool, OnePoolPerProcessRebuiltAfterFork) {
  auto first = batch_pool();
  EXPECT_EQ(first.get(), batch_pool().get());
  EXPECT_GE(pool_size(*first), 1u);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The inherited pool's threads do not exist here; a batch must still run.
    auto pool = batch_pool();
    std::atomic<size_t> sum{0};
    parallel_for(*pool, 10000, [&](size_t b, size_t e) { sum.fetch_add(e - b); });
    _exit(pool.get() != first.get() && sum.load() == 10000 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(batch_pool().get(), first.get());
  std::atomic<size_t> sum{0};
  parallel_for(*first, 10000, [&](size_t b, size_t e) { sum.fetch_add(e - b); });
  EXPECT_EQ(sum.load(), 10000u);
}

}  // namespace
}  // namespace tessarik
