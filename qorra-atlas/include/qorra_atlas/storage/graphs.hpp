// In-memory graphs loaded from the index's edge tables.
//
// Both are plain values that own copies of every text: once loaded they do
// not follow later changes of the database. A name that occurs in no edge
// has no entry in any map (never an empty set). Sets have no defined order.
// Maps accept std::string_view keys for lookups without a copy.
// Threading: read-only use from several threads is safe; building is not.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qorra_atlas/records.hpp"

namespace qorra_atlas::storage {

// Transparent hashing so maps can be searched with a string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

struct ImportGraph {
  // Ordered by source_file, then line_number.
  std::vector<ImportEdge> edges;
  // target_file -> the source files that import it.
  TextMap<TextSet> importers_by_target;
  // source_file -> the target files it imports.
  TextMap<TextSet> imports_by_source;

  // Appends an edge and indexes it.
  void add(ImportEdge edge);
};

struct CallGraph {
  // Ordered by caller_qualified_name, then line_number.
  std::vector<CallEdge> edges;
  // callee text -> the qualified names of its callers.
  TextMap<TextSet> callers_by_callee;
  // caller qualified name -> the callee texts it calls.
  TextMap<TextSet> callees_by_caller;
  // caller / callee -> the ascending positions of its edges in `edges`.
  TextMap<std::vector<std::size_t>> edge_indices_by_caller;
  TextMap<std::vector<std::size_t>> edge_indices_by_callee;

  // Appends an edge and indexes it at position edges.size() - 1.
  void add(CallEdge edge);

  // The edges whose caller / callee text equals `name` exactly, in edge
  // order; pointers into `edges`, valid while the graph is not changed.
  std::vector<const CallEdge*> edges_from(std::string_view name) const;
  std::vector<const CallEdge*> edges_to(std::string_view name) const;

  // The names that reach `name` through at most `max_depth` calls,
  // breadth first (every name at distance k before any at k + 1), each
  // once, never `name` itself. Depth 0 gives nothing. Never fails; cycles
  // end because every name is visited once.
  std::vector<std::string> transitive_callers(std::string_view name, std::size_t max_depth) const;
};

}  // namespace qorra_atlas::storage
