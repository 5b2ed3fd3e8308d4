#include "scan_index.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tessarik {

namespace {

// Ids beyond this get no slot (the archive's ids stay below 30,000).
constexpr int64_t kMaxIndexedId = int64_t{1} << 22;

// Runs of equal ids in a table sorted by id -> ranges indexed by id.
template <class T, class IdOf>
std::vector<std::pair<uint32_t, uint32_t>> ranges_by_id(std::span<const T> rows, IdOf id_of) {
  int64_t max_id = -1;
  for (const T& row : rows) max_id = std::max<int64_t>(max_id, id_of(row));
  std::vector<std::pair<uint32_t, uint32_t>> ranges(
      static_cast<size_t>(std::min(max_id, kMaxIndexedId - 1) + 1), {0, 0});
  for (size_t b = 0; b < rows.size();) {
    int32_t id = id_of(rows[b]);
    size_t e = b + 1;
    while (e < rows.size() && id_of(rows[e]) == id) ++e;
    if (id >= 0 && static_cast<size_t>(id) < ranges.size())
      ranges[static_cast<size_t>(id)] = {static_cast<uint32_t>(b), static_cast<uint32_t>(e)};
    b = e;
  }
  return ranges;
}

}  // namespace

ScanIndex::ScanIndex(const Db& db) {
  links_by_wmi_ = ranges_by_id(db.wmi_schemas().all(),
                               [](const ArchivedWmiSchema& r) { return r.wmi_id; });
  patterns_by_schema_ = ranges_by_id(db.patterns().all(),
                                     [](const ArchivedPattern& r) { return r.vin_schema_id; });
  const auto& patterns = db.patterns();
  for (size_t i = 0; i < patterns.size(); ++i)
    if (db.str(patterns[i].keys).find('#') != std::string_view::npos)
      formula_rows_.push_back(static_cast<uint32_t>(i));
}

const ScanIndex& ScanIndex::of(const Db& db) {
  thread_local uint64_t cached_serial = 0;
  thread_local const ScanIndex* cached = nullptr;
  if (cached != nullptr && cached_serial == db.serial()) return *cached;
  // Kept for the life of the process, like the archive itself.
  static std::mutex mu;
  static std::unordered_map<uint64_t, std::unique_ptr<const ScanIndex>> built;
  std::lock_guard lock(mu);
  auto& slot = built[db.serial()];
  if (!slot) slot = std::make_unique<const ScanIndex>(db);
  cached_serial = db.serial();
  cached = slot.get();
  return *cached;
}

std::span<const ArchivedWmiSchema> ScanIndex::links(const Db& db, int32_t wmi_id) const {
  if (wmi_id < 0 || static_cast<size_t>(wmi_id) >= links_by_wmi_.size())
    return db.wmi_schemas_for(wmi_id);
  auto [b, e] = links_by_wmi_[static_cast<size_t>(wmi_id)];
  return db.wmi_schemas().range(b, e);
}

std::span<const ArchivedPattern> ScanIndex::patterns(const Db& db, int32_t vin_schema_id) const {
  if (vin_schema_id < 0 || static_cast<size_t>(vin_schema_id) >= patterns_by_schema_.size())
    return db.patterns_for_schema(vin_schema_id);
  auto [b, e] = patterns_by_schema_[static_cast<size_t>(vin_schema_id)];
  return db.patterns().range(b, e);
}

std::span<const uint32_t> ScanIndex::formulas(uint32_t b, uint32_t e) const {
  auto lo = std::lower_bound(formula_rows_.begin(), formula_rows_.end(), b);
  auto hi = std::lower_bound(lo, formula_rows_.end(), e);
  return {lo, hi};
}

}  // namespace tessarik
