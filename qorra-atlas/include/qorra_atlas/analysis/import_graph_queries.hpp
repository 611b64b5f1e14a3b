// Questions over the import graph: which files depend on a file, which files
// a file depends on, and which import cycles exist.
//
// The walks are pure functions of a loaded ImportGraph; the Repository forms
// load the graph first (a load failure is their only error). Paths are the
// stored project-relative texts, compared byte for byte. Results that follow
// a set's iteration order (the graph's sets are unordered) may list equal
// content in another order from one process to the next.
// Threading: as the graph and repository they are given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "qorra_atlas/storage/graphs.hpp"
#include "qorra_atlas/storage/repository.hpp"
#include "qorra_core/error.hpp"

namespace qorra_atlas::analysis {

// How many import steps the transitive walks follow.
inline constexpr std::size_t kImportWalkDepth = 10;

// The files that import `path` directly or through up to ten steps, breadth
// first, each once, in order of discovery; never `path` itself.
std::vector<std::string> transitive_importers(const storage::ImportGraph& graph, std::string_view path);
// The same walk over the files `path` imports.
std::vector<std::string> transitive_imports(const storage::ImportGraph& graph, std::string_view path);

// Every import cycle met by a depth-first search over the files the graph
// mentions: one cycle per back edge, each starting with the file the back
// edge returns to and ending with the file that closes it. The search keeps
// its own stack, so chains of any length are fine.
std::vector<std::vector<std::string>> find_import_cycles(const storage::ImportGraph& graph);

// The same questions with the graph loaded from the index first.
qorra_core::AtlasResult<std::vector<std::string>> get_dependents(storage::Repository& repository,
                                                                 std::string_view path);
qorra_core::AtlasResult<std::vector<std::string>> get_dependencies(storage::Repository& repository,
                                                                   std::string_view path);
qorra_core::AtlasResult<std::vector<std::vector<std::string>>> detect_cycles(storage::Repository& repository);

}  // namespace qorra_atlas::analysis
