// The records layer's part of a thread's Scratch: the buffers one record's
// JSON is built in, reused from record to record. Records layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "engine/scratch.h"

namespace tessarik {

// One output variable of a values object as it is being gathered.
struct FoundValue {
  int32_t element_id;
  std::string_view value;
  std::string_view attribute_id;
  std::string joined;  // backs `value` once a second value is joined on
};

// One output element of a values-only decode, kept until its object is written.
struct GatheredValue {
  int32_t element_id;
  Text value;
  Text attribute_id;
};

// One element's texts as a values object reads them.
struct ElementTexts {
  int32_t element_id;
  std::string_view value;
  std::string_view attribute_id;
};

struct RecordScratch {
  // The record being written (json::record_buffer); grows, never shrinks.
  std::unique_ptr<char[]> json;
  size_t json_size = 0;
  // ValuesLayout::json_view's working lists.
  std::vector<FoundValue> found;
  std::vector<int32_t> found_at;  // element id -> position in `found`, or -1
  std::vector<std::string_view> values;
  std::vector<GatheredValue> gathered;
  std::vector<ElementTexts> elements;
};

}  // namespace tessarik
