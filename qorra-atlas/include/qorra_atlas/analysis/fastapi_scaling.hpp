// The FastAPI scaling analysis: a project's FastAPI code checked against its
// scaling policy, read from the source files themselves (not the stored
// artifacts) with the call sites of the last scan.
//
// analyze_fastapi_scaling passes the staleness gate, loads the policy, walks
// and parses the project (fastapi_walk.hpp), loads the call graph and runs
// run_scaling_analysis. The report holds the statistics, the findings
// (ScalingViolation) and eleven insight lists; every list follows the
// definitions' walk order unless its rule orders it otherwise.
//
// Plain owned values; nothing is kept between calls. The analysis needs the
// interpreter lock (parsing, and the Unicode lower-casing of texts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qorra_atlas/analysis/fastapi_scaling_policy.hpp"
#include "qorra_atlas/analysis/fastapi_walk.hpp"
#include "qorra_atlas/storage/graphs.hpp"
#include "qorra_core/error.hpp"

namespace qorra_atlas {
class Atlas;
}

namespace qorra_atlas::analysis {

struct ScalingStats {
  std::uint64_t total_definitions = 0;
  std::uint64_t total_endpoints = 0;
  std::uint64_t async_endpoints = 0;
  std::uint64_t sync_endpoints = 0;
  std::uint64_t modules_with_endpoints = 0;
};

// One finding.
struct ScalingViolation {
  ScopeKind scope = ScopeKind::Endpoint;
  ScalingSeverity severity = ScalingSeverity::Medium;
  std::string message;
  std::optional<std::string> file_path;
  std::optional<std::string> qualified_name;
  std::optional<std::string> suggestion;
  std::optional<std::string> category;
};

// A call matched by a call pattern, where the enclosing entry gives the place.
struct PatternHit {
  std::string callee;
  std::string pattern;
  std::optional<std::string> category;
  ScalingSeverity severity = ScalingSeverity::High;
};

// A call of an endpoint matched by a call pattern.
struct PatternCallSite {
  std::string qualified_name;
  std::string file_path;
  std::string callee;
  std::string pattern;
  std::optional<std::string> category;
  ScalingSeverity severity = ScalingSeverity::High;
};

struct BackgroundInsight {
  std::string qualified_name;
  std::string file_path;
  std::string heavy_call;
  std::string matched_pattern;
  bool enqueued_via_job_queue = false;
  bool is_inline_heavy_call = false;
};

struct UsageSite {
  std::string qualified_name;
  std::string file_path;
};

struct LifespanMapEntry {
  std::string resource_kind;
  std::string module;
  UsageSite first_usage;
  bool has_lifespan_handler = false;
};

struct MiddlewareStackEntry {
  std::string qualified_name;
  std::string file_path;
  std::optional<std::string> router_name;
  bool is_async = false;
  std::uint64_t line_start = 0;
  std::uint64_t line_end = 0;
  std::vector<PatternHit> blocking_calls;
};

struct SideEffect {
  std::string qualified_name;
  std::string file_path;
  std::string callee;
  std::string category;
};

struct AuthWiring {
  std::string qualified_name;
  std::string file_path;
  bool has_security_dependency = false;
  std::uint64_t security_dependency_count = 0;
  std::vector<std::string> security_dependencies;
  bool has_oauth2_provider = false;
  bool has_jwt = false;
  std::vector<std::string> jwt_calls;
  bool has_permission_checks = false;
  std::vector<std::string> permission_dependencies;
  bool has_custom_exception_handler = false;
  bool has_http_exception = false;
};

struct DbPattern {
  std::string qualified_name;
  std::string file_path;
  std::string callee;
  std::string category;
  ScalingSeverity severity = ScalingSeverity::High;
};

struct ConfigEnvLink {
  std::string settings_name;
  std::string file_path;
  std::vector<PatternHit> env_hits;
};

struct TestLink {
  std::string endpoint;
  std::string endpoint_file;
  std::string test_caller;
  std::string test_file;
  std::uint64_t call_line = 0;
};

struct ScalingReport {
  std::string policy_version;
  ScalingStats stats;
  std::vector<ScalingViolation> violations;
  std::vector<BackgroundInsight> background_insights;
  std::vector<LifespanMapEntry> lifespan_map;
  std::vector<MiddlewareStackEntry> middleware_stack;
  std::vector<SideEffect> side_effects;
  std::vector<AuthWiring> auth_wiring;
  std::vector<PatternCallSite> external_calls;
  std::vector<PatternCallSite> db_queries;
  std::vector<DbPattern> db_patterns;
  std::vector<PatternCallSite> env_links;
  std::vector<ConfigEnvLink> config_env_links;
  std::vector<TestLink> test_links;
};

// The whole analysis over read-only inputs; cannot fail.
ScalingReport run_scaling_analysis(const FastapiScalingPolicy& policy, const std::vector<DefinitionEntry>& entries,
                                   const storage::CallGraph& graph);

// The engine operation, inside the INFO span `analyze_fastapi_scaling` (an
// ERROR event with the field `error` when it fails): gate, policy, walk and
// parse, call graph, analysis. The first error ends it. When the interpreter
// raised KeyboardInterrupt or SystemExit during a parse, that exception is
// left pending.
qorra_core::AtlasResult<ScalingReport> analyze_fastapi_scaling(Atlas& atlas);

}  // namespace qorra_atlas::analysis
