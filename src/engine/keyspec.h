// The VIN generator's reading of pattern keys: the pattern-key model under
// the generator's grammar. Engine layer.
//
// A pattern key describes VIN positions 4 onward, one token per position:
// a literal character, "*" or "_" (any character), "#" (any digit), or a
// class "[...]" of single characters and ranges "a-b". A "[" that no later
// "]" closes is an ordinary literal; class bodies are read leniently (see
// pattern_key.h for how this reading differs from the matcher's).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/pattern_key.h"

namespace tessarik::keyspec {

using Token = pattern_key::Token;
using TokenKind = Token::Kind;

// Reads the token starting at `at`, advancing `at` past it (`at` must be
// below `key.size()`).
inline Token next_token(std::string_view key, size_t& at) {
  return *pattern_key::next_token(key, at, pattern_key::kGeneratorKey);
}

// Calls `f(token)` for every token of `key`, in order.
template <class F>
void for_each_token(std::string_view key, F&& f) {
  pattern_key::for_each_token(key, pattern_key::kGeneratorKey, f);
}

// The members of a class body in order: single characters as written and
// each range expanded; a range whose end is below its start adds nothing.
inline std::string class_members(std::string_view body) { return pattern_key::lenient_members(body); }

// Whether the token lets `c` stand at its position: "*" and "_" accept
// everything, a class its members, anything else ("#" included) only the
// very same character.
bool token_accepts(const Token& token, char c);

}  // namespace tessarik::keyspec
