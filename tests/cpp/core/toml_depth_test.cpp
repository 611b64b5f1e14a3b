// The depth bound that guards the TOML reader: never below the depth of the
// tree the reader builds, close to it for ordinary files, and quick to give up
// on hostile ones.
#include <gtest/gtest.h>

#include <toml++/toml.h>

#include <random>
#include <sstream>
#include <string>

#include "toml_depth.hpp"

namespace {

using qorra_core::toml_depth_bound;

// Builds n copies of piece, used to make very long or very deep inputs.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Depth of the tree the reader builds (a scalar under the root is depth 1).
std::size_t tree_depth(const toml::node& node) {
  std::size_t deepest = 0;
  if (const auto* t = node.as_table()) {
    for (const auto& [k, v] : *t) deepest = std::max(deepest, tree_depth(v));
    return deepest + 1;
  }
  if (const auto* a = node.as_array()) {
    for (const auto& v : *a) deepest = std::max(deepest, tree_depth(v));
    return deepest + 1;
  }
  // Scalars add no level; each container adds one above its deepest child, so an empty table or
  // array counts 1.
  return 0;
}

// Parses each document with toml++ and compares the bound with the real nesting. The cap of 1000
// is far above every document here, so the bound is never cut short, and the upper check keeps the
// bound from being loose.
TEST(TomlDepthBound, NeverBelowTheReadersTree) {
  const char* const documents[] = {
      "",
      "a = 1\n",
      "a.b.c = 1\n",
      "a . b . 'c.d' . \"e\" = 1\n",
      "[x.y]\nz.w = [1, [2, [3]]]\n",
      "[[fruits]]\nname = 'a'\n[[fruits.varieties]]\nname = 'b'\n[fruits.physical]\ncolor = 'red'\n",
      "t = {a.b = {c = [1, {d.e = 2}]}, f = 3}\n",
      "s = \"\"\"\n[not.a.header]\nx.y.z = \"\"\"\nq = '''a.b.c]]]'''\n",
      "k = \"a.b.c\\\"[[[\" # [[[ ]]]\n",
      "arr = [\n  1, # comment [\n  [2.5, 3.5],\n]\n",
      "d = 1979-05-27 07:32:00Z\n[a]\nb = 1.5e3\n",
      "\"quoted.key\".x = 1\n['lit'.y]\nz = {}\n",
      "e = []\nf = [[]]\ng = {}\n",
  };
  for (const char* text : documents) {
    SCOPED_TRACE(text);
    toml::table doc;
#if TOML_EXCEPTIONS
    try {
      doc = toml::parse(text);
    } catch (const toml::parse_error& e) {
      FAIL() << e.description();
    }
#else
    toml::parse_result parsed = toml::parse(text);
    ASSERT_TRUE(parsed) << parsed.error().description();
    doc = std::move(parsed).table();
#endif
    // For a.b.c = 1, tree_depth gives 3 (b is 1, a is 2, the root 3), so actual is 2, and the
    // expected bound of 3 lies between 2 and 6.
    const std::size_t actual = tree_depth(doc) - 1;  // the root itself is no level
    const std::size_t bound = toml_depth_bound(text, 1000);
    EXPECT_GE(bound, actual);
    EXPECT_LE(bound, 2 * actual + 2);  // ordinary files are nowhere near the cap
  }
}

// A random tree of tables, arrays (of values or of tables) and scalars.
void fill(toml::table& t, std::mt19937& gen, int depth) {
  // Each table gets one to four keys.
  const int keys = static_cast<int>(gen() % 4) + 1;
  for (int k = 0; k < keys; ++k) {
    // About one key in five contains a dot and a space, which forces the writer to quote it, so
    // the bound must not count dots inside quoted keys.
    const std::string key = (gen() % 5 == 0 ? "q.k " : "k") + std::to_string(k);  // some need quoting
    // At depth 0 only scalars are picked, which ends the recursion. Pick 2 makes an array of one
    // to three tables, because e runs from gen()%3 down to 0.
    const unsigned pick = depth <= 0 ? 0 : gen() % 4;
    if (pick == 0) {
      if (gen() % 2) {
        t.insert(key, 1.5);
      } else {
        // A string whose text looks like TOML syntax, so brackets and dots inside strings must be
        // skipped.
        t.insert(key, "x.y = [z]");
      }
    } else if (pick == 1) {
      toml::table child;
      fill(child, gen, depth - 1);
      t.insert(key, std::move(child));
    } else if (pick == 2) {
      toml::array arr;
      for (int e = static_cast<int>(gen() % 3); e >= 0; --e) {
        toml::table child;
        fill(child, gen, depth - 1);
        arr.push_back(std::move(child));
      }
      t.insert(key, std::move(arr));
    } else {
      // A fixed mixed array three levels deep that includes a bracket-laden string.
      toml::array arr{1, "s.t[u]{v}", toml::array{2.5, toml::array{3}}};
      t.insert(key, std::move(arr));
    }
  }
}

// Writes 300 random trees with toml++'s own serializer, using a fixed seed so failures repeat, and
// checks that the bound never falls below the tree's depth.
TEST(TomlDepthBound, NeverBelowTheTreeOfWrittenDocuments) {
  std::mt19937 gen(5);
  for (int round = 0; round < 300; ++round) {
    toml::table doc;
    fill(doc, gen, static_cast<int>(gen() % 8));
    std::ostringstream out;
    out << doc;
    const std::string text = out.str();
    SCOPED_TRACE(text);
    const std::size_t bound = toml_depth_bound(text, 10000);
    ASSERT_GE(bound, tree_depth(doc) - 1);
  }
}

// With a limit of 10, every deep case reports 11, one past the limit, whatever its real depth.
TEST(TomlDepthBound, CountsWhatNestsAndStopsPastTheLimit) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t bound;
  };
  // Statements are measured one at a time, so 1000 lines of a.b = 1 stay at 2. Dots and brackets
  // inside strings or comments add nothing, and the 50000-part key shows that counting stops
  // early.
  const Case cases[] = {
      {"flat keys", "a = 1\nb = 'x.y.z'\nc = 1.5\n", 1},
      {"dotted key", "a.b.c = 1\n", 3},
      {"header then dotted key", "[a.b]\nc.d = 1\n", 6},
      {"dots inside strings and comments", "a = \"x.y.z\" # p.q.r.s\n", 1},
      {"many floats in one array", "a = [" + repeat("1.5, ", 500) + "]\n", 2},
      {"many short statements", repeat("a.b = 1\n", 1000), 2},
      {"deep dotted key", "a" + repeat(".a", 50000) + " = 1\n", 11},
      {"deep header", "[a" + repeat(".a", 50) + "]\n", 11},
      {"deep arrays", "a = " + repeat("[", 300) + repeat("]", 300) + "\n", 11},
      {"deep inline tables", "a = " + repeat("{b.c = ", 30) + "1" + repeat("}", 30) + "\n", 11},
      {"long dotted key inside an inline table", "a = {" + repeat("b.", 300) + "b = 1}\n", 11},
      {"brackets inside a multi-line string", "a = '''\n" + repeat("[", 300) + "\n'''\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toml_depth_bound(c.text, 10), c.bound);
  }
}

TEST(TomlDepthBound, MalformedTextEnds) {
  // Unterminated strings, stray brackets and keys without values must neither
  // loop nor read past the end.
  const char* const texts[] = {"\"abc", "a = \"\"\"abc", "a = '''x", "[a.b", "a.b.c", "= = =", "a = ]]]}}}",
                               "a = [1, 2", "a = {b = ", "[[", "a = {,,,}", "\\", "a = \"\\"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // Even on broken input, the result stays within one past the limit.
    EXPECT_LE(toml_depth_bound(text, 128), 129u);
  }
}

}  // namespace
