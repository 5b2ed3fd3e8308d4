/*
 * Checks the thread pool and the batch decoding built on it. The pool size is picked from two
 * optional setting strings and a CPU count. parallel_for must hand each index to exactly one range
 * run on worker threads, and a thrown error or an interrupt check must end a call while leaving
 * the pool usable. Further cases cover nested and concurrent calls on one pool, parallel_sort
 * against std::sort, and the per-process batch pool across fork. The last cases cover the locality
 * ordering of VINs and batch results that line up with single decodes in input order.
 */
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

#include "archive/db.h"
#include "base/fatal.h"
#include "engine/lib.h"
#include "runtime/batch.h"
#include "records/records.h"
#include "runtime/pool.h"

namespace tessarik {
namespace {

TEST(PoolSize, EnvironmentRules) {
  struct Case {
    const char* threads;
    const char* alias;
    std::optional<size_t> cpus;
    size_t expected;
  };
  // Read across the rows: a threads text that parses as plain decimal, with an optional '+', wins.
  // Text that is empty, non-numeric, negative, space-padded or too large falls back to the alias.
  // A "0" in either field, or nothing usable, goes to the CPU count. A missing or zero CPU count
  // gives 1, and every result is capped at 65535, so "70000" gives 65535.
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
    // Streams both inputs so a failing row can be told apart from the others.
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
    // The sizes include 0, 1, counts smaller than the pool and a large prime, so ranges cannot
    // split evenly.
    for (size_t n : {0, 1, 2, 7, 1000, 100003}) {
      // Atomic counters, because ranges of one call run on several threads at once.
      std::vector<std::atomic<int>> hits(n);
      parallel_for(*pool, n, [&](size_t b, size_t e) {
        // An ASSERT inside the lambda only leaves the lambda, but it still marks the test as
        // failed.
        ASSERT_LT(b, e);
        ASSERT_LE(e, n);
        for (size_t i = b; i < e; ++i) {
          // Yielding on every 97th index makes the cost per entry uneven, so ranges end at
          // different times.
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
    // The sleep keeps each range slow enough that several workers take part and the ranges shrink
    // toward single entries.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    std::lock_guard<std::mutex> lock(m);
    ids.insert(std::this_thread::get_id());
    smallest = std::min(smallest, e - b);
  });
  EXPECT_GE(ids.size(), 2u);
  // The calling thread must never appear among the threads that ran a range.
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u) << "the caller only waits";
  EXPECT_EQ(smallest, 1u) << "ranges shrink to single entries";
}

TEST(ParallelFor, CarriesTheFirstErrorBackAndStaysUsable) {
  auto pool = make_pool(2);
  std::atomic<size_t> ran{0};
  try {
    parallel_for(*pool, 100000, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) {
        // fatal throws FatalError, which parallel_for must carry back to the caller with its
        // message intact.
        if (i == 777) fatal("boom at 777");
        ran.fetch_add(1);
      }
    });
    FAIL() << "no exception";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "boom at 777");
  }
  // Fewer than all entries ran, so the other ranges stopped once the failure was seen.
  EXPECT_LT(ran.load(), 100000u) << "work stops after a failure";

  std::atomic<size_t> sum{0};
  // A second call on the same pool proves the failure left no worker stuck or state poisoned.
  parallel_for(*pool, 1000, [&](size_t b, size_t e) { sum.fetch_add(e - b); });
  EXPECT_EQ(sum.load(), 1000u);
}

// A waiting caller runs its interrupt check about every interval; once the
// check throws, no new range starts, the call returns only after the running
// ranges ended, and the pool serves the next call.
TEST(ParallelFor, AnInterruptCheckCancelsTheCallPromptly) {
  using Clock = std::chrono::steady_clock;
  auto pool = make_pool(2);
  const auto start = Clock::now();
  std::atomic<int> checks{0};
  std::atomic<size_t> ran{0};
  std::atomic<int> running{0};
  {
    // The waiting caller runs this check; it starts throwing 350 ms after start.
    InterruptScope scope([&] {
      ++checks;
      if (Clock::now() - start > std::chrono::milliseconds(350)) throw Interrupted();
    });
    // About 5 s of work if nothing stopped it.
    EXPECT_THROW(parallel_for(*pool, 100000,
                              [&](size_t b, size_t e) {
                                // running counts ranges in flight; it must be back to zero when
                                // parallel_for returns.
                                ++running;
                                for (size_t i = b; i < e; ++i) {
                                  std::this_thread::sleep_for(std::chrono::microseconds(100));
                                  ran.fetch_add(1);
                                }
                                --running;
                              }),
                 Interrupted);
    EXPECT_EQ(running.load(), 0) << "returned while a range was still running";
  }
  const auto waited = Clock::now() - start;
  // About 5 s of work is cut to well under 1.5 s.
  EXPECT_LT(waited, std::chrono::milliseconds(1500));
  EXPECT_GE(checks.load(), 3);
  EXPECT_LT(ran.load(), 100000u);
  // Leaving the scope clears the current interrupt scope.
  EXPECT_EQ(interrupt_scope(), nullptr);

  std::atomic<size_t> sum{0};
  parallel_for(*pool, 1000, [&](size_t b, size_t e) { sum.fetch_add(e - b); });
  EXPECT_EQ(sum.load(), 1000u);
}

// Single-threaded loops call interruption_point() per item; the check itself
// runs only once per interval, and only inside a scope.
TEST(InterruptionPoint, RunsTheCheckOncePerInterval) {
  // Outside any scope the call does nothing and must not throw.
  interruption_point();  // no scope: nothing to run
  int checks = 0;
  InterruptScope scope([&] { ++checks; });
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(350);
  while (std::chrono::steady_clock::now() < end) interruption_point();
  // Over 350 ms of constant calls, the check runs only 2 to 4 times.
  EXPECT_GE(checks, 2);
  EXPECT_LE(checks, 4);
}

// A worker that starts a parallel_for of its own pool must not deadlock, even
// when every worker does so at once.
TEST(ParallelFor, NestedCallsFromWorkersComplete) {
  for (size_t threads : {1, 2, 4}) {
    auto pool = make_pool(threads);
    std::atomic<size_t> inner{0};
    // With one thread, the only worker runs an outer range and must still get the inner call done,
    // so the nested call cannot simply wait for a free worker.
    parallel_for(*pool, 16, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) {
        parallel_for(*pool, 1000, [&](size_t ib, size_t ie) { inner.fetch_add(ie - ib); });
      }
    });
    // 16 outer entries times 1000 inner entries each gives 16000.
    EXPECT_EQ(inner.load(), 16u * 1000u);
  }
}

TEST(ParallelFor, ConcurrentCallersShareOnePool) {
  auto pool = make_pool(2);
  std::vector<std::thread> callers;
  std::vector<size_t> sums(6, 0);
  for (size_t c = 0; c < sums.size(); ++c) {
    // c is captured by value so each caller thread has its own size, 5000 + c.
    callers.emplace_back([&, c] {
      for (int round = 0; round < 20; ++round) {
        std::atomic<size_t> s{0};
        parallel_for(*pool, 5000 + c, [&](size_t b, size_t e) {
          size_t local = 0;
          for (size_t i = b; i < e; ++i) local += i;
          s.fetch_add(local);
        });
        // sums[c] is written only by thread c and read after join, so no lock is needed.
        sums[c] = s.load();
      }
    });
  }
  for (auto& t : callers) t.join();
  for (size_t c = 0; c < sums.size(); ++c) {
    size_t n = 5000 + c;
    // The sum of 0..n-1 is n(n-1)/2; for n = 5000 that is 12497500.
    EXPECT_EQ(sums[c], n * (n - 1) / 2);
  }
}

TEST(ParallelSort, MatchesSequentialSort) {
  std::mt19937_64 rng(7);
  for (size_t threads : {1, 3}) {
    auto pool = make_pool(threads);
    // The sizes sit at and just past multiples of 4096, besides the empty, tiny and large inputs.
    for (size_t n : {0, 1, 5, 4095, 4096 * 3 + 17, 200000}) {
      std::vector<uint64_t> v(n);
      // Values below 1000 among up to 200000 entries force many ties; equal values are
      // indistinguishable, so comparing with std::sort is exact.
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
  // Two calls in one process return the same pool object.
  EXPECT_EQ(first.get(), batch_pool().get());
  EXPECT_GE(pool_size(*first), 1u);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The inherited pool's threads do not exist here; a batch must still run.
    auto pool = batch_pool();
    std::atomic<size_t> sum{0};
    parallel_for(*pool, 10000, [&](size_t b, size_t e) { sum.fetch_add(e - b); });
    // _exit skips atexit handlers and gtest teardown in the child. The exit code is 0 only if the
    // child got a new pool and all 10000 entries ran.
    _exit(pool.get() != first.get() && sum.load() == 10000 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The parent keeps its original pool after the fork, and that pool still works.
  EXPECT_EQ(batch_pool().get(), first.get());
  std::atomic<size_t> sum{0};
  parallel_for(*first, 10000, [&](size_t b, size_t e) { sum.fetch_add(e - b); });
  EXPECT_EQ(sum.load(), 10000u);
}

TEST(LocalityOrder, SortsByFirstEightBytesThenPosition) {
  const std::vector<std::string> vins = {
      "1HGCM82633A004352", "", "1HGCM826", "1HGCM82", "1HGCM82633A000001",
      "\xff", "1HGCM826ZZ", "1HGCM82633A004352", "0", "1HGCM8\x01",
  };
  // A shorter text sorts before the texts it prefixes (zero padding); equal
  // keys keep their input order.
  const std::vector<uint32_t> expected = {1, 8, 9, 3, 0, 2, 4, 6, 7, 5};
  EXPECT_EQ(locality_order(vins), expected);
  EXPECT_TRUE(locality_order(std::vector<std::string>{}).empty());
}

std::vector<std::string> sample_vins() {
  const Db& db = Db::embedded();
  std::vector<std::string> vins;
  for (const auto& s : db.cover_vins()) vins.emplace_back(db.archived_string(s));
  // Texts the decoder must take as they are: short, empty, long, duplicates.
  for (std::string extra : {"", "1", "1HG", "1HGCM82633A00435299", "  1hgcm82633a004352 "})
    vins.push_back(extra);
  // Repeats the first VIN so the batch holds an exact duplicate.
  vins.push_back(vins.front());
  return vins;
}

// Whatever order the workers take them in, result i belongs to VIN i and is
// what a single decode with the same clock and year gives.
TEST(Batch, ResultsComeBackInInputOrder) {
  const Db& db = Db::embedded();
  std::vector<std::string> vins = sample_vins();
  std::mt19937 rng(11);
  std::shuffle(vins.begin(), vins.end(), rng);
  // years is three shorter than vins, so the last three VINs get no year.
  std::vector<std::optional<int32_t>> years(vins.size() - 3);  // shorter: the rest have none
  // Every third entry gets a year, e.g. i = 3 gives 2008 + 3 = 2011; the rest stay empty.
  for (size_t i = 0; i < years.size(); i += 3) years[i] = 2008 + static_cast<int32_t>(i % 15);
  // A fixed clock makes batch and single decodes see the same now and current year.
  const Clock clock = clock_at(1'750'000'000);

  // batch returns a variant; Shape selects which vector alternative it holds.
  auto full = std::get<std::vector<DecodeResult>>(
      batch(db, vins, years, clock.now, clock.current_year, Shape::kFull));
  auto flat = std::get<std::vector<FlatResult>>(
      batch(db, vins, years, clock.now, clock.current_year, Shape::kAttributes));
  auto json_full = batch_json(db, vins, years, clock.now, clock.current_year, Shape::kFull);
  auto json_flat = batch_json(db, vins, years, clock.now, clock.current_year, Shape::kAttributes);
  ASSERT_EQ(full.size(), vins.size());
  ASSERT_EQ(flat.size(), vins.size());
  ASSERT_EQ(json_full.size(), vins.size());
  ASSERT_EQ(json_flat.size(), vins.size());
  for (size_t i = 0; i < vins.size(); ++i) {
    // Past the end of years the single decode gets no year, mirroring the shorter years vector
    // passed to batch.
    std::optional<int32_t> year = i < years.size() ? years[i] : std::nullopt;
    DecodeResult one = decode_full(db, vins[i], clock.now, clock.current_year, year);
    const std::string expected_full = to_json(one);
    // one is serialized before it is moved into flatten, so the order of these two lines matters.
    const std::string expected_flat = to_json(flatten(std::move(one)));
    EXPECT_EQ(to_json(full[i]), expected_full) << i << " " << vins[i];
    EXPECT_EQ(to_json(flat[i]), expected_flat) << i;
    EXPECT_EQ(json_full[i], expected_full) << i;
    EXPECT_EQ(json_flat[i], expected_flat) << i;
  }
}

TEST(Batch, EmptyBatch) {
  const Db& db = Db::embedded();
  // Empty VIN and year lists give empty results for both the plain and the JSON entry points.
  auto r = batch(db, {}, {}, 0, 1970, Shape::kFull);
  EXPECT_TRUE(std::get<std::vector<DecodeResult>>(r).empty());
  EXPECT_TRUE(batch_json(db, {}, {}, 0, 1970, Shape::kAttributes).empty());
}

}  // namespace
}  // namespace tessarik
