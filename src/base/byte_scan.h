// Tests on the bytes of a text a word (or a vector) at a time, and copies of
// short texts in a few moves. Base layer.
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

// Copies `n` bytes with a few fixed-size moves that may overlap: for the
// short texts that records are made of, a call to memcpy with a variable
// size costs more than the copy. Longer ones go to memcpy.
inline void copy_short(char* to, const char* from, size_t n) {
  if (n > 24) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    if (n > 16) std::memcpy(to + 8, from + 8, 8);
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// Whether every byte of `w` is ASCII.
constexpr bool is_ascii_word(uint64_t w) { return (w & kByteHighBits) == 0; }

// The high bit of each byte of `w` that is an ASCII a-z. On a byte's low
// seven bits, + 31 reaches 0x80 from 'a' up and 250 - stays at or above
// 0x80 up to 'z'; neither carries into the next byte. Bytes at or above
// 0x80 never count.
constexpr uint64_t ascii_lower_bytes(uint64_t w) {
  const uint64_t low7 = w & (kEachByte * 0x7F);
  return (low7 + kEachByte * 31) & (kEachByte * 250 - low7) & ~w & kByteHighBits;
}

// Whether `s` holds an ASCII a-z, read a word at a time (the last word, or
// two half-words for a short text, may overlap bytes already read).
inline bool has_ascii_lower(std::string_view s) {
  const size_t n = s.size();
  if (n >= 8) {
    auto word_at = [&](size_t i) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      return w;
    };
    uint64_t hits = ascii_lower_bytes(word_at(n - 8));
    for (size_t i = 0; i + 8 < n; i += 8) hits |= ascii_lower_bytes(word_at(i));
    return hits != 0;
  }
  if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, s.data(), 4);
    std::memcpy(&b, s.data() + n - 4, 4);
    return ascii_lower_bytes(uint64_t{a} << 32 | b) != 0;
  }
  for (char c : s)
    if (c >= 'a' && c <= 'z') return true;
  return false;
}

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
