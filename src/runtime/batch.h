// Batch drivers: many VINs decoded on the process-wide worker pool, results
// in input order, as records or as their JSON texts. Runtime layer.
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
#include "engine/result.h"

namespace tessarik {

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

// The records of a batch in input order; given `decode_order`, in the order
// they were decoded instead, which it then holds (record k is that of input
// position (*decode_order)[k]): a caller that walks them in that order finds
// them where the workers allocated them, one after another.
BatchRecords batch(const Db& db, std::span<const std::string> vins,
                   std::span<const std::optional<int32_t>> years, int64_t now,
                   int32_t current_year, Shape shape,
                   std::vector<uint32_t>* decode_order = nullptr);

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

// Decodes a VIN text (with its caller year) and writes its record as JSON
// text in the writing thread's scratch buffer (json_view's contract).
using RecordWriter =
    std::function<std::string_view(std::string_view vin, std::optional<int32_t> caller_year)>;

// The same with records of the caller's own shape and decode.
JsonTexts batch_json(std::span<const std::string> vins,
                     std::span<const std::optional<int32_t>> years, const RecordWriter& write,
                     const TextWritten& written = nullptr);

}  // namespace tessarik
