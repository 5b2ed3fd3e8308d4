// Decode entry points: one VIN text through the whole pipeline (year plan,
// passes, scoring, element output). Engine layer; the pass driver.
//
// decode_full runs the whole pipeline for one VIN text against a clock that
// the caller supplies (batch, columnar and generation code freeze or share
// it); decode reads the wall clock once and uses the embedded archive.
// decode_attributes is either, in the attribute shape.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "archive/db.h"
#include "base/clock.h"
#include "engine/element_meta.h"
#include "engine/element_output.h"
#include "engine/result.h"
#include "engine/year_plan.h"

namespace tessarik {

DecodeResult decode(std::string_view vin, std::optional<int32_t> caller_year);
DecodeResult decode_full(const Db& db, std::string_view vin, int64_t now, int32_t current_year,
                         std::optional<int32_t> caller_year);

// The same decode in the attribute shape, written straight from the chosen
// pass's items (equal to flatten(decode_full(...)), without the provenance
// records in between).
FlatResult decode_attributes(std::string_view vin, std::optional<int32_t> caller_year);
FlatResult decode_attributes(const Db& db, std::string_view vin, int64_t now,
                             int32_t current_year, std::optional<int32_t> caller_year);
// The same, into `out`, whose buffers are reused: for a caller that writes
// each record out before it decodes the next.
void decode_attributes(const Db& db, std::string_view vin, int64_t now, int32_t current_year,
                       std::optional<int32_t> caller_year, FlatResult& out);

// The same decode, delivering only what the columns need: each output
// element that `wanted` accepts (as decode_full's elements, in their order)
// to `visit` with its value; returns the model year of the chosen pass.
std::optional<int32_t> decode_values(const Db& db, std::string_view vin, int64_t now,
                                     int32_t current_year, std::optional<int32_t> caller_year,
                                     const ElementFilter& wanted, const OutputVisitor& visit);

}  // namespace tessarik
