// Arrow arrays from the row phase's cells, and the per-column dictionaries
// that hand text columns to the Parquet writer as dictionary indices.
// Columnar layer.
//
// A column is built only from the rows that hold a value in it: one without
// a value in the chunk shares one zeroed buffer with the others (O(1) per
// column), and a text column is its values copied once into the Arrow data.
#pragma once

#include <arrow/api.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/hash.h"
#include "base/text_store.h"
#include "columnar/ids.h"
#include "columnar/row_phase.h"
#include "runtime/pool.h"

namespace tessarik {

// The values of one text column, numbered in order of first appearance over
// a whole stream, so that every batch's indices refer to a prefix of one
// growing dictionary. Most values are archive texts, which live for the
// process at one address each: those are looked up by address and length,
// never hashed byte by byte. Bounded (a Parquet dictionary page is kept well
// under the writer's page limit): a column of ever-new values, such as a
// corrected VIN, fills it and is written as plain text from then on.
class TextDictionary {
 public:
  // The index of `text`; `lives` when it lives for the process (an archive
  // text), else it is copied. Nothing once the dictionary is full.
  std::optional<int32_t> index(std::string_view text, bool lives);
  bool full() const { return full_; }
  // The values so far as one Utf8 array, rebuilt only after the dictionary grew.
  std::shared_ptr<arrow::Array> values();

 private:
  struct Slot {
    const char* data = nullptr;
    uint32_t length = 0;
    int32_t index = -1;
  };
  void remember_address(std::string_view text, int32_t index);

  std::vector<Slot> by_address_;  // open addressing; a power of two in size
  size_t addresses_ = 0;
  std::unordered_map<std::string_view, int32_t, FxHasher> by_content_;
  std::vector<std::string_view> values_;
  TextStore copies_;
  size_t page_bytes_ = 0;
  bool full_ = false;
  std::shared_ptr<arrow::Array> array_;
};

// One array per projected column for the planes' current chunk. With
// `dictionaries` (one per column), text columns that hold values come out
// dictionary-encoded (Int32 indices into their dictionary's values) while
// their dictionary has room, plain Utf8 otherwise; every other column has
// the type of the output schema.
arrow::ArrayVector cell_columns(WorkerPool& pool, std::span<const IdMeta> ids, const CellPlanes& cells,
                                std::span<TextDictionary> dictionaries);

}  // namespace tessarik
