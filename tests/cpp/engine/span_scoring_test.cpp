/*
 * Checks the span-scoring helpers and two staleness helpers on fixed inputs: which queries look
 * like symbols, the points an artifact earns for a query, the capped call-graph bonus,
 * lower-casing through Python, parsing of a stored scan time, and the early stop of the file
 * probe.
 */
#include <Python.h>
#include <gtest/gtest.h>

#include "qorra_atlas/span_scoring.hpp"
#include "qorra_atlas/staleness.hpp"

namespace qorra_atlas {
namespace {

TEST(SpanScoring, QueryShape) {
  struct Case {
    const char* query;
    bool symbol;
  } cases[] = {
      {"get_user", true},   {"Foo.bar", true},           {"run()", true},
      {"app/main.py", false}, {"two words", false},      {"with-hyphen", false},
      {"caf\xC3\xA9", false},
      {"abcdefghijabcdefghijabcdefghijabcdefghij", true},    // 40
      {"abcdefghijabcdefghijabcdefghijabcdefghijk", false},  // 41
      {"tab\tsep", false},
  };
  // The 40 and 41 character rows set the length limit at 40 inclusive. Spaces, slashes, hyphens,
  // tabs and non-ASCII bytes each reject a query.
  for (const auto& c : cases) EXPECT_EQ(looks_like_symbol(c.query), c.symbol) << c.query;
}

TEST(SpanScoring, PointsOfAPlainFunction) {
  Artifact a;
  a.symbol_name = "invoice";
  a.qualified_name = "app.billing.invoice";
  a.module_path = "app.billing";
  a.file_path = "app/billing.py";
  a.kind = ArtifactKind::Function;
  // 3.0 (name equal) + 1.0 (qualified contains) + 0.75 (module contains) + 0.5 (path contains)
  EXPECT_FLOAT_EQ(artifact_points(a, "invoice"), 3.0f + 1.0f);
  a.module_path = "app.other";
  a.file_path = "app/other.py";
  // Moving the function to a module and path without the query leaves the score at 4.0.
  EXPECT_FLOAT_EQ(artifact_points(a, "invoice"), 4.0f);
  a.kind = ArtifactKind::Endpoint;
  a.tags = {"fastapi_route", "invoice_tag", "x_invoice"};
  // As an endpoint with three tags, the same function gains 1.0 more, written as 0.5 + 0.25 +
  // 0.25.
  EXPECT_FLOAT_EQ(artifact_points(a, "invoice"), 4.0f + 0.5f + 0.25f + 0.25f);
}

TEST(SpanScoring, CallGraphBonusIsCapped) {
  // 12 and 30 would pass the cap, so the bonus holds at 2.0. The 3 and 4 case sums to 0.5, which
  // is below it.
  EXPECT_FLOAT_EQ(call_graph_bonus(12, 30), 2.0f);
  EXPECT_FLOAT_EQ(call_graph_bonus(0, 0), 0.0f);
  EXPECT_FLOAT_EQ(call_graph_bonus(3, 4), 0.3f + 0.2f);
  EXPECT_FALSE(kind_takes_call_bonus(ArtifactKind::Class));
  EXPECT_TRUE(kind_takes_call_bonus(ArtifactKind::Endpoint));
}

TEST(SpanScoring, LowerCaseIsTheFullUnicodeMapping) {
  // Py_Initialize does nothing when Python is already running, so each test may call it.
  Py_Initialize();
  EXPECT_EQ(unicode_lower("GetUser"), "getuser");
  // Final sigma at the end of a word, and a non-ASCII capital.
  EXPECT_EQ(unicode_lower("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");
  EXPECT_EQ(unicode_lower("\xC3\x89t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
}

TEST(Staleness, StoredMtimeParsing) {
  struct Case {
    const char* text;
    std::uint64_t value;
  } cases[] = {{"1700000000", 1700000000}, {"+12", 12}, {"", 0},      {"-5", 0},
               {"12a", 0},                 {"0", 0},    {"18446744073709551615", 18446744073709551615ULL},
               {"18446744073709551616", 0}};
  // Zero is the result both for any rejected text and for a stored "0". A leading plus is
  // accepted. The largest 64-bit value parses, while one more overflows to 0.
  for (const auto& c : cases) EXPECT_EQ(parse_stored_mtime(c.text), c.value) << c.text;
}

TEST(Staleness, ProbeStopsAtFirstNewerFile) {
  std::vector<std::pair<std::string, std::int64_t>> files = {{"a.py", 100}, {"b.py", 300}, {"c.py", 400}};
  std::size_t visited = 0;
  // The fake walk counts visits and stops as soon as the visitor returns false.
  const ProbeWalk walk = [&](const ProbeFileVisitor& visit) {
    for (const auto& [path, mtime] : files) {
      ++visited;
      if (!visit(path, mtime)) return;
    }
  };
  EXPECT_EQ(probe_files(walk, 200).newer, std::optional<std::uint64_t>(300));
  // Two visits: a.py at 100 is not newer than 200, b.py at 300 is, and c.py is never reached.
  EXPECT_EQ(visited, 2u);
  EXPECT_EQ(probe_files(walk, 400).newer, std::nullopt);  // equal is not newer
}

}  // namespace
}  // namespace qorra_atlas
