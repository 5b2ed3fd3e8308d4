#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fixture.h"
#include "engine/matcher.h"

namespace tessarik {
namespace {

TEST(PlainMatch, PrefixWithWildcards) {
  struct Case {
    std::string key, vin_key;
    bool match;
  };
  const Case cases[] = {
      {"*B", "AB", true},
      {"*B", "ABC", true},  // the key constrains only its own length
      {"*B", "A", false},
      {"*B", "", false},
      {"*B", "AC", false},
      {"_B", "XB", true},  // '_' is a wildcard too
      {"*****|*A", "CM826|3A004352", true},
      {"*****|*A", "CM826", false},  // a 9-character VIN has no '|' part
      {"*****|*B", "CM826|3A004352", false},
      {"**###", "AB123", false},  // '#' is literal here
      {"**###", "AB###", true},
      {"ab", "AB", false},  // case-sensitive
      {"", "", true},
      {"", "ABC", true},
  };
  for (const Case& c : cases) EXPECT_EQ(plain_match(c.key, c.vin_key), c.match) << c.key << " / " << c.vin_key;
}

TEST(Matcher, CompilesClassForms) {
  struct Case {
    std::string form, vin_key;
    bool match;
    bool sets;
  };
  const Case cases[] = {
      {"^..C[AB].*", "A1CB9|XYZ", true, true},
      {"^..C[AB].*", "A1CA", true, true},
      {"^..C[AB].*", "A1C", false, true},  // too short
      {"^..C[AB].*", "A1CD", false, true},
      {"^.U6[DEF].\\|.U.*", "AU6EX|1U", true, true},
      {"^.U6[DEF].\\|.U.*", "AU6EXX1U", false, true},  // '\|' is the literal bar
      // Inside a class '_' is an ordinary member.
      {"^.B[CFJM_______].*", "XBJ", true, true},
      {"^.B[CFJM_______].*", "XBD", false, true},
      {"^[A-C0-2].*", "B", true, true},
      {"^[A-C0-2].*", "3", false, true},
      {"^[-A].*", "-", true, true},  // a leading or trailing '-' is a member
      {"^[A-].*", "-", true, true},
      {"^[A-].*", "B", false, true},
      {"^\\d.*", "d", true, true},  // an escape is the escaped byte, not a class
      {"^\\d.*", "1", false, true},
      {"^[].*", "A", false, true},  // the empty class matches nothing
      {"^.*", "", true, true},
      {"^.A.*", "\nA", false, true},  // '.' is any byte but a newline
      // Outside the set subset: the regular-expression engine.
      {"^.[^A].*", "XB", true, false},
      {"^.[^A].*", "XA", false, false},
      {"^.[^A]B.*", "XBB", true, false},
      {"^A.", "AB", true, false},  // no trailing ".*"
      {"^A.", "A", false, false},
      {"AB.*", "XAB", true, false},  // unanchored: the search finds it
      // Forms the engine rejects never match.
      {"^[A-.*", "A", false, false},
      {"^[C-A].*", "B", false, false},
      {"^[C-A].*", "C", false, false},
      // Forms the engine is never handed (it would recurse or backtrack
      // without bound on them): any group, a second repetition outside a
      // class, more than 64 bytes. They match nothing.
      {"^(A|B).*", "BX", false, false},
      {"^.[^A]" + std::string(30000, '(') + "A.*", "XB", false, false},
      {"^A*A*A*A*A*A*A*A*A*A*A*A*A*A*A*A*A*A*A*A*B", "AAAAA|AAAAAAAA", false, false},
      {"^[^A]" + std::string(58, '.') + ".*", std::string(59, 'B'), false, false},
      {"^[^A]" + std::string(57, '.') + ".*", std::string(58, 'B'), true, false},
      {"^[^A][*+?{(].*", "B(", false, false},
      {"^[^A][*+?{].*", "B{", true, false},
  };
  for (const Case& c : cases) {
    Matcher m = Matcher::compile(c.form);
    EXPECT_EQ(m.is_sets(), c.sets) << c.form;
    EXPECT_EQ(m.is_match(c.vin_key), c.match) << c.form << " / " << c.vin_key;
  }
}

// A probe may only settle what the matcher would answer; whatever it cannot
// settle it must hand on.
TEST(KeyProbe, AgreesWithTheMatcher) {
  const std::string plain_keys[] = {
      "*B", "_B", "", "**###", "ab", "*****|*A", "A1C",
      std::string("A\0C", 3),                 // a NUL byte is an ordinary byte
      "ABCDEFGHIJKLMNOP",                     // exactly 16 bytes
      "ABCDEFGHIJKLMNOPQ", "****************Q",  // beyond the probed bytes
  };
  const std::string forms[] = {
      "^..C[AB].*", "^.U6[DEF].\\|.U.*", "^.A.*", "^A1C.*", "^.*", "^.[^A].*", "AB.*",
      "^[C-A].*", "^ABCDEFGHIJKLMNOPQ.*", "^................[AQ].*",
  };
  const std::string vin_keys[] = {
      "", "A", "AB", "XB", "AC", "A1C", "A1CB9|XYZ", "AU6EX|1U", "\nA", "XA", "ab", "AB###",
      std::string("A\0C", 3), "CM826|3A004352", "ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOPQ",
      "ABCDEFGHIJKLMNOPQR", "ABCDEFGHIJKLMNOPZ", "****************Q", "A\nC",
  };
  auto check = [](const KeyProbe& probe, bool match, const std::string& key,
                  const std::string& vin_key) {
    switch (probe.test(ProbeKey(vin_key))) {
      case KeyProbe::Verdict::kNo: EXPECT_FALSE(match) << key << " / " << vin_key; break;
      case KeyProbe::Verdict::kYes: EXPECT_TRUE(match) << key << " / " << vin_key; break;
      case KeyProbe::Verdict::kAsk: break;
    }
  };
  for (const std::string& key : plain_keys) {
    const KeyProbe probe = KeyProbe::plain(key);
    // Plain keys within the probed bytes never need the matcher.
    EXPECT_EQ(probe.kind == KeyProbe::Kind::kDecides, key.size() <= 16) << key;
    for (const std::string& vin_key : vin_keys)
      check(probe, plain_match(key, vin_key), key, vin_key);
  }
  for (const std::string& form : forms) {
    const KeyProbe probe = KeyProbe::form(form);
    const Matcher m = Matcher::compile(form);
    for (const std::string& vin_key : vin_keys) check(probe, m.is_match(vin_key), form, vin_key);
  }
  // Forms of literals and '.' alone are settled unless the VIN key holds a newline.
  EXPECT_EQ(KeyProbe::form("^.A.*").test(ProbeKey("XA")), KeyProbe::Verdict::kYes);
  EXPECT_EQ(KeyProbe::form("^.A.*").test(ProbeKey("XA\n")), KeyProbe::Verdict::kAsk);
  EXPECT_EQ(KeyProbe::form("^.[AB].*").test(ProbeKey("XA")), KeyProbe::Verdict::kAsk);
  EXPECT_EQ(KeyProbe::form("^.[AB].*").test(ProbeKey("XC")), KeyProbe::Verdict::kAsk);
  EXPECT_EQ(KeyProbe::form("^C[AB].*").test(ProbeKey("XA")), KeyProbe::Verdict::kNo);
}

// Compiled schema keys find exactly the keys the matcher accepts, in order,
// for random keys, class forms and VIN keys; in a schema whose keys use more
// than 64 distinct bytes as well (tested key by key). The matcher is asked
// only about what the tables cannot settle.
TEST(SchemaKeys, AgreesWithTheMatcher) {
  std::mt19937 rng(8);
  auto pick = [&](std::string_view from) { return from[rng() % from.size()]; };
  auto plain_key = [&] {
    std::string key;
    for (size_t n = rng() % 19; n > 0; --n) key += pick("0123456789ABCXYZ*_|#");
    return key;
  };
  auto form = [&] {
    if (rng() % 20 == 0) return std::string(rng() % 2 ? "^(A|B).*" : "^.[^A].*");
    std::string f = "^";
    for (size_t n = rng() % 19; n > 0; --n) {
      switch (rng() % 6) {
        case 0: f += '.'; break;
        case 1: f += "\\|"; break;
        case 2: f += "[AB1]"; break;
        case 3: f += "[A-C9]"; break;
        case 4: f += "[Z]"; break;  // one member: compiled as a literal
        default: f += pick("0123456789ABCXYZ"); break;
      }
    }
    return f + ".*";
  };
  for (bool wide : {false, true}) {
    std::vector<std::string> texts;
    std::vector<SchemaKeys::Source> sources;
    std::vector<Matcher> forms;  // by source, for class keys
    for (uint32_t i = 0; i < 300; ++i) {
      texts.push_back(wide && i == 150 ? "^[!-~].*" : rng() % 3 == 0 ? form() : plain_key());
    }
    for (uint32_t i = 0; i < texts.size(); ++i) {
      const bool has_class = texts[i].starts_with('^');
      sources.push_back({3 * i + 1, has_class, texts[i]});
      forms.push_back(Matcher::compile(has_class ? texts[i] : "^.*"));
    }
    const SchemaKeys keys(sources);
    auto matches = [&](size_t i, const std::string& vin_key) {
      return sources[i].has_class ? forms[i].is_match(vin_key) : plain_match(texts[i], vin_key);
    };
    for (int round = 0; round < 3000; ++round) {
      std::string vin_key;
      for (size_t n = rng() % 19; n > 0; --n)
        vin_key += pick(std::string_view("0123456789ABCXYZ|*_#&\n\0\xc3", 25));
      std::vector<uint32_t> want;
      size_t must_ask = 0;
      for (size_t i = 0; i < sources.size(); ++i) {
        if (matches(i, vin_key)) want.push_back(sources[i].position);
        must_ask += sources[i].has_class && !forms[i].is_sets();
      }
      size_t asked = 0;
      std::vector<uint32_t> got;
      keys.scan(ProbeKey(vin_key), got, [&](uint32_t position) {
        ++asked;
        return matches((position - 1) / 3, vin_key);
      });
      ASSERT_EQ(got, want) << wide << " " << vin_key;
      if (!wide && vin_key.size() <= 16 && vin_key.find('\n') == std::string::npos) {
        EXPECT_LE(asked, must_ask) << vin_key;
      }
    }
  }
}

// A schema whose patterns the element filter all leaves out compiles to
// tables without keys.
TEST(SchemaKeys, NoKeysMatchNothing) {
  const SchemaKeys keys(std::span<const SchemaKeys::Source>{});
  for (std::string_view vin_key : {"", "ABC", "0123456789|ABCDEFG", "ABCDEFGHJKLMNPRSTUV"}) {
    std::vector<uint32_t> got;
    keys.scan(ProbeKey(vin_key), got, [](uint32_t) { return true; });
    EXPECT_TRUE(got.empty()) << vin_key;
  }
}

// The cache is keyed by string id, and ids mean different texts in
// different archives; one thread using both must not mix them up.
TEST(KeyMatches, CacheKeepsArchivesApart) {
  testing::Fixture a("matcher_a"), b("matcher_b");
  const ArchivedPattern& pa = a.db().patterns()[0];
  const ArchivedPattern& pb = b.db().patterns()[0];
  ASSERT_TRUE(flag(pa.has_class));
  ASSERT_EQ(pa.regex, pb.regex);
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(key_matches(a.db(), pa, "QA"));
    EXPECT_FALSE(key_matches(b.db(), pb, "QA"));
    EXPECT_TRUE(key_matches(b.db(), pb, "QY"));
    EXPECT_FALSE(key_matches(a.db(), pa, "QY"));
  }
}

TEST(KeyMatches, NestedBorrowIsFatal) {
  testing::Fixture a("matcher_a");
  {
    KeyMatcher outer(a.db(), Scratch::of(a.db()));
    EXPECT_THROW(KeyMatcher inner(a.db(), Scratch::of(a.db())), FatalError);
    EXPECT_THROW(key_matches(a.db(), a.db().patterns()[0], "QA"), FatalError);
  }
  // Released again once the outer borrow ends.
  EXPECT_TRUE(key_matches(a.db(), a.db().patterns()[0], "QA"));
}

}  // namespace
}  // namespace tessarik
