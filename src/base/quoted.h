// The quoted form of a caller's text in messages, safe for any bytes.
// Base layer; the columnar path and the Python module both quote with it.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/unicode.h"

namespace tessarik {

// The double-quoted form of a name in messages: backslash escapes for
// quotes, backslashes and control characters; ill-formed UTF-8 shows as
// U+FFFD.
inline std::string quoted_form(std::string_view text) {
  std::string out = "\"";
  for (size_t at = 0; at < text.size();) {
    const Utf8Char ch = decode_utf8(text, at);
    const char32_t cp = ch.code_point;
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == 0) {
      out += "\\0";
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      char hex[8];
      const auto end = std::to_chars(hex, hex + sizeof hex, static_cast<uint32_t>(cp), 16).ptr;
      out += "\\u{" + std::string(hex, end) + "}";
    } else if (ch.valid) {
      out.append(text.substr(at, ch.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    at += ch.length;
  }
  out += '"';
  return out;
}

}  // namespace tessarik
