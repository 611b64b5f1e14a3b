// Gathering a truth capsule around the resolved endpoint: handler,
// dependency chain, models, middleware, and the two call-graph walks
// (exception handlers and the call slice), then the strict check.
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "capsule_texts.hpp"
#include "qorra_atlas/analysis/fastapi_truth_capsule.hpp"
#include "qorra_atlas/parser/fastapi_dependencies.hpp"
#include "qorra_atlas/span_scoring.hpp"
#include "qorra_core/utf8.hpp"

namespace qorra_atlas::analysis {
namespace {

namespace t = capsule_texts;
using storage::TextMap;

// Zero or negative stored lines map to 0; for example -1 gives 0 and 12 stays 12.
std::uint64_t line_number(std::int64_t line) { return line > 0 ? static_cast<std::uint64_t>(line) : 0; }

// Only ASCII a to z change, so UTF-8 multibyte bytes pass through and the result does not depend
// on the locale.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Used for the HTTP method, so "get" becomes "GET".
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

// Name lookups over one set of artifacts; every pointer points into the
// artifact list the tables were built from.
struct ArtifactTables {
  // try_emplace keeps the first artifact added under a repeated qualified name, while by_symbol
  // keeps every artifact with that symbol.
  TextMap<const Artifact*> by_qualified;
  TextMap<std::vector<const Artifact*>> by_symbol;  // index order

  void add(const Artifact& a) {
    by_qualified.try_emplace(a.qualified_name, &a);
    by_symbol[a.symbol_name].push_back(&a);
  }
  // Returns nullptr when the name is absent.
  const Artifact* qualified(std::string_view name) const {
    auto it = by_qualified.find(name);
    return it == by_qualified.end() ? nullptr : it->second;
  }
  // Returns a pointer, or nullptr, so the result can go straight to Proximity::pick, which accepts
  // nullptr.
  const std::vector<const Artifact*>* symbol(std::string_view name) const {
    auto it = by_symbol.find(name);
    return it == by_symbol.end() ? nullptr : &it->second;
  }
};

// Among several artifacts for one name, the one nearest the endpoint's
// module: most shared leading module segments, then the smallest qualified
// name.
class Proximity {
 public:
  // anchor_ only views its text, so the module path must outlive this object; the build uses the
  // endpoint's own module_path.
  explicit Proximity(std::string_view anchor) : anchor_(anchor) {}

  template <class Pred>
  const Artifact* pick(const std::vector<const Artifact*>* candidates, Pred keep) const {
    // Returns nullptr when there is no candidate list or when keep rejects every candidate.
    if (candidates == nullptr) return nullptr;
    const Artifact* best = nullptr;
    std::size_t best_shared = 0;
    for (const Artifact* a : *candidates) {
      if (!keep(*a)) continue;
      const std::size_t shared = parser::common_module_prefix_len(anchor_, a->module_path);
      // On equal shared length, the smaller qualified name wins, so two candidates that both share
      // 2 segments give the same pick whatever order they are listed in.
      if (best == nullptr || shared > best_shared ||
          (shared == best_shared && a->qualified_name < best->qualified_name)) {
        best = a;
        best_shared = shared;
      }
    }
    return best;
  }
  const Artifact* pick(const std::vector<const Artifact*>* candidates) const {
    return pick(candidates, [](const Artifact&) { return true; });
  }

 private:
  std::string_view anchor_;
};

// A dotted callee text by its last part, kept only where the qualified name
// ends with the whole text.
const Artifact* resolve_by_suffix(const ArtifactTables& tables, const Proximity& near, std::string_view name) {
  // When there is no dot, rfind gives npos and npos + 1 wraps to 0, so the whole name is used.
  // "svc.load" looks up symbol "load" and keeps only qualified names ending with "svc.load".
  const std::string_view last = name.substr(name.rfind('.') + 1);
  return near.pick(tables.symbol(last), [name](const Artifact& a) { return a.qualified_name.ends_with(name); });
}

// A dotted dependency text by its last part, kept where it names the
// artifact as the scan's dependency chains resolve it.
const Artifact* resolve_dependency_by_suffix(const ArtifactTables& tables, const Proximity& near,
                                             std::string_view name) {
  const std::vector<const Artifact*>* candidates = tables.symbol(name.substr(name.rfind('.') + 1));
  if (candidates == nullptr) return nullptr;
  // named is built over the whole candidate list, and its names() then decides, one candidate at a
  // time, which ones pick may keep.
  const parser::DottedDependency named(name, *candidates,
                                       [](const Artifact* a) -> std::string_view { return a->qualified_name; });
  return near.pick(candidates, [&named](const Artifact& a) { return named.names(a.qualified_name); });
}

// Tries an exact qualified match first, then the dotted-suffix match for dotted texts, and
// otherwise every artifact with that bare symbol, ranked by proximity.
const Artifact* resolve_capsule_symbol(const ArtifactTables& tables, const Proximity& near, std::string_view name) {
  if (const Artifact* exact = tables.qualified(name)) return exact;
  if (name.find('.') != std::string_view::npos) return resolve_by_suffix(tables, near, name);
  return near.pick(tables.symbol(name));
}

// The callee texts of a caller, each once, in the order of their first call
// site (the call graph's edge order), so that a node limit cuts the walk the
// same way every time.
std::vector<std::string_view> callees_of(const storage::CallGraph& graph, std::string_view caller) {
  std::vector<std::string_view> out;
  auto it = graph.edge_indices_by_caller.find(caller);
  if (it == graph.edge_indices_by_caller.end()) return out;
  // seen holds views into the graph's edge strings, which live as long as the graph.
  std::unordered_set<std::string_view> seen;
  for (std::size_t pos : it->second) {
    const std::string& callee = graph.edges[pos].callee_qualified_name;
    if (seen.insert(callee).second) out.emplace_back(callee);
  }
  return out;
}

// One builder serves every group of a capsule, so its span-key set drops duplicates across groups.
// Because the key includes the kind, one artifact can still appear in two groups under different
// kinds.
class CapsuleBuilder {
 public:
  explicit CapsuleBuilder(TruthCapsule& capsule) : capsule_(capsule) {}

  // Adds an item for `a` unless one with the same span key is already in
  // the capsule.
  void add(std::vector<CapsuleItem>& group, const Artifact& a, const char* kind, const char* evidence, float score) {
    std::string file = qorra_core::path_display(a.file_path);
    const std::uint64_t start = line_number(a.line_start);
    const std::uint64_t end = line_number(a.line_end);
    // Length-prefixed parts keep two different keys from joining to one text.
    std::string key = fmt::format("{}:{}|{}|{}|{}|{}:{}", file.size(), file, kind, start, end,
                                  a.qualified_name.size(), a.qualified_name);
    // On a repeated key the first add wins and keeps its group and score, so the order of add
    // calls in the build matters.
    if (!span_keys_.insert(std::move(key)).second) return;
    CapsuleItem item;
    item.span.file_path = std::move(file);
    item.span.start_line = start;
    item.span.end_line = end;
    item.span.kind = kind;
    item.span.symbol = a.qualified_name;
    item.span.hash = a.hash;
    item.evidence.emplace_back(evidence);
    item.score = score;
    group.push_back(std::move(item));
  }

  void unresolved(const char* kind, std::string_view detail) {
    // Unresolved edges are not deduplicated, so one callee text reached from several callers is
    // recorded once each time.
    capsule_.unresolved.push_back(UnresolvedEdge{kind, std::string(detail), std::nullopt});
  }

 private:
  TruthCapsule& capsule_;
  std::unordered_set<std::string> span_keys_;
};

void add_dependencies(const Artifact& endpoint, const ArtifactTables& all, const Proximity& near,
                      std::uint64_t max_depth, CapsuleBuilder& b, std::vector<CapsuleItem>& group) {
  // position also counts entries that stay unresolved, so scores are 0.9, then 0.45, then 0.3, and
  // so on, by place in the chain.
  std::uint64_t position = 0;
  for (const std::string& entry : endpoint.dependency_chain) {
    if (position >= max_depth) break;
    ++position;
    const std::string_view raw = extract_repr_name(entry);
    // Unwrapped twice, so a doubly wrapped entry still yields the bare name; the unresolved record
    // keeps the once-unwrapped text.
    const std::string_view name = extract_repr_name(raw);
    const Artifact* found = nullptr;
    // Dotted names try the exact qualified name, then the suffix match; bare names go to proximity
    // among all artifacts with that symbol.
    if (name.find('.') != std::string_view::npos) {
      found = all.qualified(name);
      if (found == nullptr) found = resolve_dependency_by_suffix(all, near, name);
    } else {
      found = near.pick(all.symbol(name));
    }
    if (found != nullptr) {
      b.add(group, *found, t::kItemDependency, t::kEvidenceDepends, 0.9F / static_cast<float>(position));
    } else {
      b.unresolved(t::kEdgeDependency, raw);
    }
  }
}

void add_schemas(const Artifact& endpoint, const std::vector<Artifact>& artifacts, const Proximity& near,
                 CapsuleBuilder& b, std::vector<CapsuleItem>& group) {
  // Request models come before response models; a model named in both keeps only its first
  // position, and the score is 0.8 divided by that position.
  std::vector<std::string_view> names;
  std::unordered_set<std::string_view> seen;
  for (const auto* list : {&endpoint.request_models, &endpoint.response_models}) {
    for (const std::string& name : *list) {
      if (seen.insert(name).second) names.emplace_back(name);
    }
  }
  // Returning early here skips building the model table.
  if (names.empty()) return;
  ArtifactTables models;
  for (const auto& a : artifacts) {
    if (a.kind == ArtifactKind::Model) models.add(a);
  }
  std::uint64_t position = 0;
  for (std::string_view name : names) {
    ++position;
    const Artifact* found = nullptr;
    // With no model artifacts at all, every name falls through to unresolved.
    if (!models.by_qualified.empty()) {
      found = models.qualified(name);
      // A dotted name with no exact match is looked up whole as a symbol, without the suffix split
      // used for dependencies.
      if (found == nullptr) found = near.pick(models.symbol(name));
    }
    if (found != nullptr) {
      b.add(group, *found, t::kItemModel, t::kEvidenceDef, 0.8F / static_cast<float>(position));
    } else {
      b.unresolved(t::kEdgeSchema, name);
    }
  }
}

// Takes every middleware-tagged artifact in the project, not only those near the endpoint; the
// break adds at most one item per artifact even when the tag repeats.
void add_middleware(const std::vector<Artifact>& artifacts, CapsuleBuilder& b, std::vector<CapsuleItem>& group) {
  for (const auto& a : artifacts) {
    for (const std::string& tag : a.tags) {
      if (tag == t::kMiddlewareTag) {
        b.add(group, a, t::kItemMiddleware, t::kEvidenceMiddleware, 0.6F);
        break;
      }
    }
  }
}

// Follows callee texts as written from the handler, looking for calls that
// name an exception handler.
void walk_exceptions(const Artifact& endpoint, const storage::CallGraph& graph, const ArtifactTables& all,
                     const Proximity& near, const CapsuleRequest& request, CapsuleBuilder& b,
                     std::vector<CapsuleItem>& group) {
  // Visited is keyed by callee text, not by resolved artifact, and it starts with the handler so
  // that calls back to it are skipped.
  std::unordered_set<std::string> visited{endpoint.qualified_name};
  std::deque<std::pair<std::string, std::uint64_t>> queue;
  queue.emplace_back(endpoint.qualified_name, 0);
  std::uint64_t nodes = 0;
  while (!queue.empty()) {
    auto [caller, depth] = std::move(queue.front());
    queue.pop_front();
    // Nodes at max_call_depth are not expanded, so with max_call_depth 1 only the handler's direct
    // callees are examined.
    if (depth >= request.max_call_depth) continue;
    for (std::string_view callee : callees_of(graph, caller)) {
      if (!visited.emplace(callee).second) continue;
      // The node cap is checked after the visited insert and ends the whole walk, not just this
      // caller's loop.
      if (nodes >= request.max_call_nodes) return;
      // Callees that do not match are still queued so the walk can pass through them; a matching
      // callee that does not resolve is recorded and not expanded.
      if (unicode_lower(callee).find(t::kExceptionHandlerMark) != std::string::npos) {
        if (const Artifact* r = resolve_capsule_symbol(all, near, callee)) {
          // Scores fall with depth: 0.7 for a direct callee, then 0.35 one level further down.
          b.add(group, *r, t::kItemException, t::kEvidenceCalls, 0.7F / static_cast<float>(depth + 1));
          queue.emplace_back(std::string(callee), depth + 1);
        } else {
          b.unresolved(t::kEdgeException, callee);
        }
      } else {
        queue.emplace_back(std::string(callee), depth + 1);
      }
      ++nodes;
    }
  }
}

// The functions the handler reaches, breadth first over resolved callees.
void walk_call_slice(const Artifact& endpoint, const storage::CallGraph& graph, const ArtifactTables& all,
                     const Proximity& near, const CapsuleRequest& request, CapsuleBuilder& b,
                     std::vector<CapsuleItem>& group) {
  // Visited is keyed by resolved qualified name, so two callee texts that resolve to the same
  // artifact are counted once.
  std::unordered_set<std::string_view> visited{endpoint.qualified_name};
  std::deque<std::pair<std::string_view, std::uint64_t>> queue;
  queue.emplace_back(endpoint.qualified_name, 0);
  std::uint64_t nodes = 0;
  while (!queue.empty()) {
    auto [caller, depth] = queue.front();
    queue.pop_front();
    if (depth >= request.max_call_depth) continue;
    for (std::string_view callee : callees_of(graph, caller)) {
      const Artifact* r = resolve_capsule_symbol(all, near, callee);
      // Unresolved callees neither use up the node budget nor get expanded.
      if (r == nullptr) {
        b.unresolved(t::kEdgeCall, callee);
        continue;
      }
      // Qualified names live in the artifact list for the whole build.
      const std::string_view q = r->qualified_name;
      if (!visited.insert(q).second) continue;
      if (nodes >= request.max_call_nodes) return;
      ++nodes;
      // Scores are 0.75 for a direct callee, then 0.375, then 0.25.
      b.add(group, *r, t::kItemCallSlice, t::kEvidenceCalls, 0.75F / static_cast<float>(depth + 1));
      queue.emplace_back(q, depth + 1);
    }
  }
}

// Only these kinds count against strict mode, so unresolved call and exception edges never make a
// strict build fail.
bool is_structural(std::string_view kind) {
  return kind == t::kEdgeDependency || kind == t::kEdgeSchema || kind == t::kEdgeRouterOrigin;
}

}  // namespace

std::string_view extract_repr_name(std::string_view text) {
  // A text of 8 characters or fewer cannot hold more than the 8-character "Name(id=" prefix, so it
  // is returned as is.
  if (text.size() <= 8) return text;
  for (char quote : {'\'', '"'}) {
    const std::string prefix = std::string("Name(id=") + quote;
    if (!text.starts_with(prefix)) continue;
    const std::size_t close = text.find(quote, prefix.size());
    // With an opening quote but no closing one, the whole text is returned unchanged; for example
    // "Name(id='get_db')" gives "get_db".
    if (close == std::string_view::npos) return text;
    return text.substr(prefix.size(), close - prefix.size());
  }
  return text;
}

qorra_core::AtlasResult<TruthCapsule> build_truth_capsule(const std::vector<Artifact>& artifacts,
                                                          const storage::CallGraph& graph,
                                                          const CapsuleRequest& request) {
  // Only the static mode is served; any other mode ends with an unavailable error that names the
  // mode.
  if (request.mode != t::kStaticMode) {
    return std::unexpected(
        qorra_core::AtlasError::unavailable(fmt::format(fmt::runtime(t::kUnsupportedMode), request.mode), false));
  }
  auto resolved = resolve_capsule_endpoint(request, artifacts);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const Artifact& endpoint = *resolved->first;

  TruthCapsule capsule;
  // resolved holds the endpoint artifact and the text recorded as resolved_by.
  capsule.resolved_by = std::string(resolved->second);
  capsule.mode = request.mode;
  capsule.strict = request.strict;
  if (endpoint.http_method) capsule.endpoint.method = upper(*endpoint.http_method);
  capsule.endpoint.path_template = endpoint.route_path;
  capsule.endpoint.handler_qualified_name = endpoint.qualified_name;
  // A missing method or path becomes empty, so the id is the prefix followed by, for example,
  // "GET:/users:app.users.list".
  capsule.capsule_id = fmt::format("{}{}:{}:{}", t::kCapsuleIdPrefix, capsule.endpoint.method.value_or(""),
                                   endpoint.route_path.value_or(""), endpoint.qualified_name);

  CapsuleBuilder b(capsule);
  CapsuleGroups& g = capsule.groups;
  // The handler is added first with score 1.0, so it claims its span key before any other group.
  b.add(g.handler, endpoint, t::kItemHandler, t::kEvidenceDef, 1.0F);

  const Proximity near(endpoint.module_path);
  ArtifactTables all;
  for (const auto& a : artifacts) all.add(a);

  // A dependency depth of 0 skips dependencies, and the two call walks run only when both call
  // limits are positive; each walk has its own visited set and node budget.
  if (request.max_dependency_depth > 0) {
    add_dependencies(endpoint, all, near, request.max_dependency_depth, b, g.dependencies);
  }
  add_schemas(endpoint, artifacts, near, b, g.schemas);
  add_middleware(artifacts, b, g.middleware);
  if (request.max_call_depth > 0 && request.max_call_nodes > 0) {
    walk_exceptions(endpoint, graph, all, near, request, b, g.exceptions);
    walk_call_slice(endpoint, graph, all, near, request, b, g.call_slice);
  }

  // Strict mode counts only structural unresolved edges and fails the whole capsule, reporting
  // that count, when there are any.
  if (request.strict) {
    std::uint64_t structural = 0;
    for (const auto& edge : capsule.unresolved) {
      if (is_structural(edge.kind)) ++structural;
    }
    if (structural > 0) {
      return std::unexpected(
          qorra_core::AtlasError::unavailable(fmt::format(fmt::runtime(t::kStrictFailed), structural), false));
    }
  }
  // Any unresolved edge, structural or not, marks the capsule partial.
  capsule.is_partial = !capsule.unresolved.empty();
  return capsule;
}

}  // namespace qorra_atlas::analysis
