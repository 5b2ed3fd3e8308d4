// The pattern scan: one decode pass over one candidate model year.
// Engine layer.
//
// decode_core resolves the WMI, selects the VIN schemas whose year range
// covers the pass year, matches their pattern keys against the VIN key,
// keeps one winning value per element and expands engine models, the WMI,
// the model year, formulas, the make, unit conversions, vehicle specs and
// defaults into further items. Lookup values are left as the label "XXX";
// the pass driver resolves them for the winning pass only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "archive/db.h"
#include "base/function_ref.h"
#include "base/text.h"
#include "engine/pattern_scan.h"
#include "engine/scratch.h"

namespace tessarik {

// The placeholder value of an item whose lookup is not resolved yet.
inline constexpr std::string_view kUnresolved = "XXX";

struct DecodingItem {
  Text keys;
  Text attribute_id;
  Text value;
  Text source;
  std::optional<int64_t> created_on;
  std::optional<int32_t> pattern_id;
  std::optional<int32_t> vin_schema_id;
  std::optional<int32_t> wmi_id;
  int32_t element_id = 0;
  int32_t priority = 0;
  bool to_be_qced = false;
};

// Item lists that keep their capacity from pass to pass on one thread (in its
// Scratch): a pass's list holds a few dozen items of a few hundred bytes.
class ItemLists {
 public:
  // An empty list, with the capacity a recycled one had.
  std::vector<DecodingItem> take();
  // Takes `items` back for a later pass.
  void recycle(std::vector<DecodingItem>&& items);

 private:
  std::vector<std::vector<DecodingItem>> spare_;
};

// Which element ids a caller wants.
using ElementFilter = FunctionRef<bool(int32_t element_id)>;

struct CoreResult {
  std::vector<DecodingItem> items;
  bool wmi_found = false;
};

// These are free functions of namespace tessarik (not a nested `decode`
// namespace), because `tessarik::decode` is the single-VIN entry point.
// With `kept`, items of other elements are left out of the pattern, formula
// and engine items; `kept` must accept every element the later stages read
// (ArchiveState::derivation_inputs). The pass is then fit only to read the
// kept elements' values, neither to be scored nor judged.
CoreResult decode_core(const Db& db, std::string_view wmi, std::string_view vin_key,
                       std::optional<int32_t> year, std::string_view year_keys, int64_t now,
                       PatternScan& scan, Scratch& scratch,
                       const ElementFilter* kept = nullptr);

// Adds one converted item per target element the pass left empty.
void append_conversions(const Db& db, std::vector<DecodingItem>& items, Scratch& scratch);

// Decimal i32: optional leading '+' or '-', one or more digits, no overflow.
// Inline: it runs for most items, and an optional returned from a call
// costs a stalled reload of the stack slot it was assembled in.
inline std::optional<int32_t> parse_i32(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
    if (v > int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(v);
}

}  // namespace tessarik
