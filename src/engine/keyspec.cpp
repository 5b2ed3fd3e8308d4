// The generator's acceptance test of one key token.
// Engine layer.
#include "engine/keyspec.h"

namespace tessarik::keyspec {

bool token_accepts(const Token& token, char c) {
  switch (token.kind) {
    case TokenKind::kAny:
    case TokenKind::kAnyByte:
      return true;
    case TokenKind::kClass:
      return class_members(token.body).find(c) != std::string::npos;
    case TokenKind::kDigit:
      return c == '#';
    case TokenKind::kLiteral:
      return static_cast<unsigned char>(c) == token.literal;
  }
  return false;
}

}  // namespace tessarik::keyspec
