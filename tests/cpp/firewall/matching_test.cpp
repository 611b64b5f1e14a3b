// Edit distance, the blocked-pattern trie and the BK-tree search order.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "qorra_firewall/validator.hpp"

using qorra_firewall::BkTree;
using qorra_firewall::BlockedPattern;
using qorra_firewall::levenshtein_distance;
using qorra_firewall::levenshtein_distance_capped;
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

// The plain two-row table, as a reference for the capped distance.
std::size_t reference_distance(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i + 1;
    for (std::size_t j = 0; j < b.size(); ++j) {
      const std::size_t above = row[j + 1];
      row[j + 1] = std::min({diagonal + (a[i] == b[j] ? 0 : 1), above + 1, row[j] + 1});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string to_utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

TEST(Levenshtein, CappedDistanceIsTheFullOneCapped) {
  // Random texts over a small alphabet (so distances are small and varied),
  // with a two-byte character in it, against the plain table for every cap.
  std::mt19937 gen(7);
  const char32_t alphabet[] = {U'a', U'b', U'c', U'\u00e9'};
  std::uniform_int_distribution<int> letter(0, 3), length(0, 12);
  for (int round = 0; round < 3000; ++round) {
    std::u32string a, b;
    for (int k = length(gen); k > 0; --k) a += alphabet[letter(gen)];
    for (int k = length(gen); k > 0; --k) b += alphabet[letter(gen)];
    const std::size_t full = reference_distance(a, b);
    ASSERT_EQ(levenshtein_distance(to_utf8(a), to_utf8(b)), full);
    for (std::size_t cap = 0; cap <= 14; ++cap) {
      ASSERT_EQ(levenshtein_distance_capped(to_utf8(a), to_utf8(b), cap), std::min(full, cap))
          << to_utf8(a) << " / " << to_utf8(b) << " cap " << cap;
    }
  }
}

TEST(Levenshtein, CappedDistanceOfLongTextsIsQuick) {
  // Two 200,000-character texts: the full table would have 4e10 cells.
  const std::string a(200000, 'a');
  std::string b = a;
  b[100000] = 'b';
  b += "cd";
  EXPECT_EQ(levenshtein_distance_capped(a, b, 3), 3u);
  std::string c = a;
  c[5] = 'x';
  c[199990] = 'y';
  EXPECT_EQ(levenshtein_distance_capped(a, c, 64), 2u);
  std::mt19937 gen(1);
  std::string r1(200000, ' '), r2(200000, ' ');
  for (auto& ch : r1) ch = static_cast<char>('a' + gen() % 26);
  for (auto& ch : r2) ch = static_cast<char>('a' + gen() % 26);
  EXPECT_EQ(levenshtein_distance_capped(r1, r2, 64), 64u);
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

TEST(BkTree, CappedKeysFindTheSameClosestDistance) {
  // With keys capped just above the search distance the tree has another
  // shape, but every search finds a word at the same (smallest) distance.
  std::mt19937 gen(11);
  std::uniform_int_distribution<int> letter(0, 3), length(1, 9);
  std::vector<std::string> words;
  for (int i = 0; i < 300; ++i) {
    std::string w;
    for (int k = length(gen); k > 0; --k) w += static_cast<char>('a' + letter(gen));
    words.push_back(w);
  }
  for (std::size_t max_distance : {0u, 1u, 2u, 3u}) {
    BkTree full;
    BkTree capped(max_distance + 1);
    for (const auto& w : words) {
      full.insert(w);
      capped.insert(w);
    }
    for (int q = 0; q < 300; ++q) {
      std::string target;
      for (int k = length(gen); k > 0; --k) target += static_cast<char>('a' + letter(gen));
      const auto a = full.closest(target, max_distance);
      const auto b = capped.closest(target, max_distance);
      ASSERT_EQ(a.has_value(), b.has_value()) << target;
      if (a) {
        EXPECT_EQ(a->distance, b->distance) << target;
        EXPECT_EQ(levenshtein_distance(b->word, target), b->distance) << target;
      }
    }
  }
}

TEST(BkTree, NamesBelowTheCapKeepTheirTreeAndOrder) {
  BkTree full;
  BkTree capped(BkTree::key_cap_for(2));
  for (const char* w : {"book", "books", "cake", "boo", "boon", "cook", "cape"}) {
    full.insert(w);
    capped.insert(w);
  }
  EXPECT_EQ(capped.search_order("bok", 10), full.search_order("bok", 10));
  EXPECT_EQ(capped.search_order("bok", 1), full.search_order("bok", 1));
  EXPECT_EQ(BkTree::key_cap_for(2), BkTree::kMinKeyCap);
  EXPECT_EQ(BkTree::key_cap_for(100), 101u);
  EXPECT_EQ(BkTree::key_cap_for(SIZE_MAX), SIZE_MAX);
}

}  // namespace
