// Tests on the bytes of a text a word (or a vector) at a time. Base layer.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace tessarik {

inline constexpr uint64_t kEachByte = 0x0101010101010101ULL;
inline constexpr uint64_t kByteHighBits = 0x8080808080808080ULL;

// Nonzero when some byte of `w` is below `n` (`n` at most 0x80).
constexpr uint64_t bytes_below(uint64_t w, uint8_t n) {
  return (w - kEachByte * n) & ~w & kByteHighBits;
}

// Whether every byte of `w` is ASCII.
constexpr bool is_ascii_word(uint64_t w) { return (w & kByteHighBits) == 0; }

// Whether every byte of `s` is ASCII, read a word at a time.
inline bool is_ascii(std::string_view s) {
  uint64_t high = 0;  // the bytes' high bits, ORed together
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    high |= w;
  }
  for (; i < s.size(); ++i) high |= static_cast<unsigned char>(s[i]);
  return is_ascii_word(high);
}

#ifdef __SSE2__
// 0xFF in each byte of `block` that is below `n` (`n` at least 1), else 0.
inline __m128i bytes_below(__m128i block, uint8_t n) {
  const __m128i top = _mm_set1_epi8(static_cast<char>(n - 1));
  return _mm_cmpeq_epi8(_mm_min_epu8(block, top), block);
}
#endif

}  // namespace tessarik
