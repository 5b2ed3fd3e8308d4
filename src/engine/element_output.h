// Element output: the winning pass's items turned into the result's
// elements (lookup texts resolved, display order, breaks flattened). Engine layer.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "archive/db.h"
#include "base/function_ref.h"
#include "engine/decode.h"
#include "engine/result.h"
#include "engine/scratch.h"

namespace tessarik {

// The output elements of the chosen pass's items, in display order: group
// rank, element id, then item order. Consumes the items' texts.
std::vector<DecodedElement> build_elements(const Db& db, std::vector<DecodingItem>& items);

// What build_elements would output, without building it: each output item
// in the same order, with the value its element would show. Only the items
// whose element `wanted` accepts are visited; the others' values are never
// looked up. Consumes the visited items' values.
using OutputVisitor = FunctionRef<void(const DecodingItem& item, Text&& value)>;
void visit_outputs(const Db& db, std::vector<DecodingItem>& items, Scratch& scratch,
                   const ElementFilter& wanted, const OutputVisitor& visit);

// The attribute shape of the same items, built straight from them: each
// variable once, in the order of its first element, with that element's value
// (every value, for a multi-valued element). Equal to flattening
// build_elements' output, without building the provenance records.
// Consumes the items' texts. Replaces what `out` held and reuses its capacity.
void build_attributes(const Db& db, std::vector<DecodingItem>& items, Scratch& scratch,
                      std::vector<std::pair<std::string_view, FlatValue>>& out);

}  // namespace tessarik
