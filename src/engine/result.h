// The two result records of a decode: DecodeResult, the full record with
// per-element provenance, and FlatResult, the attribute shape. Engine layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/text.h"

namespace tessarik {

struct DecodedElement {
  std::string_view group_name;  // archive texts
  std::string_view variable;
  Text value;
  int32_t element_id = 0;
  Text attribute_id;
  std::string_view code;
  std::string_view data_type;
  std::string_view decode;
  Text source;
  std::optional<int32_t> pattern_id;
  std::optional<int32_t> vin_schema_id;
  Text keys;
  std::optional<int64_t> created_on;
  std::optional<int32_t> wmi_id;
  bool to_be_qced = false;
};

struct DecodeResult {
  std::string vin;
  std::string wmi;
  std::string descriptor;
  std::optional<int32_t> model_year;
  std::vector<int32_t> error_codes;
  bool check_digit_valid = false;
  std::string corrected_vin;
  std::vector<DecodedElement> elements;
};

// One attribute value: a single text, or every value of a multi-valued element.
using FlatValue = std::variant<Text, std::vector<Text>>;

struct FlatResult {
  std::string vin;
  std::string wmi;
  std::string descriptor;
  std::optional<int32_t> model_year;
  std::vector<int32_t> error_codes;
  bool check_digit_valid = false;
  std::string corrected_vin;
  std::vector<std::pair<std::string_view, FlatValue>> attributes;
};

}  // namespace tessarik
