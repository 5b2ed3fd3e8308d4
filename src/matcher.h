// The pattern-key matcher: does a pattern's key match a VIN key?
//
// The VIN key is positions 4-8 of the VIN, then '|' and positions 10-17 when
// the VIN is longer than 9 characters. A key constrains one VIN-key byte per
// element ('*' and '_' match anything, '[...]' is a class, anything else is
// itself) and matches any VIN key at least as long as itself.
//
// Plain keys are compared byte by byte. Keys with classes are matched through
// their stored regular-expression form ("^..C[AB].*"), which is compiled once
// per thread into a list of 256-bit byte sets, or, for forms outside that
// subset, handed to std::regex. The scan tries each key's KeyProbe first,
// which settles plain keys and rejects most class keys in a few word
// operations.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <regex>
#include <string_view>
#include <variant>
#include <vector>

#include "db.h"

namespace tessarik {

// Direct comparison of a key without classes; '#' compares literally.
bool plain_match(std::string_view key, std::string_view vin_key);

// The scan's entry point: plain keys directly, class keys through the
// calling thread's MATCHER_CACHE.
bool key_matches(const Db& db, const ArchivedPattern& pattern, std::string_view vin_key);

// A VIN key as two little-endian words (zero-padded), for KeyProbe.
struct ProbeKey {
  explicit ProbeKey(std::string_view vin_key);
  uint64_t words[2] = {0, 0};  // the first 16 bytes
  size_t size = 0;
  bool has_newline = false;  // '.' in a class form does not match '\n'
};

// A pattern key reduced to a few word operations: the bytes it pins among
// the first 16 VIN-key bytes and the shortest VIN key it accepts. A scan
// tests hundreds of keys per VIN and most are plain; those are decided here
// outright, and class keys are mostly rejected here before their compiled
// form is consulted.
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
  uint32_t position = 0;        // the pattern's place in its schema's range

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

struct MatcherCache;

// key_matches for a run of patterns (one schema's): borrows this thread's
// MATCHER_CACHE once for the whole run instead of once per pattern. Only
// one may exist per thread at a time; a second one is a fatal error.
class KeyMatcher {
 public:
  explicit KeyMatcher(const Db& db);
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
  struct ByteSet {
    std::array<uint64_t, 4> bits{};
    void add(uint8_t b) { bits[b >> 6] |= uint64_t{1} << (b & 63); }
    bool has(uint8_t b) const { return (bits[b >> 6] >> (b & 63)) & 1; }
  };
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
