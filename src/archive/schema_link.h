// The model years a WMI-to-schema link covers: the decode's open end and the
// one test every reader of the links applies. Archive layer.
#pragma once

#include <cstdint>

#include "archive/db.h"

namespace tessarik {

// A link without a last year covers the years up to this one, as vPIC's own
// lookup has it. (The generator bounds its draws differently: generate.cpp.)
inline constexpr int32_t kOpenYearTo = 2999;

inline bool link_covers(const ArchivedWmiSchema& link, int32_t year) {
  return link.year_from <= year && year <= opt(link.year_to).value_or(kOpenYearTo);
}

}  // namespace tessarik
