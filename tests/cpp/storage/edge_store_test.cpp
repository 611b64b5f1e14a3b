// Import and call edges: replace-by-key writes, graph loads, transitive callers.
#include "storage_test_support.hpp"

namespace storage_test {
namespace {

class EdgeStore : public TempDirTest {};

// Builds the TextSet that the graph's name-to-names maps are compared against.
TextSet set_of(std::initializer_list<const char*> items) {
  TextSet out;
  for (const char* item : items) out.insert(item);
  return out;
}

TEST_F(EdgeStore, CallGraphIndexesEdgesByCallerAndCallee) {
  Repository repo = open_repo();
  CallEdge late = call("a", "b", 9);
  late.call_type = CallType::Async;
  // The edges are stored out of order, and the load sorts them.
  ASSERT_TRUE(repo.store_call_edges(std::vector{call("c", "b", 1), late, call("a", "b", 3)}));
  auto graph = repo.load_call_graph();
  ASSERT_TRUE(graph) << graph.error().to_string();

  ASSERT_EQ(graph->edges.size(), 3u);
  // Edges load sorted by caller, then line: a:3, a:9, c:1.
  EXPECT_EQ(graph->edges[0], call("a", "b", 3));
  EXPECT_EQ(graph->edges[1], late);
  EXPECT_EQ(graph->edges[2], call("c", "b", 1));
  EXPECT_EQ(graph->callers_by_callee.at("b"), set_of({"a", "c"}));
  EXPECT_EQ(graph->callees_by_caller.at("a"), set_of({"b"}));
  EXPECT_EQ(graph->callees_by_caller.at("c"), set_of({"b"}));
  // Index lists hold positions in edges, in the same order.
  EXPECT_EQ(graph->edge_indices_by_caller.at("a"), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(graph->edge_indices_by_caller.at("c"), (std::vector<std::size_t>{2}));
  EXPECT_EQ(graph->edge_indices_by_callee.at("b"), (std::vector<std::size_t>{0, 1, 2}));
  auto to_b = graph->edges_to("b");
  ASSERT_EQ(to_b.size(), 3u);
  // edges_to returns pointers into graph->edges itself.
  EXPECT_EQ(to_b[2], &graph->edges[2]);
  auto from_a = graph->edges_from("a");
  ASSERT_EQ(from_a.size(), 2u);
  EXPECT_EQ(from_a[1]->line_number, 9);
  EXPECT_TRUE(graph->edges_from("b").empty());
  // Names without edges have no entry at all.
  EXPECT_FALSE(graph->callers_by_callee.contains("a"));
  EXPECT_FALSE(graph->edge_indices_by_callee.contains("c"));
}

TEST_F(EdgeStore, EdgesReplaceByKey) {
  Repository repo = open_repo();
  CallEdge first = call("a", "b", 3, "old.py");
  CallEdge again = call("a", "b", 3, "new.py");
  again.call_type = CallType::Method;
  ASSERT_TRUE(repo.store_call_edges(std::vector{first, again, call("a", "b", 4)}));
  auto calls = repo.load_call_graph();
  ASSERT_TRUE(calls);
  ASSERT_EQ(calls->edges.size(), 2u);
  EXPECT_EQ(calls->edges[0], again);

  ImportEdge imp = import_edge("app/a.py", "app/b.py", "app.b", 1);
  ImportEdge aliased = imp;
  aliased.alias = "bee";
  ImportEdge other_line = import_edge("app/a.py", "app/b.py", "app.b", 7);
  // imp and aliased differ only in alias, so aliased replaces imp; the line-7 edge is kept
  // separately.
  ASSERT_TRUE(repo.store_imports(std::vector{imp, aliased, other_line}));
  auto imports = repo.load_imports();
  ASSERT_TRUE(imports);
  ASSERT_EQ(imports->edges.size(), 2u);
  EXPECT_EQ(imports->edges[0], aliased);
  EXPECT_EQ(imports->edges[1], other_line);
}

TEST_F(EdgeStore, ImportGraphMapsBothDirections) {
  Repository repo = open_repo();
  ImportEdge star = import_edge("app/a.py", "app/c.py", "app.c", 2);
  star.import_type = ImportType::Wildcard;
  star.is_wildcard = true;
  // The imports are given out of order and load sorted by source file, then line.
  ASSERT_TRUE(repo.store_imports(std::vector{import_edge("app/b.py", "app/c.py", "app.c", 1),
                                             star, import_edge("app/a.py", "app/b.py", "app.b", 1)}));
  auto graph = repo.load_imports();
  ASSERT_TRUE(graph);
  ASSERT_EQ(graph->edges.size(), 3u);
  EXPECT_EQ(graph->edges[0].target_file, "app/b.py");  // a.py line 1
  EXPECT_EQ(graph->edges[1], star);                    // a.py line 2
  // Each target maps to the set of files that import it, and each source to the files it imports.
  EXPECT_EQ(graph->importers_by_target.at("app/c.py"), set_of({"app/a.py", "app/b.py"}));
  EXPECT_EQ(graph->imports_by_source.at("app/a.py"), set_of({"app/b.py", "app/c.py"}));
  // a.py is imported by no file, so it has no key.
  EXPECT_FALSE(graph->importers_by_target.contains("app/a.py"));
}

TEST_F(EdgeStore, ImportRowsReadLenientTypesButRejectForeignValues) {
  Repository repo = open_repo();
  // 'star' is read as Wildcard and the flag value 2 as true.
  exec(repo.connection(),
       "INSERT INTO imports (source_file, target_file, import_name, import_type, line_number, "
       "is_wildcard) VALUES ('a.py', 'b.py', 'b', 'star', 1, 2)");
  auto graph = repo.load_imports();
  ASSERT_TRUE(graph);
  EXPECT_EQ(graph->edges[0].import_type, ImportType::Wildcard);
  EXPECT_TRUE(graph->edges[0].is_wildcard);

  // A NULL flag, a flag of 4294967296 (2^32) and a text line number each fail the whole load.
  for (const char* damage : {"is_wildcard = NULL", "is_wildcard = 4294967296",
                             "line_number = 'x'"}) {
    SCOPED_TRACE(damage);
    exec(repo.connection(), "SAVEPOINT damage");
    exec(repo.connection(), std::string("UPDATE imports SET ") + damage);
    auto failed = repo.load_imports();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().context, "read_row");
    exec(repo.connection(), "ROLLBACK TO damage; RELEASE damage");
  }

  // An unknown call type such as 'Lambda' reads as Direct.
  exec(repo.connection(),
       "INSERT INTO calls (caller_qualified_name, callee_qualified_name, caller_file, "
       "line_number, call_type) VALUES ('a', 'b', 'f.py', 1, 'Lambda')");
  auto calls = repo.load_call_graph();
  ASSERT_TRUE(calls);
  EXPECT_EQ(calls->edges[0].call_type, CallType::Direct);
  // A blob in a text column fails the read.
  exec(repo.connection(), "UPDATE calls SET caller_file = x'00'");
  auto failed = repo.load_call_graph();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().context, "read_row");
}

TEST_F(EdgeStore, FailingEdgeRollsBackTheBatch) {
  Repository repo = open_repo();
  exec(repo.connection(),
       "CREATE TRIGGER refuse BEFORE INSERT ON calls WHEN NEW.line_number < 0 "
       "BEGIN SELECT RAISE(ABORT, 'negative line'); END;");
  // The negative line makes the second insert fail, and the first edge is rolled back with it.
  auto result = repo.store_call_edges(std::vector{call("a", "b", 1), call("a", "c", -1)});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "Database error in insert_call_edge: negative line");
  EXPECT_EQ(scalar(repo.connection(), "SELECT COUNT(*) FROM calls"), "0");
  EXPECT_EQ(integrity(repo.connection()), "ok");

  // Replacing imports with a one-column table makes every import insert fail.
  exec(repo.connection(), "DROP TABLE imports; CREATE TABLE imports (source_file TEXT)");
  auto imports = repo.store_imports(std::vector{import_edge("a", "b", "b", 1)});
  ASSERT_FALSE(imports);
  EXPECT_EQ(imports.error().context, "insert_import");
  // The failure leaves no transaction open.
  EXPECT_FALSE(repo.connection().in_transaction());
}

// Gives each edge its own line number, counting from 1 in list order.
CallGraph graph_of(std::initializer_list<std::pair<const char*, const char*>> calls) {
  CallGraph graph;
  std::int64_t line = 1;
  for (auto [caller, callee] : calls) graph.add(call(caller, callee, line++));
  return graph;
}

TEST(TransitiveCallers, BreadthFirstWithinDepthWithoutTheStart) {
  CallGraph chain = graph_of({{"a", "b"}, {"b", "c"}, {"c", "d"}});
  CallGraph cycle = graph_of({{"a", "b"}, {"b", "a"}});
  CallGraph self = graph_of({{"a", "a"}, {"b", "a"}});
  struct Case {
    const char* name;
    const CallGraph& graph;
    const char* start;
    std::size_t depth;
    std::vector<std::string> expected;
  } cases[] = {
      {"chain depth 2", chain, "d", 2, {"c", "b"}},
      {"chain depth 5", chain, "d", 5, {"c", "b", "a"}},
      {"depth 0", chain, "d", 0, {}},
      {"cycle", cycle, "a", 10, {"b"}},
      {"self call", self, "a", 3, {"b"}},
      {"only a caller", chain, "a", 5, {}},
      {"unknown name", chain, "zzz", 5, {}},
  };
  for (const auto& c : cases) {
    // Callers come out in breadth-first order, at most depth hops from start. The start itself is
    // never listed, even when it calls itself or a cycle leads back to it, and an unknown name
    // yields nothing.
    EXPECT_EQ(c.graph.transitive_callers(c.start, c.depth), c.expected) << c.name;
  }
  // An empty graph returns nothing.
  EXPECT_TRUE(CallGraph{}.transitive_callers("a", 3).empty());
}

TEST(TransitiveCallers, NearerCallersAlwaysComeFirst) {
  // d is called by c1 and c2; each of those by b1 / b2; b1 also calls d directly.
  CallGraph graph = graph_of(
      {{"c1", "d"}, {"c2", "d"}, {"b1", "c1"}, {"b2", "c2"}, {"b1", "d"}, {"a", "b2"}});
  auto found = graph.transitive_callers("d", 10);
  ASSERT_EQ(found.size(), 5u);
  // c1, c2 and b1 are one hop away (b1 calls d directly), so they come first in some order. b2 is
  // two hops away and a is three, and b1 appears once despite its second path through c1.
  TextSet first3(found.begin(), found.begin() + 3);
  EXPECT_EQ(first3, set_of({"c1", "c2", "b1"}));
  EXPECT_EQ(found[3], "b2");
  EXPECT_EQ(found[4], "a");
}

}  // namespace
}  // namespace storage_test
