// The breadth-first walk the analyses share, over any map from a name to the
// set of its neighbours.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qorra_atlas/storage/graphs.hpp"

namespace qorra_atlas::analysis::detail {

// Calls `reach(name)` for every name reachable from `start` in 1 to
// `max_depth` steps, each once, in order of discovery (a name found at
// max_depth is reported but not expanded); never for `start` itself. The
// views handed to `reach` point into `next` and live as long as it does.
template <class Reach>
void breadth_first(const storage::TextMap<storage::TextSet>& next, std::string_view start,
                   std::size_t max_depth, Reach&& reach) {
  std::unordered_set<std::string_view> visited{start};
  std::deque<std::pair<std::string_view, std::size_t>> queue{{start, 0}};
  while (!queue.empty()) {
    auto [node, depth] = queue.front();
    queue.pop_front();
    if (depth >= max_depth) continue;
    auto it = next.find(node);
    if (it == next.end()) continue;
    for (const std::string& member : it->second) {
      if (!visited.insert(member).second) continue;
      reach(std::string_view(member));
      queue.emplace_back(member, depth + 1);
    }
  }
}

inline std::vector<std::string> reachable(const storage::TextMap<storage::TextSet>& next,
                                          std::string_view start, std::size_t max_depth) {
  std::vector<std::string> found;
  breadth_first(next, start, max_depth, [&](std::string_view name) { found.emplace_back(name); });
  return found;
}

}  // namespace qorra_atlas::analysis::detail
