// Batch drivers: many VINs decoded on the worker pool, results in input order.
#include <atomic>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "fatal.h"
#include "lib.h"
#include "pool.h"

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

// Runs `per_vin(vin, caller_year)` for every VIN in locality order on the
// pool and returns the results in input order.
template <class T, class PerVin>
std::vector<T> run_batch(std::span<const std::string> vins,
                         std::span<const std::optional<int32_t>> years, PerVin per_vin) {
  auto pool = batch_pool();
  const std::vector<uint32_t> order = locality_order(*pool, vins);
  const size_t n = order.size();

  std::vector<T> slots(n);
  std::atomic<size_t> writes{0};
  parallel_for(*pool, n, [&](size_t b, size_t e) {
    for (size_t k = b; k < e; ++k) {
      const uint32_t i = order[k];
      const std::optional<int32_t> year = i < years.size() ? years[i] : std::nullopt;
      slots[k] = per_vin(vins[i], year);
    }
    writes.fetch_add(e - b, std::memory_order_relaxed);
  });
  if (writes.load() != n) {
    fatal("batch expected " + std::to_string(n) + " result writes but counted " +
          std::to_string(writes.load()));
  }

  std::vector<T> out(n);
  for (size_t k = 0; k < n; ++k) out[order[k]] = std::move(slots[k]);
  return out;
}

}  // namespace

std::vector<uint32_t> locality_order(std::span<const std::string> vins) {
  return locality_order(*batch_pool(), vins);
}

BatchRecords batch(const Db& db, std::span<const std::string> vins,
                   std::span<const std::optional<int32_t>> years, int64_t now,
                   int32_t current_year, Shape shape) {
  if (shape == Shape::kFull) {
    return run_batch<DecodeResult>(vins, years, [&](const std::string& vin, auto year) {
      return decode_full(db, vin, now, current_year, year);
    });
  }
  return run_batch<FlatResult>(vins, years, [&](const std::string& vin, auto year) {
    return flatten(decode_full(db, vin, now, current_year, year));
  });
}

std::vector<std::string> batch_json(const Db& db, std::span<const std::string> vins,
                                    std::span<const std::optional<int32_t>> years, int64_t now,
                                    int32_t current_year, Shape shape) {
  if (shape == Shape::kFull) {
    return run_batch<std::string>(vins, years, [&](const std::string& vin, auto year) {
      return to_json(decode_full(db, vin, now, current_year, year));
    });
  }
  return run_batch<std::string>(vins, years, [&](const std::string& vin, auto year) {
    return to_json(flatten(decode_full(db, vin, now, current_year, year)));
  });
}

}  // namespace tessarik
