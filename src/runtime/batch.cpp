// Batch drivers: many VINs decoded on the worker pool, results in input order.
// Runtime layer.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/fatal.h"
#include "engine/lib.h"
#include "runtime/batch.h"
#include "records/records.h"
#include "runtime/pool.h"
#include "base/prefault.h"

namespace tessarik {

namespace {

// The first eight bytes as a big-endian number, zero-padded on the right, so
// that comparing keys compares the prefixes byte by byte.
uint64_t sort_key(const std::string& vin) {
  uint64_t key = 0;
  const size_t n = vin.size() < 8 ? vin.size() : 8;
  for (size_t i = 0; i < 8; ++i) {
    key = (key << 8) | (i < n ? static_cast<unsigned char>(vin[i]) : 0u);
  }
  return key;
}

std::vector<uint32_t> locality_order(WorkerPool& pool, std::span<const std::string> vins) {
  if (vins.size() > std::numeric_limits<uint32_t>::max()) {
    fatal("a batch holds at most 4294967295 VINs, got " + std::to_string(vins.size()));
  }
  const auto n = static_cast<uint32_t>(vins.size());
  // Keys computed once rather than at every comparison; the position breaks
  // ties, which makes the processing order reproducible.
  std::vector<std::pair<uint64_t, uint32_t>> keyed(n);
  parallel_for(pool, n, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) keyed[i] = {sort_key(vins[i]), static_cast<uint32_t>(i)};
  });
  parallel_sort(pool, std::span(keyed), std::less<>());
  std::vector<uint32_t> order(n);
  for (uint32_t k = 0; k < n; ++k) order[k] = keyed[k].second;
  return order;
}

// Runs `per_vin(chunk, i, vin, caller_year)` for every VIN (input position
// i) in locality order on the pool and returns the results in input order,
// or, given `decode_order`, in the order they were decoded, which it then
// holds (result k is that of input position (*decode_order)[k]).
// Each range of VINs a worker claims has its own `Chunk`, built from the
// range's length and handed to `done` when the range is through.
template <class T, class Chunk, class PerVin, class Done>
std::vector<T> run_batch(std::span<const std::string> vins,
                         std::span<const std::optional<int32_t>> years, PerVin per_vin,
                         Done done, std::vector<uint32_t>* decode_order = nullptr) {
  auto pool = batch_pool();
  std::vector<uint32_t> order = locality_order(*pool, vins);
  const size_t n = order.size();

  std::vector<T> slots(n);
  std::atomic<size_t> writes{0};
  parallel_for(*pool, n, [&](size_t b, size_t e) {
    Chunk chunk(e - b);
    for (size_t k = b; k < e; ++k) {
      const uint32_t i = order[k];
      const std::optional<int32_t> year = i < years.size() ? years[i] : std::nullopt;
      slots[k] = per_vin(chunk, i, vins[i], year);
    }
    done(chunk);
    writes.fetch_add(e - b, std::memory_order_relaxed);
  });
  if (writes.load() != n) {
    fatal("batch expected " + std::to_string(n) + " result writes but counted " +
          std::to_string(writes.load()));
  }

  if (decode_order != nullptr) {
    *decode_order = std::move(order);
    return slots;
  }
  std::vector<T> out(n);
  for (size_t k = 0; k < n; ++k) out[order[k]] = std::move(slots[k]);
  return out;
}

struct NoChunk {
  explicit NoChunk(size_t) {}
};
constexpr auto kNothingToDo = [](NoChunk&) {};

// The texts of one range of a batch, copied one after another into blocks.
// Blocks start at a size that fits the range and double up to a cap, so a
// range needs few of them and wastes at most part of its last.
class TextBlocks {
 public:
  explicit TextBlocks(size_t vins)
      : next_size_(std::clamp(vins * kTypicalText, kMinBlock, kMaxBlock)) {}

  std::string_view add(std::string_view text) {
    if (text.size() > left_) new_block(text.size());
    char* at = cursor_;
    mapped_.before_writing(at + text.size());
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    cursor_ += text.size();
    left_ -= text.size();
    return {at, text.size()};
  }

  std::vector<std::unique_ptr<char[]>> blocks;

 private:
  static constexpr size_t kTypicalText = 4 << 10;
  static constexpr size_t kMinBlock = 64 << 10;
  static constexpr size_t kMaxBlock = 16 << 20;

  void new_block(size_t need) {
    const size_t size = std::max(need, next_size_);
    next_size_ = std::min(2 * next_size_, kMaxBlock);
    blocks.push_back(std::make_unique_for_overwrite<char[]>(size));
    cursor_ = blocks.back().get();
    left_ = size;
    mapped_ = PrefaultAhead(cursor_, cursor_ + size);
  }

  size_t next_size_;
  PrefaultAhead mapped_{nullptr, nullptr};
  char* cursor_ = nullptr;
  size_t left_ = 0;
};

}  // namespace

std::vector<uint32_t> locality_order(std::span<const std::string> vins) {
  return locality_order(*batch_pool(), vins);
}

BatchRecords batch(const Db& db, std::span<const std::string> vins,
                   std::span<const std::optional<int32_t>> years, int64_t now,
                   int32_t current_year, Shape shape, std::vector<uint32_t>* decode_order) {
  if (shape == Shape::kFull) {
    return run_batch<DecodeResult, NoChunk>(
        vins, years,
        [&](NoChunk&, size_t, const std::string& vin, auto year) {
          return decode_full(db, vin, now, current_year, year);
        },
        kNothingToDo, decode_order);
  }
  return run_batch<FlatResult, NoChunk>(
      vins, years,
      [&](NoChunk&, size_t, const std::string& vin, auto year) {
        return decode_attributes(db, vin, now, current_year, year);
      },
      kNothingToDo, decode_order);
}

namespace {

// The JSON text of each VIN as `text(vin, caller_year)` writes it, in input
// order (json_view's contract: the text lives in the worker's scratch until
// its next record).
template <class WriteText>
JsonTexts json_texts(std::span<const std::string> vins,
                     std::span<const std::optional<int32_t>> years, WriteText text,
                     const TextWritten& written) {
  std::mutex blocks_mutex;
  std::vector<std::unique_ptr<char[]>> blocks;
  std::vector<std::string_view> texts = run_batch<std::string_view, TextBlocks>(
      vins, years,
      [&](TextBlocks& chunk, size_t i, const std::string& vin, auto year) {
        const std::string_view added = chunk.add(text(vin, year));
        if (written) written(i, added);
        return added;
      },
      [&](TextBlocks& chunk) {
        std::lock_guard<std::mutex> lock(blocks_mutex);
        for (auto& block : chunk.blocks) blocks.push_back(std::move(block));
      });
  return JsonTexts(std::move(texts), std::move(blocks));
}

}  // namespace

JsonTexts batch_json(const Db& db, std::span<const std::string> vins,
                     std::span<const std::optional<int32_t>> years, int64_t now,
                     int32_t current_year, Shape shape, const TextWritten& written) {
  if (shape == Shape::kFull) {
    return json_texts(
        vins, years,
        [&](const std::string& vin, std::optional<int32_t> year) {
          return json_view(decode_full(db, vin, now, current_year, year));
        },
        written);
  }
  return json_texts(
      vins, years,
      [&](const std::string& vin, std::optional<int32_t> year) {
        return attributes_json_view(db, vin, now, current_year, year);
      },
      written);
}

JsonTexts batch_json(std::span<const std::string> vins,
                     std::span<const std::optional<int32_t>> years, const RecordWriter& write,
                     const TextWritten& written) {
  return json_texts(
      vins, years,
      [&](const std::string& vin, std::optional<int32_t> year) { return write(vin, year); },
      written);
}

}  // namespace tessarik
