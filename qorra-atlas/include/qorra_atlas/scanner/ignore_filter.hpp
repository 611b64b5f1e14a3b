// The project's own ignore rules for Python files found by the walk: the
// built-in directory names (virtual environments, caches, build output, VCS
// metadata) and the glob patterns of <root>/.qorraignore and the configured
// ignore_patterns.
//
// Built once per caller run from the project root; immutable afterwards and
// safe to read from any thread.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qorra_atlas/scanner/glob.hpp"
#include "qorra_core/error.hpp"

namespace qorra_atlas::scanner {

inline constexpr std::array<std::string_view, 26> kDefaultIgnoredDirs = {
    "venv",  ".venv", "env",          ".env",          "virtualenv",  ".virtualenv", "__pycache__",
    "*.egg-info", "dist", "build",    "eggs",          ".eggs",       ".git",        ".hg",
    ".svn",  ".idea", ".vscode",      "node_modules",  ".tox",        ".nox",        ".pytest_cache",
    ".mypy_cache", ".ruff_cache", ".qorra", "qorra-[0-9]*", "site-packages",
};

class IgnoreFilter {
 public:
  // The built-in names alone, with no root: every component is compared.
  IgnoreFilter() = default;

  // Reads <root>/.qorraignore (one glob per line; lines trimmed, blank and '#'
  // lines skipped) and compiles `custom_patterns` as given. A missing,
  // unreadable or non-UTF-8 file and a pattern that does not compile only
  // contribute nothing, so this never fails in practice.
  static qorra_core::AtlasResult<IgnoreFilter> create(const std::filesystem::path& root,
                                                      const std::vector<std::string>& custom_patterns);

  // True when the file at `path` (as the walk yields it: the root joined with
  // the components below it) is to be left out. The built-in names are
  // compared with the components below the root only, so a project kept
  // under a directory called "build" or "env" is still indexed; the patterns
  // are tried against the whole path text and against the file name.
  bool is_ignored(const std::filesystem::path& path) const;

  const std::vector<GlobPattern>& patterns() const { return patterns_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::vector<GlobPattern> patterns_;
  std::vector<GlobPattern> default_globs_;  // the built-in names that hold '*'
};

}  // namespace qorra_atlas::scanner
