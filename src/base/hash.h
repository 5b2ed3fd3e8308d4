// FxHasher: the small multiplicative hash of the engine's internal maps.
// Keys are short integers and texts, so a one-multiply hash beats std::hash's
// generality; no result ever depends on a map's iteration order. Base layer.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tessarik {

struct FxHasher {
  static constexpr uint64_t kSeed = 0x517cc1b727220a95ULL;

  static constexpr uint64_t add(uint64_t h, uint64_t word) {
    return (std::rotl(h, 5) ^ word) * kSeed;
  }
  size_t operator()(int32_t k) const { return add(0, static_cast<uint32_t>(k)); }
  size_t operator()(uint32_t k) const { return add(0, k); }
  size_t operator()(uint64_t k) const { return add(0, k); }
  size_t operator()(std::string_view s) const {
    uint64_t h = 0;
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      h = add(h, w);
    }
    if (i < s.size()) {
      uint64_t w = 0;
      std::memcpy(&w, s.data() + i, s.size() - i);
      h = add(h, w);
    }
    return add(h, 0xff);
  }
};

}  // namespace tessarik
