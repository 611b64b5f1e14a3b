/*
 * Tests the log filter in isolation. parse_filter in strict mode rejects the whole text over one
 * bad piece, while lenient mode drops that piece and keeps the rest. static_level picks the most
 * specific target directive, max_level reports the most verbose level any directive enables, and
 * span_level matches span directives on target, span name and whole-value field patterns.
 */
#include <gtest/gtest.h>

#include "logging_internal.hpp"

namespace {

namespace ql = qorra_core::logging;
namespace qld = qorra_core::logging::detail;
// Level indices as the filter returns them, from most verbose (trace) to off; a lower number
// enables more.
constexpr int T = 0, D = 1, I = 2, W = 3, E = 4, OFF = 5;

// `strict_ok` says whether a strict parse succeeds, and `lenient_directives` counts what survives
// a lenient parse of the same text.
struct ParseCase {
  const char* text;
  bool strict_ok;
  std::size_t lenient_directives;  // statics + span directives kept by a lenient parse
};

// For example, "info,debug,warn=x,error" fails strictly on warn=x, while lenient keeps info, debug
// and error, giving 3; "info,qorra=verbose" keeps only info, giving 1.
TEST(LogFilterParse, StrictFailsOnOneBadPieceLenientDropsIt) {
  const ParseCase cases[] = {
      {"", true, 0},
      {" , ,", true, 0},
      {"info", true, 1},
      {"DEBUG", true, 1},
      {"Warn", true, 1},
      {"off", true, 1},
      {"qorra_atlas::storage=trace", true, 1},
      {"info,,qorra_atlas=debug", true, 2},
      {" info , qorra_atlas = debug ", true, 2},
      {"qorra_atlas", false, 0},  // only a level may stand alone
      {"verbose", false, 0},
      {"[scan]", false, 0},
      {"[scan]=debug", true, 1},
      {"qorra_atlas[search{query=foo.*}]=trace", true, 1},
      {"[scan{a=1,b}]=debug", false, 0},  // every comma splits, also inside a field list
      {"[{path=a{2,3}}]=debug", false, 0},
      {"[{path=a{2}}]=debug", true, 1},
      {"qorra=notalevel", false, 0},
      {"info,qorra=verbose", false, 1},
      {"=info", false, 0},
      {"a=b=c", false, 0},
      {"qorra[scan=debug", false, 0},
      {"qorra[]=debug", false, 0},
      {"[scan{}]=debug", false, 0},
      {"[scan{a=(}]=debug", false, 0},  // a field pattern must be a valid regular expression
      {"[scan{bad name=1}]=info", false, 0},
      {"has space=info", false, 0},
      {"info,debug,warn=x,error", false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string why;
    // A strict failure must leave a non-empty explanation in `why`.
    const auto strict = qld::parse_filter(c.text, true, &why);
    EXPECT_EQ(strict.has_value(), c.strict_ok);
    if (!c.strict_ok) {
      EXPECT_FALSE(why.empty());
    }
    // A lenient parse never fails outright; at worst it yields no directives.
    const auto lenient = qld::parse_filter(c.text, false);
    ASSERT_TRUE(lenient.has_value());
    // Static and span directives are counted together, since "[scan]=debug" lands among the spans.
    EXPECT_EQ(lenient->statics.size() + lenient->spans.size(), c.lenient_directives);
  }
}

struct TargetCase {
  const char* filter;
  const char* target;
  // `level` is OFF when no directive applies.
  int level;  // most verbose level enabled for the target
};

// Specificity is counted in whole "::" segments. qorra_atlas::storage (two segments) beats
// qorra_atlas (one) for qorra_atlas::storage::migrations whatever their order, giving E. Only
// equal specificity falls back to the later directive.
TEST(LogFilterDecision, MostSpecificTargetBySegmentsWins) {
  const TargetCase cases[] = {
      {"", "qorra_atlas", OFF},  // no directives: nothing at all
      {"info", "qorra_atlas", I},
      {"info", "anything::else", I},
      {"warn,qorra_atlas=debug", "qorra_atlas", D},
      {"warn,qorra_atlas=debug", "qorra_atlas::storage::repository", D},
      {"warn,qorra_atlas=debug", "qorra_atlasx", W},  // prefix by whole segments only
      {"warn,qorra_atlas=debug", "qorra_firewall", W},
      {"qorra_atlas=debug,qorra_atlas::storage=error", "qorra_atlas::storage::migrations", E},
      {"qorra_atlas::storage=error,qorra_atlas=debug", "qorra_atlas::storage", E},  // order does not matter
      {"qorra_atlas::storage=error,qorra_atlas=debug", "qorra_atlas::scanner", D},
      {"qorra_atlas=trace", "qorra_firewall", OFF},  // no bare level: other targets stay off
      {"info,qorra_atlas::scanner=off", "qorra_atlas::scanner::walker", OFF},
      {"info,debug", "x", D},  // the later of two equally specific directives wins
      {"qorra_atlas=trace", "qorra_atlas::parser", T},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " / " + c.target);
    const auto f = qld::parse_filter(c.filter, true);
    ASSERT_TRUE(f);
    // static_level looks at target directives only, never span directives.
    EXPECT_EQ(f->static_level(c.target), c.level);
  }
}

// "error,[scan]=trace" gives T, so span directives count too; an empty filter gives OFF.
TEST(LogFilterDecision, MaxLevelIsTheMostVerboseDirective) {
  EXPECT_EQ(qld::parse_filter("", true)->max_level(), OFF);
  EXPECT_EQ(qld::parse_filter("off", true)->max_level(), OFF);
  EXPECT_EQ(qld::parse_filter("warn,qorra_atlas=debug", true)->max_level(), D);
  EXPECT_EQ(qld::parse_filter("error,[scan]=trace", true)->max_level(), T);
}

// The three directives match target plus name plus field, name alone, and field alone.
TEST(LogFilterDecision, SpanDirectivesMatchNameTargetAndFieldPatterns) {
  const auto f = qld::parse_filter(
      "qorra_atlas[search{query=foo.*}]=trace,[scan]=debug,[{path=src/.*}]=warn", true);
  ASSERT_TRUE(f);
  struct Case {
    const char* target;
    const char* name;
    std::initializer_list<ql::Field> fields;
    int level;
  };
  const Case cases[] = {
      {"qorra_atlas", "search", {{"query", "foobar"}, {"limit", 10}}, T},
      {"qorra_atlas::lib", "search", {{"query", "foo"}}, T},
      // The pattern must match the whole value.
      {"qorra_atlas", "search", {{"query", "xfoo"}}, OFF},
      {"qorra_firewall", "search", {{"query", "foo"}}, OFF},
      {"qorra_atlas", "search", {}, OFF},  // a required field is missing
      {"anything", "scan", {}, D},
      {"anything", "grep_spans", {{"path", "src/a.py"}, {"limit", 5u}}, W},
      {"anything", "grep_spans", {{"path", "tests/a.py"}}, OFF},
      {"anything", "other", {{"flag", true}}, OFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An extra field such as "limit" does not stop a match, but a missing required field or a
    // value only partly matched does.
    EXPECT_EQ(f->span_level(c.target, c.name, c.fields), c.level);
  }
  // Field patterns see non-text values as their display text.
  const auto g = qld::parse_filter("[read_span{line_start=1[0-9]}]=debug", true);
  ASSERT_TRUE(g);
  // 12 displays as "12", which matches 1[0-9] in full, while 2 displays as "2" and does not.
  EXPECT_EQ(g->span_level("t", "read_span", {{"line_start", 12}, {"strict", true}}), D);
  EXPECT_EQ(g->span_level("t", "read_span", {{"line_start", 2}, {"strict", true}}), OFF);
}

}  // namespace
