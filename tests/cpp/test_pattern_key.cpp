#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "archive/db.h"
#include "engine/matcher.h"
#include "engine/pattern_key.h"

namespace tessarik {
namespace {

using pattern_key::Grammar;
using pattern_key::Token;

// Tokens as text: '*' any, '.' any byte but '\n', '#' a digit, <c> a
// literal (U+ and its number in hex when not ASCII), [body] a class, [body… an
// unclosed one; "invalid" when the text leaves the model.
std::string render(std::string_view text, const Grammar& grammar) {
  const auto tokens = pattern_key::read(text, grammar);
  if (!tokens) return "invalid";
  std::string out;
  for (const Token& t : *tokens) {
    switch (t.kind) {
      case Token::Kind::kAny: out += '*'; break;
      case Token::Kind::kAnyByte: out += '.'; break;
      case Token::Kind::kDigit: out += '#'; break;
      case Token::Kind::kLiteral:
        out += '<';
        if (t.literal < 0x80) {
          out += static_cast<char>(t.literal);
        } else {
          char hex[16];
          std::snprintf(hex, sizeof hex, "U+%X", static_cast<unsigned>(t.literal));
          out += hex;
        }
        out += '>';
        break;
      case Token::Kind::kClass:
        out += "[" + std::string(t.body) + (t.closed ? "]" : "…");
        break;
    }
  }
  return out;
}

// The readers differ on a few corners; each is an option of the one model.
TEST(PatternKey, GrammarsReadTheCornersTheirOwnWay) {
  struct Case {
    std::string text;
    std::string matcher_key, valid_chars, generator;
  };
  const Case cases[] = {
      {"*B|", "*<B><|>", "*<B><|>", "*<B><|>"},
      // '_' is a wildcard only to the generator; '#' is a digit token to all
      // (the matcher's reading then compares it literally).
      {"_#", "<_>#", "<_>#", "*#"},
      {"*[A-C]D", "*[A-C]<D>", "*[A-C]<D>", "*[A-C]<D>"},
      // A '[' that no ']' closes.
      {"A[B*", "invalid", "<A>[B*…", "<A><[><B>*"},
      // Literals: bytes, or code points to the valid characters.
      {"\xc3\xa9", "<U+C3><U+A9>", "<U+E9>", "<U+C3><U+A9>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(c.text, pattern_key::kMatcherKey), c.matcher_key) << c.text;
    EXPECT_EQ(render(c.text, pattern_key::kValidCharsKey), c.valid_chars) << c.text;
    EXPECT_EQ(render(c.text, pattern_key::kGeneratorKey), c.generator) << c.text;
  }
  struct FormCase {
    std::string form, tokens;
  };
  const FormCase forms[] = {
      {"^.\\|[AB]_.*", ".<|>[AB]<_>"},
      {"^\\d.*", "<d>"},  // an escape is the byte itself
      {"^.*", ""},
      {"^[AB.*", "invalid"},  // unclosed
      {"^(A|B).*", "invalid"},
      {"^A\\.*", "invalid"},  // '\' escapes the '.' of ".*", leaving a bare '*'
      {"^A.", "invalid"},
      {"^\xc3\xa9.*", "invalid"},
  };
  for (const FormCase& c : forms) EXPECT_EQ(render(c.form, pattern_key::kMatcherForm), c.tokens) << c.form;
}

TEST(PatternKey, ClassBodiesStrictAndLenient) {
  struct Case {
    std::string body;
    std::string strict;  // the members in byte order, or "none" when it does not compile
    std::string lenient;
  };
  const Case cases[] = {
      {"A-C9", "9ABC", "ABC9"},
      {"AAB", "AB", "AAB"},   // the lenient list keeps repeats (the generator draws from it)
      {"A-", "-A", "A-"},     // a trailing or leading '-' is a member
      {"-A", "-A", "-A"},
      {"C-A", "none", ""},    // high-to-low: refused, or nothing
      {"C-AB", "none", "B"},
      {"^A", "none", "^A"},   // negation
      {"A^", "A^", "A^"},
      {"A\\B", "none", "A\\B"},
      {"[A", "none", "[A"},
      {"", "", ""},           // the empty class matches nothing
  };
  for (const Case& c : cases) {
    const auto set = pattern_key::strict_class(c.body);
    std::string strict = "none";
    if (set) {
      strict.clear();
      set->for_each([&](uint8_t b) { strict += static_cast<char>(b); });
    }
    EXPECT_EQ(strict, c.strict) << c.body;
    EXPECT_EQ(pattern_key::lenient_members(c.body), c.lenient) << c.body;
  }
  // An unclosed class never compiles strictly, whatever its body.
  size_t at = 0;
  const Token open = *pattern_key::next_token("[AB", at, pattern_key::kValidCharsKey);
  EXPECT_FALSE(pattern_key::strict_class(open));
  // What the strict reading refuses, the regular-expression engine may
  // still read (negation), or reject (a reversed range): then nothing.
  EXPECT_EQ(pattern_key::regex_class_members("[^A-X]", "ABXYZ9"), "YZ9");
  EXPECT_EQ(pattern_key::regex_class_members("[C-A]", "ABC"), "");
  // Nor is a class the engine is never handed: an unclosed one running into
  // thousands of groups, or one over the length bound.
  EXPECT_EQ(pattern_key::regex_class_members("[^Z" + std::string(30000, '('), "ABC"), "");
  EXPECT_EQ(pattern_key::regex_class_members("[^" + std::string(60, 'Z') + "]", "ABC"), "");
  EXPECT_EQ(pattern_key::regex_class_members("[^" + std::string(59, 'Z') + "]", "ABC"), "ABC");
}

// The archive builder writes each class key's stored form and its
// has_class flag with its own reader. On every key of the embedded archive
// that reader must agree with the model: the flag is set exactly for keys
// holding a '[', and the form compiles to the byte sets the matcher's
// reading of the key gives, token for token (or, for a key the model
// cannot read, a form that never matches).
TEST(PatternKey, ArchiveBuilderFormsAgreeWithTheModel) {
  const Db& db = Db::embedded();
  std::set<uint32_t> seen;
  size_t class_keys = 0;
  for (const ArchivedPattern& p : db.patterns()) {
    if (!seen.insert(p.keys).second) continue;
    const std::string_view key = db.str(p.keys);
    ASSERT_EQ(flag(p.has_class), key.find('[') != std::string_view::npos) << key;
    if (!flag(p.has_class)) continue;
    ++class_keys;
    const std::string_view form = db.str(p.regex);
    const auto key_tokens = pattern_key::read(key, pattern_key::kMatcherKey);
    const auto form_tokens = pattern_key::read(form, pattern_key::kMatcherForm);
    if (!key_tokens) {
      EXPECT_FALSE(form_tokens) << key << " / " << form;
      EXPECT_FALSE(Matcher::compile(form).is_match(std::string(64, 'A'))) << key;
      continue;
    }
    ASSERT_TRUE(form_tokens) << key << " / " << form;
    ASSERT_EQ(key_tokens->size(), form_tokens->size()) << key << " / " << form;
    for (size_t i = 0; i < key_tokens->size(); ++i) {
      EXPECT_EQ(pattern_key::matcher_key_set((*key_tokens)[i]), pattern_key::form_set((*form_tokens)[i]))
          << key << " / " << form << " token " << i;
    }
  }
  EXPECT_GT(class_keys, 0u);
}

}  // namespace
}  // namespace tessarik
