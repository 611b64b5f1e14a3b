/*
 * Resolves FastAPI dependency names to artifacts, expands each artifact's dependencies into a
 * transitive chain, and tags endpoints that declare security dependencies or whose chain reaches a
 * function raising HTTPException. DependencyIndex holds one entry per artifact, indexed by symbol
 * name and by qualified name; every add must come before finish, and lookups come after it.
 * resolve turns a name seen from a module into one entry, and ChainWalker uses it for a
 * depth-first walk that lists each reached name once, with Tarjan's algorithm deciding which
 * revisits can be pruned. analyze_fastapi_dependencies builds the chains first, then uses them
 * with the call edges to tag endpoints.
 */
#include "qorra_atlas/parser/fastapi_dependencies.hpp"

#include <algorithm>

namespace qorra_atlas::parser {

// Unwraps text of the form Name(id='x'...) to x, e.g. "Name(id='get_user', ctx=Load())" gives
// "get_user"; any other text, or one without a closing quote, comes back unchanged. The result
// views the input, which must outlive it.
std::string_view normalize_dependency_name(std::string_view text) {
  constexpr std::string_view kPrefix = "Name(id=";
  if (text.size() <= kPrefix.size() || !text.starts_with(kPrefix)) return text;
  const char quote = text[kPrefix.size()];
  if (quote != '\'' && quote != '"') return text;
  const std::size_t close = text.find(quote, kPrefix.size() + 1);
  if (close == std::string_view::npos) return text;
  return text.substr(kPrefix.size() + 1, close - kPrefix.size() - 1);
}

// Counts equal leading dot-separated parts: "app.users.api" and "app.users.deps" give 2, "app" and
// "app" give 1, "app" and "lib" give 0.
std::size_t common_module_prefix_len(std::string_view a, std::string_view b) {
  std::size_t count = 0;
  while (true) {
    const std::size_t da = a.find('.');
    const std::size_t db = b.find('.');
    if (a.substr(0, da) != b.substr(0, db)) return count;
    ++count;
    if (da == std::string_view::npos || db == std::string_view::npos) return count;
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

// kBoundary when qualified_name ends with the text at a part boundary, kSuffix when the match
// starts mid-part: text "deps.get_user" is a boundary match of "app.deps.get_user" and a suffix
// match of "app.mydeps.get_user".
DottedDependency::Match DottedDependency::match(std::string_view qualified_name) const {
  if (!qualified_name.ends_with(text_)) return Match::kNone;
  const std::size_t rest = qualified_name.size() - text_.size();
  return rest == 0 || qualified_name[rest - 1] == '.' ? Match::kBoundary : Match::kSuffix;
}

// Entry positions equal artifact positions, since each artifact is added once, in order, before
// finish.
DependencyIndex::DependencyIndex(const std::vector<Artifact>& artifacts) {
  entries_.reserve(artifacts.size());
  for (const Artifact& a : artifacts) add(a.symbol_name, a.qualified_name, a.module_path, a.direct_dependencies);
  finish();
}

// Dependencies are stored normalized; a symbol name shared by several artifacts collects all their
// positions in insertion order.
void DependencyIndex::add(std::string_view symbol_name, std::string_view qualified_name, std::string_view module_path,
                          const std::vector<std::string>& direct_dependencies) {
  const std::size_t i = entries_.size();
  Entry e{std::string(qualified_name), std::string(module_path), {}};
  e.dependencies.reserve(direct_dependencies.size());
  for (const std::string& d : direct_dependencies) e.dependencies.emplace_back(normalize_dependency_name(d));
  entries_.push_back(std::move(e));
  if (auto it = by_symbol_.find(symbol_name); it != by_symbol_.end()) {
    it->second.push_back(i);
  } else {
    by_symbol_.emplace(std::string(symbol_name), std::vector<std::size_t>{i});
  }
}

// by_qualified_ keeps the last position for a qualified name that repeats, while all_by_qualified_
// keeps every position.
void DependencyIndex::finish() {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const std::string& name = entries_[i].qualified_name;
    by_qualified_.insert_or_assign(name, i);
    all_by_qualified_[name].push_back(i);
  }
}

const std::vector<std::size_t>* DependencyIndex::positions_of(std::string_view name) const {
  auto it = all_by_qualified_.find(name);
  return it == all_by_qualified_.end() ? nullptr : &it->second;
}

// Finds the entry a dependency name refers to, as seen from module. A dotted name with an exact
// qualified match returns it at once. Otherwise the last part selects the candidates by symbol
// name, and a dotted name keeps only the candidates that DottedDependency's names accepts.
std::optional<std::size_t> DependencyIndex::resolve(std::string_view module, std::string_view text) const {
  const std::string_view name = normalize_dependency_name(text);
  const bool dotted = name.find('.') != std::string_view::npos;
  if (dotted) {
    if (auto it = by_qualified_.find(name); it != by_qualified_.end()) return it->second;
  }
  auto it = by_symbol_.find(dotted ? name.substr(name.rfind('.') + 1) : name);
  if (it == by_symbol_.end()) return std::nullopt;
  const std::vector<std::size_t>& candidates = it->second;
  std::optional<DottedDependency> named;
  if (dotted) {
    named.emplace(name, candidates,
                  [this](std::size_t pos) -> std::string_view { return entries_[pos].qualified_name; });
  }
  // The best candidate: most shared leading module parts, then the smallest
  // qualified name, then the earliest position.
  std::optional<std::size_t> best;
  std::size_t best_shared = 0;
  for (std::size_t pos : candidates) {
    const Entry& e = entries_[pos];
    if (named && !named->names(e.qualified_name)) continue;
    const std::size_t shared = common_module_prefix_len(module, e.module_path);
    // Example: from module "app.users.api", "app.users.deps.get_user" shares 2 parts and beats
    // "app.admin.deps.get_user" with 1; the strict < keeps the earlier of two equal names.
    if (!best || shared > best_shared ||
        (shared == best_shared && e.qualified_name < entries_[*best].qualified_name)) {
      best = pos;
      best_shared = shared;
    }
  }
  return best;
}

namespace {

// One artifact's chain walk. Revisits are pruned where that provably
// changes nothing: a target whose key lies on no cycle (of the graph of
// keys) reaches no key that can be in progress around it, so its walk does
// not depend on where it is reached from; once walked in full at depth d,
// a later visit at depth >= d can only list texts already listed.
class ChainWalker {
 public:
  ChainWalker(const DependencyIndex& index, std::string_view module, int max_depth)
      : index_(index), module_(module), max_depth_(max_depth) {}

  // Stops at max_depth_. The key is the resolved qualified name, or the name itself when
  // unresolved. A key already on the current path is skipped before it is listed, which breaks
  // cycles. Each name text enters the chain once, first-reached first, and unresolved names are
  // listed but not expanded.
  void walk(std::string_view text, int depth) {
    if (depth >= max_depth_) return;
    const std::string_view name = normalize_dependency_name(text);
    const std::optional<std::size_t> target = resolve(name);
    const std::string_view key = target ? std::string_view(index_.entries()[*target].qualified_name) : name;
    if (in_progress_.contains(key)) return;
    if (seen_.emplace(name).second) chain_.emplace_back(name);
    if (!target) return;
    const bool acyclic = !on_cycle(key);
    if (acyclic) {
      // A previous full walk at a depth no deeper already listed everything this one could.
      if (auto it = walked_at_.find(*target); it != walked_at_.end() && it->second <= depth) return;
    }
    const std::string key_text(key);
    in_progress_.insert(key_text);
    for (const std::string& dep : index_.entries()[*target].dependencies) walk(dep, depth + 1);
    in_progress_.erase(key_text);
    if (acyclic) {
      // The shallowest completed depth is kept, since that walk had the most depth left before
      // max_depth_.
      auto [it, fresh] = walked_at_.emplace(*target, depth);
      if (!fresh) it->second = std::min(it->second, depth);
    }
  }

  std::vector<std::string> take_chain() { return std::move(chain_); }

 private:
  // Transparent hash which, with std::equal_to<>, lets string-keyed sets and maps be searched by
  // string_view without building a string.
  struct ViewHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using TextSet = std::unordered_set<std::string, ViewHash, std::equal_to<>>;

  // Memoises index_.resolve per name, misses included, since the walk and the cycle search ask
  // about the same names repeatedly.
  std::optional<std::size_t> resolve(std::string_view name) {
    if (auto it = resolved_.find(name); it != resolved_.end()) return it->second;
    const auto target = index_.resolve(module_, name);
    resolved_.emplace(std::string(name), target);
    return target;
  }

  // Keys this key's entries lead to.
  void successors(std::string_view key, std::vector<std::string_view>& out) {
    out.clear();
    // All entries sharing the key count, so duplicate qualified names merge their edges; the views
    // point into the index's entries.
    const auto* positions = index_.positions_of(key);
    if (positions == nullptr) return;
    for (std::size_t pos : *positions) {
      for (const std::string& dep : index_.entries()[pos].dependencies) {
        if (auto t = resolve(normalize_dependency_name(dep))) out.push_back(index_.entries()[*t].qualified_name);
      }
    }
  }

  // Whether `key` lies on a cycle; Tarjan's algorithm, iteratively, from the
  // first key asked about, filling the answer for everything it reaches.
  bool on_cycle(std::string_view key) {
    // Answers from earlier runs are reused; each run fills cyclic_ for every key it reaches.
    if (auto it = cyclic_.find(key); it != cyclic_.end()) return it->second;
    struct Frame {
      std::string_view key;
      std::vector<std::string_view> next;
      std::size_t at = 0;
    };
    std::unordered_map<std::string_view, std::pair<int, int>, ViewHash> order;  // index, lowlink
    std::unordered_set<std::string_view, ViewHash> on_stack;
    std::vector<std::string_view> stack;
    std::vector<Frame> frames;
    int counter = 0;
    // open stands in for the recursive call: it numbers the key, pushes it on the component stack
    // and queues its successors in a new frame.
    auto open = [&](std::string_view k) {
      order[k] = {counter, counter};
      ++counter;
      stack.push_back(k);
      on_stack.insert(k);
      Frame f{k, {}, 0};
      successors(k, f.next);
      frames.push_back(std::move(f));
    };
    open(key);
    while (!frames.empty()) {
      Frame& f = frames.back();
      if (f.at < f.next.size()) {
        const std::string_view w = f.next[f.at++];
        if (cyclic_.contains(w)) continue;  // finished in an earlier run: no cycle back into this one
        if (auto it = order.find(w); it == order.end()) {
          open(w);
        } else if (on_stack.contains(w)) {
          auto& low = order[f.key].second;
          low = std::min(low, it->second.first);
        }
        continue;
      }
      const std::string_view done = f.key;
      const bool self_loop = std::find(f.next.begin(), f.next.end(), done) != f.next.end();
      frames.pop_back();
      const auto [index, low] = order[done];
      // A finished key passes its lowlink up to the frame that opened it.
      if (!frames.empty()) {
        auto& parent_low = order[frames.back().key].second;
        parent_low = std::min(parent_low, low);
      }
      // This key roots a component, so the stack is popped down to it. The component is a cycle
      // when it holds more than one key or the key leads to itself: a->b->a marks both, a->a marks
      // a, and a lone a is acyclic.
      if (low == index) {
        std::vector<std::string_view> component;
        while (true) {
          const std::string_view k = stack.back();
          stack.pop_back();
          on_stack.erase(k);
          component.push_back(k);
          if (k == done) break;
        }
        const bool cycle = component.size() > 1 || self_loop;
        for (std::string_view k : component) cyclic_.emplace(k, cycle);
      }
    }
    return cyclic_.at(key);
  }

  const DependencyIndex& index_;
  std::string_view module_;
  int max_depth_;
  std::vector<std::string> chain_;
  TextSet seen_;
  TextSet in_progress_;
  std::unordered_map<std::string, std::optional<std::size_t>, ViewHash, std::equal_to<>> resolved_;
  // Keys view qualified names inside the index's entries, which outlive the walker.
  std::unordered_map<std::string_view, bool, ViewHash> cyclic_;
  std::unordered_map<std::size_t, int> walked_at_;
};

}  // namespace

// One walker serves all direct dependencies, so a name reached from two of them appears once, at
// its first place.
std::vector<std::string> dependency_chain(const DependencyIndex& index, std::string_view module,
                                          const std::vector<std::string>& direct_dependencies, int max_depth) {
  ChainWalker walker(index, module, max_depth);
  for (const std::string& dep : direct_dependencies) walker.walk(normalize_dependency_name(dep), 0);
  return walker.take_chain();
}

// True for "HTTPException" itself or any dotted name ending in ".HTTPException", such as
// "fastapi.HTTPException", but not "MyHTTPException".
bool is_http_exception_call(const CallEdge& edge) {
  const std::string_view callee = edge.callee_qualified_name;
  return callee == "HTTPException" || callee.ends_with(".HTTPException");
}

// Subjects are artifacts that have dependencies or are endpoints. The pointers stay valid because
// artifacts is not resized while they are used, and the index copies the names it needs.
void analyze_fastapi_dependencies(std::vector<Artifact>& artifacts, const std::vector<CallEdge>& call_edges) {
  const DependencyIndex index(artifacts);
  std::vector<Artifact*> subjects;
  for (Artifact& a : artifacts) {
    if (!a.direct_dependencies.empty() || a.kind == ArtifactKind::Endpoint) subjects.push_back(&a);
  }
  analyze_fastapi_dependencies(index, subjects, call_edges);
}

void analyze_fastapi_dependencies(const DependencyIndex& index, std::span<Artifact* const> subjects,
                                  const std::vector<CallEdge>& call_edges) {
  // Chains come first because the endpoint pass below reads them; artifacts without direct
  // dependencies are left alone.
  for (Artifact* subject : subjects) {
    Artifact& a = *subject;
    if (a.direct_dependencies.empty()) continue;
    a.dependency_chain = dependency_chain(index, a.module_path, a.direct_dependencies);
  }

  // Views into call_edges, which must stay alive and unchanged for this call.
  std::unordered_set<std::string_view> raisers;
  for (const CallEdge& e : call_edges) {
    if (is_http_exception_call(e)) raisers.insert(e.caller_qualified_name);
  }

  for (Artifact* subject : subjects) {
    Artifact& a = *subject;
    if (a.kind != ArtifactKind::Endpoint) continue;
    std::vector<std::string> raising;
    // Example: a chain entry "get_current_user" that resolves to an entry whose qualified name
    // called HTTPException adds auth_enforced, auth_http_exception and
    // auth_enforced_by:get_current_user.
    for (const std::string& text : a.dependency_chain) {
      const std::string_view name = normalize_dependency_name(text);
      const auto target = index.resolve(a.module_path, name);
      if (target && raisers.contains(index.entries()[*target].qualified_name)) raising.emplace_back(name);
    }
    if (a.security_dependencies.empty() && raising.empty()) continue;
    a.add_tag("auth_enforced");
    if (!a.security_dependencies.empty()) a.add_tag("auth_security");
    if (!raising.empty()) {
      a.add_tag("auth_http_exception");
      for (const std::string& entry : raising) a.add_tag("auth_enforced_by:" + entry);
    }
  }
}

}  // namespace qorra_atlas::parser
