// The reference archive and the process-wide handle over it. Archive layer.
//
// The archive is one little-endian byte image: a 64-byte header, a body of
// row arrays, and a root record of 22 vectors in its last 176 bytes. Every
// table is an array of fixed-size rows read in place through the structs
// below; cross references are relative offsets, so the image works wherever
// it is mapped (it must be 16-byte aligned). Nothing is parsed at start-up:
// constructing a Db locates the root and checks that each vector lies inside
// the image, and the three secondary indexes are built on first use.
//
// A Db can be built over any correctly laid-out byte span, which is how the
// tests decode against small fixture archives; the module itself uses the one
// embedded image through Db::embedded().
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "base/once.h"

namespace tessarik {

static_assert(std::endian::native == std::endian::little,
              "the archive is read in place and is little-endian");

inline constexpr int32_t kAbsentI32 = INT32_MIN;
inline constexpr int64_t kAbsentI64 = INT64_MIN;

inline std::optional<int32_t> opt(int32_t v) {
  return v == kAbsentI32 ? std::nullopt : std::optional<int32_t>(v);
}
inline std::optional<int64_t> opt(int64_t v) {
  return v == kAbsentI64 ? std::nullopt : std::optional<int64_t>(v);
}
// Archive booleans: only bit 0 carries the value.
inline bool flag(uint8_t b) { return (b & 1) != 0; }

// A relative pointer to the first row plus a row count.
struct ArchivedVec {
  int32_t offset;
  uint32_t count;
};

// Eight bytes; inline (padded with 0xFF) unless the top bits of byte 0 are 10.
struct ArchivedString {
  uint8_t bytes[8];
};

struct ArchivedWmi {
  int32_t id;
  uint32_t code;
  int32_t manufacturer_id;
  int32_t make_id;
  int32_t vehicle_type_id;
  int32_t truck_type_id;
  int64_t published_on;
  int64_t created_on;
};

struct ArchivedWmiSchema {
  int32_t id;
  int32_t wmi_id;
  int32_t vin_schema_id;
  int32_t year_from;
  int32_t year_to;
};

struct ArchivedVinSchema {
  int32_t id;
  uint8_t to_be_qced;
  uint8_t pad[3];
};

struct ArchivedPattern {
  int32_t id;
  int32_t vin_schema_id;
  uint32_t keys;
  uint32_t regex;
  int32_t element_id;
  uint32_t attribute_id;
  int64_t created_on;
  uint8_t specificity;
  uint8_t has_class;
  uint8_t pad[6];
};

struct ArchivedElement {
  int32_t id;
  uint32_t name;
  uint32_t code;
  uint8_t is_private;
  uint8_t pad1[3];
  uint32_t group_name;
  uint32_t data_type;
  uint32_t decode;
  uint8_t decoded;
  uint8_t pad2[3];
  int32_t weight;
};

struct ArchivedMakeModel {
  int32_t make_id;
  int32_t model_id;
};

struct ArchivedWmiMake {
  int32_t wmi_id;
  int32_t make_id;
};

struct ArchivedEngineModel {
  int32_t id;
  uint32_t name;
};

struct ArchivedEnginePattern {
  int32_t id;
  int32_t engine_model_id;
  int32_t element_id;
  uint32_t attribute_id;
  int64_t created_on;
};

struct ArchivedDefaultValue {
  int32_t id;
  int32_t element_id;
  int32_t vehicle_type_id;
  uint32_t default_value;
  uint8_t active;
  uint8_t pad[7];
  int64_t created_on;
};

struct ArchivedVinException {
  uint32_t vin;
  uint8_t check_digit;
  uint8_t pad[3];
};

struct ArchivedConversion {
  int32_t id;
  int32_t from_element_id;
  int32_t to_element_id;
  uint32_t formula;
};

struct ArchivedLookupRow {
  uint16_t table;
  uint16_t pad;
  int32_t id;
  uint32_t name;
};

struct ArchivedVSpecSchema {
  int32_t id;
  int32_t make_id;
  int32_t vehicle_type_id;
  uint8_t to_be_qced;
  uint8_t pad[3];
};

struct ArchivedVSpecSchemaPattern {
  int32_t id;
  int32_t vspec_schema_id;
};

struct ArchivedVSpecPattern {
  int32_t id;
  int32_t vspec_schema_pattern_id;
  uint8_t is_key;
  uint8_t pad[3];
  int32_t element_id;
  uint32_t attribute_id;
  uint32_t reserved;
  int64_t created_on;
};

struct ArchivedVSpecSchemaModel {
  int32_t vspec_schema_id;
  int32_t model_id;
};

struct ArchivedVSpecSchemaYear {
  int32_t vspec_schema_id;
  int32_t year;
};

struct ArchivedRoot {
  ArchivedVec string_bytes;
  ArchivedVec string_offsets;
  ArchivedVec wmis;
  ArchivedVec wmi_schemas;
  ArchivedVec vin_schemas;
  ArchivedVec patterns;
  ArchivedVec elements;
  ArchivedVec make_models;
  ArchivedVec wmi_makes;
  ArchivedVec engine_models;
  ArchivedVec engine_patterns;
  ArchivedVec defaults;
  ArchivedVec vin_exceptions;
  ArchivedVec conversions;
  ArchivedVec lookups;
  ArchivedVec cover_vins;
  ArchivedVec vspec_schemas;
  ArchivedVec vspec_schema_patterns;
  ArchivedVec vspec_patterns;
  ArchivedVec vspec_schema_models;
  ArchivedVec vspec_schema_years;
  ArchivedVec reserved;
};

static_assert(sizeof(ArchivedWmi) == 40);
static_assert(sizeof(ArchivedWmiSchema) == 20);
static_assert(sizeof(ArchivedVinSchema) == 8);
static_assert(sizeof(ArchivedPattern) == 40);
static_assert(sizeof(ArchivedElement) == 36);
static_assert(sizeof(ArchivedEnginePattern) == 24);
static_assert(sizeof(ArchivedDefaultValue) == 32);
static_assert(sizeof(ArchivedConversion) == 16);
static_assert(sizeof(ArchivedLookupRow) == 12);
static_assert(sizeof(ArchivedVSpecSchema) == 16);
static_assert(sizeof(ArchivedVSpecPattern) == 32);
static_assert(sizeof(ArchivedRoot) == 176);

inline constexpr uint32_t kArchiveFormat = 1;
inline constexpr size_t kHeaderSize = 64;

// A bounds-checked view of one archive table. Indexing outside the table is
// a broken invariant (fatal), never garbage.
template <class T>
class Table {
 public:
  Table() = default;
  explicit Table(std::span<const T> rows) : rows_(rows) {}

  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const T& operator[](size_t i) const {
    if (i >= rows_.size()) out_of_range(i);
    return rows_[i];
  }
  std::span<const T> all() const { return rows_; }
  // Rows [b, e); a range outside the table is fatal.
  std::span<const T> range(size_t b, size_t e) const {
    if (b > e || e > rows_.size()) out_of_range(e);
    return rows_.subspan(b, e - b);
  }
  auto begin() const { return rows_.begin(); }
  auto end() const { return rows_.end(); }
  size_t index_of(const T& row) const { return static_cast<size_t>(&row - rows_.data()); }

 private:
  [[noreturn]] void out_of_range(size_t i) const {
    fatal("index out of bounds: the len is " + std::to_string(rows_.size()) +
          " but the index is " + std::to_string(i));
  }
  std::span<const T> rows_;
};

// Lower bound over rows sorted by `key(row)`, as the archive stores them.
template <class T, class K, class KeyFn>
size_t lower_bound_by(std::span<const T> rows, const K& key, KeyFn key_of) {
  size_t lo = 0, n = rows.size();
  if (n == 0) return 0;
  while (n > 1) {
    size_t half = n / 2;
    if (key_of(rows[lo + half]) < key) lo += half;
    n -= half;
  }
  return key_of(rows[lo]) < key ? lo + 1 : lo;
}

// First row whose key compares greater than `key`.
template <class T, class K, class KeyFn>
size_t upper_bound_by(std::span<const T> rows, const K& key, KeyFn key_of) {
  size_t lo = 0, n = rows.size();
  if (n == 0) return 0;
  while (n > 1) {
    size_t half = n / 2;
    if (!(key < key_of(rows[lo + half]))) lo += half;
    n -= half;
  }
  return !(key < key_of(rows[lo])) ? lo + 1 : lo;
}

// The rows whose key equals `key`, in stored order.
template <class T, class K, class KeyFn>
std::span<const T> equal_range_by(std::span<const T> rows, const K& key, KeyFn key_of) {
  size_t b = lower_bound_by(rows, key, key_of);
  size_t e = b + upper_bound_by(rows.subspan(b), key, key_of);
  return rows.subspan(b, e - b);
}

// What the layers above derive from one archive (indexes, compiled keys,
// element metadata). The archive layer knows nothing of its contents; the Db
// builds it once and owns it for the rest of its life.
struct DerivedState {
  virtual ~DerivedState() = default;
};

class Db {
 public:
  // Views `image` (which must outlive the Db and be 16-byte aligned).
  // Checks the header format and that every root vector lies in the image.
  explicit Db(std::span<const std::byte> image);
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // The process-wide handle over the embedded archive, created on first use.
  static const Db& embedded_raw();
  // embedded_raw() plus the refusal of the empty placeholder archive.
  static const Db& embedded();
  // Fatal with the placeholder message when this archive has no WMI rows.
  void require_real() const;

  const ArchivedRoot& root() const { return *root_; }
  // Unique per handle within the process: per-thread scratch holding entries
  // keyed by string ids uses it to tell archives apart (tests open many).
  uint64_t serial() const { return serial_; }

  // The state derived from this archive: `build` runs on the first call (on
  // one thread, the others waiting), after which a call is one atomic load.
  // Every caller passes the same builder.
  const DerivedState& derived(std::unique_ptr<DerivedState> (*build)(const Db&)) const {
    if (const DerivedState* state = derived_.load(std::memory_order_acquire)) return *state;
    return build_derived(build);
  }
  std::span<const std::byte> image() const { return image_; }

  // The pool text of a string id; an id or range outside the pool is fatal.
  std::string_view str(uint32_t id) const {
    if (static_cast<uint64_t>(id) + 1 < string_offsets_.size()) {
      uint32_t b = string_offsets_[id], e = string_offsets_[id + 1];
      if (b <= e && e <= string_bytes_.size()) return {string_bytes_.data() + b, e - b};
    }
    bad_string(id);
  }
  // An archived string of the cover list (inline or out-of-line form).
  std::string_view archived_string(const ArchivedString& s) const;

  const Table<ArchivedWmi>& wmis() const { return wmis_; }
  const Table<ArchivedWmiSchema>& wmi_schemas() const { return wmi_schemas_; }
  const Table<ArchivedVinSchema>& vin_schemas() const { return vin_schemas_; }
  const Table<ArchivedPattern>& patterns() const { return patterns_; }
  const Table<ArchivedElement>& elements() const { return elements_; }
  const Table<ArchivedMakeModel>& make_models() const { return make_models_; }
  const Table<ArchivedWmiMake>& wmi_makes() const { return wmi_makes_; }
  const Table<ArchivedEngineModel>& engine_models() const { return engine_models_; }
  const Table<ArchivedEnginePattern>& engine_patterns() const { return engine_patterns_; }
  const Table<ArchivedDefaultValue>& defaults() const { return defaults_; }
  const Table<ArchivedVinException>& vin_exceptions() const { return vin_exceptions_; }
  const Table<ArchivedConversion>& conversions() const { return conversions_; }
  const Table<ArchivedLookupRow>& lookups() const { return lookups_; }
  const Table<ArchivedString>& cover_vins() const { return cover_vins_; }
  const Table<ArchivedVSpecSchema>& vspec_schemas() const { return vspec_schemas_; }
  const Table<ArchivedVSpecSchemaPattern>& vspec_schema_patterns() const {
    return vspec_schema_patterns_;
  }
  const Table<ArchivedVSpecPattern>& vspec_patterns() const { return vspec_patterns_; }
  const Table<ArchivedVSpecSchemaModel>& vspec_schema_models() const {
    return vspec_schema_models_;
  }
  const Table<ArchivedVSpecSchemaYear>& vspec_schema_years() const { return vspec_schema_years_; }

  // Lazily built secondary indexes (each once per Db, thread-safe).
  std::span<const int32_t> element_index() const;
  std::span<const std::pair<uint32_t, uint32_t>> lookup_index() const;
  std::span<const bool> pattern_element_ok() const;

  // The element row of `id`, or null when no element has that id.
  const ArchivedElement* element(int32_t id) const;

  // Lookups over the sorted tables.
  std::optional<std::string_view> lookup(uint16_t table, int32_t id) const;
  const ArchivedWmi* wmi_any(std::string_view code) const;
  std::span<const ArchivedMakeModel> makes_for_model(int32_t model_id) const;
  std::vector<int32_t> makeids_for_wmi_str(std::string_view code) const;
  std::span<const ArchivedVSpecSchema> vspecschemas_for_make(int32_t make_id) const;
  std::span<const ArchivedVSpecPattern> vspecpatterns_for(int32_t vspec_schema_pattern_id) const;
  // Ids of the rows of `table` whose name equals `name` ignoring ASCII case.
  std::vector<int32_t> lookup_ids_by_name(uint16_t table, std::string_view name) const;

  std::span<const ArchivedWmiSchema> wmi_schemas_for(int32_t wmi_id) const;
  std::span<const ArchivedPattern> patterns_for_schema(int32_t vin_schema_id) const;
  std::span<const ArchivedWmiMake> wmi_makes_for(int32_t wmi_id) const;
  std::span<const ArchivedEnginePattern> engine_patterns_for(int32_t engine_model_id) const;
  std::span<const ArchivedDefaultValue> defaults_for(int32_t vehicle_type_id) const;
  std::span<const ArchivedVSpecSchemaPattern> vspec_schema_patterns_for(int32_t schema_id) const;
  std::span<const ArchivedVSpecSchemaModel> vspec_schema_models_for(int32_t schema_id) const;
  std::span<const ArchivedVSpecSchemaYear> vspec_schema_years_for(int32_t schema_id) const;
  const ArchivedVinSchema* vin_schema(int32_t id) const;
  const ArchivedVinException* vin_exception(std::string_view vin) const;
  // Position of the first WMI row whose code is not below `code`.
  size_t wmi_lower_bound(std::string_view code) const;

 private:
  template <class T>
  Table<T> table(const ArchivedVec& v) const;
  [[noreturn]] void bad_string(uint32_t id) const;
  const DerivedState& build_derived(std::unique_ptr<DerivedState> (*build)(const Db&)) const;

  std::span<const std::byte> image_;
  uint64_t serial_;
  const ArchivedRoot* root_;
  std::span<const char> string_bytes_;
  std::span<const uint32_t> string_offsets_;
  Table<ArchivedWmi> wmis_;
  Table<ArchivedWmiSchema> wmi_schemas_;
  Table<ArchivedVinSchema> vin_schemas_;
  Table<ArchivedPattern> patterns_;
  Table<ArchivedElement> elements_;
  Table<ArchivedMakeModel> make_models_;
  Table<ArchivedWmiMake> wmi_makes_;
  Table<ArchivedEngineModel> engine_models_;
  Table<ArchivedEnginePattern> engine_patterns_;
  Table<ArchivedDefaultValue> defaults_;
  Table<ArchivedVinException> vin_exceptions_;
  Table<ArchivedConversion> conversions_;
  Table<ArchivedLookupRow> lookups_;
  Table<ArchivedString> cover_vins_;
  Table<ArchivedVSpecSchema> vspec_schemas_;
  Table<ArchivedVSpecSchemaPattern> vspec_schema_patterns_;
  Table<ArchivedVSpecPattern> vspec_patterns_;
  Table<ArchivedVSpecSchemaModel> vspec_schema_models_;
  Table<ArchivedVSpecSchemaYear> vspec_schema_years_;

  mutable Once element_once_, lookup_once_, pattern_ok_once_;
  mutable std::vector<int32_t> element_index_;
  mutable std::vector<std::pair<uint32_t, uint32_t>> lookup_index_;
  mutable std::unique_ptr<bool[]> pattern_element_ok_;
  mutable size_t pattern_element_ok_len_ = 0;
  mutable Once derived_once_;
  mutable std::unique_ptr<DerivedState> derived_owner_;
  mutable std::atomic<const DerivedState*> derived_{nullptr};
};

// The embedded archive image (defined by the build; 16-byte aligned).
std::span<const std::byte> embedded_image();

}  // namespace tessarik
