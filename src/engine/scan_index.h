// What the pattern scan looks up on every pass, memoised per archive.
// Engine layer.
//
// The scan asks, per VIN and pass, for a WMI's schema links and for each
// schema's patterns. Both are equal ranges of large sorted tables (the
// pattern table alone is 32 MB in the embedded subset, about 67 MB in NHTSA's
// full release), and bisecting them costs a cache miss per
// probe; here each range is bisected once per process and then read from a
// slot by id. The formula step also learns once per schema whether any of
// its keys holds a '#', so it need not read every key of every schema on
// every pass. A schema's keys are compiled on its first scan and kept, so
// that matching costs a few word operations per VIN-key position.
//
// Besides the ranges: WMI codes are found through a hash table instead of a
// string bisection of the WMI table; engine model names, matched trimmed and
// ignoring case, are folded once into a sorted list; lookup names are found
// by id through a table per lookup table; and make, manufacturer and vehicle
// type names, shown upper-cased, are upper-cased once per table.
//
// Nothing is scanned up front. Range slots are filled lock-free (racing
// threads compute the same value); the other tables are built once, on first
// use, under a run-once guard or a mutex. Results are exactly those of the Db
// helpers they stand for.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive/db.h"
#include "base/hash.h"
#include "base/once.h"
#include "engine/matcher.h"

namespace tessarik {

class ScanIndex {
 public:
  // The index of `db`: one per archive, held by the engine's state in the
  // Db (archive_state.h).
  static const ScanIndex& of(const Db& db);

  explicit ScanIndex(const Db& db);

  // The WMI rows whose code is `code`, in stored order; the first one is
  // Db::wmi_any(code).
  std::span<const ArchivedWmi> wmi_rows(std::string_view code) const;
  const ArchivedWmi* wmi_any(std::string_view code) const {
    const auto rows = wmi_rows(code);
    return rows.empty() ? nullptr : &rows.front();
  }

  // Same rows as Db::wmi_schemas_for / Db::patterns_for_schema /
  // Db::vin_schema / Db::makes_for_model / Db::wmi_makes_for.
  std::span<const ArchivedWmiSchema> links(int32_t wmi_id) const;
  std::span<const ArchivedPattern> patterns(int32_t vin_schema_id) const;
  const ArchivedVinSchema* vin_schema(int32_t id) const;
  std::span<const ArchivedMakeModel> makes_for_model(int32_t model_id) const;
  std::span<const ArchivedWmiMake> wmi_makes(int32_t wmi_id) const;

  // The keys of the schema's patterns whose element the scan may decode
  // (Db::pattern_element_ok), compiled; positions are within patterns().
  const SchemaKeys& keys(int32_t vin_schema_id) const;
  // Asks for the memory a scan of the schema's compiled keys reads first,
  // if they are compiled.
  void prefetch_keys(int32_t vin_schema_id) const;

  // Db::lookup through a table by id where the ids allow.
  std::optional<std::string_view> lookup(uint16_t table, int32_t id) const;
  // The same name upper-cased (unicode_upper); it lives as long as this index.
  std::optional<std::string_view> upper_lookup(uint16_t table, int32_t id) const;
  // The same name trimmed of white space (trim_white_space).
  std::optional<std::string_view> trimmed_lookup(uint16_t table, int32_t id) const;

  // The first engine model (in stored order) whose name, trimmed of white
  // space, equals `name` trimmed, ignoring ASCII case; null when none does.
  const ArchivedEngineModel* engine_model(std::string_view name) const;

  // The schema's formula-key patterns ('#' in the key), in stored order.
  // Appends to `out`; a schema without any costs one slot read.
  void formulas(int32_t vin_schema_id, std::vector<const ArchivedPattern*>& out) const;

 private:
  // A slot holds 0 until filled, then kFilled | begin << 32 | end.
  using Slot = std::atomic<uint64_t>;
  static constexpr uint64_t kFilled = uint64_t{1} << 63;
  enum Formulas : uint8_t { kUnknown = 0, kNone = 1, kSome = 2 };

  const Db& db_;
  size_t wmi_slots_ = 0;
  size_t schema_slots_ = 0;
  size_t model_slots_ = 0;
  size_t wmi_make_slots_ = 0;
  std::unique_ptr<Slot[]> links_by_wmi_;
  std::unique_ptr<Slot[]> patterns_by_schema_;
  std::unique_ptr<Slot[]> schema_rows_;
  std::unique_ptr<Slot[]> makes_by_model_;
  std::unique_ptr<Slot[]> makes_by_wmi_;
  std::unique_ptr<std::atomic<uint8_t>[]> formulas_by_schema_;
  // WMI codes of up to seven bytes (all real ones), packed with their length
  // into one word, in an open-addressing table; a count of 0 marks a free slot.
  struct WmiSlot {
    uint64_t code = 0;
    uint32_t begin = 0;
    uint32_t count = 0;
  };
  mutable Once wmi_once_;
  mutable std::vector<WmiSlot> wmi_table_;
  mutable int wmi_shift_ = 64;
  // Each row's name in another form, made once for all rows on first use.
  struct DerivedNames {
    Once once;
    std::vector<std::string_view> names;
  };
  // One lookup table: its rows, the position of each id (plus one) when the
  // ids are dense enough, and, once asked for, its names upper-cased or
  // trimmed.
  struct LookupTable {
    Once rows_once;
    std::span<const ArchivedLookupRow> rows;
    // Each row's name, read once: a look-up then costs one load, not a
    // row and its string offsets.
    std::vector<std::string_view> names;
    int32_t first_id = 0;
    std::vector<uint32_t> by_id;
    DerivedNames upper;
    std::deque<std::string> changed;  // the names that upper-casing changes
    DerivedNames trimmed;
  };
  // The table's row position of `id`, or nothing.
  std::optional<size_t> lookup_row(LookupTable& t, uint16_t table, int32_t id) const;
  // Row `id`'s name as `names` holds it, filled from every row's name by
  // `derive(table, name)` on first use.
  template <class Derive>
  std::optional<std::string_view> derived_lookup(uint16_t table, int32_t id,
                                                 DerivedNames LookupTable::*names,
                                                 Derive derive) const;
  std::unique_ptr<LookupTable[]> lookup_tables_;
  size_t lookup_table_count_ = 0;
  // Folded engine model names with their row positions, sorted.
  mutable Once engine_once_;
  mutable std::vector<std::pair<std::string, uint32_t>> engine_names_;
  // Db::patterns_for_schema, found through every kPatternStride-th row's
  // schema id: the pattern table is the archive's largest, and bisecting all
  // of it costs a cache and TLB miss a step on each schema's first use.
  std::span<const ArchivedPattern> find_patterns(int32_t vin_schema_id) const;
  static constexpr size_t kPatternStride = 256;
  mutable Once pattern_samples_once_;
  mutable std::vector<int32_t> pattern_samples_;
  // Compiled keys are published once, under keys_mu_, and never move.
  std::unique_ptr<std::atomic<const SchemaKeys*>[]> keys_by_schema_;
  mutable std::mutex keys_mu_;
  mutable std::deque<SchemaKeys> schema_keys_;
  mutable std::unordered_map<int32_t, const SchemaKeys*, FxHasher> unslotted_keys_;
};

}  // namespace tessarik
