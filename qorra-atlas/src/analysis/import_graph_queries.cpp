/*
 * Answers questions about the import graph: which files import a file directly or through others,
 * which files it imports, and which import cycles exist. The two walks go through
 * detail::reachable, up to kImportWalkDepth steps. Cycles come from an iterative depth-first
 * search that keeps the current path and, whenever an import leads back to a file still on that
 * path, records the path from that file onward. The functions that take a Repository load the
 * graph afresh and pass any load error through.
 */
#include "qorra_atlas/analysis/import_graph_queries.hpp"

#include <unordered_map>
#include <unordered_set>

#include "graph_walk.hpp"

namespace qorra_atlas::analysis {

using qorra_core::AtlasResult;
using storage::ImportGraph;
using storage::TextSet;

// Follows the reverse edges, so the result holds importers in order of discovery and never the
// path itself.
std::vector<std::string> transitive_importers(const ImportGraph& graph, std::string_view path) {
  return detail::reachable(graph.importers_by_target, path, kImportWalkDepth);
}

// Follows the forward edges, giving what the file imports directly or through others.
std::vector<std::string> transitive_imports(const ImportGraph& graph, std::string_view path) {
  return detail::reachable(graph.imports_by_source, path, kImportWalkDepth);
}

namespace {

// One file of the depth-first search whose targets are still being visited.
struct Frame {
  std::string_view node;
  // The range of targets of `node` still to visit; `next` advances as the search descends.
  TextSet::const_iterator next;
  TextSet::const_iterator end;
};

// The visited set persists across run_from calls, so each file is entered only once over the whole
// search. A cycle is recorded for each import that leads back to a file still on the current path;
// imports into files already finished add nothing.
class CycleSearch {
 public:
  explicit CycleSearch(const ImportGraph& graph) : graph_(graph) {}

  // Visits the targets in the order a recursive search would, with the
  // recursion kept on `frames_` instead of the C stack.
  void run_from(std::string_view start) {
    enter(start);
    while (!frames_.empty()) {
      Frame& top = frames_.back();
      // With all targets tried, the file leaves the current path.
      if (top.next == top.end) {
        leave();
        continue;
      }
      std::string_view target = *top.next;
      ++top.next;
      if (!visited_.contains(target)) {
        enter(target);  // may reallocate frames_: `top` is not used after this
      } else if (auto on_path = position_.find(target); on_path != position_.end()) {
        // The views are copied into owned strings here, so the cycles stay valid after the search
        // is gone.
        cycles_.emplace_back(path_.begin() + static_cast<std::ptrdiff_t>(on_path->second),
                             path_.end());
      }
    }
  }

  bool visited(std::string_view node) const { return visited_.contains(node); }
  std::vector<std::vector<std::string>> take_cycles() { return std::move(cycles_); }

 private:
  // Marks the file visited, records where it stands on the path, and pushes a frame over its
  // imports.
  void enter(std::string_view node) {
    visited_.insert(node);
    position_.emplace(node, path_.size());
    path_.push_back(node);
    Frame frame{node, {}, {}};
    if (auto it = graph_.imports_by_source.find(node); it != graph_.imports_by_source.end()) {
      frame.next = it->second.begin();
      frame.end = it->second.end();
    } else {
      // A file that imports nothing gets an empty range from `empty_`, so its frame is left on the
      // next step of the loop.
      frame.next = frame.end = empty_.end();
    }
    frames_.push_back(frame);
  }

  // Pops the frame, the path entry and the position together, keeping the three in step.
  void leave() {
    position_.erase(frames_.back().node);
    path_.pop_back();
    frames_.pop_back();
  }

  const ImportGraph& graph_;
  const TextSet empty_;
  // Views into the graph's strings; the graph must outlive the search.
  std::unordered_set<std::string_view> visited_;
  // The files on the current path (the on-stack set) and where each stands.
  std::unordered_map<std::string_view, std::size_t> position_;
  std::vector<std::string_view> path_;
  // Runs parallel to `path_`: frame i belongs to path entry i.
  std::vector<Frame> frames_;
  std::vector<std::vector<std::string>> cycles_;
};

}  // namespace

std::vector<std::vector<std::string>> find_import_cycles(const ImportGraph& graph) {
  // Every file that imports or is imported takes part; views point into the graph.
  std::unordered_set<std::string_view> nodes;
  // Files that are only imported are included too, though they start no edges.
  for (const auto& [source, targets] : graph.imports_by_source) {
    nodes.insert(source);
    for (const std::string& target : targets) nodes.insert(target);
  }
  CycleSearch search(graph);
  // The iteration order of the unordered set decides where each search starts, and so at which
  // file each recorded cycle begins.
  for (std::string_view node : nodes) {
    if (!search.visited(node)) search.run_from(node);
  }
  return search.take_cycles();
}

AtlasResult<std::vector<std::string>> get_dependents(storage::Repository& repository, std::string_view path) {
  auto graph = repository.load_imports();
  if (!graph) return std::unexpected(std::move(graph.error()));
  return transitive_importers(*graph, path);
}

AtlasResult<std::vector<std::string>> get_dependencies(storage::Repository& repository, std::string_view path) {
  auto graph = repository.load_imports();
  if (!graph) return std::unexpected(std::move(graph.error()));
  return transitive_imports(*graph, path);
}

AtlasResult<std::vector<std::vector<std::string>>> detect_cycles(storage::Repository& repository) {
  auto graph = repository.load_imports();
  if (!graph) return std::unexpected(std::move(graph.error()));
  return find_import_cycles(*graph);
}

}  // namespace qorra_atlas::analysis
