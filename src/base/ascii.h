// ASCII-only case folding. The archive's names, codes and the VIN alphabet
// are ASCII; where vPIC compares texts "ignoring case" it means A-Z only.
// Base layer.
#pragma once

#include <string_view>

namespace tessarik {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Equal length and equal bytes after folding A-Z to a-z on both sides.
constexpr bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace tessarik
