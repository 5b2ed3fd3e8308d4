// Mapping in fresh memory ahead of writing it. Base layer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

namespace tessarik {

// Maps in the pages of [begin, end) with one call instead of a fault per page
// as they are first written: large buffers written once (batch texts, the
// str of a batch) are fresh memory. Best effort: a kernel without
// MADV_POPULATE_WRITE just faults the pages in as before.
inline void prefault(void* begin, void* end) {
#ifdef MADV_POPULATE_WRITE
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t from = reinterpret_cast<uintptr_t>(begin) & ~(page - 1);
  const uintptr_t to = reinterpret_cast<uintptr_t>(end);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)begin, (void)end;
#endif
}

// Maps in a buffer a step at a time just ahead of the writes that fill it in
// order: a page the kernel has just zeroed is still in cache when it is
// written, where mapping in the whole buffer first would have the zeroing
// and the writing each go through memory.
class PrefaultAhead {
 public:
  PrefaultAhead(void* begin, void* end)
      : next_(static_cast<char*>(begin)), end_(static_cast<char*>(end)) {}

  // Before writing up to `upto` (exclusive).
  void before_writing(const void* upto) {
    while (next_ < upto && next_ < end_) {
      char* to = next_ + std::min<size_t>(kStep, static_cast<size_t>(end_ - next_));
      prefault(next_, to);
      next_ = to;
    }
  }

 private:
  static constexpr size_t kStep = 256 << 10;
  char* next_;
  char* end_;
};

}  // namespace tessarik
