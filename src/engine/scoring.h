// Scoring: the outcome of one decode pass and the choice between passes
// (penalties of error codes, element weights, evidence, year). Engine layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive/db.h"
#include "engine/decode.h"

namespace tessarik {

// One decode pass over one candidate model year, judged.
struct Pass {
  std::vector<DecodingItem> items;
  std::vector<int32_t> error_codes;
  std::string corrected_vin;
  std::optional<int32_t> model_year;
  uint32_t pass_id = 0;
  bool check_digit_valid = false;
};

// The index of the best of `passes` (at least one) for a caller year.
size_t best_pass(const Db& db, std::span<const Pass> passes, std::optional<int32_t> caller_year);

}  // namespace tessarik
