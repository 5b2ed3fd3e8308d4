// Element output: the winning pass's items turned into the result's
// elements (lookup texts resolved, display order, breaks flattened). Engine layer.
#pragma once

#include <vector>

#include "archive/db.h"
#include "engine/decode.h"
#include "engine/result.h"

namespace tessarik {

// The output elements of the chosen pass's items, in display order: group
// rank, element id, then item order. Consumes the items' texts.
std::vector<DecodedElement> build_elements(const Db& db, std::vector<DecodingItem>& items);

}  // namespace tessarik
