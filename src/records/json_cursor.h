// The compact JSON writer that the record texts of every shape share.
// Records layer.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "base/byte_scan.h"
#include "records/record_scratch.h"

namespace tessarik::json {

using namespace std::string_view_literals;

// Bytes a JSON string must escape: the quote, the backslash and the controls.
inline constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (size_t c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// Whether any of the eight bytes in `w` needs escaping (bit tricks on the
// whole word: a byte below 0x20, or one equal to '"' or '\\').
inline bool word_needs_escape(uint64_t w) {
  return (bytes_below(w, 0x20) | bytes_below(w ^ (kEachByte * '"'), 1) |
          bytes_below(w ^ (kEachByte * '\\'), 1)) != 0;
}

// The position of the first byte at or after `i` that needs escaping, or
// the size of `s`. Most texts need none, so they are scanned a word at a time.
inline size_t next_escape(std::string_view s, size_t i) {
#ifdef __SSE2__
  // Sixteen bytes a step where the machine has the vector compares.
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     bytes_below(v, 0x20));
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit)))
      return i + static_cast<size_t>(std::countr_zero(mask));
  }
#endif
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (word_needs_escape(w)) break;
  }
  while (i < s.size() && !kNeedsEscape[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// Widest text of an integer member.
inline constexpr size_t kIntBytes = 20;
// An escaped byte takes at most six ("\u001f").
inline constexpr size_t kEscapedBytes = 6;

// Writes JSON with plain stores into a buffer known to be large enough:
// room for the longest text the record can have (every text byte escaped).
// Member names and punctuation are literal fragments that also carry the
// quotes of the string values around them (`","variable":"`).
class JsonCursor {
 public:
  explicit JsonCursor(char* at) : p_(at) {}

  char* end() const { return p_; }
  void raw(std::string_view s) {
    if (s.empty()) return;  // an empty view may carry a null pointer
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void put(char c) { *p_++ = c; }

  // The body of a JSON string (no quotes): clean runs are copied whole.
  void escaped(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t run = 0;;) {
      const size_t i = next_escape(s, run);
      copy_short(p_, s.data() + run, i - run);
      p_ += i - run;
      if (i == s.size()) return;
      run = i + 1;
      switch (const auto c = static_cast<unsigned char>(s[i])) {
        case '"': raw("\\\""sv); break;
        case '\\': raw("\\\\"sv); break;
        case '\b': raw("\\b"sv); break;
        case '\t': raw("\\t"sv); break;
        case '\n': raw("\\n"sv); break;
        case '\f': raw("\\f"sv); break;
        case '\r': raw("\\r"sv); break;
        default: {
          const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          raw(std::string_view(u, sizeof u));
        }
      }
    }
  }
  void quoted(std::string_view s) {
    put('"');
    escaped(s);
    put('"');
  }

  template <class Int>
  void integer(Int v) {
    p_ = std::to_chars(p_, p_ + kIntBytes, v).ptr;
  }
  template <class Int>
  void integer(const std::optional<Int>& v) {
    if (v) {
      integer(*v);
    } else {
      raw("null"sv);
    }
  }

 private:
  char* p_;
};

// This thread's buffer (in its Scratch) of at least `room` bytes for
// building one record; it is reused from record to record and never cleared.
inline char* record_buffer(size_t room) {
  RecordScratch& scratch = Scratch::of_this_thread().records();
  if (scratch.json_size < room) {
    scratch.json_size = std::max(room, 2 * scratch.json_size);
    scratch.json = std::make_unique_for_overwrite<char[]>(scratch.json_size);
  }
  return scratch.json.get();
}

}  // namespace tessarik::json
