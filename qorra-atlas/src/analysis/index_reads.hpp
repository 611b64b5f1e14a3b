// The reads the analyses make of the index beyond the whole-table loads:
// artifacts with only the columns an analysis looks at, and call-graph
// lookups by name, so an analysis of a large index reads what it needs
// instead of every row. Results equal what the whole loads would give; the
// failure labels are theirs ("prepare", "query", "read_row").
// Threading: as the repository.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qorra_atlas/records.hpp"
#include "qorra_atlas/storage/repository.hpp"
#include "qorra_core/error.hpp"

namespace qorra_atlas::analysis::detail {

// The parts of an artifact that pattern detection reads; the texts are views
// into the SymbolNames (or records) they were made from.
struct NamedSymbol {
  std::string_view symbol_name;
  std::string_view qualified_name;
  ArtifactKind kind = ArtifactKind::Function;
  std::string_view file_path;  // as stored
  std::int64_t line_start = 0;
};

// Every artifact's names, their texts back to back in a few large blocks
// that never move (so the views stay valid, also when the value is moved).
struct SymbolNames {
  std::vector<std::unique_ptr<char[]>> blocks;
  std::vector<NamedSymbol> symbols;
};

// Every artifact, names only, in the table's own order: the one reader puts
// what it groups in load order (file_path, then line_start) itself.
qorra_core::AtlasResult<SymbolNames> load_symbol_names(storage::Repository& repository);

// In load order, the artifacts whose signature holds at least two ':' (no
// other can take part in duplicate detection), with symbol_name,
// qualified_name, file_path, signature, line_start and line_end read.
qorra_core::AtlasResult<std::vector<Artifact>> load_annotated_artifacts(storage::Repository& repository);

// Lookups in the stored call edges, each with a statement prepared once.
class CallLookup {
 public:
  static qorra_core::AtlasResult<CallLookup> open(storage::Repository& repository);

  // The distinct callers of a callee text, in no defined order.
  qorra_core::AtlasResult<std::vector<std::string>> callers_of(std::string_view callee);
  // The caller_file of the first edge, ordered by caller name and line, in
  // which `name` is the caller or the callee; empty when there is none.
  qorra_core::AtlasResult<std::string> file_of(std::string_view name);
  // The endpoints' qualified names and files, in load order.
  qorra_core::AtlasResult<std::vector<Artifact>> endpoints();

 private:
  CallLookup(storage::Repository& repository, storage::Statement callers, storage::Statement as_caller,
             storage::Statement edge_file, storage::Statement as_callee)
      : repository_(&repository),
        callers_(std::move(callers)),
        as_caller_(std::move(as_caller)),
        edge_file_(std::move(edge_file)),
        as_callee_(std::move(as_callee)) {}

  storage::Repository* repository_;
  storage::Statement callers_;
  storage::Statement as_caller_;
  storage::Statement edge_file_;
  storage::Statement as_callee_;
};

}  // namespace qorra_atlas::analysis::detail
