// The VIN's alphabets: the characters a VIN may hold and the model-year
// characters of position 10. VIN layer.
#pragma once

#include <string_view>

namespace tessarik {

// The VIN alphabet (no I, O or Q) and the model-year characters of position 10.
inline constexpr std::string_view kVinAlphabet = "ABCDEFGHJKLMNPRSTUVWXYZ0123456789";
inline constexpr std::string_view kModelYearChars = "ABCDEFGHJKLMNPRSTVWXY123456789";

}  // namespace tessarik
