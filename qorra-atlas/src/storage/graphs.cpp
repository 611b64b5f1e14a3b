/*
 * Keeps import and call graphs in memory. Each add appends the edge and also updates name-keyed
 * lookups, so either direction can be queried without scanning edges. CallGraph also keeps
 * per-name lists of positions into edges, which edges_from and edges_to turn into pointers.
 * transitive_callers walks callers_by_callee breadth-first. Pointers from edges_from and edges_to
 * point into the edges vector, so an add that makes it reallocate leaves them dangling.
 */
#include "qorra_atlas/storage/graphs.hpp"

#include <deque>
#include <utility>

namespace qorra_atlas::storage {

namespace {

// Finds the value for key, or inserts a default-constructed one, and returns a reference that
// callers modify in place.
template <class V>
V& entry(TextMap<V>& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) it = map.emplace(key, V{}).first;
  return it->second;
}

}  // namespace

void ImportGraph::add(ImportEdge edge) {
  entry(importers_by_target, edge.target_file).insert(edge.source_file);
  entry(imports_by_source, edge.source_file).insert(edge.target_file);
  edges.push_back(std::move(edge));
}

void CallGraph::add(CallEdge edge) {
  // The position is taken before the push, so it is the index the new edge will occupy. For
  // example, the third edge added gets position 2.
  const std::size_t position = edges.size();
  entry(callees_by_caller, edge.caller_qualified_name).insert(edge.callee_qualified_name);
  entry(callers_by_callee, edge.callee_qualified_name).insert(edge.caller_qualified_name);
  // A position is pushed on every add, so repeated call sites of the same caller and callee each
  // appear in edges_from and edges_to.
  entry(edge_indices_by_caller, edge.caller_qualified_name).push_back(position);
  entry(edge_indices_by_callee, edge.callee_qualified_name).push_back(position);
  edges.push_back(std::move(edge));
}

namespace {

std::vector<const CallEdge*> edges_at(const std::vector<CallEdge>& edges,
                                      const TextMap<std::vector<std::size_t>>& index,
                                      std::string_view name) {
  std::vector<const CallEdge*> out;
  auto it = index.find(name);
  // A name with no recorded edges yields an empty list.
  if (it == index.end()) return out;
  out.reserve(it->second.size());
  for (std::size_t position : it->second) out.push_back(&edges[position]);
  return out;
}

}  // namespace

std::vector<const CallEdge*> CallGraph::edges_from(std::string_view name) const {
  return edges_at(edges, edge_indices_by_caller, name);
}

std::vector<const CallEdge*> CallGraph::edges_to(std::string_view name) const {
  return edges_at(edges, edge_indices_by_callee, name);
}

std::vector<std::string> CallGraph::transitive_callers(std::string_view name,
                                                       std::size_t max_depth) const {
  std::vector<std::string> found;
  // Views point into this graph's own sets (or at `name`), which outlive the walk.
  std::unordered_set<std::string_view> visited{name};
  std::deque<std::pair<std::string_view, std::size_t>> queue{{name, 0}};
  while (!queue.empty()) {
    auto [current, depth] = queue.front();
    queue.pop_front();
    // Depth counts steps from name. Callers first reached at depth max_depth are listed but not
    // expanded, so max_depth 1 gives only direct callers and max_depth 0 gives none.
    if (depth >= max_depth) continue;
    auto callers = callers_by_callee.find(current);
    if (callers == callers_by_callee.end()) continue;
    for (const std::string& caller : callers->second) {
      // Names already seen, including name itself, are skipped. This ends cycles and lists each
      // caller once, in first-reached order.
      if (!visited.insert(caller).second) continue;
      found.push_back(caller);
      queue.emplace_back(caller, depth + 1);
    }
  }
  return found;
}

}  // namespace qorra_atlas::storage
