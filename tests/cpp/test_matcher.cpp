#include <gtest/gtest.h>

#include <string>

#include "fixture.h"
#include "matcher.h"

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
      {"^(A|B).*", "BX", true, false},
      {"^(A|B).*", "CX", false, false},
      {"^A.", "AB", true, false},  // no trailing ".*"
      {"^A.", "A", false, false},
      {"AB.*", "XAB", true, false},  // unanchored: the search finds it
      // Forms the engine rejects never match.
      {"^[A-.*", "A", false, false},
      {"^[C-A].*", "B", false, false},
      {"^[C-A].*", "C", false, false},
  };
  for (const Case& c : cases) {
    Matcher m = Matcher::compile(c.form);
    EXPECT_EQ(m.is_sets(), c.sets) << c.form;
    EXPECT_EQ(m.is_match(c.vin_key), c.match) << c.form << " / " << c.vin_key;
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
    KeyMatcher outer(a.db());
    EXPECT_THROW(KeyMatcher inner(a.db()), FatalError);
    EXPECT_THROW(key_matches(a.db(), a.db().patterns()[0], "QA"), FatalError);
  }
  // Released again once the outer borrow ends.
  EXPECT_TRUE(key_matches(a.db(), a.db().patterns()[0], "QA"));
}

}  // namespace
}  // namespace tessarik
