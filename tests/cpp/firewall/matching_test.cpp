// Edit distance, the blocked-pattern trie and the BK-tree search order.
#include <gtest/gtest.h>

#include "qorra_firewall/validator.hpp"

using qorra_firewall::BkTree;
using qorra_firewall::BlockedPattern;
using qorra_firewall::levenshtein_distance;
using qorra_firewall::PatternTrie;

namespace {

TEST(Levenshtein, CountsScalarValuesNotBytes) {
  struct Case {
    const char* a;
    const char* b;
    std::size_t d;
  };
  const Case cases[] = {
      {"", "", 0},
      {"", "abc", 3},
      {"abc", "", 3},
      {"requests", "requests", 0},
      {"reqeusts", "requests", 2},  // a swap costs two: no transpositions
      {"requets", "requests", 1},
      {"kitten", "sitting", 3},
      {"flsk", "flask", 1},
      {"é", "e", 1},            // one character, two bytes
      {"", "日本", 2},
      {"naïve", "naive", 1},
      {"\xff", "a", 1},         // a stray byte is one unit, not an error
  };
  for (const auto& c : cases) {
    EXPECT_EQ(levenshtein_distance(c.a, c.b), c.d) << c.a << " / " << c.b;
    EXPECT_EQ(levenshtein_distance(c.b, c.a), c.d) << "symmetric: " << c.a << " / " << c.b;
  }
}

BlockedPattern pat(const char* text, bool prefix, const char* reason = "r") {
  BlockedPattern p;
  p.pattern = text;
  p.reason = reason;
  p.is_prefix_match = prefix;
  return p;
}

TEST(PatternTrie, PrefixAndExactMatching) {
  PatternTrie trie;
  trie.insert(pat("crypt", true));
  trie.insert(pat("os.system", false));
  trie.insert(pat("os.spawn", true));
  trie.insert(pat("os.spawnl", true));
  trie.insert(pat("a", true));
  trie.insert(pat("ab", false));
  trie.insert(pat("é", true));

  struct Case {
    const char* text;
    const char* blocked_by;  // null: not blocked
  };
  const Case cases[] = {
      {"crypt", "crypt"},         {"cryptography", "crypt"}, {"crypt.x", "crypt"}, {"cryp", nullptr},
      {"os.system", "os.system"}, {"os.system.x", nullptr},  {"os.systems", nullptr}, {"os", nullptr},
      {"os.spawnlp", "os.spawnl"}, {"os.spawnv", "os.spawn"}, {"os.spawn", "os.spawn"},
      {"ab", "ab"},               {"abc", "a"},               {"a", "a"},          {"b", nullptr},
      {"éa", "é"},                {"e", nullptr},             {"", nullptr},
  };
  for (const auto& c : cases) {
    const BlockedPattern* hit = trie.match(c.text);
    if (!c.blocked_by) {
      EXPECT_EQ(hit, nullptr) << c.text << " blocked by " << (hit ? hit->pattern : "");
    } else {
      ASSERT_NE(hit, nullptr) << c.text;
      EXPECT_EQ(hit->pattern, c.blocked_by) << c.text;
    }
  }
}

TEST(PatternTrie, LaterEntryReplacesAndEmptyPatternBlocksOnlyEmpty) {
  PatternTrie trie;
  trie.insert(pat("eval", false, "first"));
  trie.insert(pat("eval", true, "second"));
  ASSERT_NE(trie.match("evaluate"), nullptr);  // the later flag applies
  EXPECT_EQ(trie.match("eval")->reason, "second");

  PatternTrie empty;
  empty.insert(pat("", false));
  EXPECT_NE(empty.match(""), nullptr);
  EXPECT_EQ(empty.match("x"), nullptr);

  PatternTrie everything;
  everything.insert(pat("", true));
  EXPECT_NE(everything.match("anything.at.all"), nullptr);
}

TEST(BkTree, SearchOrderAndTies) {
  BkTree tree;
  for (const char* w : {"book", "books", "cake", "boo", "boon", "cook", "cape", "", "book"}) tree.insert(w);
  EXPECT_EQ(tree.size(), 7u);  // the empty word and the repeat are ignored

  // Shape: book{1: books{2: boo{1: boon, 2: cook}}, 4: cake{1: cape}}.
  // Depth first, the largest key in the window examined next.
  EXPECT_EQ(tree.search_order("bok", 10),
            (std::vector<std::string_view>{"book", "cake", "cape", "books", "boo", "cook", "boon"}));
  // A narrow window prunes subtrees: from "book" (d=1 to "bok") keys 0..2 only.
  EXPECT_EQ(tree.search_order("bok", 1), (std::vector<std::string_view>{"book", "books", "boo", "cook", "boon"}));

  // Within distance 1 of "boot": book, boo and boon are all at 1; the first met wins.
  auto m = tree.closest("boot", 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->word, "book");
  EXPECT_EQ(m->distance, 1u);

  // A strictly better word later in the order replaces the candidate ("book" at 2).
  m = tree.closest("boons", 2);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->word, "books");
  EXPECT_EQ(m->distance, 1u);

  EXPECT_FALSE(tree.closest("zzzzzzzz", 2));
  EXPECT_FALSE(BkTree().closest("book", 2));

  // A huge window does not overflow the key range.
  EXPECT_TRUE(tree.closest("x", SIZE_MAX));
}

}  // namespace
