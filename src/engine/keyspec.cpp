// The generator's reading of pattern-key tokens. Engine layer.
#include "engine/keyspec.h"

namespace tessarik::keyspec {

Token next_token(std::string_view key, size_t& at) {
  const char c = key[at];
  // A "[" with a closing "]" later in the key becomes a class whose body excludes both brackets;
  // an unclosed "[" falls through and is returned as a literal "[".
  if (c == '[') {
    size_t close = key.find(']', at + 1);
    if (close != std::string_view::npos) {
      Token t{TokenKind::Class, 0, key.substr(at + 1, close - at - 1)};
      at = close + 1;
      return t;
    }
  }
  ++at;
  if (c == '*' || c == '_') return Token{TokenKind::Any, 0, {}};
  if (c == '#') return Token{TokenKind::Digit, 0, {}};
  return Token{TokenKind::Literal, c, {}};
}

std::string class_members(std::string_view body) {
  std::string members;
  size_t i = 0;
  while (i < body.size()) {
    // A range needs a character after the "-": body "A-C1" yields "ABC1", while a trailing "A-"
    // yields "A" and "-" as plain members.
    if (i + 2 < body.size() && body[i + 1] == '-') {
      const auto from = static_cast<unsigned char>(body[i]);
      const auto to = static_cast<unsigned char>(body[i + 2]);
      // The unsigned counter lets a range end at byte 255 without wrapping.
      for (unsigned b = from; b <= to; ++b) members.push_back(static_cast<char>(b));
      i += 3;
    } else {
      members.push_back(body[i]);
      ++i;
    }
  }
  return members;
}

bool token_accepts(const Token& token, char c) {
  switch (token.kind) {
    case TokenKind::Any:
      return true;
    case TokenKind::Class:
      // The class body is expanded again on every call.
      return class_members(token.body).find(c) != std::string::npos;
    case TokenKind::Digit:
      return c == '#';
    case TokenKind::Literal:
      return c == token.literal;
  }
  return false;
}

}  // namespace tessarik::keyspec
