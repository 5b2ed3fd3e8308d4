// Small UTF-8 helpers for archive texts and caller input. Base layer.
//
// VINs, keys and WMI codes are ASCII, but lookup texts (manufacturer and make
// names) are not always: a few carry Latin letters with diacritics, which the
// decoder upper-cases like any other letter. These helpers work on UTF-8
// bytes directly and never allocate unless they return a new string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessarik {

// One decoded character: its code point and its length in bytes. A byte
// that does not start a well-formed sequence decodes as U+FFFD of length 1.
struct Utf8Char {
  char32_t code_point;
  size_t length;
  bool valid;
};
Utf8Char decode_utf8(std::string_view s, size_t at);

// Appends the UTF-8 encoding of the code point `c`.
void append_utf8(std::string& out, char32_t c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// `s` without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view s);

// `s` with each ill-formed byte replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// The first `n` characters (code points) of `s`.
std::string_view utf8_prefix(std::string_view s, size_t n);

// Full upper-casing for the Latin, Greek and Cyrillic letters (including
// ß -> SS); characters of other scripts are kept as they are. The archive's
// lookup texts use only ASCII and Latin-1 letters.
std::string unicode_upper(std::string_view s);

// Whether unicode_upper would change `s` (cheap for ASCII texts).
bool has_lower_case(std::string_view s);

}  // namespace tessarik
