// Reading pattern keys and their stored forms into tokens and byte sets.
// Engine layer.
#include "engine/pattern_key.h"

#include <regex>

#include "base/ascii.h"
#include "base/unicode.h"

namespace tessarik::pattern_key {

namespace {

// Splits pattern keys and their stored regular-expression forms ("^" + tokens + ".*") into tokens
// under a Grammar, then turns tokens into 256-bit byte sets. next_token picks the form reader or
// the key reader; read runs it over a whole text, strips a form's anchors first, and fails
// outright if any token fails. Class bodies become sets strictly (strict_class) or leniently
// (lenient_members), and regex_within_bounds decides which texts may reach std::regex.
std::optional<Token> next_form_token(std::string_view body, size_t& at) {
  const char c = body[at];
  Token t;
  switch (kFormBytes[static_cast<unsigned char>(c)]) {
    case FormByte::kAny:
      t.kind = Token::Kind::kAnyByte;
      ++at;
      break;
    case FormByte::kEscape:
      if (at + 1 >= body.size()) return std::nullopt;
      t.kind = Token::Kind::kLiteral;
      t.literal = static_cast<unsigned char>(body[at + 1]);
      at += 2;
      break;
    case FormByte::kClass: {
      const size_t close = body.find(']', at + 1);
      if (close == std::string_view::npos) return std::nullopt;
      t.kind = Token::Kind::kClass;
      t.text = body.substr(at, close + 1 - at);
      t.body = body.substr(at + 1, close - at - 1);
      at = close + 1;
      break;
    }
    case FormByte::kMeta:
      return std::nullopt;
    case FormByte::kLiteral:
      t.kind = Token::Kind::kLiteral;
      t.literal = static_cast<unsigned char>(c);
      ++at;
      break;
  }
  return t;
}

// An unclosed '[' either runs to the end of the key (kToEnd) or fails (kInvalid); with any other
// setting it falls through and is read as a literal '['.
std::optional<Token> next_key_token(std::string_view key, size_t& at, const Grammar& g) {
  const size_t start = at;
  const char c = key[at];
  Token t;
  if (c == '[') {
    const size_t close = key.find(']', at + 1);
    if (close != std::string_view::npos || g.unclosed == Grammar::Unclosed::kToEnd) {
      const size_t end = close == std::string_view::npos ? key.size() : close;
      t.kind = Token::Kind::kClass;
      t.body = key.substr(at + 1, end - at - 1);
      t.closed = close != std::string_view::npos;
      // A closed class resumes past its ']'; an unclosed one stops at the key's end. Either way
      // `text` keeps the brackets that were present.
      at = t.closed ? end + 1 : end;
      t.text = key.substr(start, at - start);
      return t;
    }
    if (g.unclosed == Grammar::Unclosed::kInvalid) return std::nullopt;
  }
  // '*', and '_' when the grammar allows it, yield a default-constructed token.
  if (c == '*' || (c == '_' && g.underscore_any)) {
    ++at;
    return t;
  }
  if (c == '#') {
    ++at;
    t.kind = Token::Kind::kDigit;
    return t;
  }
  t.kind = Token::Kind::kLiteral;
  // With code points on, a literal is one whole UTF-8 character, and `at` advances by its byte
  // length.
  if (g.code_points) {
    const Utf8Char u = decode_utf8(key, at);
    t.literal = u.code_point;
    at += u.length;
  } else {
    t.literal = static_cast<unsigned char>(c);
    ++at;
  }
  return t;
}

}  // namespace

std::optional<Token> next_token(std::string_view text, size_t& at, const Grammar& grammar) {
  return grammar.syntax == Grammar::Syntax::kForm ? next_form_token(text, at)
                                                  : next_key_token(text, at, grammar);
}

std::optional<std::vector<Token>> read(std::string_view text, const Grammar& grammar) {
  if (grammar.syntax == Grammar::Syntax::kForm) {
    if (text.size() < 3 || text.front() != '^' || !text.ends_with(".*")) return std::nullopt;
    for (char c : text)
      if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    text = text.substr(1, text.size() - 3);
  }
  std::vector<Token> tokens;
  // Each token consumes at least one byte, so the token count never exceeds text.size().
  tokens.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    std::optional<Token> t = next_token(text, at, grammar);
    if (!t) return std::nullopt;
    tokens.push_back(*t);
  }
  return tokens;
}

std::optional<ByteSet> strict_class(std::string_view body, Case letters) {
  ByteSet set;
  // A negated class has no strict set.
  if (!body.empty() && body.front() == '^') return std::nullopt;
  auto byte = [&](size_t i) {
    return static_cast<uint8_t>(letters == Case::kUpper ? ascii_upper(body[i]) : body[i]);
  };
  for (size_t j = 0; j < body.size();) {
    const uint8_t b = byte(j);
    if (b == '[' || b == '\\' || b >= 0x80) return std::nullopt;
    // A range needs a byte after the '-', so "AB-" gives 'A', 'B' and '-' as single members, while
    // "A-C" gives A, B and C and moves j from 0 to 3.
    if (j + 2 < body.size() && body[j + 1] == '-') {
      const uint8_t hi = byte(j + 2);
      // A reversed range such as "C-A" fails rather than yielding an empty set.
      if (b > hi || hi == '[' || hi == '\\' || hi >= 0x80) return std::nullopt;
      for (int m = b; m <= hi; ++m) set.add(static_cast<uint8_t>(m));
      j += 3;
    } else {
      set.add(b);
      ++j;
    }
  }
  return set;
}

std::optional<ByteSet> strict_class(const Token& token, Case letters) {
  if (!token.closed) return std::nullopt;
  return strict_class(token.body, letters);
}

// Nothing is rejected here: '^' and '[' become members, and a reversed range adds no bytes.
std::string lenient_members(std::string_view body) {
  std::string members;
  for (size_t i = 0; i < body.size();) {
    if (i + 2 < body.size() && body[i + 1] == '-') {
      const auto from = static_cast<unsigned char>(body[i]);
      const auto to = static_cast<unsigned char>(body[i + 2]);
      for (unsigned b = from; b <= to; ++b) members.push_back(static_cast<char>(b));
      i += 3;
    } else {
      members.push_back(body[i]);
      ++i;
    }
  }
  return members;
}

// Escaped bytes are skipped and class contents are ignored. A stored form's trailing ".*" already
// uses the single allowed repetition, so "^A+.*" is out of bounds.
bool regex_within_bounds(std::string_view regex) {
  if (regex.size() > kRegexBytes) return false;
  int repetitions = 0;
  bool in_class = false;
  for (size_t i = 0; i < regex.size(); ++i) {
    const char c = regex[i];
    if (c == '(') return false;
    if (c == '\\') {
      ++i;
    } else if (in_class) {
      in_class = c != ']';
    } else if (c == '[') {
      in_class = true;
    } else if ((c == '*' || c == '+' || c == '?' || c == '{') && ++repetitions > 1) {
      return false;
    }
  }
  return true;
}

std::string regex_class_members(std::string_view text, std::string_view candidates) {
  std::string matched;
  // Both ends are anchored, so a candidate passes only if the whole text matches that one
  // character.
  const std::string regex = "^" + std::string(text) + "$";
  if (!regex_within_bounds(regex)) return matched;
  try {
    const std::regex re(regex);
    // Members come back in candidate order; a repeated candidate is repeated.
    for (char c : candidates)
      if (std::regex_search(std::string(1, c), re)) matched += c;
  } catch (const std::regex_error&) {
    // A class that does not compile admits nothing.
  }
  return matched;
}

std::optional<ByteSet> form_set(const Token& token) {
  switch (token.kind) {
    case Token::Kind::kAnyByte:
      return kAnyButNewline;
    case Token::Kind::kLiteral: {
      ByteSet set;
      set.add(static_cast<uint8_t>(token.literal));
      return set;
    }
    case Token::Kind::kClass:
      return strict_class(token);
    // Wildcard and digit tokens come only from the key grammar and have no set in a form.
    case Token::Kind::kAny:
    case Token::Kind::kDigit:
      break;
  }
  return std::nullopt;
}

// In the key grammar '*' admits every byte but the newline, and '#' admits only the byte '#'
// itself.
std::optional<ByteSet> matcher_key_set(const Token& token) {
  if (token.kind == Token::Kind::kAny) return kAnyButNewline;
  if (token.kind != Token::Kind::kDigit) return form_set(token);
  ByteSet hash;
  hash.add('#');
  return hash;
}

}  // namespace tessarik::pattern_key
