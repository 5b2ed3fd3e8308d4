// Decode entry points and the two result records.
//
// decode_full runs the whole pipeline for one VIN text against a clock that
// the caller supplies (batch, columnar and generation code freeze or share
// it); decode reads the wall clock once and uses the embedded archive.
// DecodeResult is the full record with per-element provenance; FlatResult
// is the attribute shape, one entry per public variable name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "archive/db.h"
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

// The instant a decode runs at: microseconds since the Unix epoch and the
// UTC calendar year of that instant.
struct Clock {
  int64_t now = 0;
  int32_t current_year = 1970;
};

// Reads the wall clock once: whole seconds (0 before the epoch).
Clock read_clock();
// Clock of a whole-second instant (microseconds saturate).
Clock clock_at(int64_t seconds);
// Proleptic Gregorian UTC year of a day count since 1970-01-01.
int32_t civil_year(int64_t days);

// The model years a decode tries for a normalised VIN and its WMI: a
// certain year, an ambiguous pair (primary, then alternate 30 years
// earlier), or none. Without a caller year the chosen pass's year is one of
// these, which is how corpus tools tell which candidate a decode settled on.
struct YearPlan {
  std::optional<int32_t> primary;
  std::optional<int32_t> alternate;  // only when ambiguous
  bool certain = true;
  bool ambiguous = false;
};
YearPlan plan_years(const Db& db, std::string_view vin, std::string_view wmi, int32_t current_year);

DecodeResult decode(std::string_view vin, std::optional<int32_t> caller_year);
DecodeResult decode_full(const Db& db, std::string_view vin, int64_t now, int32_t current_year,
                         std::optional<int32_t> caller_year);

// The element's decode text when it is public, else nothing.
std::optional<std::string_view> public_decode(const Db& db, const ArchivedElement& element);

FlatResult flatten(DecodeResult&& result);

// Compact JSON in this thread's scratch buffer, valid until the thread's next
// JSON call: for callers that copy it straight somewhere else.
std::string_view json_view(const DecodeResult& result);
std::string_view json_view(const FlatResult& result);

// Compact JSON, appended to `out`.
void write_json(const DecodeResult& result, std::string& out);
void write_json(const FlatResult& result, std::string& out);
std::string to_json(const DecodeResult& result);
std::string to_json(const FlatResult& result);

// --- Batch drivers (batch.cpp) ------------------------------------------------
//
// Decode many VINs on the process-wide worker pool against one clock reading.
// The VINs are handed out in locality order, so that each worker decodes runs
// of VINs sharing their first eight characters while its per-thread caches are
// warm; results come back in input order. `years` holds the caller year of
// each VIN; it may be empty (no caller years) and a VIN past its end has none.

// Which record a batch produces: DecodeResult or FlatResult.
enum class Shape { kFull, kAttributes };

using BatchRecords = std::variant<std::vector<DecodeResult>, std::vector<FlatResult>>;

// The positions 0..n-1 sorted by the first eight bytes of each VIN (a shorter
// text is padded with zero bytes), ties by position. At most 2^32-1 VINs.
std::vector<uint32_t> locality_order(std::span<const std::string> vins);

BatchRecords batch(const Db& db, std::span<const std::string> vins,
                   std::span<const std::optional<int32_t>> years, int64_t now,
                   int32_t current_year, Shape shape);

// Called on a worker with a VIN's input position and its JSON text as soon as
// the text is written, while it is still in that worker's cache.
using TextWritten = std::function<void(size_t, std::string_view)>;

// The JSON texts of a batch in input order. A batch of full records runs to
// gigabytes, so the texts are packed into a few large blocks instead of one
// allocation each.
class JsonTexts {
 public:
  JsonTexts() = default;
  JsonTexts(std::vector<std::string_view> texts, std::vector<std::unique_ptr<char[]>> blocks)
      : texts_(std::move(texts)), blocks_(std::move(blocks)) {}

  size_t size() const { return texts_.size(); }
  bool empty() const { return texts_.empty(); }
  std::string_view operator[](size_t i) const { return texts_[i]; }

 private:
  std::vector<std::string_view> texts_;
  std::vector<std::unique_ptr<char[]>> blocks_;
};

// The JSON text of each VIN's record, serialised on the workers.
JsonTexts batch_json(const Db& db, std::span<const std::string> vins,
                     std::span<const std::optional<int32_t>> years, int64_t now,
                     int32_t current_year, Shape shape, const TextWritten& written = nullptr);

// Writes a VIN's record, given its decode result and the VIN text as given,
// as JSON text in the writing thread's scratch buffer (json_view's contract).
using RecordWriter = std::function<std::string_view(DecodeResult&&, std::string_view vin)>;

// The same with records of the caller's own shape.
JsonTexts batch_json(const Db& db, std::span<const std::string> vins,
                     std::span<const std::optional<int32_t>> years, int64_t now,
                     int32_t current_year, const RecordWriter& write,
                     const TextWritten& written = nullptr);

}  // namespace tessarik
