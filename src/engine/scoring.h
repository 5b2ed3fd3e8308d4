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
#include "engine/errors.h"

namespace tessarik {

// One decode pass over one candidate model year, judged. Its items do not
// hold the six correction items yet: only the chosen pass gets them.
struct Pass {
  std::vector<DecodingItem> items;
  errors::PassVerdict verdict;
  std::optional<int32_t> model_year;
  uint32_t pass_id = 0;
};

// The index of the best of `passes` (at least one) for a caller year;
// `descriptor` is the Vehicle Descriptor every pass would report.
size_t best_pass(const Db& db, std::span<const Pass> passes, std::optional<int32_t> caller_year,
                 std::string_view descriptor);

}  // namespace tessarik
