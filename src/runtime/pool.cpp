// The worker pool: threads, ranges handed out on demand, interrupts and the
// rebuild after fork. Runtime layer.
#include "runtime/pool.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tessarik {

namespace {

// One parallel_for call. Its participants claim ranges from `next`; the
// caller waits until `done` (entries run or skipped) reaches `n`. Workers
// hold it through shared handles, so a late worker that only finds it
// exhausted never touches freed memory; `body` is used only after a
// successful claim, which cannot happen once the caller has been released.
struct Job {
  const std::function<void(size_t, size_t)>* body;
  size_t n;
  size_t divisor;  // ranges are about remaining / divisor entries
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::condition_variable finished;
  std::exception_ptr error;

  bool exhausted() const { return next.load(std::memory_order_relaxed) >= n; }

  bool claim(size_t& begin, size_t& end) {
    size_t cur = next.load(std::memory_order_relaxed);
    while (cur < n) {
      size_t take = std::clamp<size_t>((n - cur) / divisor, 1, kMaxRange);
      if (next.compare_exchange_weak(cur, cur + take, std::memory_order_relaxed)) {
        begin = cur;
        end = cur + take;
        return true;
      }
    }
    return false;
  }

  void finish(size_t count) {
    if (count == 0) return;
    if (done.fetch_add(count, std::memory_order_acq_rel) + count == n) {
      std::lock_guard<std::mutex> lock(mutex);
      finished.notify_all();
    }
  }

  void fail(std::exception_ptr e) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!error) error = std::move(e);
    }
    failed.store(true, std::memory_order_release);
    // Nothing further starts; the unclaimed rest counts as done.
    size_t old = next.exchange(n, std::memory_order_relaxed);
    if (old < n) finish(n - old);
  }

  // Runs ranges until none is left. A caller that works alongside the
  // workers (or instead of them) checks for interruption between ranges.
  void run(bool interruptible) {
    size_t b = 0, e = 0;
    while (claim(b, e)) {
      if (!failed.load(std::memory_order_acquire)) {
        try {
          (*body)(b, e);
          if (interruptible) interruption_point();
        } catch (...) {
          fail(std::current_exception());
        }
      }
      finish(e - b);
    }
  }

  // Waits for every entry; returns the first error, moved out so that the
  // exception is released on the caller's thread, not by a late worker.
  // With an interrupt scope the wait wakes every interval to run its check;
  // once the check throws, no further range starts.
  std::exception_ptr wait(const InterruptScope* scope) {
    const auto all_done = [&] { return done.load(std::memory_order_acquire) == n; };
    std::unique_lock<std::mutex> lock(mutex);
    if (scope != nullptr) {
      while (!finished.wait_for(lock, kInterruptInterval, all_done)) {
        lock.unlock();
        try {
          scope->run_check();
        } catch (...) {
          fail(std::current_exception());
          lock.lock();
          break;
        }
        lock.lock();
      }
    }
    finished.wait(lock, all_done);
    return std::move(error);
  }
};

// Says once per process that the pool runs with fewer threads than asked.
void warn_short_pool(size_t started, size_t asked, size_t kept, const char* why) {
  static std::atomic<pid_t> warned{0};
  const pid_t pid = getpid();
  if (warned.exchange(pid) == pid) return;
  if (kept == 0) {
    std::fprintf(stderr,
                 "tessarik: only %zu of %zu worker threads could be started (%s); batches run on "
                 "the calling thread\n",
                 started, asked, why);
  } else {
    std::fprintf(stderr,
                 "tessarik: only %zu of %zu worker threads could be started (%s); batches run on "
                 "%zu of them\n",
                 started, asked, why, kept);
  }
}

}  // namespace

class WorkerPool {
 public:
  // An environment limit (threads, address space) is not a broken
  // invariant: the pool runs with fewer threads, and with none the calling
  // thread does the work itself. The limit was reached by thread stacks and
  // the malloc arenas of the threads, so three quarters of them, and any
  // beyond one per CPU, are given back to leave room for the work's own
  // memory: a new thread that cannot get memory for its thread-local data
  // aborts the process.
  explicit WorkerPool(size_t threads) {
    try {
      start(threads);
    } catch (const std::system_error& e) {
      const size_t started = workers_.size();
      stop();
      workers_.clear();
      stopping_ = false;
      const size_t cpus = std::max<size_t>(1, std::thread::hardware_concurrency());
      try {
        start(std::min(started / 4, cpus));
      } catch (const std::system_error&) {
        // Whatever started serves.
      }
      warn_short_pool(started, threads, workers_.size(), e.what());
    }
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() { stop(); }

  size_t size() const { return workers_.size(); }

  void run(size_t n, const std::function<void(size_t, size_t)>& body) {
    if (n == 0) return;
    auto job = std::make_shared<Job>();
    job->body = &body;
    job->n = n;
    // Start with about half a worker's share per range so that a slow range
    // near the end can still be balanced.
    job->divisor = 2 * std::max<size_t>(1, workers_.size());
    if (workers_.empty()) {
      job->run(true);  // nobody else would
    } else {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(job);
      }
      wake_.notify_all();
      // A nested call from one of our workers must not only wait: with every
      // worker waiting, nobody would run the ranges.
      if (current_pool == this) job->run(false);
    }
    if (std::exception_ptr error = job->wait(interrupt_scope())) std::rethrow_exception(error);
  }

 private:
  // The pool whose worker the current thread is, if any.
  static thread_local const WorkerPool* current_pool;

  void work() {
    current_pool = this;
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        job = queue_.front();
        if (job->exhausted()) {
          queue_.pop_front();
          continue;
        }
      }
      job->run(false);
    }
  }

  void start(size_t threads) {
    workers_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
  }

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stopping_ = false;
};

thread_local const WorkerPool* WorkerPool::current_pool = nullptr;

namespace {
thread_local InterruptScope* innermost_scope = nullptr;
}  // namespace

const char* Interrupted::what() const noexcept { return "interrupted"; }

InterruptScope::InterruptScope(std::function<void()> check)
    : check_(std::move(check)), outer_(innermost_scope), last_(std::chrono::steady_clock::now()) {
  innermost_scope = this;
}

InterruptScope::~InterruptScope() { innermost_scope = outer_; }

const InterruptScope* interrupt_scope() { return innermost_scope; }

void interruption_point() {
  InterruptScope* scope = innermost_scope;
  if (scope == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - scope->last_ < kInterruptInterval) return;
  scope->last_ = now;
  scope->check_();
}

size_t pool_size(const WorkerPool& pool) { return std::max<size_t>(1, pool.size()); }

void parallel_for(WorkerPool& pool, size_t n,
                  const std::function<void(size_t begin, size_t end)>& body) {
  pool.run(n, body);
}

std::shared_ptr<WorkerPool> make_pool(size_t threads) {
  return std::make_shared<WorkerPool>(std::max<size_t>(1, threads));
}

namespace {

constexpr size_t kMaxThreads = 65535;

// A decimal count: digits only (a leading '+' allowed), no overflow.
std::optional<size_t> parse_count(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  size_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<size_t> available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<size_t>(count);
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) return static_cast<size_t>(online);
  return std::nullopt;
}

// The process-wide slot. Never destroyed: joining workers during static
// destruction could wait on a batch that a daemon thread left running.
struct PoolSlot {
  std::mutex mutex;
  pid_t pid = 0;
  std::shared_ptr<WorkerPool> pool;
  // Pools inherited through fork(): their threads do not exist in this
  // process, so destroying them would join forever. They are kept, unused.
  std::vector<std::shared_ptr<WorkerPool>> orphans;
};

PoolSlot& pool_slot() {
  static PoolSlot* slot = [] {
    auto* s = std::make_unique<PoolSlot>().release();
    // A fork while another thread holds the slot's mutex would leave it
    // locked forever in the child; hold it across the fork instead.
    pthread_atfork([] { pool_slot().mutex.lock(); }, [] { pool_slot().mutex.unlock(); },
                   [] { pool_slot().mutex.unlock(); });
    return s;
  }();
  return *slot;
}

}  // namespace

size_t pool_size_from(const char* threads, const char* alias, std::optional<size_t> cpus) {
  const size_t fallback = cpus.value_or(1) == 0 ? 1 : cpus.value_or(1);
  size_t count = fallback;
  if (auto v = parse_count(threads)) {
    count = *v == 0 ? fallback : *v;
  } else if (auto a = parse_count(alias); a && *a > 0) {
    count = *a;
  }
  return std::min(count, kMaxThreads);
}

std::shared_ptr<WorkerPool> batch_pool() {
  const pid_t pid = getpid();
  PoolSlot& slot = pool_slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  if (slot.pool && slot.pid == pid) return slot.pool;
  if (slot.pool) slot.orphans.push_back(std::move(slot.pool));
  size_t threads = pool_size_from(std::getenv("TESSARIK_NUM_THREADS"),
                                  std::getenv("RAYON_NUM_THREADS"), available_cpus());
  slot.pool = std::make_shared<WorkerPool>(threads);
  slot.pid = pid;
  return slot.pool;
}

}  // namespace tessarik
