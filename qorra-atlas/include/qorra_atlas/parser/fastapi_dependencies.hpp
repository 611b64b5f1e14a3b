// FastAPI dependency chains and auth tagging over one scan's artifacts.
//
// Dependency texts (as written in Depends(...) / Security(...)) are resolved
// to artifacts of the same scan; each artifact's chain lists every text
// reachable from it, depth first, once, up to 25 levels. Endpoints guarded
// by a security dependency, or by a dependency that calls HTTPException,
// get "auth_enforced" and the tags that say why.
//
// Plain functions over owned values; nothing survives a call.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qorra_atlas/records.hpp"

namespace qorra_atlas::parser {

// Name(id='get_db', ctx=Load()) -> get_db; every other text unchanged.
std::string_view normalize_dependency_name(std::string_view text);

// Equal leading '.'-separated parts of two texts (empty parts kept).
std::size_t common_module_prefix_len(std::string_view a, std::string_view b);

// Which definitions a dotted dependency text (deps.get_db) names among
// candidates that share its last part: those whose qualified name is the
// text or ends with "." and the text (app.deps.get_db); only when there is
// none, those whose qualified name merely ends with it (app.api.mydeps.get_db).
// Every resolution of a dotted dependency text goes through this, so the
// scan's chains and auth tags, the scaling analysis' auth wiring and the
// truth capsule name the same definition. Views `text`: keep it alive.
class DottedDependency {
 public:
  // `qualified_name_of(candidate)` gives a candidate's qualified name.
  template <class Candidates, class QualifiedName>
  DottedDependency(std::string_view text, const Candidates& candidates, QualifiedName qualified_name_of)
      : text_(text) {
    for (const auto& c : candidates) {
      const Match m = match(qualified_name_of(c));
      if (m > wanted_) wanted_ = m;
      if (wanted_ == Match::kBoundary) break;
    }
  }

  // Whether a candidate with this qualified name is one the text names.
  bool names(std::string_view qualified_name) const {
    return wanted_ != Match::kNone && match(qualified_name) == wanted_;
  }

 private:
  enum class Match { kNone, kSuffix, kBoundary };
  Match match(std::string_view qualified_name) const;

  std::string_view text_;
  Match wanted_ = Match::kNone;
};

class DependencyIndex {
 public:
  struct Entry {
    std::string qualified_name;
    std::string module_path;
    std::vector<std::string> dependencies;  // normalized direct dependencies
  };

  explicit DependencyIndex(const std::vector<Artifact>& artifacts);
  // An index filled one artifact at a time, in scan order (add, then finish).
  DependencyIndex() = default;
  void add(std::string_view symbol_name, std::string_view qualified_name, std::string_view module_path,
           const std::vector<std::string>& direct_dependencies);
  // Makes the added entries searchable; add no more after it.
  void finish();

  // The entry a dependency text names, seen from `module`: an exact
  // qualified name, else the symbol (or, for a dotted text, the definition
  // DottedDependency names) whose module shares the most leading parts with
  // `module`, then the smallest qualified name.
  std::optional<std::size_t> resolve(std::string_view module, std::string_view text) const;

  const std::vector<Entry>& entries() const { return entries_; }
  // Every position whose qualified name is `name`, in list order.
  const std::vector<std::size_t>* positions_of(std::string_view name) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using TextMap = std::unordered_map<std::string, V, Hash, std::equal_to<>>;

  std::vector<Entry> entries_;
  TextMap<std::size_t> by_qualified_;  // last position wins
  TextMap<std::vector<std::size_t>> by_symbol_;
  TextMap<std::vector<std::size_t>> all_by_qualified_;
};

// The chain of one artifact: its normalized direct dependencies walked
// depth first from `module`.
std::vector<std::string> dependency_chain(const DependencyIndex& index, std::string_view module,
                                          const std::vector<std::string>& direct_dependencies, int max_depth = 25);

// True for a call whose callee is HTTPException (bare or qualified): the only
// call edges the dependency analysis looks at.
bool is_http_exception_call(const CallEdge& edge);

// Fills every artifact's dependency_chain and tags guarded endpoints.
void analyze_fastapi_dependencies(std::vector<Artifact>& artifacts, const std::vector<CallEdge>& call_edges);

// The same over an index of all the scan's artifacts, changing only
// `subjects`: the artifacts that have direct dependencies or are endpoints
// (no other artifact changes), each also entered in `index`. `index` is only
// consulted when some subject has direct dependencies.
void analyze_fastapi_dependencies(const DependencyIndex& index, std::span<Artifact* const> subjects,
                                  const std::vector<CallEdge>& call_edges);

}  // namespace qorra_atlas::parser
