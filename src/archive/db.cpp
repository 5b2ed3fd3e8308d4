// Db over a byte image: header and table checks, row lookups, and the
// process-wide handle. Archive layer.
#include "archive/db.h"

#include <atomic>
#include <cstring>

#include "archive/archive_file.h"

namespace tessarik {

// Every fatal condition in the archive layer comes out as a thrown FatalError carrying the
// message, so this call never returns normally.
void fatal(const std::string& message) { throw FatalError(message); }

namespace {

// Raised by require_real when the archive holds no WMI rows.
constexpr char kPlaceholderMessage[] =
    "tessarik: this binary embeds the EMPTY placeholder artifact, so every decode "
    "would be wrong. Rebuild the module with real data: build the archive with "
    "tools/build_archive.py and reinstall with the build-time environment variable "
    "TESSARIK_DATA set to the absolute path of that data file (for example "
    "TESSARIK_DATA=/abs/path/vpic.tessarik pip install .).";

// Copies through memcpy because `at` need not be aligned for a uint32_t. The caller must already
// know that at + 4 lies inside the image.
uint32_t read_u32(std::span<const std::byte> image, size_t at) {
  uint32_t v;
  std::memcpy(&v, image.data() + at, sizeof v);
  return v;
}

}  // namespace

Db::Db(std::span<const std::byte> image) : image_(image) {
  // Relaxed order is enough because only the uniqueness of each serial matters, not how it is
  // ordered against other memory.
  static std::atomic<uint64_t> next_serial{1};
  serial_ = next_serial.fetch_add(1, std::memory_order_relaxed);
  // The smallest image accepted is 64 + 176 = 240 bytes: a header and a root record, even when
  // every table is empty.
  if (image.size() < kHeaderSize + sizeof(ArchivedRoot)) {
    fatal("embedded artifact header is valid: artifact of " + std::to_string(image.size()) +
          " bytes is too short");
  }
  // The format word sits at byte 8 of the header.
  uint32_t format = read_u32(image, 8);
  if (format != kArchiveFormat) {
    fatal("embedded artifact header is valid: artifact format " + std::to_string(format) +
          " != " + std::to_string(kArchiveFormat));
  }
  // Checked before any row is read in place, because the row structs are cast directly onto the
  // image bytes.
  if (reinterpret_cast<uintptr_t>(image.data()) % 16 != 0) {
    fatal("archive image is not 16-byte aligned");
  }
  // The root record fills the last 176 bytes of the image.
  root_ = reinterpret_cast<const ArchivedRoot*>(image.data() + image.size() - sizeof(ArchivedRoot));
  const ArchivedRoot& r = *root_;
  // Each table() call checks the bounds and alignment of one root vector, so a malformed vector is
  // fatal here rather than at first use.
  auto bytes = table<char>(r.string_bytes);
  string_bytes_ = bytes.all();
  string_offsets_ = table<uint32_t>(r.string_offsets).all();
  wmis_ = table<ArchivedWmi>(r.wmis);
  wmi_schemas_ = table<ArchivedWmiSchema>(r.wmi_schemas);
  vin_schemas_ = table<ArchivedVinSchema>(r.vin_schemas);
  patterns_ = table<ArchivedPattern>(r.patterns);
  elements_ = table<ArchivedElement>(r.elements);
  make_models_ = table<ArchivedMakeModel>(r.make_models);
  wmi_makes_ = table<ArchivedWmiMake>(r.wmi_makes);
  engine_models_ = table<ArchivedEngineModel>(r.engine_models);
  engine_patterns_ = table<ArchivedEnginePattern>(r.engine_patterns);
  defaults_ = table<ArchivedDefaultValue>(r.defaults);
  vin_exceptions_ = table<ArchivedVinException>(r.vin_exceptions);
  conversions_ = table<ArchivedConversion>(r.conversions);
  lookups_ = table<ArchivedLookupRow>(r.lookups);
  cover_vins_ = table<ArchivedString>(r.cover_vins);
  vspec_schemas_ = table<ArchivedVSpecSchema>(r.vspec_schemas);
  vspec_schema_patterns_ = table<ArchivedVSpecSchemaPattern>(r.vspec_schema_patterns);
  vspec_patterns_ = table<ArchivedVSpecPattern>(r.vspec_patterns);
  vspec_schema_models_ = table<ArchivedVSpecSchemaModel>(r.vspec_schema_models);
  vspec_schema_years_ = table<ArchivedVSpecSchemaYear>(r.vspec_schema_years);
}

template <class T>
Table<T> Db::table(const ArchivedVec& v) const {
  // An empty vector gives an empty table without any check on its offset.
  if (v.count == 0) return Table<T>();
  const std::byte* base = image_.data();
  // The target is relative to the vector field itself.
  auto field = reinterpret_cast<const std::byte*>(&v) - base;
  // Example: a field at byte 1000 with offset -200 and 4 rows of 8 bytes gives start 800. That
  // needs 800 + 32 bytes to fit in the image and 800 to be a multiple of alignof(T).
  int64_t start = static_cast<int64_t>(field) + v.offset;
  // Widened to 64 bits so that count times row size cannot wrap.
  uint64_t bytes = static_cast<uint64_t>(v.count) * sizeof(T);
  if (start < 0 || static_cast<uint64_t>(start) + bytes > image_.size() ||
      start % alignof(T) != 0) {
    fatal("archive vector at byte " + std::to_string(field) + " lies outside the image");
  }
  return Table<T>(std::span<const T>(reinterpret_cast<const T*>(base + start), v.count));
}

const DerivedState& Db::build_derived(std::unique_ptr<DerivedState> (*build)(const Db&)) const {
  // The builder runs at most once per Db. The release store pairs with the acquire load in
  // derived(), so later callers see a fully built state through the fast path.
  derived_once_([&] {
    derived_owner_ = build(*this);
    derived_.store(derived_owner_.get(), std::memory_order_release);
  });
  // Read through the owner rather than the atomic; both point at the same object once the
  // once-block has run.
  return *derived_owner_;
}

const Db& Db::embedded_raw() {
  // Never destroyed: a daemon thread may still be decoding while the
  // process runs its exit handlers. A run-time archive that fails its checks
  // throws here, so the next call tries again and reports the same problem
  // rather than a half-made Db.
  static const Db* const db = new Db(process_image());
  return *db;
}

const Db& Db::embedded() {
  const Db& db = embedded_raw();
  // The placeholder check runs on every call; it is a single emptiness test.
  db.require_real();
  return db;
}

void Db::require_real() const {
  if (wmis_.empty()) fatal(kPlaceholderMessage);
}

void Db::bad_string(uint32_t id) const {
  // A pool of N strings has N+1 offsets. With 4 offsets, ids 0..2 are valid and id 3 takes this
  // branch.
  if (static_cast<uint64_t>(id) + 1 >= string_offsets_.size()) {
    fatal("index out of bounds: string id " + std::to_string(id) + " but the pool has " +
          std::to_string(string_offsets_.empty() ? 0 : string_offsets_.size() - 1) + " strings");
  }
  // Otherwise the id is inside the pool, but its offsets run backwards or past the end of the
  // string bytes.
  fatal("index out of bounds: string " + std::to_string(id) + " spans " +
        std::to_string(string_offsets_[id]) + ".." + std::to_string(string_offsets_[id + 1]) +
        " of " + std::to_string(string_bytes_.size()) + " bytes");
}

std::string_view Db::archived_string(const ArchivedString& s) const {
  const uint8_t* p = s.bytes;
  // Inline form whenever the top two bits of byte 0 are anything but 10. The text is the bytes up
  // to the first 0xFF, at most 8 of them.
  if ((p[0] & 0xC0) != 0x80) {
    size_t len = 0;
    while (len < 8 && p[len] != 0xFF) ++len;
    return std::string_view(reinterpret_cast<const char*>(p), len);
  }
  uint32_t w;
  int32_t off;
  std::memcpy(&w, p, 4);
  std::memcpy(&off, p + 4, 4);
  // The length is the low 6 bits of byte 0 plus bytes 1 to 3 shifted up by 6. For example, byte 0
  // = 0x86 and byte 1 = 0x01 gives 6 + 64 = 70.
  uint64_t len = (w & 0x3F) | (static_cast<uint64_t>(w >> 8) << 6);
  // The offset counts from the start of the string record itself, not from the start of the image.
  int64_t start = (reinterpret_cast<const std::byte*>(p) - image_.data()) + int64_t{off};
  if (start < 0 || static_cast<uint64_t>(start) + len > image_.size()) {
    fatal("index out of bounds: archived string text lies outside the image");
  }
  return std::string_view(reinterpret_cast<const char*>(image_.data() + start), len);
}

std::span<const int32_t> Db::element_index() const {
  element_once_([&] {
    if (elements_.empty()) return;
    // m is 64-bit so that m + 1 cannot overflow, even if every id is INT32_MIN.
    int64_t m = INT32_MIN;
    for (const auto& e : elements_) m = std::max<int64_t>(m, e.id);
    // When no id is non-negative the index stays empty, and element() then returns null for every
    // id.
    if (m + 1 <= 0) return;
    // A dense map from id to row position, with -1 for ids that have no row. Ids {3, 0} give [1,
    // -1, -1, 0]; with duplicate ids the later row wins.
    element_index_.assign(static_cast<size_t>(m + 1), -1);
    for (size_t p = 0; p < elements_.size(); ++p) {
      int32_t id = elements_[p].id;
      if (id >= 0) element_index_[static_cast<size_t>(id)] = static_cast<int32_t>(p);
    }
  });
  return element_index_;
}

std::span<const std::pair<uint32_t, uint32_t>> Db::lookup_index() const {
  lookup_once_([&] {
    uint32_t t_max = 0;
    for (const auto& row : lookups_) t_max = std::max<uint32_t>(t_max, row.table);
    // One slot per table number up to the largest. Numbers with no rows keep {0, 0}, and with no
    // lookup rows at all the index holds one empty slot.
    lookup_index_.assign(t_max + 1, {0, 0});
    size_t n = lookups_.size();
    size_t b = 0;
    // Assumes the rows of one table are contiguous. Tables [0, 0, 2] give the half-open row ranges
    // {0, 2}, {0, 0}, {2, 3}.
    while (b < n) {
      uint16_t t = lookups_[b].table;
      size_t e = b + 1;
      while (e < n && lookups_[e].table == t) ++e;
      lookup_index_[t] = {static_cast<uint32_t>(b), static_cast<uint32_t>(e)};
      b = e;
    }
  });
  return lookup_index_;
}

std::span<const bool> Db::pattern_element_ok() const {
  pattern_ok_once_([&] {
    // Built from the element index, so that index is forced first under its own once.
    auto index = element_index();
    pattern_element_ok_len_ = index.size();
    // make_unique value-initializes the array to false, so ids without a row stay false.
    pattern_element_ok_ = std::make_unique<bool[]>(index.size());
    for (size_t i = 0; i < index.size(); ++i) {
      int32_t p = index[i];
      if (p < 0) continue;
      // These come from the WMI and the model year, never from pattern rows.
      if (i == 26 || i == 27 || i == 29 || i == 39) continue;
      const ArchivedElement& e = elements_[static_cast<size_t>(p)];
      pattern_element_ok_[i] = flag(e.decoded) && !flag(e.is_private);
    }
  });
  return std::span<const bool>(pattern_element_ok_.get(), pattern_element_ok_len_);
}

// Null for a negative id, for an id beyond the index, or for an id with no row.
const ArchivedElement* Db::element(int32_t id) const {
  if (id < 0) return nullptr;
  auto index = element_index();
  if (static_cast<size_t>(id) >= index.size()) return nullptr;
  int32_t p = index[static_cast<size_t>(id)];
  return p < 0 ? nullptr : &elements_[static_cast<size_t>(p)];
}

}  // namespace tessarik
