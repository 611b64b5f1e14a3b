// The scaling policy: its YAML reading, the built-in policy and the loading
// of a project's policy file.
#include "qorra_atlas/analysis/fastapi_scaling_policy.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include "qorra_atlas/scanner/regular_file.hpp"
#include "qorra_core/utf8.hpp"
#include "qorra_core/yaml/record.hpp"

namespace qorra_core::yaml {

using namespace qorra_atlas::analysis;

// These texts match what severity_text returns, so a severity that is written out can be read
// back.
template <>
struct EnumTexts<ScalingSeverity> {
  static constexpr std::array<std::pair<std::string_view, ScalingSeverity>, 4> values{{
      {"Critical", ScalingSeverity::Critical},
      {"High", ScalingSeverity::High},
      {"Medium", ScalingSeverity::Medium},
      {"Low", ScalingSeverity::Low},
  }};
};

// YAML scopes use the lower-case names that scope_text returns, not the capitalised forms from
// scope_display_name.
template <>
struct EnumTexts<ScopeKind> {
  static constexpr std::array<std::pair<std::string_view, ScopeKind>, 5> values{{
      {"endpoint", ScopeKind::Endpoint},
      {"dependency", ScopeKind::Dependency},
      {"lifespan", ScopeKind::Lifespan},
      {"middleware", ScopeKind::Middleware},
      {"background_task", ScopeKind::BackgroundTask},
  }};
};

template <>
struct Reader<CallPattern> {
  // The spec is a function-local static, so it is built once on the first read and reused
  // afterwards. Only pattern is marked required; every other key is read with .field.
  static Status read(const Node& node, CallPattern& out) {
    using T = CallPattern;
    static const auto spec = RecordSpec<T>("CallPattern")
                                 .required("pattern", &T::pattern)
                                 .field("is_prefix_match", &T::is_prefix_match)
                                 .field("severity", &T::severity)
                                 .field("category", &T::category)
                                 .field("suggestion", &T::suggestion)
                                 .field("allowed_scopes", &T::allowed_scopes)
                                 .field("forbidden_scopes", &T::forbidden_scopes);
    return spec.read(node, out);
  }
};

// No key is marked required here, so an empty mapping passes this reader.
template <>
struct Reader<EndpointThresholds> {
  static Status read(const Node& node, EndpointThresholds& out) {
    using T = EndpointThresholds;
    static const auto spec = RecordSpec<T>("EndpointThresholds")
                                 .field("max_sync_endpoints", &T::max_sync_endpoints)
                                 .field("max_endpoints_per_module", &T::max_endpoints_per_module)
                                 .field("max_endpoints_per_router", &T::max_endpoints_per_router);
    return spec.read(node, out);
  }
};

// Members such as thresholds are read by the Reader specialization that matches their own type.
template <>
struct Reader<EndpointRules> {
  static Status read(const Node& node, EndpointRules& out) {
    using T = EndpointRules;
    static const auto spec = RecordSpec<T>("EndpointRules")
                                 .field("enabled", &T::enabled)
                                 .field("warn_on_sync_handlers", &T::warn_on_sync_handlers)
                                 .field("sync_handler_severity", &T::sync_handler_severity)
                                 .field("blocking_calls", &T::blocking_calls)
                                 .field("cpu_bound_calls", &T::cpu_bound_calls)
                                 .field("thresholds", &T::thresholds);
    return spec.read(node, out);
  }
};

// kind is the only key marked required in a resource rule.
template <>
struct Reader<ResourceKindRule> {
  static Status read(const Node& node, ResourceKindRule& out) {
    using T = ResourceKindRule;
    static const auto spec = RecordSpec<T>("ResourceKindRule")
                                 .required("kind", &T::kind)
                                 .field("create_call_patterns", &T::create_call_patterns)
                                 .field("module_prefixes", &T::module_prefixes)
                                 .field("allowed_scopes", &T::allowed_scopes)
                                 .field("severity_outside_allowed", &T::severity_outside_allowed);
    return spec.read(node, out);
  }
};

template <>
struct Reader<DependencyRules> {
  static Status read(const Node& node, DependencyRules& out) {
    using T = DependencyRules;
    static const auto spec = RecordSpec<T>("DependencyRules")
                                 .field("enabled", &T::enabled)
                                 .field("resources", &T::resources)
                                 .field("require_yield_for_kinds", &T::require_yield_for_kinds)
                                 .field("forbid_inline_resources_in_endpoints",
                                        &T::forbid_inline_resources_in_endpoints);
    return spec.read(node, out);
  }
};

template <>
struct Reader<LifespanRules> {
  static Status read(const Node& node, LifespanRules& out) {
    using T = LifespanRules;
    static const auto spec = RecordSpec<T>("LifespanRules")
                                 .field("enabled", &T::enabled)
                                 .field("require_lifespan_for_kinds", &T::require_lifespan_for_kinds)
                                 .field("ignore_modules", &T::ignore_modules);
    return spec.read(node, out);
  }
};

template <>
struct Reader<RouterThresholds> {
  static Status read(const Node& node, RouterThresholds& out) {
    using T = RouterThresholds;
    static const auto spec = RecordSpec<T>("RouterThresholds")
                                 .field("max_endpoints_per_module", &T::max_endpoints_per_module)
                                 .field("max_endpoints_per_router", &T::max_endpoints_per_router);
    return spec.read(node, out);
  }
};

template <>
struct Reader<RouterRules> {
  static Status read(const Node& node, RouterRules& out) {
    using T = RouterRules;
    static const auto spec = RecordSpec<T>("RouterRules")
                                 .field("enabled", &T::enabled)
                                 .field("warn_on_direct_app_routes", &T::warn_on_direct_app_routes)
                                 .field("direct_app_route_severity", &T::direct_app_route_severity)
                                 .field("thresholds", &T::thresholds)
                                 .field("allowed_direct_route_modules", &T::allowed_direct_route_modules);
    return spec.read(node, out);
  }
};

template <>
struct Reader<MiddlewareRules> {
  static Status read(const Node& node, MiddlewareRules& out) {
    using T = MiddlewareRules;
    static const auto spec = RecordSpec<T>("MiddlewareRules")
                                 .field("enabled", &T::enabled)
                                 .field("warn_on_base_http_middleware", &T::warn_on_base_http_middleware)
                                 .field("base_http_middleware_severity", &T::base_http_middleware_severity)
                                 .field("max_middleware_layers", &T::max_middleware_layers)
                                 .field("blocking_calls", &T::blocking_calls);
    return spec.read(node, out);
  }
};

// A job queue needs both name and package; enqueue_functions is read with .field.
template <>
struct Reader<JobQueuePattern> {
  static Status read(const Node& node, JobQueuePattern& out) {
    using T = JobQueuePattern;
    static const auto spec = RecordSpec<T>("JobQueuePattern")
                                 .required("name", &T::name)
                                 .required("package", &T::package)
                                 .field("enqueue_functions", &T::enqueue_functions);
    return spec.read(node, out);
  }
};

template <>
struct Reader<BackgroundTaskRules> {
  static Status read(const Node& node, BackgroundTaskRules& out) {
    using T = BackgroundTaskRules;
    static const auto spec = RecordSpec<T>("BackgroundTaskRules")
                                 .field("enabled", &T::enabled)
                                 .field("heavy_call_patterns", &T::heavy_call_patterns)
                                 .field("job_queues", &T::job_queues)
                                 .field("prefer_job_queues_for_heavy_tasks", &T::prefer_job_queues_for_heavy_tasks);
    return spec.read(node, out);
  }
};

template <>
struct Reader<ModelThresholds> {
  static Status read(const Node& node, ModelThresholds& out) {
    using T = ModelThresholds;
    static const auto spec = RecordSpec<T>("ModelThresholds")
                                 .field("max_fields_per_model", &T::max_fields_per_model)
                                 .field("max_nested_model_depth", &T::max_nested_model_depth)
                                 .field("max_validators_per_model", &T::max_validators_per_model);
    return spec.read(node, out);
  }
};

template <>
struct Reader<ModelRules> {
  static Status read(const Node& node, ModelRules& out) {
    using T = ModelRules;
    static const auto spec = RecordSpec<T>("ModelRules")
                                 .field("enabled", &T::enabled)
                                 .field("thresholds", &T::thresholds)
                                 .field("allowlist", &T::allowlist);
    return spec.read(node, out);
  }
};

// The root: a missing section keeps the section default that
// FastapiScalingPolicy{} holds, a present one is read from its per-key defaults.
template <>
struct Reader<FastapiScalingPolicy> {
  // version is the only required key at the root, so a document without it fails as a whole,
  // whatever else it holds.
  static Status read(const Node& node, FastapiScalingPolicy& out) {
    using T = FastapiScalingPolicy;
    static const auto spec = RecordSpec<T>("FastapiScalingPolicy")
                                 .required("version", &T::version)
                                 .field("enabled", &T::enabled)
                                 .field("endpoints", &T::endpoints)
                                 .field("dependencies", &T::dependencies)
                                 .field("lifespan", &T::lifespan)
                                 .field("routers", &T::routers)
                                 .field("middleware", &T::middleware)
                                 .field("background_tasks", &T::background_tasks)
                                 .field("models", &T::models)
                                 .field("external_calls", &T::external_calls)
                                 .field("db_query_calls", &T::db_query_calls)
                                 .field("env_call_patterns", &T::env_call_patterns);
    return spec.read(node, out);
  }
};

}  // namespace qorra_core::yaml

namespace qorra_atlas::analysis {
namespace fs = std::filesystem;
using qorra_core::AtlasError;
using qorra_core::AtlasResult;

// The switch covers every enumerator. The return after it is reached only for a value outside
// them, such as one produced by a cast, and gives "Medium".
std::string_view severity_text(ScalingSeverity severity) {
  switch (severity) {
    case ScalingSeverity::Critical: return "Critical";
    case ScalingSeverity::High: return "High";
    case ScalingSeverity::Medium: return "Medium";
    case ScalingSeverity::Low: return "Low";
  }
  return "Medium";
}

// The same fallback applies here: a value outside the enumerators gives "endpoint".
std::string_view scope_text(ScopeKind scope) {
  switch (scope) {
    case ScopeKind::Endpoint: return "endpoint";
    case ScopeKind::Dependency: return "dependency";
    case ScopeKind::Lifespan: return "lifespan";
    case ScopeKind::Middleware: return "middleware";
    case ScopeKind::BackgroundTask: return "background_task";
  }
  return "endpoint";
}

// These are the capitalised display forms, for example BackgroundTask where the YAML text is
// background_task.
std::string_view scope_display_name(ScopeKind scope) {
  switch (scope) {
    case ScopeKind::Endpoint: return "Endpoint";
    case ScopeKind::Dependency: return "Dependency";
    case ScopeKind::Lifespan: return "Lifespan";
    case ScopeKind::Middleware: return "Middleware";
    case ScopeKind::BackgroundTask: return "BackgroundTask";
  }
  return "Endpoint";
}

// Starts from a value-initialized EndpointRules and sets only warn_on_sync_handlers; the three
// siblings below follow the same pattern, each with its own flag.
EndpointRules EndpointRules::section_default() {
  EndpointRules rules;
  rules.warn_on_sync_handlers = true;
  return rules;
}

RouterRules RouterRules::section_default() {
  RouterRules rules;
  rules.warn_on_direct_app_routes = true;
  return rules;
}

MiddlewareRules MiddlewareRules::section_default() {
  MiddlewareRules rules;
  rules.warn_on_base_http_middleware = true;
  return rules;
}

BackgroundTaskRules BackgroundTaskRules::section_default() {
  BackgroundTaskRules rules;
  rules.prefer_job_queues_for_heavy_tasks = true;
  return rules;
}

namespace {

// Together with kPolicyFile this gives the project-relative location .qorra/fastapi_scaling.yaml.
constexpr std::string_view kPolicyDir = ".qorra";
constexpr std::string_view kPolicyFile = "fastapi_scaling.yaml";

// Suggestions of the built-in call patterns.
constexpr std::string_view kHttpOffload =
    "Perform external HTTP work asynchronously or via background jobs where possible";
constexpr std::string_view kHttpAwait = "Ensure outbound HTTP calls are awaited and consider timeouts/retries";
constexpr std::string_view kCommit = "Prefer transactional dependencies and avoid committing directly in endpoints";
constexpr std::string_view kSessionmaker =
    "Ensure sessionmaker/engine are constructed once and reused via dependencies";
constexpr std::string_view kAsyncSessionmaker =
    "Ensure async_sessionmaker/engine are constructed once and reused via dependencies";
constexpr std::string_view kEngine = "Construct engines once at startup and reuse via dependency injection";
constexpr std::string_view kAsyncEngine = "Construct async engines once at startup and reuse via dependency injection";
constexpr std::string_view kDbQuery = "Use async DB drivers or offload heavy queries to worker contexts";
constexpr std::string_view kGetenv =
    "Centralize environment access in settings classes and avoid scattering os.getenv";
constexpr std::string_view kEnviron =
    "Centralize environment access in settings classes and avoid scattering os.environ lookups";

// Every built-in row uses prefix matching and leaves allowed_scopes empty. The only scope it can
// forbid is Endpoint, and only when forbidden_in_endpoints is true.
CallPattern builtin_row(std::string_view pattern, ScalingSeverity severity, std::string_view category,
                        bool forbidden_in_endpoints, std::string_view suggestion) {
  CallPattern p;
  p.pattern = pattern;
  p.is_prefix_match = true;
  p.severity = severity;
  p.category = std::string(category);
  p.suggestion = std::string(suggestion);
  if (forbidden_in_endpoints) p.forbidden_scopes.push_back(ScopeKind::Endpoint);
  return p;
}

// The six rows the external-call and database-call lists share.
void append_commit_and_pooling_rows(std::vector<CallPattern>& out) {
  // The rows are appended in a fixed order, so in both lists they come right after each list's own
  // leading rows.
  constexpr auto kHigh = ScalingSeverity::High;
  constexpr auto kMedium = ScalingSeverity::Medium;
  out.push_back(builtin_row("session.commit", kHigh, "db_commit", true, kCommit));
  out.push_back(builtin_row("Session.commit", kHigh, "db_commit", true, kCommit));
  out.push_back(builtin_row("sessionmaker", kMedium, "db_pooling", false, kSessionmaker));
  out.push_back(builtin_row("async_sessionmaker", kMedium, "db_pooling", false, kAsyncSessionmaker));
  out.push_back(builtin_row("create_engine", kMedium, "db_engine", false, kEngine));
  out.push_back(builtin_row("async_engine", kMedium, "db_engine", false, kAsyncEngine));
}

}  // namespace

// Only version and the three call lists are set here; every other section keeps the value that
// FastapiScalingPolicy{} gives it. The lists end up with 8 external-call rows (2 + 6), 12 database
// rows (2 + 6 + 4) and 2 environment rows.
FastapiScalingPolicy builtin_scaling_policy() {
  constexpr auto kHigh = ScalingSeverity::High;
  constexpr auto kMedium = ScalingSeverity::Medium;
  FastapiScalingPolicy policy;
  policy.version = "1.0";

  auto& external = policy.external_calls;
  // Under prefix matching, the trailing dot limits this row to names that begin with "requests.",
  // such as "requests.get"; a name like "requests_cache.get" does not start with that prefix.
  external.push_back(builtin_row("requests.", kMedium, "external_http", true, kHttpOffload));
  external.push_back(builtin_row("httpx.", kMedium, "external_http", true, kHttpAwait));
  append_commit_and_pooling_rows(external);

  auto& db = policy.db_query_calls;
  db.push_back(builtin_row("session.execute", kHigh, "db_query", true, kDbQuery));
  db.push_back(builtin_row("Session.execute", kHigh, "db_query", true, kDbQuery));
  append_commit_and_pooling_rows(db);
  // These fully qualified spellings are added to the short forms that
  // append_commit_and_pooling_rows already put into this list.
  db.push_back(builtin_row("sqlalchemy.orm.sessionmaker", kMedium, "db_pooling", false, kSessionmaker));
  db.push_back(builtin_row("sqlalchemy.orm.async_sessionmaker", kMedium, "db_pooling", false, kAsyncSessionmaker));
  db.push_back(builtin_row("sqlalchemy.create_engine", kMedium, "db_engine", false, kEngine));
  db.push_back(builtin_row("sqlalchemy.ext.asyncio.create_async_engine", kMedium, "db_engine", false, kAsyncEngine));

  policy.env_call_patterns.push_back(builtin_row("os.getenv", kMedium, "env_access", false, kGetenv));
  policy.env_call_patterns.push_back(builtin_row("os.environ.get", kMedium, "env_access", false, kEnviron));
  return policy;
}

std::expected<FastapiScalingPolicy, std::string> read_scaling_policy(std::string_view yaml_text) {
  // The reader's default caps on alias expansion and nesting apply: a hostile
  // policy file fails instead of exhausting memory or the stack.
  auto policy = qorra_core::yaml::read_document<FastapiScalingPolicy>(yaml_text);
  // The structured reader error is flattened to its text, which load_scaling_policy then attaches
  // to the policy path.
  if (!policy) return std::unexpected(policy.error().to_string());
  return std::move(*policy);
}

// For example, a project root of /srv/app gives /srv/app/.qorra/fastapi_scaling.yaml.
fs::path scaling_policy_path(const fs::path& project_root) { return project_root / kPolicyDir / kPolicyFile; }

// The checks run in order: stat, read, UTF-8 check, parse. Each failure returns an analysis-config
// error that names the policy path, and only a file that is not there gives the built-in policy.
AtlasResult<FastapiScalingPolicy> load_scaling_policy(const fs::path& project_root) {
  const fs::path path = scaling_policy_path(project_root);
  const auto config_error = [&](std::string message) {
    return std::unexpected(AtlasError::analysis_config(path, std::move(message)));
  };
  // Only a file that is not there selects the built-in policy: one that exists
  // but cannot be examined or read must not be silently replaced by it.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // errno is saved at once, before any other call can overwrite it.
    const int err = errno;
    // ENOTDIR also covers the case where a component of the path exists but is not a directory,
    // for example .qorra being a regular file. Any other errno, such as a permission failure, is
    // reported as an error.
    if (err == ENOENT || err == ENOTDIR) return builtin_scaling_policy();
    return config_error(qorra_core::os_error_text(err));
  }
  // The size limit passed is the largest possible value, so this call sets no practical cap of its
  // own on the policy file.
  auto text = scanner::read_regular_file(path, std::numeric_limits<std::uint64_t>::max());
  if (!text) {
    const AtlasError& e = text.error();
    // An I/O error passes only its message, because config_error already adds the path; any other
    // kind passes its full text.
    return config_error(e.kind == AtlasError::Kind::Io ? e.message : e.to_string());
  }
  // Invalid UTF-8 is rejected before YAML parsing, with its own message.
  if (!qorra_core::is_valid_utf8(*text)) return config_error("stream did not contain valid UTF-8");
  auto policy = read_scaling_policy(*text);
  if (!policy) return config_error(std::move(policy.error()));
  return std::move(*policy);
}

}  // namespace qorra_atlas::analysis
