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
// subset, handed to std::regex.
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

class Matcher {
 public:
  // The bytes one token accepts.
  struct ByteSet {
    std::array<uint64_t, 4> bits{};
    void add(uint8_t b) { bits[b >> 6] |= uint64_t{1} << (b & 63); }
    bool has(uint8_t b) const { return (bits[b >> 6] >> (b & 63)) & 1; }
  };
  using Sets = std::vector<ByteSet>;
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
