// The cycle search keeps its own stack; it must visit the files and record
// the cycles exactly as the plain recursive search does, in the same order.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "qorra_atlas/analysis/import_graph_queries.hpp"

namespace qorra_atlas::analysis {
namespace {

using storage::ImportGraph;
using Cycles = std::vector<std::vector<std::string>>;

// Reference depth-first search: visited marks finished or entered nodes, on_stack and path hold
// the current chain.
struct RecursiveSearch {
  const ImportGraph& graph;
  std::unordered_set<std::string_view> visited, on_stack;
  std::vector<std::string_view> path;
  Cycles cycles;

  void from(std::string_view node) {
    visited.insert(node);
    on_stack.insert(node);
    path.push_back(node);
    if (auto it = graph.imports_by_source.find(node); it != graph.imports_by_source.end()) {
      for (const std::string& target : it->second) {
        if (!visited.contains(target)) {
          from(target);
        } else if (on_stack.contains(target)) {
          // A target already on the stack is a back edge, and the cycle is the path from that
          // target to the end. Example: a→b, b→c, c→b gives path [a,b,c], at=1, cycle {b,c}.
          std::size_t at = 0;
          while (path[at] != target) ++at;
          cycles.emplace_back(path.begin() + static_cast<std::ptrdiff_t>(at), path.end());
        }
      }
    }
    // Popping only after all targets keeps the path ending at node while its later edges are
    // examined.
    path.pop_back();
    on_stack.erase(node);
  }
};

Cycles recursive_cycles(const ImportGraph& graph) {
  // The node set built the same way, so it is walked in the same order.
  std::unordered_set<std::string_view> nodes;
  for (const auto& [source, targets] : graph.imports_by_source) {
    nodes.insert(source);
    for (const std::string& target : targets) nodes.insert(target);
  }
  // The search is a plain aggregate, so its four containers are listed as empty in field order.
  RecursiveSearch search{graph, {}, {}, {}, {}};
  for (std::string_view node : nodes) {
    if (!search.visited.contains(node)) search.from(node);
  }
  return search.cycles;
}

ImportGraph graph_of(const std::vector<std::pair<std::string, std::string>>& edges) {
  ImportGraph graph;
  for (const auto& [source, target] : edges) {
    graph.add(ImportEdge{source, target, target, ImportType::Module, 1, {}, false});
  }
  return graph;
}

TEST(ImportCycles, SameCyclesInTheSameOrderAsTheRecursiveSearch) {
  // The fixed seed makes every round reproducible, and a failure reports its round number.
  std::mt19937 random(20261214);
  for (int round = 0; round < 300; ++round) {
    // 1 to 30 files and 0 to 3×files edges, drawn at random, so self-imports and duplicate edges
    // occur too.
    const int files = 1 + static_cast<int>(random() % 30);
    const int edges = static_cast<int>(random() % (3 * files + 1));
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int e = 0; e < edges; ++e) {
      pairs.emplace_back("f" + std::to_string(random() % files) + ".py",
                         "f" + std::to_string(random() % files) + ".py");
    }
    const ImportGraph graph = graph_of(pairs);
    EXPECT_EQ(find_import_cycles(graph), recursive_cycles(graph)) << "round " << round;
  }
}

TEST(ImportCycles, SelfImportAndBackEdges) {
  // A self-import leaves path [m.py] with at=0, giving a one-file cycle.
  EXPECT_EQ(find_import_cycles(graph_of({{"m.py", "m.py"}})), (Cycles{{"m.py"}}));
  EXPECT_EQ(find_import_cycles(graph_of({})), Cycles{});
  EXPECT_EQ(find_import_cycles(graph_of({{"a", "b"}, {"b", "c"}, {"c", "b"}})), (Cycles{{"b", "c"}}));
}

// Only find_import_cycles runs on this chain, because the recursive reference would need one call
// frame per file.
TEST(ImportCycles, ChainsFarLongerThanTheCallStackCouldHold) {
  constexpr int kFiles = 200000;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < kFiles; ++i) pairs.emplace_back("f" + std::to_string(i), "f" + std::to_string(i + 1));
  EXPECT_TRUE(find_import_cycles(graph_of(pairs)).empty());
  // The edge f200000→f0 closes the chain, so the single cycle holds all 200001 files.
  pairs.emplace_back("f" + std::to_string(kFiles), "f0");
  const Cycles cycles = find_import_cycles(graph_of(pairs));
  ASSERT_EQ(cycles.size(), 1u);
  EXPECT_EQ(cycles[0].size(), static_cast<std::size_t>(kFiles + 1));
}

}  // namespace
}  // namespace qorra_atlas::analysis
