// The scaling analysis proper: the findings and the insight lists, section by
// section, over the definitions and the call graph.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "qorra_atlas/analysis/fastapi_scaling.hpp"
#include "qorra_atlas/parser/fastapi_dependencies.hpp"
#include "qorra_atlas/span_scoring.hpp"
#include "scaling_texts.hpp"

namespace qorra_atlas::analysis {
namespace t = scaling_texts;
using parser::ParsedDefinition;
using storage::CallGraph;

namespace {

using Edges = std::vector<const CallEdge*>;

// Linear search with std::find, so it works on any vector-like list whose items compare with ==;
// an empty list always gives false.
template <class List, class Item>
bool contains(const List& list, const Item& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A plain substring test, case-sensitive; callers lowercase the text first where case must not
// matter.
bool text_contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// True when any of `parts` occurs somewhere in `text`; an empty parts list gives false.
template <class List>
bool contains_any(std::string_view text, const List& parts) {
  return std::ranges::any_of(parts, [&](std::string_view p) { return text_contains(text, p); });
}

// Whether `pattern` matches a callee text: as a prefix or as the whole text,
// byte for byte.
bool text_match(const CallPattern& pattern, std::string_view callee) {
  // With a prefix pattern "a.b", the callee "a.b.c" matches, and so does "a.bc", since no dot
  // boundary is checked; with an exact pattern only "a.b" itself matches.
  return pattern.is_prefix_match ? callee.starts_with(pattern.pattern) : callee == pattern.pattern;
}

// Whether a text match in `scope` counts: the scope is forbidden, or the
// allowed list names other scopes only.
bool counts_in_scope(const CallPattern& pattern, ScopeKind scope) {
  // A forbidden scope wins even if the allowed list also names it.
  if (contains(pattern.forbidden_scopes, scope)) return true;
  // When both lists are empty, no scope counts, so such a pattern never yields a finding or call
  // site through this test.
  return !pattern.allowed_scopes.empty() && !contains(pattern.allowed_scopes, scope);
}

// The checks run in a fixed order, so a definition that is both an endpoint and middleware counts
// as an endpoint; anything not matched, models and methods included, falls back to Dependency.
ScopeKind function_scope(const ParsedDefinition& def) {
  if (is_endpoint(def)) return ScopeKind::Endpoint;
  if (is_middleware(def)) return ScopeKind::Middleware;
  if (is_lifespan_handler(def)) return ScopeKind::Lifespan;
  return ScopeKind::Dependency;
}

// Copies the callee text and the pattern's text, category and severity into one hit, for the
// insight lists.
PatternHit hit_of(const CallPattern& pattern, const CallEdge& edge) {
  return PatternHit{edge.callee_qualified_name, pattern.pattern, pattern.category, pattern.severity};
}

// Like hit_of, but also records which definition made the call and in which file.
PatternCallSite call_site_of(const DefinitionEntry& entry, const CallPattern& pattern, const CallEdge& edge) {
  return PatternCallSite{entry.qualified_name, entry.file_path, edge.callee_qualified_name,
                         pattern.pattern,      pattern.category, pattern.severity};
}

// A caller file inside a tests directory, or named test_*.py / *_test.py.
bool is_test_file(std::string_view caller_file) {
  // The directory test runs on the whole lowercased path, so "pkg/Tests/api.py" counts, while a
  // relative "tests/api.py" with no leading separator does not pass this test.
  const std::string lower = unicode_lower(caller_file);
  if (text_contains(lower, "/tests/") || text_contains(lower, "\\tests\\")) return true;
  // The base name is whatever follows the last '/' or '\', or the whole text when neither appears.
  const std::size_t slash = caller_file.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? caller_file : caller_file.substr(slash + 1);
  const std::string name = unicode_lower(last);
  // The length guards match the lengths of the two affixes, so "Test_api.py" and "api_TEST.py"
  // both count once lowercased.
  return (name.size() >= 5 && name.starts_with("test_")) || (name.size() >= 8 && name.ends_with("_test.py"));
}

// Everything one analysis call works over, with the lookups the sections share.
class Analysis {
 public:
  // The policy, entries, graph and report are held by reference, and later lookups keep
  // string_views into the entries and the graph, so all four must outlive the Analysis and stay
  // unchanged while it runs.
  Analysis(const FastapiScalingPolicy& policy, const std::vector<DefinitionEntry>& entries, const CallGraph& graph,
           ScalingReport& report)
      : policy_(policy), entries_(entries), graph_(graph), report_(report) {
    // outgoing_ is filled in entry order, so outgoing_[i] always belongs to entries_[i]; the
    // sections rely on this shared index.
    outgoing_.reserve(entries.size());
    for (const DefinitionEntry& e : entries) {
      outgoing_.push_back(graph.edges_from(e.qualified_name));
      // The pointer difference gives the entry's index; several definitions may share one short
      // name, so each name keeps a list of positions.
      by_name_[e.definition.name].push_back(&e - entries.data());
    }
  }

  // Sections run in a fixed order, and the order matters: resource_creation fills usages_, which
  // lifespan_coverage reads next, so reordering them would empty the lifespan map.
  void run() {
    if (policy_.endpoints.enabled) endpoint_handlers();
    const DependencyRules& deps = policy_.dependencies;
    if (deps.enabled && (!deps.resources.empty() || !deps.require_yield_for_kinds.empty() ||
                         !deps.forbid_inline_resources_in_endpoints.empty())) {
      // Only runs when at least one of the three dependency lists has content; otherwise it cannot
      // produce anything.
      resource_creation();
    }
    // If resource_creation was skipped, usages_ is empty and this section returns after collecting
    // the lifespan modules.
    if (policy_.lifespan.enabled && !policy_.lifespan.require_lifespan_for_kinds.empty()) lifespan_coverage();
    if (policy_.routers.enabled && policy_.routers.warn_on_direct_app_routes) direct_app_routes();
    if (policy_.models.enabled) model_sizes();
    const EndpointRules& ep = policy_.endpoints;
    if (ep.enabled && (!ep.blocking_calls.empty() || !ep.cpu_bound_calls.empty())) endpoint_call_patterns();
    if (policy_.middleware.enabled) middleware_checks();
    // Runs whether or not middleware rules are enabled; only its blocking-call list comes from the
    // policy.
    middleware_stack();
    if (policy_.background_tasks.enabled && !policy_.background_tasks.heavy_call_patterns.empty()) heavy_work();
    // side_effects, auth_wiring and test_links have no policy switch and run on every enabled
    // analysis.
    side_effects();
    auth_wiring();
    if (!policy_.external_calls.empty()) endpoint_pattern_sites(policy_.external_calls, report_.external_calls);
    if (!policy_.db_query_calls.empty()) {
      // The database list feeds two sections: endpoint call sites filtered by scope, and
      // db_patterns, which matches by substring across the whole call graph.
      endpoint_pattern_sites(policy_.db_query_calls, report_.db_queries);
      db_patterns();
    }
    if (!policy_.env_call_patterns.empty()) {
      endpoint_pattern_sites(policy_.env_call_patterns, report_.env_links);
      config_env_links();
    }
    // Runs last, but it reads only the entries and the graph, not any earlier section's output.
    test_links();
  }

 private:
  // ---- findings ----

  void add(ScopeKind scope, ScalingSeverity severity, std::string message, const DefinitionEntry* entry,
           std::optional<std::string> suggestion, std::optional<std::string> category) {
    // Every finding goes through here, appended to report_.violations in the order the sections
    // produce it.
    ScalingViolation v;
    v.scope = scope;
    v.severity = severity;
    v.message = std::move(message);
    // Aggregate findings, such as counts over a threshold, pass nullptr and leave the location
    // fields at their defaults.
    if (entry != nullptr) {
      v.file_path = entry->file_path;
      v.qualified_name = entry->qualified_name;
    }
    v.suggestion = std::move(suggestion);
    v.category = std::move(category);
    report_.violations.push_back(std::move(v));
  }

  // Copies a text constant into an owned optional string, for the suggestion and category fields.
  static std::optional<std::string> text(std::string_view s) { return std::string(s); }

  // Section 1: endpoint statistics, synchronous handlers, endpoint counts.
  void endpoint_handlers() {
    // Adds to report_.stats rather than resetting it, so the counts build on what
    // run_scaling_analysis already stored there.
    const EndpointRules& rules = policy_.endpoints;
    std::unordered_map<std::string_view, std::uint64_t> per_module;
    std::unordered_map<std::string_view, std::uint64_t> per_router;
    // First-seen order, so the threshold findings come in a stable order.
    std::vector<std::string_view> modules;
    std::vector<std::string_view> routers;
    ScalingStats& stats = report_.stats;
    for (const DefinitionEntry& e : entries_) {
      if (!is_endpoint(e.definition)) continue;
      // Each endpoint counts once in total and once as either async or sync; there is no third
      // case.
      ++stats.total_endpoints;
      if (e.definition.is_async) {
        ++stats.async_endpoints;
      } else {
        ++stats.sync_endpoints;
        if (rules.warn_on_sync_handlers) {
          add(ScopeKind::Endpoint, rules.sync_handler_severity,
              fmt::format(fmt::runtime(t::kSyncHandlerMessage), e.qualified_name), &e,
              text(t::kSyncHandlerSuggestion), text(t::kSyncHandler));
        }
      }
      // The post-increment returns the old count, so a module is pushed to `modules` exactly once,
      // the first time it is seen.
      if (per_module[e.module_path]++ == 0) modules.push_back(e.module_path);
      // Endpoints without a router name count toward their module but not toward any router.
      if (auto router = router_name_of(e.definition)) {
        if (per_router[*router]++ == 0) routers.push_back(*router);
      }
    }
    // Counts distinct module paths that hold at least one endpoint.
    stats.modules_with_endpoints = per_module.size();
    // The test is strictly greater: with a limit of 10, ten sync endpoints pass and eleven raise
    // one High finding with no location.
    if (const auto& max = rules.thresholds.max_sync_endpoints; max && stats.sync_endpoints > *max) {
      add(ScopeKind::Endpoint, ScalingSeverity::High,
          fmt::format(fmt::runtime(t::kThresholdSyncMessage), stats.sync_endpoints, *max), nullptr,
          text(t::kThresholdSyncSuggestion), text(t::kThresholdSync));
    }
    if (const auto& max = rules.thresholds.max_endpoints_per_module) {
      for (std::string_view module : modules) {
        // per_module already holds every listed module, so operator[] here only reads; one Medium
        // finding is raised for each module over the limit.
        if (const std::uint64_t n = per_module[module]; n > *max) {
          add(ScopeKind::Endpoint, ScalingSeverity::Medium,
              fmt::format(fmt::runtime(t::kThresholdModuleMessage), module, n, *max), nullptr,
              text(t::kThresholdModuleSuggestion), text(t::kThresholdModule));
        }
      }
    }
    if (const auto& max = rules.thresholds.max_endpoints_per_router) {
      for (std::string_view router : routers) {
        if (const std::uint64_t n = per_router[router]; n > *max) {
          add(ScopeKind::Endpoint, ScalingSeverity::Medium,
              fmt::format(fmt::runtime(t::kThresholdRouterMessage), router, n, *max), nullptr,
              text(t::kThresholdRouterSuggestion), text(t::kThresholdRouter));
        }
      }
    }
  }

  // Section 2: which functions create which resource kinds, and where.
  void resource_creation() {
    // Findings from this section are keyed by the resource kind a matched create call belongs to.
    const DependencyRules& rules = policy_.dependencies;
    // The kind map: a later rule of the same kind replaces an earlier one;
    // kinds are visited in the order they first appear.
    std::vector<std::pair<std::string_view, const ResourceKindRule*>> kinds;
    // Rules [db(A), cache, db(B)] give kinds [(db, B), (cache, cache)]: db keeps its first
    // position but uses rule B.
    for (const ResourceKindRule& rule : rules.resources) {
      // Projects each pair to its first member, so the search compares kind names only.
      auto it = std::ranges::find(kinds, std::string_view(rule.kind), &decltype(kinds)::value_type::first);
      if (it != kinds.end()) {
        it->second = &rule;
      } else {
        kinds.emplace_back(rule.kind, &rule);
      }
    }
    // Iterates by index, not by range, because outgoing_[i] and note_usage both need the entry's
    // position.
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const DefinitionEntry& e = entries_[i];
      const Edges& edges = outgoing_[i];
      // An entry with no outgoing edges cannot create any resource, so it is skipped before scope
      // and rule work.
      if (edges.empty()) continue;
      const ScopeKind scope = function_scope(e.definition);
      for (const auto& [kind, rule] : kinds) {
        // A rule with module prefixes only applies to entries whose module path starts with one of
        // them; an empty list applies everywhere.
        if (!rule->module_prefixes.empty() &&
            std::ranges::none_of(rule->module_prefixes,
                                 [&](const std::string& p) { return e.module_path.starts_with(p); })) {
          continue;
        }
        bool matched = false;
        for (const CallEdge* edge : edges) {
          for (const CallPattern& pattern : rule->create_call_patterns) {
            // Each matching edge and pattern pair acts on its own, so one entry may raise several
            // scope or inline findings for the same kind.
            if (!text_match(pattern, edge->callee_qualified_name)) continue;
            matched = true;
            // Recorded before the scope checks, so a usage is noted even when the call sits in an
            // allowed scope.
            note_usage(kind, e.module_path, i);
            if (!rule->allowed_scopes.empty() && !contains(rule->allowed_scopes, scope)) {
              add(scope, rule->severity_outside_allowed,
                  fmt::format(fmt::runtime(t::kResourceScopeMessage), e.qualified_name, scope_display_name(scope),
                              kind, edge->callee_qualified_name),
                  &e, std::nullopt, text(t::kResourceScope));
            }
            // Uses the rule's severity_outside_allowed too; an endpoint can get both this and the
            // scope finding for one call.
            if (scope == ScopeKind::Endpoint && contains(rules.forbid_inline_resources_in_endpoints, kind)) {
              add(ScopeKind::Endpoint, rule->severity_outside_allowed,
                  fmt::format(fmt::runtime(t::kInlineResourceMessage), e.qualified_name, kind,
                              edge->callee_qualified_name),
                  &e, std::nullopt, text(t::kInlineResource));
            }
          }
        }
        // The matched flag limits the missing-yield finding to one for each entry and kind,
        // however many create calls matched.
        if (matched && scope == ScopeKind::Dependency && contains(rules.require_yield_for_kinds, kind) &&
            !e.definition.uses_yield) {
          add(ScopeKind::Dependency, rule->severity_outside_allowed,
              fmt::format(fmt::runtime(t::kMissingYieldMessage), e.qualified_name, kind), &e, std::nullopt,
              text(t::kMissingYield));
        }
      }
    }
  }

  // The first entry that created a kind in a module; usages in the order first seen.
  struct Usage {
    // The views point into the policy's rule kinds and the entries' module paths.
    std::string_view kind;
    std::string_view module;
    // Index into entries_ of the earliest entry that created this kind in this module.
    std::size_t first;
  };

  void note_usage(std::string_view kind, std::string_view module, std::size_t entry) {
    std::string key;
    key.reserve(kind.size() + module.size() + 1);
    // The '\0' separator keeps pairs apart that would join to the same text, such as ("ab", "c")
    // and ("a", "bc").
    key.append(kind).push_back('\0');
    key.append(module);
    // insert reports true only for a new pair, so each kind and module pair is stored once, with
    // the lowest entry index, since entries are visited in order.
    if (usage_keys_.insert(std::move(key)).second) usages_.push_back(Usage{kind, module, entry});
  }

  // Section 3: modules whose resources call for lifespan handlers.
  void lifespan_coverage() {
    // A module counts as covered when any lifespan handler shares its exact module path.
    const LifespanRules& rules = policy_.lifespan;
    std::unordered_set<std::string_view> lifespan_modules;
    for (const DefinitionEntry& e : entries_) {
      if (is_lifespan_handler(e.definition)) lifespan_modules.insert(e.module_path);
    }
    // The lifespan modules are gathered first, but nothing uses them when no resource usage was
    // noted.
    if (usages_.empty()) return;
    // Output follows the order of the required kinds, then the first-seen order of usages; a kind
    // listed twice is reported twice.
    for (const std::string& kind : rules.require_lifespan_for_kinds) {
      for (const Usage& usage : usages_) {
        // ignore_modules is matched on the whole module path, not by prefix.
        if (usage.kind != kind || contains(rules.ignore_modules, usage.module)) continue;
        const DefinitionEntry& first = entries_[usage.first];
        const bool covered = lifespan_modules.contains(usage.module);
        // Every required usage enters the lifespan map, covered or not; only uncovered ones also
        // raise a High finding located at the first creating entry.
        report_.lifespan_map.push_back(LifespanMapEntry{
            kind, std::string(usage.module), UsageSite{first.qualified_name, first.file_path}, covered});
        if (!covered) {
          add(ScopeKind::Lifespan, ScalingSeverity::High,
              fmt::format(fmt::runtime(t::kMissingLifespanMessage), usage.module, kind, first.qualified_name), &first,
              std::nullopt, text(t::kMissingLifespan));
        }
      }
    }
  }

  // Section 4: routes declared on the application object.
  void direct_app_routes() {
    // Reports each endpoint declared straight on the application object, unless its module is
    // listed as allowed.
    const RouterRules& rules = policy_.routers;
    for (const DefinitionEntry& e : entries_) {
      // Comparing the optional with the text is false when no router name exists, so endpoints
      // without one are skipped.
      if (!is_endpoint(e.definition) || router_name_of(e.definition) != t::kAppRouter) continue;
      // The allowed list is matched on the whole module path.
      if (contains(rules.allowed_direct_route_modules, e.module_path)) continue;
      add(ScopeKind::Endpoint, rules.direct_app_route_severity,
          fmt::format(fmt::runtime(t::kDirectAppRouteMessage), e.qualified_name, e.module_path), &e,
          text(t::kDirectAppRouteSuggestion), text(t::kDirectAppRoute));
    }
  }

  // Section 5: Pydantic model size.
  void model_sizes() {
    // A limit that is unset disables its check, as does a model whose count the parser left empty.
    const ModelThresholds& limits = policy_.models.thresholds;
    for (const DefinitionEntry& e : entries_) {
      const ParsedDefinition& d = e.definition;
      // Only definitions tagged as Pydantic models are measured.
      if (!contains(d.tags, t::kPydanticModelTag)) continue;
      // Strictly greater: with max_fields_per_model 20, a model with 21 fields is reported and one
      // with 20 is not.
      if (limits.max_fields_per_model && d.field_count && *d.field_count > *limits.max_fields_per_model) {
        add(ScopeKind::Dependency, ScalingSeverity::Medium,
            fmt::format(fmt::runtime(t::kModelFieldsMessage), e.qualified_name, *d.field_count,
                        *limits.max_fields_per_model),
            &e, text(t::kModelFieldsSuggestion), text(t::kModelFields));
      }
      if (limits.max_validators_per_model && d.validator_count &&
          *d.validator_count > *limits.max_validators_per_model) {
        // Model findings use the Dependency scope, as function_scope would also give for a class.
        add(ScopeKind::Dependency, ScalingSeverity::Medium,
            fmt::format(fmt::runtime(t::kModelValidatorsMessage), e.qualified_name, *d.validator_count,
                        *limits.max_validators_per_model),
            &e, text(t::kModelValidatorsSuggestion), text(t::kModelValidators));
      }
    }
  }

  // The message pattern receives two arguments, the caller's qualified name and then the callee;
  // severity, suggestion and category come from the pattern itself.
  void pattern_finding(ScopeKind scope, const CallPattern& pattern, std::string_view message_pattern,
                       const DefinitionEntry& e, const CallEdge& edge) {
    add(scope, pattern.severity,
        fmt::format(fmt::runtime(message_pattern), e.qualified_name, edge.callee_qualified_name), &e,
        pattern.suggestion, pattern.category);
  }

  // Section 6: blocking and CPU-bound calls of endpoints.
  void endpoint_call_patterns() {
    // Each edge is tested against both lists, so one call can yield a blocking and a CPU-bound
    // finding.
    const EndpointRules& rules = policy_.endpoints;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const DefinitionEntry& e = entries_[i];
      if (!is_endpoint(e.definition)) continue;
      for (const CallEdge* edge : outgoing_[i]) {
        for (const CallPattern& p : rules.blocking_calls) {
          // A pattern needs both a text match and an endpoint scope that counts; a pattern with no
          // scope lists never reports here.
          if (text_match(p, edge->callee_qualified_name) && counts_in_scope(p, ScopeKind::Endpoint)) {
            pattern_finding(ScopeKind::Endpoint, p, t::kEndpointBlockingMessage, e, *edge);
          }
        }
        for (const CallPattern& p : rules.cpu_bound_calls) {
          if (text_match(p, edge->callee_qualified_name) && counts_in_scope(p, ScopeKind::Endpoint)) {
            pattern_finding(ScopeKind::Endpoint, p, t::kEndpointCpuBoundMessage, e, *edge);
          }
        }
      }
    }
  }

  // Section 7: middleware classes, layers and blocking calls.
  void middleware_checks() {
    // These checks only run with middleware rules enabled, unlike middleware_stack.
    const MiddlewareRules& rules = policy_.middleware;
    if (rules.warn_on_base_http_middleware) {
      for (const DefinitionEntry& e : entries_) {
        // The base must equal the listed name exactly; an indirect subclass through another base
        // is not seen.
        if (!contains(e.definition.bases, t::kBaseHttpMiddlewareBase)) continue;
        add(ScopeKind::Middleware, rules.base_http_middleware_severity,
            fmt::format(fmt::runtime(t::kBaseHttpMiddlewareMessage), e.qualified_name), &e, std::nullopt,
            text(t::kBaseHttpMiddleware));
      }
    }
    if (rules.max_middleware_layers) {
      // Counts every middleware definition across all modules, not per application.
      const auto layers = static_cast<std::uint64_t>(
          std::ranges::count_if(entries_, [](const DefinitionEntry& e) { return is_middleware(e.definition); }));
      // Strictly greater: a limit of 5 reports at six layers, as one finding with no location.
      if (layers > *rules.max_middleware_layers) {
        add(ScopeKind::Middleware, ScalingSeverity::Medium,
            fmt::format(fmt::runtime(t::kMaxMiddlewareLayersMessage), layers, *rules.max_middleware_layers), nullptr,
            std::nullopt, text(t::kMaxMiddlewareLayers));
      }
    }
    if (!rules.blocking_calls.empty()) {
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        const DefinitionEntry& e = entries_[i];
        if (!is_middleware(e.definition)) continue;
        for (const CallEdge* edge : outgoing_[i]) {
          for (const CallPattern& p : rules.blocking_calls) {
            // The same pattern and scope rule as for endpoints, with the Middleware scope.
            if (text_match(p, edge->callee_qualified_name) && counts_in_scope(p, ScopeKind::Middleware)) {
              pattern_finding(ScopeKind::Middleware, p, t::kMiddlewareBlockingMessage, e, *edge);
            }
          }
        }
      }
    }
  }

  // ---- insights ----

  // Section 8: every middleware definition with its blocking calls.
  void middleware_stack() {
    // Filled only here; the entries follow the order the sort below gives, not entry order.
    auto& stack = report_.middleware_stack;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const DefinitionEntry& e = entries_[i];
      if (!is_middleware(e.definition)) continue;
      MiddlewareStackEntry m;
      m.qualified_name = e.qualified_name;
      m.file_path = e.file_path;
      // The router name stays unset when the definition has none.
      if (auto router = router_name_of(e.definition)) m.router_name = std::string(*router);
      m.is_async = e.definition.is_async;
      // Line numbers are cast from the parser's type to the report's unsigned type.
      m.line_start = static_cast<std::uint64_t>(e.definition.line_start);
      m.line_end = static_cast<std::uint64_t>(e.definition.line_end);
      for (const CallEdge* edge : outgoing_[i]) {
        for (const CallPattern& p : policy_.middleware.blocking_calls) {
          if (text_match(p, edge->callee_qualified_name) && counts_in_scope(p, ScopeKind::Middleware)) {
            // Collects hits instead of findings, using the same match and scope rule as
            // middleware_checks.
            m.blocking_calls.push_back(hit_of(p, *edge));
          }
        }
      }
      stack.push_back(std::move(m));
    }
    // Sorted by file, then starting line, then name, and stable, so entries equal on all three
    // keep their entry order.
    std::ranges::stable_sort(stack, [](const MiddlewareStackEntry& a, const MiddlewareStackEntry& b) {
      if (a.file_path != b.file_path) return a.file_path < b.file_path;
      if (a.line_start != b.line_start) return a.line_start < b.line_start;
      return a.qualified_name < b.qualified_name;
    });
  }

  // Whether an endpoint's calls hand work to one of the configured job queues.
  bool enqueues(const Edges& edges) const {
    // A call counts if it equals the bare function name or the package and function joined by '.';
    // with package "q" and function "put", both "put" and "q.put" match.
    for (const JobQueuePattern& queue : policy_.background_tasks.job_queues) {
      for (const std::string& function : queue.enqueue_functions) {
        const std::string qualified = queue.package + "." + function;
        for (const CallEdge* edge : edges) {
          if (edge->callee_qualified_name == function || edge->callee_qualified_name == qualified) return true;
        }
      }
    }
    // With no job queues configured, no endpoint counts as enqueuing.
    return false;
  }

  // Section 9: heavy work in endpoints.
  void heavy_work() {
    // The results depend on the heavy-call patterns and the job-queue list of the policy.
    const BackgroundTaskRules& rules = policy_.background_tasks;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const DefinitionEntry& e = entries_[i];
      const Edges& edges = outgoing_[i];
      // Only endpoints with calls can do heavy work.
      if (!is_endpoint(e.definition) || edges.empty()) continue;
      // Computed once per endpoint: any enqueue call marks every heavy call of that endpoint as
      // enqueued, whichever call it came from.
      const bool enqueued = enqueues(edges);
      for (const CallEdge* edge : edges) {
        for (const CallPattern& p : rules.heavy_call_patterns) {
          // Only the text must match here; the pattern's scope lists are not consulted.
          if (!text_match(p, edge->callee_qualified_name)) continue;
          // Every match is recorded as an insight, enqueued or not; the last two fields are always
          // opposite.
          report_.background_insights.push_back(
              BackgroundInsight{e.qualified_name, e.file_path, edge->callee_qualified_name, p.pattern, enqueued,
                                !enqueued});
          // A finding is raised only when queues are preferred and this endpoint enqueues nothing.
          if (rules.prefer_job_queues_for_heavy_tasks && !enqueued) {
            pattern_finding(ScopeKind::BackgroundTask, p, t::kHeavyCallMessage, e, *edge);
          }
        }
      }
    }
  }

  // Section 10: commits made right in endpoints.
  void side_effects() {
    // Records, for each endpoint, the calls whose text appears in the commit list.
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const DefinitionEntry& e = entries_[i];
      if (!is_endpoint(e.definition)) continue;
      for (const CallEdge* edge : outgoing_[i]) {
        // The callee must equal a listed text exactly; neither prefix nor substring is enough.
        if (!contains(t::kCommitCallees, std::string_view(edge->callee_qualified_name))) continue;
        report_.side_effects.push_back(
            SideEffect{e.qualified_name, e.file_path, edge->callee_qualified_name, std::string(t::kCommitCategory)});
      }
    }
  }

  // The entries a dependency text names: by name; a dotted text (deps.get_db)
  // names the definitions of that name that parser::DottedDependency keeps.
  template <class Visit>
  void for_each_named(std::string_view target, Visit&& visit) const {
    // For "deps.get_db" the name is "get_db"; a text without a dot is used whole.
    const std::size_t dot = target.rfind('.');
    const std::string_view name = dot == std::string_view::npos ? target : target.substr(dot + 1);
    auto it = by_name_.find(name);
    // A name that no definition has visits nothing.
    if (it == by_name_.end()) return;
    std::optional<parser::DottedDependency> named;
    if (dot != std::string_view::npos) {
      // The callback turns a candidate position into its qualified name.
      named.emplace(target, it->second, [this](std::size_t pos) -> std::string_view {
        return entries_[pos].qualified_name;
      });
    }
    for (std::size_t pos : it->second) {
      // With no dot, every definition of that name is visited.
      if (!named || named->names(entries_[pos].qualified_name)) visit(entries_[pos]);
    }
  }

  // Section 11: how every endpoint is authenticated and authorised.
  void auth_wiring() {
    // Produces exactly one AuthWiring per endpoint, in entry order, even when nothing was found.
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const DefinitionEntry& e = entries_[i];
      if (!is_endpoint(e.definition)) continue;
      report_.auth_wiring.push_back(wiring_of(e, outgoing_[i]));
    }
  }

  AuthWiring wiring_of(const DefinitionEntry& e, const Edges& edges) const {
    // Security texts found so far; sorted and made unique before use.
    std::vector<std::string> security;    // S
    // Every dependency text and security parameter name of the endpoint itself, used only for the
    // jwt test.
    std::vector<std::string_view> all;    // A
    // Stack of dependency texts still to expand.
    std::vector<std::string_view> work;   // W
    for (const parser::ParsedParameter& p : e.definition.parameters) {
      if (p.dependency) {
        const std::string& target = *p.dependency;
        all.push_back(target);
        if (p.is_dependency) work.push_back(target);
        // A dependency counts as security when flagged, or when its lowercased text holds a
        // security keyword.
        if (p.is_security || contains_any(unicode_lower(target), t::kSecurityKeywords)) security.push_back(target);
      } else if (p.is_security) {
        // A security parameter with no dependency text is recorded by its own name.
        security.push_back(p.name);
        all.push_back(p.name);
      }
    }
    // Dependencies of dependencies, each name expanded once.
    std::unordered_set<std::string_view> visited;
    // Expands dependencies depth first; visited stops cycles and repeats, so a dependency that
    // names itself is expanded once.
    while (!work.empty()) {
      const std::string_view name = work.back();
      work.pop_back();
      // The views point into parameter strings held by entries_, so they stay valid for the whole
      // loop.
      if (!visited.insert(name).second) continue;
      for_each_named(name, [&](const DefinitionEntry& dep) {
        for (const parser::ParsedParameter& p : dep.definition.parameters) {
          if (!p.dependency) continue;
          if (p.is_dependency) work.push_back(*p.dependency);
          // At these deeper levels only flagged parameters count as security; the keyword test and
          // the `all` list cover the endpoint's own parameters only.
          if (p.is_security) security.push_back(*p.dependency);
        }
      });
    }

    AuthWiring w;
    w.qualified_name = e.qualified_name;
    w.file_path = e.file_path;
    bool permission_noted = false;
    // The security, jwt and permission tests of a call text.
    const auto classify = [&](const std::string& callee) {
      const std::string lower = unicode_lower(callee);
      if (contains_any(lower, t::kSecurityKeywords) || text_contains(lower, t::kTokenKeyword)) {
        security.push_back(callee);
      }
      // jwt_calls keeps repeats, since it is not deduplicated.
      if (text_contains(lower, t::kJwtKeyword)) w.jwt_calls.push_back(callee);
      if (contains_any(lower, t::kPermissionKeywords)) {
        w.permission_dependencies.push_back(callee);
        permission_noted = true;
      }
      return lower;
    };
    // Looks one level deep: each direct callee and each of its own callees are classified.
    for (const CallEdge* edge : edges) {
      const std::string& callee = edge->callee_qualified_name;
      const std::string lower = classify(callee);
      // Only direct callees are checked for an exception handler.
      if (text_contains(lower, t::kExceptionHandlerKeyword)) w.has_custom_exception_handler = true;
      // Edges out of a callee are only found when the graph knows that callee by this exact text.
      for (const CallEdge* inner : graph_.edges_from(callee)) classify(inner->callee_qualified_name);
      const std::string_view c = callee;
      // Matches the exception name alone or after a '.', as in "pkg.Name"; a longer name such as
      // "MyName" fails because the character before the suffix is not a dot.
      if (c == t::kHttpException ||
          (c.size() > t::kHttpException.size() && c.ends_with(t::kHttpException) &&
           c[c.size() - t::kHttpException.size() - 1] == '.')) {
        w.has_http_exception = true;
      }
    }
    // Sorting first lets std::unique remove every duplicate, whichever path added it.
    std::ranges::sort(security);
    security.erase(std::unique(security.begin(), security.end()), security.end());

    const auto any_lower_contains = [](const auto& texts, std::string_view part) {
      // Lowercases each text on every call, so the test ignores case.
      return std::ranges::any_of(texts, [&](const auto& s) { return text_contains(unicode_lower(s), part); });
    };
    // OAuth2 is found from the security texts or from a direct callee only.
    w.has_oauth2_provider = any_lower_contains(security, t::kOauth2Keyword) ||
                            std::ranges::any_of(edges, [](const CallEdge* edge) {
                              return text_contains(unicode_lower(edge->callee_qualified_name),
                                                   t::kOauth2ProviderKeyword);
                            });
    // The jwt test also looks at the endpoint's own dependency texts and security names.
    w.has_jwt = !w.jwt_calls.empty() || any_lower_contains(all, t::kJwtKeyword);
    // When no call text names a permission, security texts holding the permission keyword also set
    // the flag, and then every security text, not only the matching ones, joins the permission
    // list.
    if (permission_noted) {
      w.has_permission_checks = true;
    } else if (any_lower_contains(security, t::kPermissionKeyword)) {
      w.has_permission_checks = true;
      w.permission_dependencies.insert(w.permission_dependencies.end(), security.begin(), security.end());
    }
    // The count and the flag are taken before the list is moved into the result.
    w.security_dependency_count = security.size();
    w.has_security_dependency = !security.empty();
    w.security_dependencies = std::move(security);
    return w;
  }

  // Sections 12 to 14: endpoint calls classified by a list of call patterns.
  void endpoint_pattern_sites(const std::vector<CallPattern>& patterns, std::vector<PatternCallSite>& out) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const DefinitionEntry& e = entries_[i];
      if (!is_endpoint(e.definition)) continue;
      for (const CallEdge* edge : outgoing_[i]) {
        for (const CallPattern& p : patterns) {
          // Uses the same match and scope rule as the endpoint findings, so patterns without scope
          // lists add nothing.
          if (text_match(p, edge->callee_qualified_name) && counts_in_scope(p, ScopeKind::Endpoint)) {
            out.push_back(call_site_of(e, p, *edge));
          }
        }
      }
    }
  }

  // Positions of the edges by the last '.'-part of their caller name: an edge
  // whose caller is an endpoint's qualified name, or ends with "." and its
  // name, is among those of that name.
  const std::unordered_map<std::string_view, std::vector<std::size_t>>& edges_by_caller_tail() {
    // Built on first use and then reused by every later endpoint, so the graph's edges must not
    // change afterwards, since the keys are views into them.
    if (!by_caller_tail_) {
      by_caller_tail_.emplace();
      for (std::size_t pos = 0; pos < graph_.edges.size(); ++pos) {
        const std::string_view caller = graph_.edges[pos].caller_qualified_name;
        const std::size_t dot = caller.rfind('.');
        (*by_caller_tail_)[dot == std::string_view::npos ? caller : caller.substr(dot + 1)].push_back(pos);
      }
    }
    return *by_caller_tail_;
  }

  // Section 13: database calls of endpoints, found wherever the call graph
  // places the endpoint's name in its file.
  void db_patterns() {
    // A shared empty list, so a missing name needs no special branch.
    static const std::vector<std::size_t> kNone;
    for (const DefinitionEntry& e : entries_) {
      if (!is_endpoint(e.definition)) continue;
      const std::string& name = e.definition.name;
      const std::string dotted_name = "." + name;
      const auto belongs = [&](const CallEdge& edge) {
        // The caller file only has to contain the endpoint's file path as a substring, and the
        // caller must equal the qualified name or end with "." and the short name.
        return text_contains(edge.caller_file, e.file_path) &&
               (edge.caller_qualified_name == e.qualified_name || edge.caller_qualified_name.ends_with(dotted_name));
      };
      const auto visit = [&](const CallEdge& edge) {
        if (!belongs(edge)) return;
        std::string_view callee = edge.callee_qualified_name;
        while (callee.ends_with("()")) callee.remove_suffix(2);
        for (const CallPattern& p : policy_.db_query_calls) {
          // A substring test with no scope check, unlike endpoint_pattern_sites; one call may
          // match several patterns and be reported once per pattern.
          if (!text_contains(callee, p.pattern)) continue;
          // A pattern without a category falls back to the general database category.
          report_.db_patterns.push_back(DbPattern{e.qualified_name, e.file_path, edge.callee_qualified_name,
                                                  p.category.value_or(std::string(t::kDbQueryCategory)),
                                                  p.severity});
        }
      };
      // A dotted name cannot be a key of the tail index, which holds only the last part, so the
      // whole graph is scanned instead.
      if (name.find('.') != std::string::npos) {
        for (const CallEdge& edge : graph_.edges) visit(edge);
        continue;
      }
      const auto& index = edges_by_caller_tail();
      auto it = index.find(name);
      // The index only narrows the candidates; belongs still decides each edge.
      for (std::size_t pos : it == index.end() ? kNone : it->second) visit(graph_.edges[pos]);
    }
  }

  // Section 14: settings classes that read the environment.
  void config_env_links() {
    for (const DefinitionEntry& d : entries_) {
      // Only classes whose listed bases name the settings base directly are checked.
      if (!contains(d.definition.bases, t::kBaseSettingsBase)) continue;
      // Callers count if they end with the class name or with the name of any method in the same
      // module, not just this class's methods.
      std::vector<std::string> suffixes{"." + d.definition.name};
      for (const DefinitionEntry& m : entries_) {
        if (m.module_path == d.module_path && m.definition.kind == parser::DefinitionKind::Method) {
          suffixes.push_back("." + m.definition.name);
        }
      }
      // Sorting then std::unique drops suffixes that repeat, as when several methods share a name.
      std::ranges::sort(suffixes);
      suffixes.erase(std::unique(suffixes.begin(), suffixes.end()), suffixes.end());
      ConfigEnvLink link{d.qualified_name, d.file_path, {}};
      for (const CallEdge& edge : graph_.edges) {
        const std::string& caller = edge.caller_qualified_name;
        // Here the file must be equal, not merely contained, and the caller must start with the
        // module path.
        if (edge.caller_file != d.file_path || !caller.starts_with(d.module_path)) continue;
        if (std::ranges::none_of(suffixes, [&](const std::string& s) { return caller.ends_with(s); })) continue;
        for (const CallPattern& p : policy_.env_call_patterns) {
          // Text match only; the pattern's scope lists are not consulted.
          if (text_match(p, edge.callee_qualified_name)) link.env_hits.push_back(hit_of(p, edge));
        }
      }
      // A settings class with no environment hits is left out of the report.
      if (!link.env_hits.empty()) report_.config_env_links.push_back(std::move(link));
    }
  }

  // Section 15: tests that call each endpoint.
  void test_links() {
    struct Seen {
      std::string_view caller;
      std::string_view file;
      // The line from the edge, kept signed as the graph stores it.
      std::int64_t line;
      bool operator==(const Seen&) const = default;
    };
    for (const DefinitionEntry& e : entries_) {
      if (!is_endpoint(e.definition)) continue;
      // Reset for each endpoint, so two endpoints may both list the same test call.
      std::vector<Seen> seen;
      const auto visit = [&](const Edges& candidates) {
        for (const CallEdge* edge : candidates) {
          // Only calls made from test files, by path or file name, count.
          if (!is_test_file(edge->caller_file)) continue;
          const Seen key{edge->caller_qualified_name, edge->caller_file, edge->line_number};
          // Deduplicates by caller, file and line, so an edge reached through both lookups below
          // is reported once.
          if (contains(seen, key)) continue;
          seen.push_back(key);
          report_.test_links.push_back(TestLink{e.qualified_name, e.file_path, edge->caller_qualified_name,
                                                edge->caller_file,
                                                static_cast<std::uint64_t>(std::max<std::int64_t>(edge->line_number, 0))});
        }
      };
      // Looks up callers by the qualified name and then by the bare name, since a test may call
      // the endpoint by either text.
      visit(graph_.edges_to(e.qualified_name));
      visit(graph_.edges_to(e.definition.name));
    }
  }

  const FastapiScalingPolicy& policy_;
  const std::vector<DefinitionEntry>& entries_;
  const CallGraph& graph_;
  ScalingReport& report_;
  // Same length and order as entries_; each element holds the edges for the entry at the same
  // index.
  std::vector<Edges> outgoing_;  // per entry: the edges its qualified name calls
  // Short definition name to the positions in entries_ of every definition with that name; the
  // keys view into entries_.
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_name_;
  // Kind and module pairs in first-seen order, filled by resource_creation and read by
  // lifespan_coverage.
  std::vector<Usage> usages_;
  // The owned keys that keep usages_ free of duplicate pairs.
  std::unordered_set<std::string> usage_keys_;
  // Empty until edges_by_caller_tail first runs.
  std::optional<std::unordered_map<std::string_view, std::vector<std::size_t>>> by_caller_tail_;
};

}  // namespace

ScalingReport run_scaling_analysis(const FastapiScalingPolicy& policy, const std::vector<DefinitionEntry>& entries,
                                   const CallGraph& graph) {
  ScalingReport report;
  // The version and the definition count are set before the enabled check, so a disabled policy
  // still returns them.
  report.policy_version = policy.version;
  report.stats.total_definitions = entries.size();
  // A disabled policy returns a report with no findings or insights.
  if (!policy.enabled) return report;
  // The temporary Analysis writes into `report` through its reference and is destroyed before the
  // report is returned.
  Analysis(policy, entries, graph, report).run();
  return report;
}

}  // namespace qorra_atlas::analysis
