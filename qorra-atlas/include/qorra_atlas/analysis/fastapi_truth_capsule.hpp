// The truth capsule of one FastAPI endpoint: the evidence the index holds
// about it (handler, dependency chain, models, middleware, exception handlers
// and the functions it reaches through the call graph) and the references
// that found no artifact.
//
// fastapi_truth_capsule is the engine operation: the staleness gate (which may
// rescan), one load of the artifacts and the call graph, then
// build_truth_capsule. Everything past the gate works on that loaded index
// data; no source file is opened. Records are plain owned values; the builder
// keeps no state between calls. Threading: the calling thread with the
// interpreter lock held (lowercasing a non-ASCII method goes through the
// interpreter).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorra_atlas/records.hpp"
#include "qorra_atlas/storage/graphs.hpp"
#include "qorra_core/error.hpp"

namespace qorra_atlas {
class Atlas;
}

namespace qorra_atlas::analysis {

// What a caller asks for. Only method, path, handler_qualified_name, mode,
// strict and the three depth/node limits steer the build; the other fields
// are accepted so callers can pass them, and change nothing.
struct CapsuleRequest {
  std::optional<std::string> method;
  std::optional<std::string> path;
  std::optional<std::string> operation_id;
  std::optional<std::string> handler_qualified_name;
  std::string mode = "static";
  bool strict = false;
  std::uint64_t max_spans = 1024;
  std::uint64_t max_dependency_depth = 8;
  std::uint64_t max_call_depth = 6;
  std::uint64_t max_call_nodes = 256;
  bool include_snippets = false;
  std::optional<std::uint64_t> snippet_max_lines;  // 0 means none
};

struct EvidenceSpan {
  std::string file_path;
  std::uint64_t start_line = 0;
  std::uint64_t end_line = 0;
  std::string kind;
  std::optional<std::string> symbol;
  std::optional<std::string> hash;
  std::optional<std::string> snippet;
};

struct CapsuleItem {
  EvidenceSpan span;
  std::vector<std::string> evidence;
  float score = 0.0F;
};

struct UnresolvedEdge {
  std::string kind;
  std::string detail;
  std::optional<std::string> location;
};

struct CapsuleEndpoint {
  std::optional<std::string> method;  // upper case
  std::optional<std::string> path_template;
  std::optional<std::string> operation_id;
  std::string handler_qualified_name;
};

struct CapsuleGroups {
  std::vector<CapsuleItem> route_wiring;
  std::vector<CapsuleItem> handler;
  std::vector<CapsuleItem> dependencies;
  std::vector<CapsuleItem> middleware;
  std::vector<CapsuleItem> exceptions;
  std::vector<CapsuleItem> schemas;
  std::vector<CapsuleItem> call_slice;
  std::vector<CapsuleItem> tests;
};

struct CapsuleStats {
  std::uint64_t elapsed_ms = 0;
  std::uint64_t db_queries = 0;
  std::uint64_t files_read = 0;
  std::uint64_t files_parsed = 0;
  bool cache_hit = false;
};

struct TruthCapsule {
  std::string capsule_id;
  std::string resolved_by;
  std::string mode;
  bool strict = false;
  bool is_partial = false;
  CapsuleEndpoint endpoint;
  CapsuleGroups groups;
  std::vector<UnresolvedEdge> unresolved;
  CapsuleStats stats;
};

// Texts without every leading and trailing '/'.
std::string_view trim_route_slashes(std::string_view text);

// The score of one route against a requested (already lowercased) method
// and a path as given, or nullopt when the route is no candidate (no
// method, another method, no route path) or scores 0 or less.
std::optional<std::int32_t> score_route_candidate(const Artifact& endpoint, std::string_view method_lower,
                                                  std::string_view path);

// The endpoint a request names and how it was found ("handler_qualified_name"
// or "method_path"); every failure is AtlasError::Unavailable (not
// recoverable). The returned pointer points into `artifacts`.
qorra_core::AtlasResult<std::pair<const Artifact*, std::string_view>> resolve_capsule_endpoint(
    const CapsuleRequest& request, const std::vector<Artifact>& artifacts);

// Name(id='x', ...) -> x (also with double quotes); any other text unchanged.
std::string_view extract_repr_name(std::string_view text);

// The mode check, the endpoint resolution and every evidence group, with
// stats left at zero. Fails with AtlasError::Unavailable (not recoverable).
qorra_core::AtlasResult<TruthCapsule> build_truth_capsule(const std::vector<Artifact>& artifacts,
                                                          const storage::CallGraph& graph,
                                                          const CapsuleRequest& request);

// The engine operation, inside the INFO span `fastapi_truth_capsule` (an
// ERROR event with the field `error` when it fails): gate, loads, build, with
// stats.elapsed_ms the time of the build alone. The first error ends it.
qorra_core::AtlasResult<TruthCapsule> fastapi_truth_capsule(Atlas& atlas, const CapsuleRequest& request);

}  // namespace qorra_atlas::analysis
