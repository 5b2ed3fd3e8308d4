// The pattern-key matcher: does a pattern's key match a VIN key? Engine layer.
//
// The VIN key is positions 4-8 of the VIN, then '|' and positions 10-17 when
// the VIN is longer than 9 characters. A key constrains one VIN-key byte per
// element ('*' and '_' match anything, '[...]' is a class, anything else is
// itself) and matches any VIN key at least as long as itself.
//
// Plain keys are compared byte by byte. Keys with classes are matched through
// their stored regular-expression form ("^..C[AB].*"), which is read by the
// pattern-key model (pattern_key.h) into a list of 256-bit byte sets once per
// thread, or, for forms outside the model, handed to std::regex. The scan matches a schema's keys all at
// once through SchemaKeys, which settles nearly every key without these.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <regex>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "archive/db.h"
#include "engine/pattern_key.h"
#include "engine/scratch.h"

namespace tessarik {

// Direct comparison of a key without classes; '#' compares literally.
bool plain_match(std::string_view key, std::string_view vin_key);

// One key against a VIN key: plain keys directly, class keys through the
// calling thread's MATCHER_CACHE (in its Scratch).
bool key_matches(const Db& db, const ArchivedPattern& pattern, std::string_view vin_key);

// A VIN key as two little-endian words (zero-padded), for SchemaKeys.
struct ProbeKey {
  explicit ProbeKey(std::string_view vin_key);
  uint64_t words[2] = {0, 0};  // the first 16 bytes
  size_t size = 0;
  bool has_newline = false;  // '.' in a class form does not match '\n'
};

// A pattern key reduced to a few word operations: the bytes it pins among
// the first 16 VIN-key bytes and the shortest VIN key it accepts. Plain keys
// are decided here outright, class keys mostly rejected before their
// compiled form is consulted. SchemaKeys tests key by key through these
// when its bit tables cannot hold a schema.
struct KeyProbe {
  enum class Verdict : uint8_t { kNo, kYes, kAsk };  // kAsk: only the matcher can tell
  enum class Kind : uint8_t { kDecides, kDecidesWithoutNewline, kAsks };

  // From a key without classes, or from a class key's stored form.
  static KeyProbe plain(std::string_view key);
  static KeyProbe form(std::string_view form);

  Verdict test(const ProbeKey& key) const {
    if (key.size < min_size) return Verdict::kNo;
    const uint64_t differ = ((key.words[0] ^ pinned[0]) & kByteMasks[care & 0xFF]) |
                            ((key.words[1] ^ pinned[1]) & kByteMasks[care >> 8]);
    if (differ != 0) return Verdict::kNo;
    if (kind == Kind::kDecides || (kind == Kind::kDecidesWithoutNewline && !key.has_newline))
      return Verdict::kYes;
    return Verdict::kAsk;
  }

  uint64_t pinned[2] = {0, 0};  // the pinned bytes, zero elsewhere
  uint16_t care = 0;            // bit i: byte i is pinned
  uint8_t min_size = 0;         // saturated at 255
  Kind kind = Kind::kAsks;

 private:
  // Bit i of the index -> byte i of the word all ones.
  static constexpr std::array<uint64_t, 256> kByteMasks = [] {
    std::array<uint64_t, 256> masks{};
    for (size_t m = 0; m < 256; ++m)
      for (size_t i = 0; i < 8; ++i)
        if ((m >> i) & 1) masks[m] |= uint64_t{0xFF} << (8 * i);
    return masks;
  }();
};

// One schema's pattern keys compiled to match a VIN key against all of them
// at once. For each of the first 16 VIN-key positions and each byte some key
// pins or admits there (literals and class members alike), a bit set over the
// keys; the keys that a VIN key passes are the AND, position by position, of
// the keys free at that position or accepting its byte (one row: a byte's row
// holds the free keys too), less the keys longer than the VIN key. That costs
// a few word operations per position instead of a test per key. Keys the sets
// cannot settle (forms beyond the set subset or 16 bytes, VIN keys with a
// newline or over 16 bytes, schemas whose keys use more than 64 distinct
// bytes) go to the caller's matcher.
class alignas(64) SchemaKeys {
 public:
  struct Source {
    uint32_t position;      // reported back for a match
    bool has_class;         // `text` is the stored class form, else the key
    std::string_view text;
  };
  explicit SchemaKeys(std::span<const Source> sources);

  // Appends the positions of the keys that match, in source order; `ask`
  // (taking a position) decides each key the sets cannot.
  template <class Ask>
  void scan(const ProbeKey& key, std::vector<uint32_t>& out, Ask&& ask) const;

  size_t size() const { return keys_.size(); }

  // Asks for the lines a scan reads first, so that the scans of a VIN's
  // schemas wait for memory together rather than one after another.
  void prefetch() const {
    const char* hot = reinterpret_cast<const char*>(this) + kHotOffset;
    for (size_t at = 0; at < kHotBytes; at += 64) __builtin_prefetch(hot + at);
    __builtin_prefetch(bits_.data());
    __builtin_prefetch(keys_.data());
  }

 private:
  static constexpr size_t kPositions = 16;
  static constexpr uint8_t kNoColumn = 0xFF;
  // column_ is indexed by the byte plus kColumnShift (mod 256): that puts the
  // columns of '0'..'Z' at its end, in the cache line before the fields below.
  static constexpr uint8_t kColumnShift = 256 - 'Z' - 1;
  static constexpr size_t kHotOffset = 192;  // the line holding those columns
  static constexpr size_t kHotBytes = 256;   // through the first eleven slots
  enum class Kind : uint8_t { kDecides, kDecidesWithoutNewline, kAsks };

  // Row r's word w is bits_[r * words_ + w]. Rows: "longer than s" for
  // s = 0..16, then "free at p" for p = 0..15, then the byte rows.
  const uint64_t* row(size_t r) const { return bits_.data() + r * words_; }
  static size_t longer_row(size_t s) { return s; }
  static size_t free_row(size_t p) { return kPositions + 1 + p; }
  uint8_t column(uint8_t byte) const { return column_[static_cast<uint8_t>(byte + kColumnShift)]; }
  uint8_t& column(uint8_t byte) { return column_[static_cast<uint8_t>(byte + kColumnShift)]; }

  // What a scan reads, in the order of the layout, which the prefetch
  // knows: a schema's scan touches three or four cache lines of it.
  std::array<uint8_t, 256> column_{};  // byte (shifted) -> column, or kNoColumn
  bool tabled_ = false;                // false: test key by key (probes_)
  uint8_t constrained_count_ = 0;
  uint32_t words_ = 0;
  // The positions some key does not leave free, ascending: at the others
  // every key passes, so the scan skips their rows. The slot arrays below
  // follow this order.
  std::array<uint8_t, kPositions> constrained_{};
  std::vector<uint64_t> bits_;
  // Each key's position (reported back) in the low bits, its Kind above.
  std::vector<uint32_t> keys_;
  static constexpr int kKindShift = 30;
  std::array<uint16_t, kPositions> first_row_{};   // the row of the slot's first column
  std::array<uint64_t, kPositions> columns_at_{};  // the columns with a row at the slot
  // Without tables: one probe per key.
  std::vector<KeyProbe> probes_;
};

template <class Ask>
void SchemaKeys::scan(const ProbeKey& key, std::vector<uint32_t>& out, Ask&& ask) const {
  constexpr uint32_t kPositionMask = (uint32_t{1} << kKindShift) - 1;
  if (!tabled_) {
    for (size_t i = 0; i < probes_.size(); ++i) {
      const uint32_t position = keys_[i] & kPositionMask;
      switch (probes_[i].test(key)) {
        case KeyProbe::Verdict::kNo: break;
        case KeyProbe::Verdict::kYes: out.push_back(position); break;
        case KeyProbe::Verdict::kAsk:
          if (ask(position)) out.push_back(position);
          break;
      }
    }
    return;
  }
  if (key.size > kPositions) {
    for (uint32_t k : keys_)
      if (ask(k & kPositionMask)) out.push_back(k & kPositionMask);
    return;
  }
  // The row that each constrained position of the VIN key selects: the keys
  // that accept its byte there or leave the position free.
  const uint64_t* selected[kPositions];
  size_t used = 0;  // the constrained positions within the VIN key
  for (; used < constrained_count_ && constrained_[used] < key.size; ++used) {
    const size_t p = constrained_[used];
    const auto byte = static_cast<uint8_t>(key.words[p / 8] >> (8 * (p % 8)));
    const uint8_t col = column(byte);
    const uint64_t at = columns_at_[used];
    const uint64_t below = col == kNoColumn ? 0 : at & ((uint64_t{1} << col) - 1);
    const bool has_row = col != kNoColumn && ((at >> col) & 1);
    selected[used] = has_row ? row(first_row_[used] + std::popcount(below)) : row(free_row(p));
  }
  const uint64_t* longer = row(longer_row(key.size));
  for (size_t w = 0; w < words_; ++w) {
    uint64_t pass = ~longer[w];
    for (size_t u = 0; u < used && pass != 0; ++u) pass &= selected[u][w];
    for (; pass != 0; pass &= pass - 1) {
      const size_t i = w * 64 + static_cast<size_t>(std::countr_zero(pass));
      const uint32_t k = keys_[i];
      const auto kind = static_cast<Kind>(k >> kKindShift);
      const uint32_t position = k & kPositionMask;
      if (kind == Kind::kDecides || (kind == Kind::kDecidesWithoutNewline && !key.has_newline) ||
          ask(position))
        out.push_back(position);
    }
  }
}

struct MatcherCache;

// key_matches for a run of patterns (one schema's): borrows the scratch's
// MATCHER_CACHE once for the whole run instead of once per pattern. Only
// one may exist per thread at a time; a second one is a fatal error.
class KeyMatcher {
 public:
  KeyMatcher(const Db& db, Scratch& scratch);
  ~KeyMatcher();
  KeyMatcher(const KeyMatcher&) = delete;
  KeyMatcher& operator=(const KeyMatcher&) = delete;

  bool matches(const ArchivedPattern& pattern, std::string_view vin_key);

 private:
  const Db& db_;
  MatcherCache& cache_;
};

class Matcher {
 public:
  // The bytes one token accepts.
  using ByteSet = pattern_key::ByteSet;
  // One step per token, in order. A set that accepts every byte but the
  // newline ('.') or a single byte (a literal) is stored as such; only real
  // classes keep their 256-bit set, which keeps the thousands of compiled
  // forms small enough to stay in cache.
  struct Sets {
    enum class Kind : uint8_t { Any, Byte, Class };
    struct Step {
      Kind kind;
      uint8_t byte;      // for Byte
      uint32_t cls = 0;  // index into classes, for Class
    };
    std::vector<Step> steps;
    std::vector<ByteSet> classes;
  };
  // Nothing when the form did not compile: such a key never matches.
  using Regex = std::optional<std::regex>;

  // Sets when the form is "^" + tokens + ".*" with only '.', literals,
  // escapes and plain bracket classes; otherwise the regex engine.
  static Matcher compile(std::string_view form);

  bool is_match(std::string_view vin_key) const;
  bool is_sets() const { return std::holds_alternative<Sets>(form_); }

 private:
  explicit Matcher(std::variant<Sets, Regex> form) : form_(std::move(form)) {}
  std::variant<Sets, Regex> form_;
};

}  // namespace tessarik
