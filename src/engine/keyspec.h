// The key-token reader of the VIN generator. Engine layer.
//
// A pattern key describes VIN positions 4 onward, one token per position:
// a literal character, "*" or "_" (any character), "#" (any digit), or a
// class "[...]" of single characters and ranges "a-b". A "[" that no later
// "]" closes is an ordinary literal. The decoder's matcher reads keys with
// its own, stricter rules; the generator only needs to know what each
// position allows, so it reads them here, leniently.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessarik::keyspec {

enum class TokenKind : unsigned char { Literal, Any, Digit, Class };

struct Token {
  TokenKind kind = TokenKind::Any;
  char literal = 0;        // Literal: the character
  std::string_view body;   // Class: the text between the brackets
};

// Reads the token starting at `at`, advancing `at` past it (`at` must be
// below `key.size()`).
Token next_token(std::string_view key, size_t& at);

// Calls `f(token)` for every token of `key`, in order.
template <class F>
void for_each_token(std::string_view key, F&& f) {
  size_t at = 0;
  while (at < key.size()) f(next_token(key, at));
}

// The members of a class body in order: single characters as written and
// each range expanded; a range whose end is below its start adds nothing.
std::string class_members(std::string_view body);

// Whether the token lets `c` stand at its position: "*" and "_" accept
// everything, a class its members, anything else ("#" included) only the
// very same character.
bool token_accepts(const Token& token, char c);

}  // namespace tessarik::keyspec
