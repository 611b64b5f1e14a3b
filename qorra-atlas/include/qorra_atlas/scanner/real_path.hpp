// Real paths of many files of one tree, for the access check of a walk.
//
// realpath(3) asks the kernel about every ancestor of a path, each time
// resolving that ancestor's whole path again: a file n directories deep
// costs about n*n component lookups, and a walk of a tree n deep about n^3.
// RealPathCache remembers the real path of every directory it has resolved,
// so a file costs one lstat of its own path and a new directory one lstat
// of its own; anything that is a link is still resolved by realpath(3).
// Answers are the same as realpath(3) gives at the moment of the call for
// directories that do not change meanwhile: the cache suits one walk, not
// a long-lived object.
//
// Not thread-safe; one per walk.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qorra_atlas::scanner {

class RealPathCache {
 public:
  // The real path of `path` (absolute, or taken from the working directory
  // as realpath(3) does), or nullopt where realpath(3) fails.
  std::optional<std::string> resolve(const std::string& path);

 private:
  std::optional<std::string> resolve_dir(std::string_view dir);

  // Directory text as asked for -> its real path (nullopt: it does not resolve).
  std::unordered_map<std::string, std::optional<std::string>> dirs_;
};

// realpath(3) as an owned text; nullopt on failure (errno set).
std::optional<std::string> system_real_path(const std::string& path);

}  // namespace qorra_atlas::scanner
