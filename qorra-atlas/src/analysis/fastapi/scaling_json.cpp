// The scaling policy and report as JSON values: every record by one rule.
#include "qorra_atlas/analysis/fastapi_scaling_json.hpp"

namespace qorra_atlas::analysis {
using nlohmann::json;

namespace {

// An empty optional becomes JSON null rather than a missing key, so every record keeps the same
// set of keys; a set value goes through nlohmann's own conversion for T.
template <class T>
json optional(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// An empty vector gives an empty JSON array, never null, and the items keep their vector order.
json texts(const std::vector<std::string>& items) {
  json out = json::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

// Each scope is written as its scope_text name, not as the enum's numeric value.
json scopes(const std::vector<ScopeKind>& items) {
  json out = json::array();
  for (ScopeKind scope : items) out.push_back(std::string(scope_text(scope)));
  return out;
}

// Severities are written the same way, as severity_text names.
json severity(ScalingSeverity s) { return std::string(severity_text(s)); }

// Calls write on each item in vector order and collects the results, so one record writer serves
// every list of that record type, as in list(report.violations, violation).
template <class T, class Write>
json list(const std::vector<T>& items, Write write) {
  json out = json::array();
  for (const T& item : items) out.push_back(write(item));
  return out;
}

// ---- policy ----

json call_pattern(const CallPattern& p) {
  // Both scope lists are always present, possibly as empty arrays, while category and suggestion
  // turn to null when unset.
  json o = json::object();
  o["pattern"] = p.pattern;
  o["is_prefix_match"] = p.is_prefix_match;
  o["severity"] = severity(p.severity);
  o["category"] = optional(p.category);
  o["suggestion"] = optional(p.suggestion);
  o["allowed_scopes"] = scopes(p.allowed_scopes);
  o["forbidden_scopes"] = scopes(p.forbidden_scopes);
  return o;
}

// Endpoint, middleware, background-task and top-level policy pattern lists all share this one
// record shape.
json call_patterns(const std::vector<CallPattern>& patterns) { return list(patterns, call_pattern); }

// The three limits sit in a nested thresholds object, and each limit that is unset shows as null.
json endpoints(const EndpointRules& r) {
  json thresholds = json::object();
  thresholds["max_sync_endpoints"] = optional(r.thresholds.max_sync_endpoints);
  thresholds["max_endpoints_per_module"] = optional(r.thresholds.max_endpoints_per_module);
  thresholds["max_endpoints_per_router"] = optional(r.thresholds.max_endpoints_per_router);
  json o = json::object();
  o["enabled"] = r.enabled;
  o["warn_on_sync_handlers"] = r.warn_on_sync_handlers;
  o["sync_handler_severity"] = severity(r.sync_handler_severity);
  o["blocking_calls"] = call_patterns(r.blocking_calls);
  o["cpu_bound_calls"] = call_patterns(r.cpu_bound_calls);
  o["thresholds"] = std::move(thresholds);
  return o;
}

// Resource kinds nest their own call-pattern list, so a pattern record can appear two levels down
// inside dependencies.
json resource(const ResourceKindRule& r) {
  json o = json::object();
  o["kind"] = r.kind;
  o["create_call_patterns"] = call_patterns(r.create_call_patterns);
  o["module_prefixes"] = texts(r.module_prefixes);
  o["allowed_scopes"] = scopes(r.allowed_scopes);
  o["severity_outside_allowed"] = severity(r.severity_outside_allowed);
  return o;
}

// Resource rules are written in vector order through list, each one by resource.
json dependencies(const DependencyRules& r) {
  json o = json::object();
  o["enabled"] = r.enabled;
  o["resources"] = list(r.resources, resource);
  o["require_yield_for_kinds"] = texts(r.require_yield_for_kinds);
  o["forbid_inline_resources_in_endpoints"] = texts(r.forbid_inline_resources_in_endpoints);
  return o;
}

// Both lists are written as plain string arrays.
json lifespan(const LifespanRules& r) {
  json o = json::object();
  o["enabled"] = r.enabled;
  o["require_lifespan_for_kinds"] = texts(r.require_lifespan_for_kinds);
  o["ignore_modules"] = texts(r.ignore_modules);
  return o;
}

// The router thresholds object carries only the module and router limits and has no sync-endpoint
// limit, unlike the endpoint thresholds.
json routers(const RouterRules& r) {
  json thresholds = json::object();
  thresholds["max_endpoints_per_module"] = optional(r.thresholds.max_endpoints_per_module);
  thresholds["max_endpoints_per_router"] = optional(r.thresholds.max_endpoints_per_router);
  json o = json::object();
  o["enabled"] = r.enabled;
  o["warn_on_direct_app_routes"] = r.warn_on_direct_app_routes;
  o["direct_app_route_severity"] = severity(r.direct_app_route_severity);
  o["thresholds"] = std::move(thresholds);
  o["allowed_direct_route_modules"] = texts(r.allowed_direct_route_modules);
  return o;
}

// The layer limit is a direct key here, null when unset, not part of a thresholds object.
json middleware(const MiddlewareRules& r) {
  json o = json::object();
  o["enabled"] = r.enabled;
  o["warn_on_base_http_middleware"] = r.warn_on_base_http_middleware;
  o["base_http_middleware_severity"] = severity(r.base_http_middleware_severity);
  o["max_middleware_layers"] = optional(r.max_middleware_layers);
  o["blocking_calls"] = call_patterns(r.blocking_calls);
  return o;
}

// A job queue record holds its name, its package and the names of its enqueue functions.
json job_queue(const JobQueuePattern& q) {
  json o = json::object();
  o["name"] = q.name;
  o["package"] = q.package;
  o["enqueue_functions"] = texts(q.enqueue_functions);
  return o;
}

// Job queues are written through list, heavy call patterns through the shared pattern writer.
json background_tasks(const BackgroundTaskRules& r) {
  json o = json::object();
  o["enabled"] = r.enabled;
  o["heavy_call_patterns"] = call_patterns(r.heavy_call_patterns);
  o["job_queues"] = list(r.job_queues, job_queue);
  o["prefer_job_queues_for_heavy_tasks"] = r.prefer_job_queues_for_heavy_tasks;
  return o;
}

// Model limits follow the same thresholds layout, with null for any limit left unset.
json models(const ModelRules& r) {
  json thresholds = json::object();
  thresholds["max_fields_per_model"] = optional(r.thresholds.max_fields_per_model);
  thresholds["max_nested_model_depth"] = optional(r.thresholds.max_nested_model_depth);
  thresholds["max_validators_per_model"] = optional(r.thresholds.max_validators_per_model);
  json o = json::object();
  o["enabled"] = r.enabled;
  o["thresholds"] = std::move(thresholds);
  o["allowlist"] = texts(r.allowlist);
  return o;
}

// ---- report ----

json pattern_hit(const PatternHit& h) {
  // Also used for middleware blocking calls and for the env hits of config links.
  json o = json::object();
  o["callee"] = h.callee;
  o["pattern"] = h.pattern;
  o["category"] = optional(h.category);
  o["severity"] = severity(h.severity);
  return o;
}

// One writer serves external calls, DB queries and env links, so those three report lists share a
// shape.
json pattern_call_site(const PatternCallSite& s) {
  json o = json::object();
  o["qualified_name"] = s.qualified_name;
  o["file_path"] = s.file_path;
  o["callee"] = s.callee;
  o["pattern"] = s.pattern;
  o["category"] = optional(s.category);
  o["severity"] = severity(s.severity);
  return o;
}

// The scope is always a text; file path, qualified name, suggestion and category are null when
// absent.
json violation(const ScalingViolation& v) {
  json o = json::object();
  o["scope"] = std::string(scope_text(v.scope));
  o["severity"] = severity(v.severity);
  o["message"] = v.message;
  o["file_path"] = optional(v.file_path);
  o["qualified_name"] = optional(v.qualified_name);
  o["suggestion"] = optional(v.suggestion);
  o["category"] = optional(v.category);
  return o;
}

// Plain counters copied as JSON numbers.
json stats(const ScalingStats& s) {
  json o = json::object();
  o["total_definitions"] = s.total_definitions;
  o["total_endpoints"] = s.total_endpoints;
  o["async_endpoints"] = s.async_endpoints;
  o["sync_endpoints"] = s.sync_endpoints;
  o["modules_with_endpoints"] = s.modules_with_endpoints;
  return o;
}

// The two flags are written separately, so a consumer can tell an inline heavy call from one sent
// to a job queue.
json background_insight(const BackgroundInsight& b) {
  json o = json::object();
  o["qualified_name"] = b.qualified_name;
  o["file_path"] = b.file_path;
  o["heavy_call"] = b.heavy_call;
  o["matched_pattern"] = b.matched_pattern;
  o["enqueued_via_job_queue"] = b.enqueued_via_job_queue;
  o["is_inline_heavy_call"] = b.is_inline_heavy_call;
  return o;
}

// The first usage is nested as its own object with a name and a file path.
json lifespan_entry(const LifespanMapEntry& l) {
  json first = json::object();
  first["qualified_name"] = l.first_usage.qualified_name;
  first["file_path"] = l.first_usage.file_path;
  json o = json::object();
  o["resource_kind"] = l.resource_kind;
  o["module"] = l.module;
  o["first_usage"] = std::move(first);
  o["has_lifespan_handler"] = l.has_lifespan_handler;
  return o;
}

// Line numbers are copied as stored, and blocking calls reuse the pattern-hit record.
json middleware_entry(const MiddlewareStackEntry& m) {
  json o = json::object();
  o["qualified_name"] = m.qualified_name;
  o["file_path"] = m.file_path;
  o["router_name"] = optional(m.router_name);
  o["is_async"] = m.is_async;
  o["line_start"] = m.line_start;
  o["line_end"] = m.line_end;
  o["blocking_calls"] = list(m.blocking_calls, pattern_hit);
  return o;
}

// Unlike in violations, the category here is a required string, never null.
json side_effect(const SideEffect& s) {
  json o = json::object();
  o["qualified_name"] = s.qualified_name;
  o["file_path"] = s.file_path;
  o["callee"] = s.callee;
  o["category"] = s.category;
  return o;
}

// Every flag is written next to the list or count that backs it, for example has_jwt next to
// jwt_calls.
json auth_entry(const AuthWiring& a) {
  json o = json::object();
  o["qualified_name"] = a.qualified_name;
  o["file_path"] = a.file_path;
  o["has_security_dependency"] = a.has_security_dependency;
  o["security_dependency_count"] = a.security_dependency_count;
  o["security_dependencies"] = texts(a.security_dependencies);
  o["has_oauth2_provider"] = a.has_oauth2_provider;
  o["has_jwt"] = a.has_jwt;
  o["jwt_calls"] = texts(a.jwt_calls);
  o["has_permission_checks"] = a.has_permission_checks;
  o["permission_dependencies"] = texts(a.permission_dependencies);
  o["has_custom_exception_handler"] = a.has_custom_exception_handler;
  o["has_http_exception"] = a.has_http_exception;
  return o;
}

// A DB pattern's severity goes through the same text conversion as everywhere else.
json db_pattern(const DbPattern& d) {
  json o = json::object();
  o["qualified_name"] = d.qualified_name;
  o["file_path"] = d.file_path;
  o["callee"] = d.callee;
  o["category"] = d.category;
  o["severity"] = severity(d.severity);
  return o;
}

// The env hits keep their vector order.
json config_env_link(const ConfigEnvLink& c) {
  json o = json::object();
  o["settings_name"] = c.settings_name;
  o["file_path"] = c.file_path;
  o["env_hits"] = list(c.env_hits, pattern_hit);
  return o;
}

// The call line is written as stored.
json test_link(const TestLink& l) {
  json o = json::object();
  o["endpoint"] = l.endpoint;
  o["endpoint_file"] = l.endpoint_file;
  o["test_caller"] = l.test_caller;
  o["test_file"] = l.test_file;
  o["call_line"] = l.call_line;
  return o;
}

}  // namespace

// Each section is built by its own writer and assigned under a fixed key; because nlohmann::json
// keeps object keys in a std::map, the dumped order is alphabetical, not this assignment order.
std::expected<json, std::string> scaling_policy_to_json(const FastapiScalingPolicy& policy) {
  try {
    json o = json::object();
    o["version"] = policy.version;
    o["enabled"] = policy.enabled;
    o["endpoints"] = endpoints(policy.endpoints);
    o["dependencies"] = dependencies(policy.dependencies);
    o["lifespan"] = lifespan(policy.lifespan);
    o["routers"] = routers(policy.routers);
    o["middleware"] = middleware(policy.middleware);
    o["background_tasks"] = background_tasks(policy.background_tasks);
    o["models"] = models(policy.models);
    o["external_calls"] = call_patterns(policy.external_calls);
    o["db_query_calls"] = call_patterns(policy.db_query_calls);
    o["env_call_patterns"] = call_patterns(policy.env_call_patterns);
    return o;
  } catch (const json::exception& e) {
    // A json::exception raised while building becomes an error value holding its what() text, so
    // callers never see the exception.
    return std::unexpected(std::string(e.what()));
  }
}

// Built the same way as the policy, with each report list going through list and its record
// writer, and with the same exception-to-error conversion.
std::expected<json, std::string> scaling_report_to_json(const ScalingReport& report) {
  try {
    json o = json::object();
    o["policy_version"] = report.policy_version;
    o["stats"] = stats(report.stats);
    o["violations"] = list(report.violations, violation);
    o["background_insights"] = list(report.background_insights, background_insight);
    o["lifespan_map"] = list(report.lifespan_map, lifespan_entry);
    o["middleware_stack"] = list(report.middleware_stack, middleware_entry);
    o["side_effects"] = list(report.side_effects, side_effect);
    o["auth_wiring"] = list(report.auth_wiring, auth_entry);
    o["external_calls"] = list(report.external_calls, pattern_call_site);
    o["db_queries"] = list(report.db_queries, pattern_call_site);
    o["db_patterns"] = list(report.db_patterns, db_pattern);
    o["env_links"] = list(report.env_links, pattern_call_site);
    o["config_env_links"] = list(report.config_env_links, config_env_link);
    o["test_links"] = list(report.test_links, test_link);
    return o;
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace qorra_atlas::analysis
