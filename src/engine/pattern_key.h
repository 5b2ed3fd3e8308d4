// The pattern-key model: a key, or its stored class form, read into one token per
// VIN-key position, for the matcher, valid characters and generator. Engine layer.
//
// A pattern key describes the VIN key (positions 4-8, '|', positions 10-17)
// one token per position: '*' (any character), '_', '#', a class "[...]" of
// single characters and ranges "a-b", and literals. Class keys are also
// stored in a regular-expression form ("^" + the key with '*' as '.' and '|'
// as "\|" + ".*"), which is what the matcher reads.
//
// The readers of the grammar do not agree on every corner, and decodes must
// not change, so each difference is a named option here rather than a
// private reading in each module:
//
//   option                     matcher (form)   valid characters   generator
//   syntax                     form             key                key
//   '*' (form '.')             any byte but \n  any (no pairs)     any
//   '_'                        itself           itself             any
//   '#'                        itself           a digit            a digit to draw, '#' when classing
//   '[' that no ']' closes     leaves the model class to the end   a literal '['
//   literals                   bytes            code points        bytes
//   class bodies               strict           listed / strict*   lenient
//   letters in a class         as written       upper-cased        as written
//
//   * without '-' and '^' the characters are listed as written; with them
//     the body is read strictly, a body the strict reading refuses goes to
//     the regular-expression engine, and only the VIN-alphabet characters
//     it admits count.
//
// Strict: single bytes and ranges lo-hi with lo <= hi; negation, '[' or '\'
// in the body, a range written high-to-low, a non-ASCII byte or a missing
// ']' and the class does not compile. Lenient: every byte is a member, ranges
// are expanded, a range written high-to-low adds nothing. A class that does
// not compile under any reading a reader allows matches nothing.
//
// Plain keys (no class) are compared byte by byte by the matcher's fast
// paths, '*' and '_' as wildcards and '#' literally.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarik::pattern_key {

// The bytes one token accepts.
struct ByteSet {
  std::array<uint64_t, 4> bits{};
  constexpr void add(uint8_t b) { bits[b >> 6] |= uint64_t{1} << (b & 63); }
  bool has(uint8_t b) const { return (bits[b >> 6] >> (b & 63)) & 1; }
  int count() const {
    return std::popcount(bits[0]) + std::popcount(bits[1]) + std::popcount(bits[2]) +
           std::popcount(bits[3]);
  }
  // Whether the set holds exactly one byte (without counting: every class
  // of every key is asked this when its schema is first compiled).
  bool single() const {
    int words = 0;
    for (uint64_t w : bits) {
      if (w == 0) continue;
      if (++words > 1 || (w & (w - 1)) != 0) return false;
    }
    return words == 1;
  }
  bool operator==(const ByteSet&) const = default;
  // The smallest byte in the set (which must not be empty).
  uint8_t first() const {
    size_t w = 0;
    while (bits[w] == 0) ++w;
    return static_cast<uint8_t>(64 * w + static_cast<size_t>(std::countr_zero(bits[w])));
  }
  // Calls f(byte) for each byte in the set, in order.
  template <class F>
  void for_each(F&& f) const {
    for (size_t w = 0; w < bits.size(); ++w)
      for (uint64_t rest = bits[w]; rest != 0; rest &= rest - 1)
        f(static_cast<uint8_t>(64 * w + static_cast<size_t>(std::countr_zero(rest))));
  }
};

// '.' of the form: every byte but the newline.
inline constexpr ByteSet kAnyButNewline = [] {
  ByteSet any;
  for (int b = 0; b < 256; ++b)
    if (b != '\n') any.add(static_cast<uint8_t>(b));
  return any;
}();

// How a reader reads the token stream (see the table above).
struct Grammar {
  enum class Syntax : uint8_t {
    kKey,   // '*' any, '#' a digit, everything else but '[' itself
    kForm,  // the body of "^...*": '.' any, "\x" the byte x; '(' ')' '*' '+'
            // '$' '?' ']' '^' '{' '|' '}' and non-ASCII bytes leave the model
  };
  enum class Unclosed : uint8_t {
    kLiteral,  // a '[' that no later ']' closes is the literal '['
    kToEnd,    // it opens a class that runs to the end of the key
    kInvalid,  // the text leaves the model
  };
  Syntax syntax;
  Unclosed unclosed;
  bool underscore_any;  // key syntax: '_' is any character, else itself
  bool code_points;     // key syntax: literals are UTF-8 code points, else bytes
};

// How a stored form's body reads a byte outside a class: '.', the start of
// an escape or of a class, a byte that makes the form a real regular
// expression, or a literal of its own.
enum class FormByte : uint8_t { kAny, kEscape, kClass, kMeta, kLiteral };
inline constexpr std::array<FormByte, 256> kFormBytes = [] {
  std::array<FormByte, 256> bytes;
  bytes.fill(FormByte::kLiteral);
  bytes['.'] = FormByte::kAny;
  bytes['\\'] = FormByte::kEscape;
  bytes['['] = FormByte::kClass;
  for (char c : std::string_view("()*+$?]^{|}")) bytes[static_cast<unsigned char>(c)] = FormByte::kMeta;
  return bytes;
}();

// The matcher's reading of a stored class form.
inline constexpr Grammar kMatcherForm{Grammar::Syntax::kForm, Grammar::Unclosed::kInvalid, false,
                                      false};
// The matcher's reading of a class key itself: what its stored form must say.
inline constexpr Grammar kMatcherKey{Grammar::Syntax::kKey, Grammar::Unclosed::kInvalid, false,
                                     false};
// The valid-character sets' reading of a key.
inline constexpr Grammar kValidCharsKey{Grammar::Syntax::kKey, Grammar::Unclosed::kToEnd, false,
                                        true};
// The generator's reading of a key.
inline constexpr Grammar kGeneratorKey{Grammar::Syntax::kKey, Grammar::Unclosed::kLiteral, true,
                                       false};

struct Token {
  enum class Kind : uint8_t {
    kAny,      // key '*' (and '_' when the grammar says so): any character
    kAnyByte,  // form '.' (and key '*' under the matcher's key reading): any byte but '\n'
    kDigit,    // key '#'
    kLiteral,  // one character
    kClass,    // "[...]"
  };
  Kind kind = Kind::kAny;
  char32_t literal = 0;   // kLiteral: the byte or code point
  std::string_view text;  // kClass: as written, brackets included (to the end when unclosed)
  std::string_view body;  // kClass: between the brackets
  bool closed = true;     // kClass: a ']' ends it
};

// Reads the token at `at` (below text.size()), advancing `at` past it;
// nothing when the text leaves the model there.
std::optional<Token> next_token(std::string_view text, size_t& at, const Grammar& grammar);

// Every token of a key (key syntax) or of a stored form (form syntax: the
// form must be "^" + body + ".*", all ASCII); nothing when the text leaves
// the model.
std::optional<std::vector<Token>> read(std::string_view text, const Grammar& grammar);

// Calls `f(token)` for every token of a key read with a key-syntax grammar
// whose unclosed '[' never leaves the model.
template <class F>
void for_each_token(std::string_view key, const Grammar& grammar, F&& f) {
  size_t at = 0;
  while (at < key.size()) f(*next_token(key, at, grammar));
}

// Whether a class body is read as written or with a-z upper-cased (the
// valid characters' reading).
enum class Case : uint8_t { kAsWritten, kUpper };

// A class body read strictly; nothing when it does not compile that way.
std::optional<ByteSet> strict_class(std::string_view body, Case letters = Case::kAsWritten);
// The strict reading of a whole class token (an unclosed class does not compile).
std::optional<ByteSet> strict_class(const Token& token, Case letters = Case::kAsWritten);

// A class body read leniently: the members in the order written, ranges
// expanded, repeats kept (the generator draws from this list).
std::string lenient_members(std::string_view body);

// Whether a regular expression may be handed to the regex engine at all.
// std::regex compiles by recursion and matches by backtracking, so an
// archive's form could overflow the stack (thousands of nested groups) or
// take seconds per VIN (a run of repeated '*'). Every real form is a few
// dozen bytes with no group and one repetition, the trailing ".*"; anything
// longer than kRegexBytes, with a group or with a second repetition outside
// a class never compiles, and its key matches nothing, as a class that does
// not compile.
inline constexpr size_t kRegexBytes = 64;
bool regex_within_bounds(std::string_view regex);

// The `candidates` (in their order) that the class `text`, brackets
// included, admits when compiled by the regular-expression engine as the
// whole of a one-character text; none when it does not compile.
std::string regex_class_members(std::string_view text, std::string_view candidates);

// The byte set of a form token (kAnyByte, kLiteral or a strict kClass).
std::optional<ByteSet> form_set(const Token& token);

// The byte set the matcher gives a class key's token (read with
// kMatcherKey): '*' any byte but the newline, '#' itself, classes strict.
// This is what the token's part of the stored form must compile to.
std::optional<ByteSet> matcher_key_set(const Token& token);

}  // namespace tessarik::pattern_key
