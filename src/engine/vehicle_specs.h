// Vehicle specs: the stage of a decode pass that adds the values of the
// vehicle-spec tables for the pass's model and year. Engine layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "archive/db.h"
#include "engine/decode.h"

namespace tessarik {

// Adds vehicle-spec values for elements the pass left empty (and note-like ones).
void append_vehicle_specs(const Db& db, std::string_view wmi, int32_t vehicle_type_id,
                          int32_t model_id, std::optional<int32_t> year,
                          std::vector<DecodingItem>& items);

}  // namespace tessarik
