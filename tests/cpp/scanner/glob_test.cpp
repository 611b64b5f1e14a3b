/*
 * Tests GlobPattern's compile-then-match API. compile returns either a pattern or an error
 * carrying a character position and one of the kGlobError messages, and matches tests the whole
 * text. Fixed tables cover syntax errors and shell-style matching. Two long inputs check that
 * matching stays fast. A randomized test compares matches against std::regex built from an
 * independent translation of the same dialect.
 */
#include "qorra_atlas/scanner/glob.hpp"

#include <random>
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace {

using qorra_atlas::scanner::GlobPattern;

struct InvalidCase {
  const char* pattern;
  std::size_t pos;
  // Compared with the exported constants, so only the to_string checks below pin the exact
  // wording.
  std::string_view msg;
};

TEST(Glob, InvalidPatternsReportPositionAndRule) {
  using namespace qorra_atlas::scanner;
  // A ']' directly after '[' or "[!" counts as a set member, so "[]" and "[!]" are unclosed sets,
  // reported at the '[' position.
  const InvalidCase cases[] = {
      {"***", 2, kGlobErrorWildcards},
      {"a/***", 4, kGlobErrorWildcards},
      {"a**b", 0, kGlobErrorRecursive},
      {"**b", 2, kGlobErrorRecursive},
      {"a/**b", 4, kGlobErrorRecursive},
      {"x**/y", 0, kGlobErrorRecursive},
      {"[abc", 0, kGlobErrorRange},
      {"x[", 1, kGlobErrorRange},
      {"[]", 0, kGlobErrorRange},
      {"[!]", 0, kGlobErrorRange},
      {"a[!b", 1, kGlobErrorRange},
      // Positions count characters, not bytes.
      {"\xc3\xa9\xc3\xa9[", 2, kGlobErrorRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const auto compiled = GlobPattern::compile(c.pattern);
    // ASSERT ends this case before error() would be read on a successfully compiled pattern.
    ASSERT_FALSE(compiled.has_value());
    EXPECT_EQ(compiled.error().pos, c.pos);
    EXPECT_EQ(compiled.error().msg, c.msg);
  }
  // to_string joins a fixed prefix, the position and the message.
  EXPECT_EQ(GlobPattern::compile("a**b").error().to_string(),
            "Pattern syntax error near position 0: recursive wildcards must form a single path component");
  EXPECT_EQ(GlobPattern::compile("[").error().to_string(), "Pattern syntax error near position 0: invalid range pattern");
}

struct MatchCase {
  const char* pattern;
  const char* text;
  bool expected;
};

TEST(Glob, MatchesWholeTextWithShellRules) {
  // Unlike gitignore rules, '*' and '?' here also match '/', and "**" is special only as a whole
  // component.
  const MatchCase cases[] = {
      // '*' crosses separators; a leading dot needs no literal match.
      {"*", "a/b/c.py", true},
      {"*.py", ".hidden.py", true},
      {"tests/*", "tests/sub/test_b.py", true},
      {"*/tests/*", "/home/u/proj/pkg/tests/t.py", true},
      {"*.txt", "a.py", false},
      {"*.py", "a.py.bak", false},
      {"?", "/", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      // '**' as a whole component: any run of components, also none.
      {"**/x.py", "x.py", true},
      {"**/x.py", "a/b/x.py", true},
      {"**/x.py", "a/bx.py", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      {"a/**/b", "a/xb", false},
      {"a/**", "a/x/y", true},
      {"a/**", "a", false},
      {"**", "any/thing/at/all", true},
      {"**/**/x", "x", true},
      // Bracket sets.
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "ax", false},
      {"[]]", "]", true},
      {"[!]]", "a", true},
      {"[!]]", "]", false},
      {"[-a]", "-", true},
      {"[a-]", "-", true},
      {"[z-a]", "m", false},
      {"[/]", "/", true},
      // Case-sensitive, whole text.
      {"Foo", "foo", false},
      {"foo", "foo/bar", false},
      // The built-in and default patterns.
      {"qorra-[0-9]*", "qorra-2", true},
      {"qorra-[0-9]*", "qorra-x", false},
      {"*.egg-info", "pkg.egg-info", true},
      {"*password*", "pkg/settings_password_reset.py", true},
      {".env.*", ".env.local", true},
      {".env.*", ".env", false},
      {"", "", true},
      {"", "a", false},
      // Characters are code points; bad UTF-8 counts as one U+FFFD each.
      {"?", "\xc3\xa9", true},
      {"??", "\xc3\xa9", false},
      {"?", "\xff", true},
      {"a\xef\xbf\xbd", "a\xff", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    const auto compiled = GlobPattern::compile(c.pattern);
    // On failure, the compile error is printed for a pattern the table treats as valid.
    ASSERT_TRUE(compiled.has_value()) << compiled.error().to_string();
    EXPECT_EQ(compiled->matches(c.text), c.expected);
  }
}

TEST(Glob, HostilePatternsStayPolynomial) {
  // Backtracking matchers take exponential time here; this one finishes at once.
  const auto p = GlobPattern::compile("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->matches(std::string(20000, 'a')));
  const auto q = GlobPattern::compile("**/*a*/**/*a*/**/*a*/**/*a*/**/c");
  ASSERT_TRUE(q.has_value());
  std::string deep;
  // The text is "a/" repeated 2000 times. With a final "b" the match fails because the last
  // component must be "c".
  for (int i = 0; i < 2000; ++i) deep += "a/";
  EXPECT_FALSE(q->matches(deep + "b"));
  EXPECT_TRUE(q->matches(deep + "c"));
}

// An independent reading of the dialect as a regular expression, checked
// against the matcher on random small patterns and texts.
std::string to_regex(const std::string& glob) {
  // Translation: a lone '*' or a trailing "**" becomes any run of characters, and "**" followed by
  // its '/' becomes an optional run ending in '/'. '?' is any single character, and sets are
  // copied with '!' turned into '^'. '.' and '/' are escaped. Input is limited to the test's
  // pieces, so no other regex metacharacters occur.
  std::string re;
  for (std::size_t i = 0; i < glob.size(); ++i) {
    const char c = glob[i];
    if (c == '*') {
      if (i + 1 < glob.size() && glob[i + 1] == '*') {
        ++i;
        if (i + 1 < glob.size()) {
          ++i;  // the '/' after "**"
          re += "(?:[\\s\\S]*/)?";
        } else {
          re += "[\\s\\S]*";
        }
      } else {
        re += "[\\s\\S]*";
      }
    } else if (c == '?') {
      re += "[\\s\\S]";
    } else if (c == '[') {
      // The search starts at i + 2 because a ']' right after '[' is a member. The pieces only
      // contain "[ab]" and "[!a]", so a close is always found.
      const std::size_t close = glob.find(']', i + 2);
      re += glob[i + 1] == '!' ? "[^" : "[";
      re += glob.substr(glob[i + 1] == '!' ? i + 2 : i + 1, close - (glob[i + 1] == '!' ? i + 2 : i + 1));
      re += "]";
      i = close;
    } else if (c == '.' || c == '/') {
      re += '\\';
      re += c;
    } else {
      re += c;
    }
  }
  return re;
}

TEST(Glob, AgreesWithRegexReadingOnRandomInputs) {
  // A fixed seed makes any failing pattern and text reproducible.
  std::mt19937 rng(20260214);
  const char* pieces[] = {"a", "b", "/", ".", "*", "?", "[ab]", "[!a]", "**/", "/**/"};
  const char alphabet[] = {'a', 'b', '/', '.'};
  int compared = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string pattern;
    // Patterns have 0 to 5 pieces; texts have 0 to 7 characters drawn from the four-character
    // alphabet.
    const int len = static_cast<int>(rng() % 6);
    for (int k = 0; k < len; ++k) pattern += pieces[rng() % std::size(pieces)];
    if (rng() % 4 == 0) pattern += "/**";
    const auto compiled = GlobPattern::compile(pattern);
    if (!compiled) continue;  // the generator can put '**' inside a component
    const std::regex re(to_regex(pattern));
    for (int t = 0; t < 10; ++t) {
      std::string text;
      const int tlen = static_cast<int>(rng() % 8);
      for (int k = 0; k < tlen; ++k) text += alphabet[rng() % std::size(alphabet)];
      ASSERT_EQ(compiled->matches(text), std::regex_match(text, re)) << "pattern " << pattern << " text " << text;
      ++compared;
    }
  }
  // Makes sure skipped invalid patterns have not left too few comparisons for the test to mean
  // anything.
  EXPECT_GT(compared, 1000);
}

}  // namespace
