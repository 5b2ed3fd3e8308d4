// ASCII-only case folding. The archive's names, codes and the VIN alphabet
// are ASCII; where vPIC compares texts "ignoring case" it means A-Z only.
// Base layer.
#pragma once

#include <string_view>

namespace tessarik {

constexpr bool is_ascii_lower(char32_t c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_ascii_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }

constexpr char ascii_lower(char c) {
  return is_ascii_upper(static_cast<unsigned char>(c)) ? static_cast<char>(c + 32) : c;
}
constexpr char ascii_upper(char c) {
  return is_ascii_lower(static_cast<unsigned char>(c)) ? static_cast<char>(c - 32) : c;
}
// The same for a code point: only a-z change.
constexpr char32_t ascii_upper(char32_t c) { return is_ascii_lower(c) ? c - 32 : c; }

// Equal length and equal bytes after folding A-Z to a-z on both sides.
constexpr bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace tessarik
