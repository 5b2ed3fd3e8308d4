// Synthetic VIN corpora for testing decoders. Generator layer.
//
// Every VIN is assembled from archive rows (a real WMI, a schema it uses, a
// pattern key of that schema and a model year the link covers), so it
// decodes to real attributes. The building blocks below are shared by the
// four drivers at the end of this header, which the Python module and the
// cover tool call:
//   generate  random valid VINs under filters, reproducible from a seed;
//   sweep     one VIN per row of chosen data dimensions;
//   pairwise  strength-2 covering arrays over each schema's character
//             classes at the twelve descriptor positions;
//   seeded    every distinct pattern key pinned into a VIN, then the class
//             pairs those rows left uncovered; no duplicates.
// All of it is deterministic for a given archive, clock and seed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "archive/db.h"
#include "engine/lib.h"

namespace tessarik {

// The most VINs one generate call may ask for.
inline constexpr uint64_t kGenerateMax = 10'000'000;

// The single random stream of a generation call.
struct SplitMix64 {
  static constexpr uint64_t kGamma = 0x9e3779b97f4a7c15ULL;
  static uint64_t mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

  uint64_t state = 0;

  uint64_t next() {
    state += kGamma;
    return mix(state);
  }
  // One draw, reduced to [0, m); m must not be 0.
  uint64_t pick(uint64_t m) { return next() % m; }
};

// The twelve VIN positions that carry descriptor information (not the WMI,
// the check digit or the model year) and the key offset of each.
inline constexpr std::array<int, 12> kDescriptorPositions = {4, 5, 6, 7, 8, 11, 12, 13, 14, 15, 16, 17};
inline constexpr std::array<int, 12> kDescriptorKeyOffsets = {0, 1, 2, 3, 4, 7, 8, 9, 10, 11, 12, 13};

// The position-10 character of a model year (2010-2039 cycle, repeating).
char model_year_code(int32_t year);

// The default model year of a WMI-to-schema year range: the newest year the
// range allows that is not in the future and fits the current letter cycle.
int32_t default_model_year(int32_t from, int32_t to, int32_t current_year);

// Whether the WMI's vehicles number positions 13-17 (rather than 14-17):
// passenger cars, MPVs and type-1 trucks. False for an unknown WMI.
bool light_vehicle(const Db& db, std::string_view wmi_code);
bool light_vehicle(const ArchivedWmi& wmi);

// One optional character per token of a key part: what the token pins, or
// nothing where the position keeps its filler. Draws from `rng` when given.
std::vector<std::optional<char>> key_positions(std::string_view part, SplitMix64* rng);

// A 17-character VIN from a WMI code, a pattern key and a model year, with
// a computed check digit; nothing when a key pins I, O or Q somewhere. With
// `rng` the positions the key leaves open are random, else fixed fillers.
std::optional<std::string> build_vin_filled(std::string_view wmi_code, std::string_view key,
                                            int32_t year, SplitMix64* rng);

// Which WMI and year range represent each VIN schema.
struct WmiIndex {
  struct Schema {
    int32_t vin_schema_id;
    int32_t wmi_id;
    int32_t year_from;
    int32_t year_to;  // an open end is 9999, not the scan's 2999 (see generate.cpp)
    auto operator<=>(const Schema&) const = default;
  };

  // Ascending by schema id; each schema's lowest (WMI id, year range).
  std::vector<Schema> schemas;
  // (WMI id, code), ascending by id.
  std::vector<std::pair<int32_t, std::string_view>> wmis;

  static WmiIndex build(const Db& db);
  const Schema* schema(int32_t vin_schema_id) const;
  std::optional<std::string_view> code(int32_t wmi_id) const;
};

// The distinct values of an element's patterns (trimmed, optionally ASCII
// lower-cased), each with the lowest pattern row index holding it, sorted
// by value bytes.
std::vector<std::pair<std::string, uint32_t>> patterns_by_attribute(const Db& db, int32_t element_id,
                                                                     bool lower);

// Per descriptor position, one representative character per class of
// characters that the schema's keys cannot tell apart (class i = entry i).
using ClassLists = std::array<std::string, 12>;
ClassLists position_classes(const Db& db, int32_t vin_schema_id, char wmi_third, bool light);

// A pair of classes at two descriptor positions (position a, class a,
// position b, class b) with a < b; positions are indexes into the twelve.
using ClassPair = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;
using Choices = std::array<uint32_t, 12>;

// The outstanding class pairs of a schema: an ordered set, whose smallest
// element is the first pair, mirrored by a bitmap over the schema's class
// counts so that the greedy step's many membership tests walk no tree.
class PairSet {
 public:
  PairSet() = default;
  // Empty, for pairs of classes below these counts.
  explicit PairSet(const std::array<uint32_t, 12>& counts);

  bool empty() const { return pairs_.empty(); }
  size_t size() const { return pairs_.size(); }
  const ClassPair& first() const { return *pairs_.begin(); }
  bool contains(const ClassPair& pair) const;
  void insert(const ClassPair& pair);
  void erase(const ClassPair& pair);
  const std::set<ClassPair>& ordered() const { return pairs_; }

 private:
  // Bit of a pair, or nothing when it lies outside the counts.
  std::optional<size_t> bit(const ClassPair& pair) const;

  std::set<ClassPair> pairs_;
  std::array<uint32_t, 12> counts_{};
  std::array<size_t, 12 * 12> base_{};
  std::vector<bool> bits_;
};

// Every class pair of a schema's class lists.
PairSet all_pairs(const ClassLists& classes);

// Completes a row: each free position (in order) takes the class that
// covers the most outstanding pairs with the positions chosen so far (ties
// to the higher class), then the pairs the row covers are retired.
Choices fill_and_retire(std::array<std::optional<uint32_t>, 12> choices,
                        const std::array<uint32_t, 12>& counts, PairSet& outstanding);

// The VIN of a row of class choices (a six-character WMI keeps its own
// characters at positions 12-14).
std::optional<std::string> emit(std::string_view wmi_code, const ClassLists& classes,
                                const Choices& choices, int32_t year);

// The WMI rows generate may draw from, in table order: published by `now`
// and matching the optional code (ASCII case ignored), vehicle type and
// make ids (a requested make without ids admits nothing).
std::vector<const ArchivedWmi*> wmi_candidates(const Db& db, int64_t now,
                                               const std::optional<std::string>& wmi,
                                               std::optional<int32_t> vehicle_type,
                                               const std::optional<std::vector<int32_t>>& make_ids);

struct GenerateRequest {
  uint64_t n = 0;
  uint64_t seed = 0;
  std::optional<std::string> wmi;
  std::optional<std::string> make;
  std::optional<int32_t> year;
  std::optional<int32_t> min_year;
  std::optional<int32_t> max_year;
  std::optional<int32_t> vehicle_type;
};

// At most `n` VINs that pass their check digit and the request's filters
// (the year window and the make as decoded at `clock`). The caller enforces
// kGenerateMax.
std::vector<std::string> generate(const Db& db, const Clock& clock, const GenerateRequest& request);

enum class Dimension : unsigned char { Wmi, Pattern, Engine, Vspec, Exception, Default };
inline constexpr std::array<Dimension, 6> kAllDimensions = {
    Dimension::Wmi,       Dimension::Pattern,   Dimension::Engine,
    Dimension::Vspec,     Dimension::Exception, Dimension::Default};
// The dimension of an exact name ("wmi", "pattern", "engine", "vspec",
// "exception", "default").
std::optional<Dimension> parse_dimension(std::string_view name);

std::vector<std::string> sweep(const Db& db, const Clock& clock, std::span<const Dimension> dimensions);
// limit 0 means no limit.
std::vector<std::string> pairwise(const Db& db, const Clock& clock, uint64_t limit);
std::vector<std::string> seeded(const Db& db, const Clock& clock, uint64_t limit);

}  // namespace tessarik
