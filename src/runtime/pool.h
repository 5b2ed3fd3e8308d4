// The process-wide worker pool that batch and columnar decoding run on.
// Runtime layer.
//
// One pool per process, built on first use with one worker per available CPU
// (TESSARIK_NUM_THREADS overrides), rebuilt when the process id changes so
// that a forked child never queues work for threads it does not have.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace tessarik {

class WorkerPool;

// A handle to the pool of the current process.
std::shared_ptr<WorkerPool> batch_pool();

// A private pool of `threads` workers (at least one); it stops and joins its
// workers when the last handle goes. The process-wide pool is batch_pool().
std::shared_ptr<WorkerPool> make_pool(size_t threads);

// Number of threads that run a call's ranges: the workers, or the calling
// thread when none could be started.
size_t pool_size(const WorkerPool& pool);

// The worker count for the environment values of TESSARIK_NUM_THREADS and its
// older alias RAYON_NUM_THREADS (null when unset): the first that is a
// positive decimal integer, 0 in the first one meaning `cpus`; else `cpus`,
// else 1. Capped at 65,535.
size_t pool_size_from(const char* threads, const char* alias, std::optional<size_t> cpus);

// Runs body(begin, end) over disjoint ranges covering [0, n) on the pool's
// workers and waits. Ranges are handed out dynamically, large first and
// shrinking to single entries as the work runs out, so uneven per-entry costs
// balance without a fixed chunk size; no range exceeds kMaxRange entries, so
// that a cancelled call never waits long for the ranges already running. The
// first exception thrown by any body (or by the waiting thread's interrupt
// check, see InterruptScope) stops further ranges from starting and is
// rethrown here once every running range has ended. A thread outside the
// pool only waits; a worker of the same pool (a nested call) works on its own
// ranges alongside the others, and so does any caller of a pool whose
// threads could not be started.
void parallel_for(WorkerPool& pool, size_t n,
                  const std::function<void(size_t begin, size_t end)>& body);
inline constexpr size_t kMaxRange = 1024;

// Thrown by an interrupt check that cancels the work; whoever installed the
// check knows why (the Python module keeps the exception a signal handler
// raised and re-raises it once the call is back under the interpreter lock).
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override;
};

// While alive, long native work on this thread runs `check` about every
// kInterruptInterval: parallel_for while it waits for the workers, and the
// single-threaded loops at their interruption_point(). An exception from the
// check cancels the work and propagates. Scopes nest; the innermost counts.
inline constexpr std::chrono::milliseconds kInterruptInterval{100};
class InterruptScope {
 public:
  explicit InterruptScope(std::function<void()> check);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // Runs the check now.
  void run_check() const { check_(); }

 private:
  std::function<void()> check_;
  InterruptScope* outer_;
  std::chrono::steady_clock::time_point last_;
  friend void interruption_point();
};

// The innermost scope of this thread, or null.
const InterruptScope* interrupt_scope();

// Runs this thread's check when the interval has passed since it last ran;
// cheap enough to call once per item of a long loop.
void interruption_point();

// Sorts `items` by `less` on the pool's workers (unstable): the pieces are
// sorted in parallel, then merged pairwise in parallel rounds.
template <class T, class Less>
void parallel_sort(WorkerPool& pool, std::span<T> items, Less less) {
  const size_t n = items.size();
  // Below a few thousand items a split costs more than it saves.
  constexpr size_t kMinPiece = 4096;
  const size_t pieces = std::max<size_t>(1, std::min(pool_size(pool), n / kMinPiece));
  auto bound = [&](size_t p) { return n * p / pieces; };
  parallel_for(pool, pieces, [&](size_t b, size_t e) {
    for (size_t p = b; p < e; ++p) std::sort(items.begin() + bound(p), items.begin() + bound(p + 1), less);
  });
  for (size_t width = 1; width < pieces; width *= 2) {
    const size_t pairs = (pieces + 2 * width - 1) / (2 * width);
    parallel_for(pool, pairs, [&](size_t b, size_t e) {
      for (size_t q = b; q < e; ++q) {
        size_t lo = q * 2 * width, mid = std::min(pieces, lo + width),
               hi = std::min(pieces, lo + 2 * width);
        if (mid < hi) {
          std::inplace_merge(items.begin() + bound(lo), items.begin() + bound(mid),
                             items.begin() + bound(hi), less);
        }
      }
    });
  }
}

}  // namespace tessarik
