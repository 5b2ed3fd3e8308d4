// Canonical VIN text and the WMI of a VIN. VIN layer.
#include "vin/wmi.h"

#include "base/ascii.h"
#include "base/byte_scan.h"
#include "base/unicode.h"

namespace tessarik {

namespace {

// Only ASCII white space can survive the '&' replacement of non-ASCII
// characters, so this is the whole of Unicode's White_Space that applies.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string normalize_vin(std::string_view text) {
  std::string rebuilt;
  if (!is_ascii(text)) {
    // Replacing before trimming keeps a non-ASCII space (e.g. U+00A0) as a
    // visible '&' instead of silently dropping it.
    rebuilt.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
      Utf8Char ch = decode_utf8(text, i);
      rebuilt.push_back(ch.code_point < 0x80 ? static_cast<char>(ch.code_point) : '&');
      i += ch.length;
    }
    text = rebuilt;
  }
  size_t b = 0, e = text.size();
  while (b < e && ascii_space(text[b])) ++b;
  while (e > b && ascii_space(text[e - 1])) --e;
  std::string vin(text.substr(b, e - b));
  for (char& c : vin) c = ascii_upper(c);
  return vin;
}

std::string vin_wmi(std::string_view vin) {
  std::string wmi;
  if (vin.size() <= 3) {
    wmi = vin;
  } else {
    wmi = vin.substr(0, 3);
    if (small_manufacturer(vin) && vin.size() >= 14) wmi += vin.substr(11, 3);
  }
  return is_ascii(wmi) ? wmi : utf8_lossy(wmi);
}

}  // namespace tessarik
