// A set of element ids for the decode stages. Element ids are small (the
// archive's run up to about 200), so most live in a bitmap; any other id
// goes to a short list. Nothing is allocated for the usual ids. Engine layer.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace tessarik {

class ElementSet {
 public:
  // True when `id` was not in the set yet.
  bool insert(int32_t id) {
    if (is_small(id)) {
      uint64_t& word = bits_[static_cast<size_t>(id) >> 6];
      uint64_t bit = uint64_t{1} << (id & 63);
      bool fresh = (word & bit) == 0;
      word |= bit;
      return fresh;
    }
    if (contains(id)) return false;
    others_.push_back(id);
    return true;
  }
  bool contains(int32_t id) const {
    if (is_small(id)) return (bits_[static_cast<size_t>(id) >> 6] >> (id & 63)) & 1;
    return std::find(others_.begin(), others_.end(), id) != others_.end();
  }

 private:
  static constexpr int32_t kSmall = 512;
  static bool is_small(int32_t id) { return id >= 0 && id < kSmall; }
  std::array<uint64_t, kSmall / 64> bits_{};
  std::vector<int32_t> others_;
};

}  // namespace tessarik
