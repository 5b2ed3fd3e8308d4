// The per-archive scan index: WMI links, schema pattern ranges and lookups.
// Engine layer.
#include "engine/scan_index.h"

#include <algorithm>
#include <bit>

#include "base/ascii.h"
#include "engine/archive_state.h"
#include "base/unicode.h"

namespace tessarik {

namespace {

// Ids beyond this get no slot; real ids stay far below it (the largest the
// slots see in the embedded archive is a model id, 37,355).
constexpr int32_t kMaxSlots = int32_t{1} << 22;

// One slot per id up to the largest id in a table sorted by id.
template <class T, class IdOf>
size_t slots_for(const Table<T>& rows, IdOf id_of) {
  // An empty table gets no slots; otherwise the table's last row holds the largest id, and the
  // count is that id plus one, capped at kMaxSlots. For example, a largest id of 37,355 gives
  // 37,356 slots, and a negative largest id gives none.
  if (rows.empty()) return 0;
  int32_t max_id = id_of(rows[rows.size() - 1]);
  return max_id < 0 ? 0 : static_cast<size_t>(std::min(max_id, kMaxSlots - 1)) + 1;
}

// Caches each id's row range in one 64-bit atomic slot: bit 63 marks it filled, bits 32-62 hold
// the begin index and the low 32 bits the end index, both into table.all(). The filled bit lets an
// empty result differ from an unset slot (0). Ids outside [0, n) call find every time. find must
// return a subspan of table.all(). Racing threads compute the same value and store it whole, so
// relaxed ordering suffices.
template <class T, class Find>
std::span<const T> memoised(std::atomic<uint64_t>* slots, size_t n, int32_t id,
                            const Table<T>& table, Find find) {
  constexpr uint64_t kFilled = uint64_t{1} << 63;
  if (id < 0 || static_cast<size_t>(id) >= n) return find(id);
  std::atomic<uint64_t>& slot = slots[static_cast<size_t>(id)];
  uint64_t v = slot.load(std::memory_order_relaxed);
  if (v == 0) {
    std::span<const T> rows = find(id);
    // An empty span's data pointer need not lie in the table, so it is stored as begin 0. Example:
    // rows 10 to 12 store kFilled | 10 << 32 | 13.
    uint64_t b = rows.empty() ? 0 : static_cast<uint64_t>(rows.data() - table.all().data());
    v = kFilled | b << 32 | (b + rows.size());
    slot.store(v, std::memory_order_relaxed);
  }
  // The mask drops the filled bit from the begin index; the cast to uint32_t keeps only the end
  // index.
  return table.range(static_cast<uint32_t>(v >> 32) & 0x7fffffffu, static_cast<uint32_t>(v));
}

// A pattern counts as a formula pattern when its keys contain '#'.
bool has_formula_key(const Db& db, const ArchivedPattern& p) {
  return db.str(p.keys).find('#') != std::string_view::npos;
}

constexpr size_t kPackedCodeBytes = 7;

// A code of up to seven bytes with its length in the top byte.
uint64_t packed_code(std::string_view code) {
  // The length sits in the top byte so that codes which differ only by trailing zero bytes pack
  // differently. The bytes fill the low seven bytes, first byte lowest, so code must be at most
  // kPackedCodeBytes long. Example: "1HG" packs to 3 << 56 | 'G' << 16 | 'H' << 8 | '1'.
  uint64_t packed = uint64_t{code.size()} << 56;
  for (size_t i = 0; i < code.size(); ++i)
    packed |= uint64_t{static_cast<unsigned char>(code[i])} << (8 * i);
  return packed;
}

// Whether `folded` (already lower-cased) sorts before `s` lower-cased.
bool folded_less(std::string_view folded, std::string_view s) {
  // The comparison is applied both ways round, so it folds both sides.
  return std::lexicographical_compare(
      folded.begin(), folded.end(), s.begin(), s.end(), [](char a, char b) {
        // Comparing as unsigned sorts bytes above 0x7f after ASCII, as std::sort on std::string
        // does for the stored names.
        return static_cast<unsigned char>(ascii_lower(a)) <
               static_cast<unsigned char>(ascii_lower(b));
      });
}

// Only s is lowered, since folded already is; the four-iterator std::equal also requires equal
// lengths.
bool folded_equal(std::string_view folded, std::string_view s) {
  return std::equal(folded.begin(), folded.end(), s.begin(), s.end(),
                    [](char a, char b) { return a == ascii_lower(b); });
}

// Keeps each pattern's index within the schema's span, so hits map back to positions in
// patterns(schema). Patterns whose element id falls outside pattern_element_ok, or is not ok
// there, are dropped. Class patterns give their stored regex form, and the others their raw keys.
SchemaKeys compile_keys(const Db& db, std::span<const ArchivedPattern> patterns) {
  const auto ok = db.pattern_element_ok();
  std::vector<SchemaKeys::Source> sources;
  sources.reserve(patterns.size());
  for (size_t i = 0; i < patterns.size(); ++i) {
    const ArchivedPattern& p = patterns[i];
    if (p.element_id < 0 || static_cast<size_t>(p.element_id) >= ok.size() ||
        !ok[static_cast<size_t>(p.element_id)])
      continue;
    const bool has_class = flag(p.has_class);
    sources.push_back({static_cast<uint32_t>(i), has_class, db.str(has_class ? p.regex : p.keys)});
  }
  return SchemaKeys(sources);
}

}  // namespace

// Only allocates here; every slot is filled lazily on first use. make_unique of an array
// value-initialises it, so memo slots start at 0 (unfilled) and key pointers at null.
ScanIndex::ScanIndex(const Db& db) : db_(db) {
  // Each table is sorted by the id it is found by, so its last row has the largest.
  wmi_slots_ = slots_for(db.wmi_schemas(), [](const ArchivedWmiSchema& r) { return r.wmi_id; });
  schema_slots_ = slots_for(db.vin_schemas(), [](const ArchivedVinSchema& r) { return r.id; });
  model_slots_ = slots_for(db.make_models(), [](const ArchivedMakeModel& r) { return r.model_id; });
  wmi_make_slots_ = slots_for(db.wmi_makes(), [](const ArchivedWmiMake& r) { return r.wmi_id; });
  links_by_wmi_ = std::make_unique<Slot[]>(wmi_slots_);
  patterns_by_schema_ = std::make_unique<Slot[]>(schema_slots_);
  schema_rows_ = std::make_unique<Slot[]>(schema_slots_);
  makes_by_model_ = std::make_unique<Slot[]>(model_slots_);
  makes_by_wmi_ = std::make_unique<Slot[]>(wmi_make_slots_);
  formulas_by_schema_ = std::make_unique<std::atomic<uint8_t>[]>(schema_slots_);
  keys_by_schema_ = std::make_unique<std::atomic<const SchemaKeys*>[]>(schema_slots_);
  lookup_table_count_ = db.lookup_index().size();
  lookup_tables_ = std::make_unique<LookupTable[]>(lookup_table_count_);
}

// One ScanIndex per archive, owned by its ArchiveState.
const ScanIndex& ScanIndex::of(const Db& db) { return ArchiveState::of(db).scan_index; }

std::span<const ArchivedWmiSchema> ScanIndex::links(int32_t wmi_id) const {
  return memoised(links_by_wmi_.get(), wmi_slots_, wmi_id, db_.wmi_schemas(),
                  [&](int32_t id) { return db_.wmi_schemas_for(id); });
}

std::span<const ArchivedPattern> ScanIndex::patterns(int32_t vin_schema_id) const {
  return memoised(patterns_by_schema_.get(), schema_slots_, vin_schema_id, db_.patterns(),
                  [&](int32_t id) { return find_patterns(id); });
}

// Finds a schema's pattern rows by binary search, narrowed by a sample of every kPatternStride-th
// row's schema id, built once and shared by all threads. This relies on the pattern table
// ascending by vin_schema_id.
std::span<const ArchivedPattern> ScanIndex::find_patterns(int32_t id) const {
  const std::span<const ArchivedPattern> rows = db_.patterns().all();
  pattern_samples_once_([&] {
    for (size_t i = 0; i < rows.size(); i += kPatternStride)
      pattern_samples_.push_back(rows[i].vin_schema_id);
  });
  const std::vector<int32_t>& s = pattern_samples_;
  // The first row at or after `from` whose id `past` accepts (ids ascend, so
  // those rows end the table). If sample k is the first one it accepts, the
  // row lies after sample k - 1's row and no later than sample k's.
  auto first_past = [&](size_t from, auto past) {
    // Example with a stride of 4, samples [1, 3, 7] and 12 rows: for schema >= 3 the first
    // accepting sample is k = 1, so only rows 0 to 3 are searched. When no sample accepts, k
    // equals the sample count and hi is clamped to rows.size().
    auto before = [&](int32_t schema) { return !past(schema); };
    const auto k =
        static_cast<size_t>(std::partition_point(s.begin(), s.end(), before) - s.begin());
    // Taking the larger value with from keeps the end search from starting before b.
    const size_t lo = std::max(from, k == 0 ? 0 : (k - 1) * kPatternStride);
    const size_t hi = std::min(k * kPatternStride, rows.size());
    const auto window = rows.subspan(lo, hi - lo);
    return lo + static_cast<size_t>(std::partition_point(window.begin(), window.end(),
                                                         [&](const ArchivedPattern& r) {
                                                           return before(r.vin_schema_id);
                                                         }) -
                                    window.begin());
  };
  // b is the first row with the id, and e the first row past it; an absent id gives b == e and an
  // empty span.
  const size_t b = first_past(0, [&](int32_t schema) { return schema >= id; });
  const size_t e = first_past(b, [&](int32_t schema) { return schema > id; });
  return rows.subspan(b, e - b);
}

// The single row pointer is wrapped as a one-element span so that memoised can store it as a
// range; an unknown id gives an empty span and so nullptr.
const ArchivedVinSchema* ScanIndex::vin_schema(int32_t id) const {
  auto find = [&](int32_t i) {
    const ArchivedVinSchema* row = db_.vin_schema(i);
    return row ? std::span(row, 1) : std::span<const ArchivedVinSchema>();
  };
  const auto rows = memoised(schema_rows_.get(), schema_slots_, id, db_.vin_schemas(), find);
  return rows.empty() ? nullptr : &rows.front();
}

std::span<const ArchivedMakeModel> ScanIndex::makes_for_model(int32_t model_id) const {
  return memoised(makes_by_model_.get(), model_slots_, model_id, db_.make_models(),
                  [&](int32_t id) { return db_.makes_for_model(id); });
}

std::span<const ArchivedWmiMake> ScanIndex::wmi_makes(int32_t wmi_id) const {
  return memoised(makes_by_wmi_.get(), wmi_make_slots_, wmi_id, db_.wmi_makes(),
                  [&](int32_t id) { return db_.wmi_makes_for(id); });
}

// Appends the schema's formula patterns to out. It caches only whether a slotted schema has any: a
// schema known to have none returns at once, while one that has some is rescanned on each call.
// Unslotted ids are always scanned.
void ScanIndex::formulas(int32_t vin_schema_id, std::vector<const ArchivedPattern*>& out) const {
  const bool slotted = vin_schema_id >= 0 && static_cast<size_t>(vin_schema_id) < schema_slots_;
  if (slotted &&
      formulas_by_schema_[static_cast<size_t>(vin_schema_id)].load(std::memory_order_relaxed) ==
          kNone)
    return;
  const size_t before = out.size();
  for (const ArchivedPattern& p : patterns(vin_schema_id))
    if (has_formula_key(db_, p)) out.push_back(&p);
  if (slotted) {
    formulas_by_schema_[static_cast<size_t>(vin_schema_id)].store(
        out.size() == before ? kNone : kSome, std::memory_order_relaxed);
  }
}

std::span<const ArchivedWmi> ScanIndex::wmi_rows(std::string_view code) const {
  const auto& wmis = db_.wmis();
  // Codes too long to pack go through a binary search over the code-sorted table, taking the run
  // of equal codes.
  if (code.size() > kPackedCodeBytes) {
    size_t b = db_.wmi_lower_bound(code), e = b;
    while (e < wmis.size() && db_.str(wmis[e].code) == code) ++e;
    return wmis.range(b, e);
  }
  wmi_once_([&] {
    // At most half full; the table is sorted by code, so equal codes are runs.
    wmi_table_.assign(std::bit_ceil(wmis.size() * 2 + 2), WmiSlot{});
    wmi_shift_ = 64 - std::countr_zero(wmi_table_.size());
    const size_t mask = wmi_table_.size() - 1;
    for (size_t b = 0; b < wmis.size();) {
      const std::string_view c = db_.str(wmis[b].code);
      size_t e = b + 1;
      while (e < wmis.size() && db_.str(wmis[e].code) == c) ++e;
      // Codes longer than seven bytes are left out here and served by the branch above.
      if (c.size() <= kPackedCodeBytes) {
        const uint64_t key = packed_code(c);
        size_t i = FxHasher()(key) >> wmi_shift_;
        while (wmi_table_[i].count != 0) i = (i + 1) & mask;
        wmi_table_[i] = {key, static_cast<uint32_t>(b), static_cast<uint32_t>(e - b)};
      }
      b = e;
    }
  });
  const uint64_t key = packed_code(code);
  const size_t mask = wmi_table_.size() - 1;
  // The product's high bits depend on every byte of the code.
  for (size_t i = FxHasher()(key) >> wmi_shift_;; i = (i + 1) & mask) {
    const WmiSlot& slot = wmi_table_[i];
    // An empty slot means no run has this code; linear probing never skips past an empty slot
    // during insertion.
    if (slot.count == 0) return {};
    if (slot.code == key) return wmis.range(slot.begin, slot.begin + slot.count);
  }
}

// Builds each table's rows and names once. When ids are compact (span at most 4 × rows + 1024), it
// also builds a dense by_id index holding row index + 1, so 0 means no row. Example: ids 5 to 9
// give first_id 5, and id 7 reads by_id[2]. Sparse tables fall back to binary search.
std::optional<size_t> ScanIndex::lookup_row(LookupTable& t, uint16_t table, int32_t id) const {
  t.rows_once([&] {
    const auto [b, e] = db_.lookup_index()[table];
    t.rows = db_.lookups().range(b, e);
    t.names.reserve(t.rows.size());
    for (const ArchivedLookupRow& row : t.rows) t.names.push_back(db_.str(row.name));
    // Rows are sorted by id; the first row of an id is the one Db::lookup finds.
    if (t.rows.empty()) return;
    // A span below 1 means the last id is below the first id.
    const int64_t span = int64_t{t.rows.back().id} - t.rows.front().id + 1;
    // Opening an archive checks the order; a table out of it is refused here too.
    if (span < 1) fatal("lookup table " + std::to_string(table) + " is not sorted by id");
    if (span > 4 * static_cast<int64_t>(t.rows.size()) + 1024) return;
    t.first_id = t.rows.front().id;
    t.by_id.assign(static_cast<size_t>(span), 0);
    for (size_t i = 0; i < t.rows.size(); ++i) {
      const int64_t k = int64_t{t.rows[i].id} - t.first_id;
      if (k < 0 || k >= span) fatal("lookup table " + std::to_string(table) + " is not sorted by id");
      uint32_t& slot = t.by_id[static_cast<size_t>(k)];
      // The zero test keeps the earliest row of a repeated id.
      if (slot == 0) slot = static_cast<uint32_t>(i + 1);
    }
  });
  if (!t.by_id.empty()) {
    const int64_t k = int64_t{id} - t.first_id;
    if (k < 0 || k >= static_cast<int64_t>(t.by_id.size())) return std::nullopt;
    const uint32_t slot = t.by_id[static_cast<size_t>(k)];
    if (slot == 0) return std::nullopt;
    return slot - 1;
  }
  const size_t i = lower_bound_by(t.rows, id, [](const ArchivedLookupRow& r) { return r.id; });
  if (i == t.rows.size() || t.rows[i].id != id) return std::nullopt;
  return i;
}

// A table number beyond the archive's lookup index yields nothing rather than an out-of-range
// access.
std::optional<std::string_view> ScanIndex::lookup(uint16_t table, int32_t id) const {
  if (table >= lookup_table_count_) return std::nullopt;
  LookupTable& t = lookup_tables_[table];
  const std::optional<size_t> i = lookup_row(t, table, id);
  if (!i) return std::nullopt;
  return t.names[*i];
}

// Each derivation, chosen by the member pointer, builds one name per row once, parallel to
// t.names, so the row index from lookup_row serves both.
template <class Derive>
std::optional<std::string_view> ScanIndex::derived_lookup(uint16_t table, int32_t id,
                                                          DerivedNames LookupTable::*names,
                                                          Derive derive) const {
  if (table >= lookup_table_count_) return std::nullopt;
  LookupTable& t = lookup_tables_[table];
  const std::optional<size_t> i = lookup_row(t, table, id);
  if (!i) return std::nullopt;
  DerivedNames& d = t.*names;
  d.once([&] {
    d.names.reserve(t.names.size());
    for (const std::string_view name : t.names) d.names.push_back(derive(t, name));
  });
  return d.names[*i];
}

std::optional<std::string_view> ScanIndex::upper_lookup(uint16_t table, int32_t id) const {
  return derived_lookup(table, id, &LookupTable::upper,
                        [](LookupTable& t, std::string_view name) -> std::string_view {
                          // Names with no lower-case letter are returned as they are; others
                          // return a view of an upper-cased copy kept in t.changed.
                          if (!has_lower_case(name)) return name;
                          return t.changed.emplace_back(unicode_upper(name));
                        });
}

std::optional<std::string_view> ScanIndex::trimmed_lookup(uint16_t table, int32_t id) const {
  return derived_lookup(table, id, &LookupTable::trimmed,
                        [](LookupTable&, std::string_view name) { return trim_white_space(name); });
}

// Builds once a sorted list of trimmed, ASCII-lower-cased names paired with row indexes. Sorting
// the pairs puts the lowest row index first among equal names, so lower_bound returns the earliest
// such row. Lookup trims the name and compares case-insensitively.
const ArchivedEngineModel* ScanIndex::engine_model(std::string_view name) const {
  const auto& rows = db_.engine_models();
  engine_once_([&] {
    engine_names_.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      std::string folded(trim_white_space(db_.str(rows[i].name)));
      for (char& c : folded) c = ascii_lower(c);
      engine_names_.emplace_back(std::move(folded), static_cast<uint32_t>(i));
    }
    std::sort(engine_names_.begin(), engine_names_.end());
  });
  const std::string_view wanted = trim_white_space(name);
  auto it = std::lower_bound(
      engine_names_.begin(), engine_names_.end(), wanted,
      [](const std::pair<std::string, uint32_t>& e, std::string_view w) {
        return folded_less(e.first, w);
      });
  if (it == engine_names_.end() || !folded_equal(it->first, wanted)) return nullptr;
  return &rows[it->second];
}

// Prefetches only keys already compiled; it never compiles them.
void ScanIndex::prefetch_keys(int32_t vin_schema_id) const {
  if (vin_schema_id < 0 || static_cast<size_t>(vin_schema_id) >= schema_slots_) return;
  const auto id = static_cast<size_t>(vin_schema_id);
  if (const SchemaKeys* keys = keys_by_schema_[id].load(std::memory_order_acquire)) keys->prefetch();
}

// A double-checked cache: an acquire load returns published keys; otherwise it compiles outside
// the lock, rechecks under keys_mu_, stores the result in schema_keys_ and publishes the pointer
// with release. Unslotted ids compile on each call, and the first copy stored in unslotted_keys_
// is kept.
const SchemaKeys& ScanIndex::keys(int32_t vin_schema_id) const {
  const bool slotted = vin_schema_id >= 0 && static_cast<size_t>(vin_schema_id) < schema_slots_;
  if (slotted) {
    const SchemaKeys* keys =
        keys_by_schema_[static_cast<size_t>(vin_schema_id)].load(std::memory_order_acquire);
    if (keys != nullptr) return *keys;
  }
  // Compiled outside the lock; a thread that loses the race drops its copy.
  SchemaKeys built = compile_keys(db_, patterns(vin_schema_id));
  std::lock_guard lock(keys_mu_);
  if (slotted) {
    auto& slot = keys_by_schema_[static_cast<size_t>(vin_schema_id)];
    if (const SchemaKeys* keys = slot.load(std::memory_order_relaxed)) return *keys;
    const SchemaKeys& keys = schema_keys_.emplace_back(std::move(built));
    slot.store(&keys, std::memory_order_release);
    return keys;
  }
  auto [it, fresh] = unslotted_keys_.try_emplace(vin_schema_id, nullptr);
  if (fresh) it->second = &schema_keys_.emplace_back(std::move(built));
  return *it->second;
}

}  // namespace tessarik
