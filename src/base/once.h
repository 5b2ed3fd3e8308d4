// A run-once guard for lazily built state. Base layer.
#pragma once

#include <atomic>
#include <mutex>

namespace tessarik {

// Runs its function once; a run that throws leaves it unrun, so the next
// caller tries again. Once done, a caller pays one acquire load. Not
// std::call_once: that runs the function inside pthread_once, and an
// exception leaving it makes glibc load its unwinder first, which fails
// when memory is what ran out; glibc then aborts the process instead of
// letting std::bad_alloc reach the caller.
class Once {
 public:
  template <class F>
  void operator()(F&& run) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_.load(std::memory_order_relaxed)) return;
    run();
    done_.store(true, std::memory_order_release);
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> done_{false};
};

}  // namespace tessarik
