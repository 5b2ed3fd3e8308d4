// The JSON array text of a batch, built as one Python str.
// Module layer (the CPython bindings of _tessarik).
#include "json_array.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string_view>

#include "runtime/pool.h"
#include "base/byte_scan.h"
#include "base/prefault.h"

namespace tessarik::py {

namespace {

struct Measure {
  size_t code_points = 0;
  uint32_t max_char = 0x7F;  // only non-ASCII characters raise it
};

// Code points and largest character of well-formed UTF-8, else nothing.
std::optional<Measure> measure_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  Measure m;
  size_t i = 0;
  while (i < n) {
#ifdef __SSE2__
    // ASCII runs sixteen bytes a step where the machine has vector loads.
    while (i + 16 <= n &&
           _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))) == 0) {
      i += 16;
      m.code_points += 16;
    }
#endif
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (is_ascii_word(w)) {
        i += 8;
        m.code_points += 8;
        continue;
      }
    }
    if (i >= n) break;
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      ++m.code_points;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
    } else {
      return std::nullopt;
    }
    if (i + len > n) return std::nullopt;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return std::nullopt;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return std::nullopt;
    m.max_char = std::max(m.max_char, cp);
    ++m.code_points;
    i += len;
  }
  return m;
}

// Decodes well-formed UTF-8 into code units of a width that holds every
// character of it.
template <class Unit>
void widen(std::string_view s, Unit* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Most of a record is ASCII: whole runs of 64, then 16 bytes are widened
    // by loops the compiler vectorises.
    while (i + 64 <= n) {
      uint64_t w[8];
      std::memcpy(w, p + i, 64);
      if (!is_ascii_word(w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]))
        break;
      for (size_t k = 0; k < 64; ++k) out[k] = static_cast<Unit>(p[i + k]);
      out += 64;
      i += 64;
    }
    if (i + 16 <= n) {
      uint64_t a, b;
      std::memcpy(&a, p + i, 8);
      std::memcpy(&b, p + i + 8, 8);
      if (is_ascii_word(a | b)) {
        for (size_t k = 0; k < 16; ++k) out[k] = static_cast<Unit>(p[i + k]);
        out += 16;
        i += 16;
        continue;
      }
    }
    const unsigned c = p[i];
    if (c < 0x80) {
      *out++ = static_cast<Unit>(c);
      ++i;
      continue;
    }
    const size_t len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
    *out++ = static_cast<Unit>(cp);
    i += len;
  }
}

}  // namespace

void JsonArray::measure(size_t i, std::string_view text) {
  const std::optional<Measure> m = measure_utf8(text);
  if (!m) {
    valid_.store(false, std::memory_order_relaxed);
    return;
  }
  code_points_[i] = m->code_points;
  uint32_t seen = max_char_.load(std::memory_order_relaxed);
  while (m->max_char > seen &&
         !max_char_.compare_exchange_weak(seen, m->max_char, std::memory_order_relaxed)) {
  }
}

void JsonArray::take(JsonTexts texts) {
  texts_ = std::move(texts);
  const size_t n = texts_.size();
  offsets_.resize(n);
  size_t at = 1;
  for (size_t i = 0; i < n; ++i) {
    offsets_[i] = at;
    at += code_points_[i] + 1;  // the text and the ',' or ']' after it
  }
  length_ = n == 0 ? 2 : at;
}

template <class Unit>
void JsonArray::fill(Unit* out) const {
  const size_t n = texts_.size();
  out[0] = '[';
  out[length_ - 1] = ']';
  parallel_for(*batch_pool(), n, [&](size_t b, size_t e) {
    PrefaultAhead mapped(out + offsets_[b], out + (e < n ? offsets_[e] : length_));
    for (size_t i = b; i < e; ++i) {
      const std::string_view t = texts_[i];
      Unit* at = out + offsets_[i];
      mapped.before_writing(at + code_points_[i] + 1);
      if (sizeof(Unit) == 1 && code_points_[i] == t.size()) {
        std::memcpy(at, t.data(), t.size());
      } else {
        widen(t, at);
      }
      if (i + 1 < n) at[code_points_[i]] = ',';
    }
  });
}

Ref JsonArray::to_str() const {
  if (!valid_.load()) {
    std::string joined = "[";
    for (size_t i = 0; i < texts_.size(); ++i) {
      if (i > 0) joined += ',';
      joined += texts_[i];
    }
    joined += ']';
    return new_str(joined);
  }
  // The str is new and nothing else holds it: the workers only write its
  // character buffer and call no Python API, so the lock is not needed while
  // they do.
  Ref s = own(PyUnicode_New(static_cast<Py_ssize_t>(length_), max_char_.load()));
  const int kind = PyUnicode_KIND(s.get());
  void* data = PyUnicode_DATA(s.get());
  without_gil([&] {
    switch (kind) {
      case PyUnicode_1BYTE_KIND:
        fill(static_cast<Py_UCS1*>(data));
        break;
      case PyUnicode_2BYTE_KIND:
        fill(static_cast<Py_UCS2*>(data));
        break;
      default:
        fill(static_cast<Py_UCS4*>(data));
        break;
    }
  });
  return s;
}

}  // namespace tessarik::py
