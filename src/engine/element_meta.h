// Element metadata: what scoring and the output take from one element row
// (its weight, public decode, group rank and texts). Engine layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "archive/db.h"

namespace tessarik {

// What scoring and the output take from one element row.
struct ElementMeta {
  int64_t weight = 0;   // 0 without a row or a weight
  bool output = false;  // the row exists and is public
  uint32_t rank = 0;
  // Output elements that share a variable name share this index (below
  // ArchiveState::variable_count): the attribute shape keeps one entry per name.
  uint32_t variable_index = 0;
  std::string_view group_name, variable, code, data_type, decode;
};

// Element id -> its metadata (an entry for every id below the archive's
// element index size; ids without a row hold the defaults).
const std::vector<ElementMeta>& element_meta(const Db& db);

// The element's decode text when it is public, else nothing.
std::optional<std::string_view> public_decode(const Db& db, const ArchivedElement& element);

}  // namespace tessarik
