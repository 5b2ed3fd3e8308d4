// The vPIC error codes a decode reports: one name per code, the integer the
// records carry. Engine layer.
#pragma once

#include <cstdint>

namespace tessarik::error_code {

inline constexpr int32_t kClean = 0;                  // decoded clean, check digit correct
inline constexpr int32_t kCheckDigit = 1;             // check digit does not calculate
inline constexpr int32_t kCorrectedOne = 2;           // one position corrected, one fit
inline constexpr int32_t kCorrectedByCheckDigit = 3;  // one position, the check digit chose
inline constexpr int32_t kOnePositionSeveralFits = 4; // one position, several matches
inline constexpr int32_t kSeveralPositions = 5;       // errors in several positions
inline constexpr int32_t kIncompleteVin = 6;
inline constexpr int32_t kUnknownManufacturer = 7;    // WMI not registered
inline constexpr int32_t kNoDetailedData = 8;         // no pattern matched
inline constexpr int32_t kGlider = 9;                 // warning
inline constexpr int32_t kOffRoad = 10;               // warning
inline constexpr int32_t kInvalidModelYear = 11;      // position 10 names no year
inline constexpr int32_t kModelYearMismatch = 12;     // warning: caller's year differs
inline constexpr int32_t kUnusedPositions = 14;       // characters no key accounts for
inline constexpr int32_t kInvalidCharacters = 400;

}  // namespace tessarik::error_code
