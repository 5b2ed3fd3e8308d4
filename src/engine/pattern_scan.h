// PatternScan: which patterns of each VIN schema matched one VIN key, kept
// for the VIN's passes. Engine layer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tessarik {

// Per VIN: for each VIN schema scanned, the positions (relative to the
// schema's pattern range) of the patterns that passed the element filter and
// matched the VIN key. It depends only on the VIN key, so all passes share
// it. Two flat vectors rather than a map of vectors: a thread keeps one and
// clears it per VIN, so a scan allocates nothing once the capacity is there.
class PatternScan {
 public:
  // The hits of `schema`, if it was scanned; valid until the next add.
  std::optional<std::span<const uint32_t>> find(int32_t schema) const {
    auto it = lower(schema);
    if (it == entries_.end() || it->schema != schema) return std::nullopt;
    return std::span<const uint32_t>(hits_.data() + it->begin, it->end - it->begin);
  }

  // Records the hits of a schema not scanned yet; the result is valid until
  // the next add.
  std::span<const uint32_t> add(int32_t schema, std::span<const uint32_t> hits) {
    const auto begin = static_cast<uint32_t>(hits_.size());
    hits_.insert(hits_.end(), hits.begin(), hits.end());
    const auto end = static_cast<uint32_t>(hits_.size());
    entries_.insert(lower(schema), Entry{schema, begin, end});
    return std::span<const uint32_t>(hits_.data() + begin, end - begin);
  }

  size_t size() const { return entries_.size(); }
  void clear() {
    entries_.clear();
    hits_.clear();
  }

 private:
  struct Entry {
    int32_t schema;
    uint32_t begin, end;  // into hits_
  };
  std::vector<Entry>::const_iterator lower(int32_t schema) const {
    return std::lower_bound(entries_.begin(), entries_.end(), schema,
                            [](const Entry& e, int32_t s) { return e.schema < s; });
  }

  std::vector<Entry> entries_;  // by schema
  std::vector<uint32_t> hits_;
};

}  // namespace tessarik
