// The FastAPI scaling policy: what the scaling analysis checks and how
// strictly. A project supplies its own as <root>/.qorra/fastapi_scaling.yaml;
// without one the built-in policy applies.
//
// The default member values of FastapiScalingPolicy are the section defaults
// (what a document that leaves a section out gets); the default member values
// of each section record are its per-key defaults (what a section that is
// present gets for a key it leaves out). They differ only in four flags:
// warn_on_sync_handlers, warn_on_direct_app_routes,
// warn_on_base_http_middleware and prefer_job_queues_for_heavy_tasks.
//
// Plain owned values: one policy per analysis call, never shared or changed
// after reading. Reading needs no interpreter and may run on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorra_core/error.hpp"

namespace qorra_atlas::analysis {

enum class ScalingSeverity : std::uint8_t { Critical, High, Medium, Low };
enum class ScopeKind : std::uint8_t { Endpoint, Dependency, Lifespan, Middleware, BackgroundTask };

// "Critical", "High", "Medium", "Low".
std::string_view severity_text(ScalingSeverity severity);
// "endpoint", "dependency", "lifespan", "middleware", "background_task".
std::string_view scope_text(ScopeKind scope);
// "Endpoint", "Dependency", "Lifespan", "Middleware", "BackgroundTask": how a
// scope reads inside a message.
std::string_view scope_display_name(ScopeKind scope);

struct CallPattern {
  std::string pattern;
  bool is_prefix_match = false;
  ScalingSeverity severity = ScalingSeverity::High;
  std::optional<std::string> category;
  std::optional<std::string> suggestion;
  std::vector<ScopeKind> allowed_scopes;
  std::vector<ScopeKind> forbidden_scopes;
};

struct EndpointThresholds {
  std::optional<std::uint64_t> max_sync_endpoints;
  std::optional<std::uint64_t> max_endpoints_per_module;
  std::optional<std::uint64_t> max_endpoints_per_router;
};

struct EndpointRules {
  bool enabled = true;
  bool warn_on_sync_handlers = false;
  ScalingSeverity sync_handler_severity = ScalingSeverity::Medium;
  std::vector<CallPattern> blocking_calls;
  std::vector<CallPattern> cpu_bound_calls;
  EndpointThresholds thresholds;

  static EndpointRules section_default();
};

struct ResourceKindRule {
  std::string kind;
  std::vector<CallPattern> create_call_patterns;
  std::vector<std::string> module_prefixes;
  std::vector<ScopeKind> allowed_scopes;
  ScalingSeverity severity_outside_allowed = ScalingSeverity::High;
};

struct DependencyRules {
  bool enabled = true;
  std::vector<ResourceKindRule> resources;
  std::vector<std::string> require_yield_for_kinds;
  std::vector<std::string> forbid_inline_resources_in_endpoints;
};

struct LifespanRules {
  bool enabled = true;
  std::vector<std::string> require_lifespan_for_kinds;
  std::vector<std::string> ignore_modules;
};

struct RouterThresholds {
  std::optional<std::uint64_t> max_endpoints_per_module;
  std::optional<std::uint64_t> max_endpoints_per_router;
};

struct RouterRules {
  bool enabled = true;
  bool warn_on_direct_app_routes = false;
  ScalingSeverity direct_app_route_severity = ScalingSeverity::Medium;
  RouterThresholds thresholds;
  std::vector<std::string> allowed_direct_route_modules;

  static RouterRules section_default();
};

struct MiddlewareRules {
  bool enabled = true;
  bool warn_on_base_http_middleware = false;
  ScalingSeverity base_http_middleware_severity = ScalingSeverity::Medium;
  std::optional<std::uint64_t> max_middleware_layers;
  std::vector<CallPattern> blocking_calls;

  static MiddlewareRules section_default();
};

struct JobQueuePattern {
  std::string name;
  std::string package;
  std::vector<std::string> enqueue_functions;
};

struct BackgroundTaskRules {
  bool enabled = true;
  std::vector<CallPattern> heavy_call_patterns;
  std::vector<JobQueuePattern> job_queues;
  bool prefer_job_queues_for_heavy_tasks = false;

  static BackgroundTaskRules section_default();
};

struct ModelThresholds {
  std::optional<std::uint64_t> max_fields_per_model;
  std::optional<std::uint64_t> max_nested_model_depth;  // kept and shown; no rule reads it
  std::optional<std::uint64_t> max_validators_per_model;
};

struct ModelRules {
  bool enabled = true;
  ModelThresholds thresholds;
  std::vector<std::string> allowlist;  // kept and shown; no rule reads it
};

struct FastapiScalingPolicy {
  std::string version;
  bool enabled = true;
  EndpointRules endpoints = EndpointRules::section_default();
  DependencyRules dependencies;
  LifespanRules lifespan;
  RouterRules routers = RouterRules::section_default();
  MiddlewareRules middleware = MiddlewareRules::section_default();
  BackgroundTaskRules background_tasks = BackgroundTaskRules::section_default();
  ModelRules models;
  std::vector<CallPattern> external_calls;
  std::vector<CallPattern> db_query_calls;
  std::vector<CallPattern> env_call_patterns;
};

// The policy used when the project has none: the section defaults and the
// built-in external-call, database-call and environment patterns.
FastapiScalingPolicy builtin_scaling_policy();

// One YAML document as a policy, or the reader's error text (with its
// position where known). The document must hold `version`.
std::expected<FastapiScalingPolicy, std::string> read_scaling_policy(std::string_view yaml_text);

// <root>/.qorra/fastapi_scaling.yaml
std::filesystem::path scaling_policy_path(const std::filesystem::path& project_root);

// The project's effective policy, read afresh: the built-in policy when the
// policy file does not exist; AtlasError::AnalysisConfig (path = the policy
// file) when it exists but cannot be examined or read, is not UTF-8, or is
// not a valid policy document.
qorra_core::AtlasResult<FastapiScalingPolicy> load_scaling_policy(const std::filesystem::path& project_root);

}  // namespace qorra_atlas::analysis
