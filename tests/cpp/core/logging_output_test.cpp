/*
 * Checks the text the logging layer writes, using the LoggingTest fixture, which installs a
 * subscriber from a filter string and collects each written line in lines. Most tests call install
 * with a filter, emit events or open spans, then compare plain_lines with the exact layout they
 * expect. In that layout the timestamp appears as <ts> and colour sequences are absent. Filters
 * are checked per target, per level and per enclosing span. Spans are checked for prefix order,
 * captured fields and thread scope, and values for control-character escaping, so that each event
 * yields exactly one line.
 */
#include <gtest/gtest.h>

#include <thread>

#include "log_test_support.hpp"

namespace {

using namespace qorra_test;
using ql::Level;
using Lines = std::vector<std::string>;

// An empty subclass that gives these tests their own suite name while they share the fixture's
// setup and captured lines.
class LogOutput : public LoggingTest {};

// Before install runs, both the cheap level pre-check and the full target check report disabled,
// and events, spans and macros all leave lines empty.
TEST_F(LogOutput, NothingIsWrittenBeforeASubscriberIsInstalled) {
  EXPECT_FALSE(ql::level_may_be_enabled(Level::Error));
  EXPECT_FALSE(ql::enabled(Level::Error, "qorra_atlas"));
  ql::emit(Level::Error, "qorra_atlas", "dropped");
  ql::Span span("qorra_atlas", "scan");
  QORRA_ERROR("qorra_atlas", "dropped");
  EXPECT_TRUE(lines.empty());
}

// The layout is timestamp, then the level right-aligned to five characters (INFO and WARN gain a
// leading space), then target, colon, message, and finally key=value fields in call order.
TEST_F(LogOutput, LineLayoutForEachLevelAndFieldKind) {
  install("trace");
  std::string owned = "src/a.py";
  QORRA_TRACE("qorra_atlas::staleness", "cache hit");
  // An owned std::string and an unsigned 64-bit integer are both accepted as field values, and
  // both print without quotes.
  QORRA_DEBUG("qorra_atlas::scanner::walker", "Visiting file", {"path", owned}, {"size", std::uint64_t{42}});
  // Doubles keep a fractional part, so 2.0 prints as 2.0 rather than 2, while ints print bare and
  // bools print as true.
  QORRA_INFO("qorra_atlas", "Scan complete", {"files", 3}, {"duration_ms", -1}, {"ratio", 0.5},
             {"whole", 2.0}, {"ok", true});
  // An empty message is skipped entirely, so the fields follow the target's colon after a single
  // space.
  QORRA_WARN("qorra_atlas", "", {"error", "boom"});
  // debug_field prints its value in quotes with the quote, backslash and line feed escaped, while
  // plain fields print raw.
  QORRA_ERROR("qorra_atlas", "Quoted", ql::debug_field("path_glob", "a\"b\\c\n"));
  // A field named "message" shows its value alone; "log." fields are metadata.
  QORRA_INFO("qorra_atlas", "", {"message", "from a field"}, {"log.target", "x"}, {"log.line", 3}, {"k", "v"});
  const Lines expected = {
      "<ts> TRACE qorra_atlas::staleness: cache hit",
      "<ts> DEBUG qorra_atlas::scanner::walker: Visiting file path=src/a.py size=42",
      "<ts>  INFO qorra_atlas: Scan complete files=3 duration_ms=-1 ratio=0.5 whole=2.0 ok=true",
      "<ts>  WARN qorra_atlas: error=boom",
      "<ts> ERROR qorra_atlas: Quoted path_glob=\"a\\\"b\\\\c\\n\"",
      "<ts>  INFO qorra_atlas: from a field k=v",
  };
  EXPECT_EQ(plain_lines(), expected);
}

TEST_F(LogOutput, ControlCharactersInValuesCannotForgeLines) {
  install("info");
  // A file name or query from a hostile repository: a line feed, an escape
  // sequence, a C1 "next line" and DEL.
  const std::string name = "a.py\n2026-01-01T00:00:00.000000Z ERROR forged";
  // Mixes C0 controls, DEL and a C1 control with printable text, so that each escape form is
  // exercised.
  const std::string esc = "\x1b[31mred\r\t\x01\x7f x\xc2\x85y";
  QORRA_WARN("qorra_atlas", "Parse failed", {"path", name}, {"query", esc});
  // The message itself is escaped the same way as field values.
  QORRA_INFO("qorra_atlas", std::string("two\nlines"));
  // Inside a quoted debug field, a C1 control is still escaped rather than passed through.
  QORRA_INFO("qorra_atlas", "", ql::debug_field("q", "\xc2\x9b" "x"));
  // Ordinary values, backslashes, quotes and non-ASCII text included, are unchanged.
  QORRA_INFO("qorra_atlas", "Plain", {"path", "C:\\dir\\\"q\" é \xe2\x80\xa8"});
  const Lines expected = {
      "<ts>  WARN qorra_atlas: Parse failed path=a.py\\n2026-01-01T00:00:00.000000Z ERROR forged "
      "query=\\u{1b}[31mred\\r\\t\\u{1}\\u{7f} x\\u{85}y",
      "<ts>  INFO qorra_atlas: two\\nlines",
      "<ts>  INFO qorra_atlas: q=\"\\u{9b}x\"",
      "<ts>  INFO qorra_atlas: Plain path=C:\\dir\\\"q\" é \xe2\x80\xa8",
  };
  EXPECT_EQ(plain_lines(), expected);
  // Each raw line must hold exactly one line feed, at its very end, proving that no value split
  // it.
  for (const auto& raw : lines) EXPECT_EQ(raw.find('\n'), raw.size() - 1) << raw;
}

// Raw lines keep their ANSI styling even when captured. The level sits between a colour code and a
// reset, and the line opens with the timestamp's style.
TEST_F(LogOutput, LinesAlwaysCarryColoursAndEndInOneNewline) {
  install("info");
  QORRA_INFO("qorra_atlas", "hello", {"k", 1});
  ASSERT_EQ(lines.size(), 1u);
  const std::string& raw = lines[0];
  EXPECT_NE(raw.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << raw;
  EXPECT_TRUE(raw.starts_with("\x1b[")) << raw;  // the timestamp is styled too
  EXPECT_EQ(raw.find('\n'), raw.size() - 1);
}

TEST_F(LogOutput, TimestampIsCurrentUtc) {
  install("info");
  const std::time_t now = std::time(nullptr);
  QORRA_INFO("t", "x");
  ASSERT_EQ(lines.size(), 1u);
  std::tm tm{};
  // Formats now as a UTC date, so it lines up with the first ten characters of the stripped line.
  gmtime_r(&now, &tm);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  // Compare the date only, so a second boundary cannot make this flaky.
  EXPECT_EQ(strip_ansi(lines[0]).substr(0, 10), date);
}

// The most specific matching directive wins. The storage directive raises its subtree to debug,
// the migrations directive beneath it turns everything off, and all other targets fall back to
// warn.
TEST_F(LogOutput, FilterDecidesPerTargetAndLevel) {
  install("warn,qorra_atlas::storage=debug,qorra_atlas::storage::migrations=off");
  QORRA_INFO("qorra_atlas", "no");
  QORRA_WARN("qorra_atlas", "yes 1");
  QORRA_DEBUG("qorra_atlas::storage::repository", "yes 2");
  QORRA_TRACE("qorra_atlas::storage::repository", "no");
  // off silences this subtree even at ERROR.
  QORRA_ERROR("qorra_atlas::storage::migrations", "no");
  Lines got = plain_lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find("yes 1"), std::string::npos);
  EXPECT_NE(got[1].find("yes 2"), std::string::npos);
}

// The macros check enabled before building their field list, so cost() runs only for the INFO
// event that passes the info filter.
TEST_F(LogOutput, DisabledEventDoesNotEvaluateItsFields) {
  install("info");
  int evaluated = 0;
  auto cost = [&] {
    ++evaluated;
    return 1;
  };
  QORRA_DEBUG("qorra_atlas", "x", {"v", cost()});
  EXPECT_EQ(evaluated, 0);
  QORRA_INFO("qorra_atlas", "x", {"v", cost()});
  EXPECT_EQ(evaluated, 1);
}

// Reassigning a short string keeps its storage address and length. A cache keyed on pointer and
// size alone would therefore return the aaaa answer for bbbb, so the expected results require the
// text itself to be compared.
TEST_F(LogOutput, TargetCacheIsNotFooledByAReusedBuffer) {
  install("warn,aaaa=debug");
  // Both texts live in the same small-string buffer with the same length.
  std::string target = "aaaa";
  EXPECT_TRUE(ql::enabled(Level::Debug, target));
  target = "bbbb";
  EXPECT_FALSE(ql::enabled(Level::Debug, target));
  EXPECT_TRUE(ql::enabled(Level::Warn, target));
}

// A span's prefix is its name plus braced fields, chained outermost first with colons and followed
// by a space before the event's target. Field values are formatted when the span is constructed,
// so later changes to query do not show.
TEST_F(LogOutput, SpansShowOutermostFirstWithFieldsFormattedOnce) {
  install("debug");
  std::string query = "find me";
  {
    ql::Span outer("qorra_atlas", "search", {{"query", query}, {"limit", 10}});
    query = "changed";  // the span keeps what it was created with
    {
      ql::Span inner("qorra_atlas", "ensure_indexed");
      QORRA_DEBUG("qorra_atlas::staleness", "Checking", {"n", 1});
    }
    // After inner is destroyed, only the outer span remains in the prefix.
    QORRA_ERROR("qorra_atlas", "", {"error", "bad"});
  }
  // Once outer ends, no prefix remains.
  QORRA_INFO("qorra_atlas", "after");
  const Lines expected = {
      "<ts> DEBUG search{query=find me limit=10}:ensure_indexed: qorra_atlas::staleness: Checking n=1",
      "<ts> ERROR search{query=find me limit=10}: qorra_atlas: error=bad",
      "<ts>  INFO qorra_atlas: after",
  };
  EXPECT_EQ(plain_lines(), expected);
}

// A span is recorded only if INFO is enabled for its target. It applies only on the thread that
// created it, so the other thread's event carries no prefix.
TEST_F(LogOutput, SpansAreInfoLevelAndPerThread) {
  install("warn");
  {
    ql::Span hidden("qorra_atlas", "scan");  // INFO span under a warn filter: not recorded
    QORRA_WARN("qorra_atlas", "inside");
  }
  // Swaps in an info filter so that the next span is recorded.
  reinstall("info");
  {
    ql::Span span("qorra_atlas", "scan");
    std::thread other([] { QORRA_WARN("qorra_atlas", "other thread"); });
    other.join();
    QORRA_WARN("qorra_atlas", "this thread");
  }
  const Lines expected = {
      "<ts>  WARN qorra_atlas: inside",
      "<ts>  WARN qorra_atlas: other thread",
      "<ts>  WARN scan: qorra_atlas: this thread",
  };
  EXPECT_EQ(plain_lines(), expected);
}

// A target[span{field=value}]=level directive raises the level for events of any target inside a
// span whose name and field match. trace still lies above debug, and a different field value or no
// span at all falls back to the warn default.
TEST_F(LogOutput, SpanDirectiveEnablesEventsInsideMatchingSpans) {
  install("warn,qorra_atlas[search{query=needle}]=debug");
  {
    ql::Span s("qorra_atlas", "search", {{"query", "needle"}});
    QORRA_DEBUG("qorra_atlas::storage::repository", "inside match");
    QORRA_TRACE("qorra_atlas::storage::repository", "too verbose");
  }
  {
    ql::Span s("qorra_atlas", "search", {{"query", "hay"}});
    QORRA_DEBUG("qorra_atlas::storage::repository", "no match");
  }
  QORRA_DEBUG("qorra_atlas::storage::repository", "outside");
  const Lines expected = {
      "<ts> DEBUG search{query=needle}: qorra_atlas::storage::repository: inside match",
  };
  EXPECT_EQ(plain_lines(), expected);
}

}  // namespace
