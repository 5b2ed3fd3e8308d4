// UTF-8 decoding, lossy conversion and the Unicode case rules of archive texts.
// Base layer.
#include "base/unicode.h"

#include "base/ascii.h"

namespace tessarik {

namespace {

// U+FFFD, the Unicode replacement character, which stands in for every ill-formed byte.
constexpr char32_t kReplacement = 0xFFFD;

// Continuation bytes have the bit form 10xxxxxx.
bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Upper-case mapping of one character; writes up to two characters (the
// full mappings of ß and ŉ) and returns how many. Pairs of upper and lower
// case letters in the Latin blocks alternate, one parity for each case.
size_t upper_of(char32_t c, char32_t out[2]) {
  auto one = [&](char32_t u) {
    out[0] = u;
    return size_t{1};
  };
  auto pair_lower_odd = [](char32_t x) { return (x & 1) == 1; };
  // Below U+00B5 only ASCII letters have case.
  if (c < 0xB5) return one(ascii_upper(c));
  // The micro sign upper-cases to Greek capital mu.
  if (c == 0xB5) return one(0x39C);
  if (c == 0xDF) {
    out[0] = 'S';
    out[1] = 'S';
    return 2;
  }
  // Latin-1 small letters sit 32 above their capitals. U+00F7 is the division sign and has no
  // case.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return one(c - 32);
  if (c == 0xFF) return one(0x178);
  // In these ranges the small letter is the odd code point, e.g. U+0101 -> U+0100.
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
    return one(pair_lower_odd(c) ? c - 1 : c);
  // In these ranges the parity is the other way round: the small letter is odd and one above an
  // even capital, e.g. U+013A -> U+0139. Even code points are already capitals.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
    return one(pair_lower_odd(c) ? c : c - 1);
  if (c == 0x131) return one('I');
  if (c == 0x149) {
    out[0] = 0x2BC;
    out[1] = 'N';
    return 2;
  }
  if (c == 0x17F) return one('S');
  if (c == 0x3AC) return one(0x386);
  // U+03AD..U+03AF map 37 down, to U+0388..U+038A.
  if (c >= 0x3AD && c <= 0x3AF) return one(c - 37);
  // Final sigma is checked before the range below, whose minus-32 rule would give U+03A2.
  if (c == 0x3C2) return one(0x3A3);
  if (c >= 0x3B1 && c <= 0x3CB) return one(c - 32);
  if (c == 0x3CC) return one(0x38C);
  // U+03CD and U+03CE map 63 down, to U+038E and U+038F.
  if (c >= 0x3CD && c <= 0x3CE) return one(c - 63);
  if (c >= 0x430 && c <= 0x44F) return one(c - 32);
  // Cyrillic U+0450..U+045F sit 80 above their capitals U+0400..U+040F.
  if (c >= 0x450 && c <= 0x45F) return one(c - 80);
  // Latin Extended Additional pairs put the small letter at the odd code point. U+1E96..U+1E9F
  // fall outside both ranges and stay unchanged.
  if ((c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF))
    return one(pair_lower_odd(c) ? c - 1 : c);
  return one(c);
}

}  // namespace

// Picks the encoding length from the size of the code point. Example: U+00E9 gives 0xC0|(0xE9>>6)
// = 0xC3, then 0x80|0x29 = 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Requires at < s.size(). Every failure reports length 1, so callers step one byte forward and
// resynchronise. Lead bytes 0x80..0xC1 and 0xF5..0xFF are rejected outright.
Utf8Char decode_utf8(std::string_view s, size_t at) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[at + i]); };
  unsigned char b0 = b(0);
  if (b0 < 0x80) return {b0, 1, true};
  size_t len;
  char32_t c;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return {kReplacement, 1, false};
  }
  // The length is checked before any later byte is read. Only the second byte carries the narrowed
  // range that rules out overlongs, surrogates and values beyond U+10FFFF. Later bytes need only
  // the continuation form.
  if (at + len > s.size() || b(1) < lo || b(1) > hi) return {kReplacement, 1, false};
  for (size_t i = 1; i < len; ++i) {
    if (!continuation(b(i))) return {kReplacement, 1, false};
    c = (c << 6) | (b(i) & 0x3F);
  }
  return {c, len, true};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    Utf8Char ch = decode_utf8(s, b);
    if (!ch.valid || !is_white_space(ch.code_point)) break;
    b += ch.length;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last character.
    size_t start = e - 1;
    // Steps back over at most three continuation bytes and never below b, so start lands on the
    // lead byte of the last sequence of up to four bytes.
    while (start > b && continuation(static_cast<unsigned char>(s[start])) && e - start < 4)
      --start;
    Utf8Char ch = decode_utf8(s, start);
    // When start + length != e, the bytes before e are not one whole character, for example a
    // stray continuation byte. Trimming stops there, as it does for any non-space.
    if (!ch.valid || start + ch.length != e || !is_white_space(ch.code_point)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// Well-formed sequences are copied byte for byte. Each bad byte becomes three bytes, so the output
// can outgrow the reserved size.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Utf8Char ch = decode_utf8(s, i);
    if (ch.valid)
      out.append(s.substr(i, ch.length));
    else
      append_utf8(out, kReplacement);
    i += ch.length;
  }
  return out;
}

// An ill-formed byte counts as one character. When n exceeds the character count, the whole of `s`
// is returned.
std::string_view utf8_prefix(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += decode_utf8(s, i).length;
  return s.substr(0, i);
}

// Unlike utf8_lossy, ill-formed bytes are copied through unchanged rather than replaced.
std::string unicode_upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Utf8Char ch = decode_utf8(s, i);
    if (!ch.valid) {
      out.push_back(s[i]);
    } else {
      char32_t up[2];
      size_t n = upper_of(ch.code_point, up);
      for (size_t k = 0; k < n; ++k) append_utf8(out, up[k]);
    }
    i += ch.length;
  }
  return out;
}

// ASCII bytes skip decoding. Any other character counts as lower case when upper_of changes it or
// expands it, as with ß -> SS. Ill-formed bytes never count.
bool has_lower_case(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (is_ascii_lower(b)) return true;
      ++i;
      continue;
    }
    Utf8Char ch = decode_utf8(s, i);
    char32_t up[2];
    if (ch.valid && (upper_of(ch.code_point, up) != 1 || up[0] != ch.code_point)) return true;
    i += ch.length;
  }
  return false;
}

}  // namespace tessarik
