/*
 * Answers which names call a qualified name by querying the calls table through one prepared
 * statement. Each name's distinct callers are cached in callers_, so asking again for a name costs
 * no query. prepare builds the statement from a Repository's connection. direct_callers resets,
 * binds and steps that statement for each name not yet cached. count_transitive_callers runs a
 * breadth-first walk over direct_callers, so each name it expands is cached afterwards, and the
 * returned pointers point at the cached vectors.
 */
#include "qorra_atlas/storage/caller_lookup.hpp"

#include <deque>
#include <unordered_set>
#include <utility>

#include "qorra_atlas/storage/repository.hpp"
#include "repository_internal.hpp"

namespace qorra_atlas::storage {

using qorra_core::AtlasResult;

AtlasResult<CallerLookup> CallerLookup::prepare(Repository& repository) {
  auto statement = repository.connection().prepare(
      "SELECT DISTINCT caller_qualified_name FROM calls WHERE callee_qualified_name = ?1");
  if (!statement) return detail::fail("prepare", statement);
  return CallerLookup(std::move(*statement));
}

AtlasResult<const std::vector<std::string>*> CallerLookup::direct_callers(std::string_view name) {
  // A hit skips the statement entirely. A failed query caches nothing, so that name is queried
  // again on the next call.
  if (auto known = callers_.find(name); known != callers_.end()) return &known->second;
  // Resetting before the bind makes a statement left mid-read by an earlier failed call start
  // over.
  if (auto reset = statement_.reset(); !reset) return detail::fail("query", reset);
  if (auto bound = statement_.bind_text(1, name); !bound) return detail::fail("query", bound);
  std::vector<std::string> callers;
  for (;;) {
    auto row = statement_.step();
    if (!row) return detail::fail("read_row", row);
    // A false row means the result set is exhausted. An error returns before caching, and the
    // partial callers vector is dropped.
    if (!*row) break;
    auto caller = statement_.column_text(0);
    if (!caller) return detail::fail("read_row", caller);
    callers.emplace_back(*caller);
  }
  // Ends the read at once rather than when the statement next runs.
  if (auto reset = statement_.reset(); !reset) return detail::fail("query", reset);
  // An empty list is cached as well, so a name with no callers is also queried only once.
  return &callers_.emplace(std::string(name), std::move(callers)).first->second;
}

AtlasResult<std::size_t> CallerLookup::count_transitive_callers(std::string_view name, std::size_t max_depth,
                                                                std::size_t cap) {
  // The walk of CallGraph::transitive_callers, counting instead of listing.
  std::size_t found = 0;
  // The start name is marked visited up front, so a cycle leading back to it is never counted.
  std::unordered_set<std::string> visited{std::string(name)};
  std::deque<std::pair<std::string, std::size_t>> queue{{std::string(name), 0}};
  while (!queue.empty() && found < cap) {
    auto [current, depth] = std::move(queue.front());
    queue.pop_front();
    // Names at max_depth are counted but not expanded. With max_depth 1 only direct callers are
    // counted, and with max_depth 0 the result is 0.
    if (depth >= max_depth) continue;
    auto callers = direct_callers(current);
    if (!callers) return std::unexpected(std::move(callers.error()));
    for (const std::string& caller : **callers) {
      if (!visited.insert(caller).second) continue;
      // The walk stops as soon as cap is reached. For example, with cap 3 and five direct callers
      // the result is 3, and the caller that reached cap is not queued.
      if (++found >= cap) break;
      queue.emplace_back(caller, depth + 1);
    }
  }
  return found;
}

}  // namespace qorra_atlas::storage
