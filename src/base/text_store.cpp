// TextStore's blocks. Base layer.
#include "base/text_store.h"

#include <algorithm>
#include <cstring>

namespace tessarik {

// Fits `s` in the current block when it can; otherwise starts a new block of max(64 KiB,
// s.size()), leaving the old block's unused tail behind. Blocks never move, so views returned
// earlier stay valid.
std::string_view TextStore::copy(std::string_view s) {
  if (s.size() > capacity_ - used_) {
    constexpr size_t kBlock = 64 * 1024;
    capacity_ = std::max(kBlock, s.size());
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(capacity_));
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  std::memcpy(at, s.data(), s.size());
  used_ += s.size();
  return {at, s.size()};
}

// The other store's blocks go in front of our current block, so used_ and capacity_ still describe
// the last block. The other store is left empty and allocates afresh on its next copy().
void TextStore::absorb(TextStore&& other) {
  // Keep our own last block last: copy() keeps filling it.
  auto tail = blocks_.empty() ? nullptr : std::move(blocks_.back());
  if (tail) blocks_.pop_back();
  for (auto& b : other.blocks_) blocks_.push_back(std::move(b));
  if (tail) blocks_.push_back(std::move(tail));
  other.blocks_.clear();
  other.used_ = other.capacity_ = 0;
}

}  // namespace tessarik
