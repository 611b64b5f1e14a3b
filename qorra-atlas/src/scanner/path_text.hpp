// Path texts as lists of components, for the scanner's textual checks.
// Private to the scanner library.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace qorra_atlas::scanner::detail {

// The components of a '/'-separated path; empty components (leading '/',
// doubled or trailing separators) are dropped. Views into `path`.
inline std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    if (i > start) out.push_back(path.substr(start, i - start));
  }
  return out;
}

inline bool has_prefix(const std::vector<std::string_view>& components, const std::vector<std::string_view>& prefix) {
  if (prefix.size() > components.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (components[i] != prefix[i]) return false;
  }
  return true;
}

}  // namespace qorra_atlas::scanner::detail
