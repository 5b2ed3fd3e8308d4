// NHTSA's flat result of a decode (the DecodeVinValues object of its vPIC
// API): one member per key of a fixed list, in that list's order, "" where
// the decode has no value, written as compact JSON. Records layer.
//
// The key list and which element fills which key come from the caller (the
// web service computes them from the element table once); this side only
// fills and writes, so that a batch of objects is built on the workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/lib.h"
#include "records/records.h"

namespace tessarik {

struct ElementTexts;  // record_scratch.h

class ValuesLayout {
 public:
  // Where an element's value and its attribute (lookup) id go: key positions,
  // or -1 for none. A multi-valued element joins its non-empty values.
  struct Target {
    int32_t element_id = 0;
    int32_t value_key = -1;
    int32_t id_key = -1;
    bool multi = false;
  };

  // Throws std::invalid_argument for a key position out of range, a
  // negative element id or one listed twice.
  ValuesLayout(std::vector<std::string> keys, const std::vector<Target>& targets, size_t vin_key);

  // The object of `result`, decoded from the VIN text `vin` (echoed as
  // given), in this thread's scratch buffer until its next JSON call.
  std::string_view json_view(const DecodeResult& result, std::string_view vin) const;
  // The same object of a decode of `vin` (echoed as given) against `db`,
  // taken straight from the decode's values without the full record.
  std::string_view decode_json_view(const Db& db, std::string_view vin, int64_t now,
                                    int32_t current_year,
                                    std::optional<int32_t> caller_year) const;

  size_t key_count() const { return member_heads_.size(); }

 private:
  // Whether an element fills a key.
  bool wanted(int32_t element_id) const {
    if (element_id < 0 || static_cast<size_t>(element_id) >= by_element_.size()) return false;
    const Target& t = by_element_[static_cast<size_t>(element_id)];
    return t.value_key != -1 || t.id_key != -1;
  }
  std::string_view write(std::span<const ElementTexts> elements, std::string_view vin) const;

  // `"key":"` with the ',' before every member but the first.
  std::vector<std::string> member_heads_;
  size_t heads_bytes_ = 0;
  std::vector<Target> by_element_;  // indexed by element id; value_key and id_key -1 when unused
  size_t vin_key_;
};

}  // namespace tessarik
