/*
 * Memoises the archive lookups that the pattern scan repeats for each VIN. ScanIndex::of builds
 * one index per archive serial and keeps it for the life of the process. Each index holds lazily
 * filled per-id slot arrays. links and patterns cache a begin/end pair of table positions in one
 * atomic word. formulas caches only whether a schema has any formula-key pattern. probes caches a
 * built probe list per schema under a mutex. engine_model bisects a case-folded, trimmed copy of
 * the engine names that it builds the first time it is called.
 */
#include "scan_index.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "unicode.h"

namespace tessarik {

namespace {

// Ids beyond this get no slot (the archive's ids stay below 30,000).
constexpr int32_t kMaxSlots = int32_t{1} << 22;

// One slot per id up to the largest id in a table sorted by id.
template <class T, class IdOf>
size_t slots_for(const Table<T>& rows, IdOf id_of) {
  if (rows.empty()) return 0;
  int32_t max_id = id_of(rows[rows.size() - 1]);
  // Ids past kMaxSlots - 1 are left out; ids with no slot fall back to the uncached lookup in
  // memoised and in the slot checks.
  return max_id < 0 ? 0 : static_cast<size_t>(std::min(max_id, kMaxSlots - 1)) + 1;
}

template <class T, class Find>
std::span<const T> memoised(std::atomic<uint64_t>* slots, size_t n, int32_t id,
                            const Table<T>& table, Find find) {
  // A slot of 0 means not yet looked up. The top bit keeps a cached empty range (0, 0) from
  // reading as 0.
  constexpr uint64_t kFilled = uint64_t{1} << 63;
  if (id < 0 || static_cast<size_t>(id) >= n) return find(id);
  std::atomic<uint64_t>& slot = slots[static_cast<size_t>(id)];
  uint64_t v = slot.load(std::memory_order_relaxed);
  // Two threads may both miss and both store the same word. Each word holds the whole range, so
  // relaxed ordering is enough.
  if (v == 0) {
    std::span<const T> rows = find(id);
    uint64_t b = rows.empty() ? 0 : static_cast<uint64_t>(rows.data() - table.all().data());
    // Packs the begin row above bit 32 and the end row below it. For example, rows 5..8 store
    // kFilled | 5 << 32 | 8.
    v = kFilled | b << 32 | (b + rows.size());
    slot.store(v, std::memory_order_relaxed);
  }
  // Bit 63 shifts to bit 31 and is masked off, leaving the begin row; the low 32 bits are the end
  // row.
  return table.range(static_cast<uint32_t>(v >> 32) & 0x7fffffffu, static_cast<uint32_t>(v));
}

bool has_formula_key(const Db& db, const ArchivedPattern& p) {
  return db.str(p.keys).find('#') != std::string_view::npos;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether `folded` (already lower-cased) sorts before `s` lower-cased.
bool folded_less(std::string_view folded, std::string_view s) {
  // The comparison is applied both ways round, so it folds both sides.
  return std::lexicographical_compare(
      folded.begin(), folded.end(), s.begin(), s.end(), [](char a, char b) {
        // Folds both characters, so an entry sorts the same against any casing of the wanted name.
        return static_cast<unsigned char>(ascii_lower(a)) <
               static_cast<unsigned char>(ascii_lower(b));
      });
}

bool folded_equal(std::string_view folded, std::string_view s) {
  // Only `s` is folded, because `folded` is already lower case.
  return std::equal(folded.begin(), folded.end(), s.begin(), s.end(),
                    [](char a, char b) { return a == ascii_lower(b); });
}

std::vector<KeyProbe> build_probes(const Db& db, std::span<const ArchivedPattern> patterns) {
  // A pattern is only probed when its element id indexes a true entry of this table; ids that are
  // negative or out of range are skipped.
  const auto ok = db.pattern_element_ok();
  auto decodable = [&](const ArchivedPattern& p) {
    return p.element_id >= 0 && static_cast<size_t>(p.element_id) < ok.size() &&
           ok[static_cast<size_t>(p.element_id)];
  };
  std::vector<KeyProbe> probes;
  probes.reserve(static_cast<size_t>(std::count_if(patterns.begin(), patterns.end(), decodable)));
  for (size_t i = 0; i < patterns.size(); ++i) {
    const ArchivedPattern& p = patterns[i];
    if (!decodable(p)) continue;
    // Patterns with a class get a probe built from their regex; the others get one from their
    // literal keys.
    KeyProbe probe = flag(p.has_class) ? KeyProbe::form(db.str(p.regex))
                                       : KeyProbe::plain(db.str(p.keys));
    // Records the pattern's index within the span passed in, which for probes() is the schema's
    // pattern range.
    probe.position = static_cast<uint32_t>(i);
    probes.push_back(probe);
  }
  return probes;
}

}  // namespace

ScanIndex::ScanIndex(const Db& db) : db_(db) {
  // Both tables are sorted by the id, so their last row has the largest.
  wmi_slots_ = slots_for(db.wmi_schemas(), [](const ArchivedWmiSchema& r) { return r.wmi_id; });
  schema_slots_ = slots_for(db.vin_schemas(), [](const ArchivedVinSchema& r) { return r.id; });
  // make_unique of an array value-initialises it, so every slot starts at 0, the state memoised
  // reads as not yet filled.
  links_by_wmi_ = std::make_unique<Slot[]>(wmi_slots_);
  patterns_by_schema_ = std::make_unique<Slot[]>(schema_slots_);
  formulas_by_schema_ = std::make_unique<std::atomic<uint8_t>[]>(schema_slots_);
  probes_by_schema_ = std::make_unique<std::atomic<const std::vector<KeyProbe>*>[]>(schema_slots_);
}

const ScanIndex& ScanIndex::of(const Db& db) {
  // A per-thread cache of the last index used, so repeated calls for the same archive skip the
  // mutex.
  thread_local uint64_t cached_serial = 0;
  thread_local const ScanIndex* cached = nullptr;
  if (cached != nullptr && cached_serial == db.serial()) return *cached;
  // Kept for the life of the process, like the archive itself.
  static std::mutex mu;
  static std::unordered_map<uint64_t, std::unique_ptr<const ScanIndex>> built;
  std::lock_guard lock(mu);
  // Keyed by serial, so each archive gets its own index; built once under the lock and never
  // freed.
  auto& slot = built[db.serial()];
  if (!slot) slot = std::make_unique<const ScanIndex>(db);
  cached_serial = db.serial();
  cached = slot.get();
  return *cached;
}

std::span<const ArchivedWmiSchema> ScanIndex::links(int32_t wmi_id) const {
  return memoised(links_by_wmi_.get(), wmi_slots_, wmi_id, db_.wmi_schemas(),
                  [&](int32_t id) { return db_.wmi_schemas_for(id); });
}

std::span<const ArchivedPattern> ScanIndex::patterns(int32_t vin_schema_id) const {
  return memoised(patterns_by_schema_.get(), schema_slots_, vin_schema_id, db_.patterns(),
                  [&](int32_t id) { return db_.patterns_for_schema(id); });
}

void ScanIndex::formulas(int32_t vin_schema_id, std::vector<const ArchivedPattern*>& out) const {
  const bool slotted = vin_schema_id >= 0 && static_cast<size_t>(vin_schema_id) < schema_slots_;
  // A schema already known to have no formula-key patterns returns at once, without reading its
  // keys.
  if (slotted &&
      formulas_by_schema_[static_cast<size_t>(vin_schema_id)].load(std::memory_order_relaxed) ==
          kNone)
    return;
  // Appends to `out` rather than clearing it; `before` tells whether this schema added anything.
  const size_t before = out.size();
  for (const ArchivedPattern& p : patterns(vin_schema_id))
    if (has_formula_key(db_, p)) out.push_back(&p);
  if (slotted) {
    formulas_by_schema_[static_cast<size_t>(vin_schema_id)].store(
        out.size() == before ? kNone : kSome, std::memory_order_relaxed);
  }
}

const ArchivedEngineModel* ScanIndex::engine_model(std::string_view name) const {
  const auto& rows = db_.engine_models();
  // The name table is built on the first lookup, once, even when several threads race to it.
  std::call_once(engine_once_, [&] {
    engine_names_.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      std::string folded(trim_white_space(db_.str(rows[i].name)));
      for (char& c : folded) c = ascii_lower(c);
      engine_names_.emplace_back(std::move(folded), static_cast<uint32_t>(i));
    }
    // Sorts pairs, so equal folded names are ordered by row index, and lower_bound finds the
    // earliest row.
    std::sort(engine_names_.begin(), engine_names_.end());
  });
  const std::string_view wanted = trim_white_space(name);
  auto it = std::lower_bound(
      engine_names_.begin(), engine_names_.end(), wanted,
      [](const std::pair<std::string, uint32_t>& e, std::string_view w) {
        return folded_less(e.first, w);
      });
  // Returns null when no engine name matches, ignoring case and surrounding white space.
  if (it == engine_names_.end() || !folded_equal(it->first, wanted)) return nullptr;
  return &rows[it->second];
}

std::span<const KeyProbe> ScanIndex::probes(int32_t vin_schema_id) const {
  const bool slotted = vin_schema_id >= 0 && static_cast<size_t>(vin_schema_id) < schema_slots_;
  if (slotted) {
    const auto* list =
        probes_by_schema_[static_cast<size_t>(vin_schema_id)].load(std::memory_order_acquire);
    if (list != nullptr) return *list;
  }
  // Built outside the lock; a thread that loses the race drops its copy.
  std::vector<KeyProbe> built = build_probes(db_, patterns(vin_schema_id));
  std::lock_guard lock(probes_mu_);
  if (slotted) {
    auto& slot = probes_by_schema_[static_cast<size_t>(vin_schema_id)];
    // Another thread may have filled the slot while this one was building; its list wins.
    if (const auto* list = slot.load(std::memory_order_relaxed)) return *list;
    const auto& list = probe_lists_.emplace_back(std::move(built));
    slot.store(&list, std::memory_order_release);
    return list;
  }
  // Ids without a slot are cached in a map under the same lock, keyed by id.
  auto [it, fresh] = unslotted_probes_.try_emplace(vin_schema_id, nullptr);
  if (fresh) it->second = &probe_lists_.emplace_back(std::move(built));
  return *it->second;
}

}  // namespace tessarik
