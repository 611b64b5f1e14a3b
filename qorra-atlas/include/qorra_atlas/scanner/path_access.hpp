// The path access check: may the engine read, parse or report this file?
//
// Two steps. The textual check (is_allowed) judges the path's text against
// the project's SecurityConfig without touching the file system: the path
// must lie inside the root with no ".." component and no NUL character, no
// component may be a denied directory, the extension must not be denied
// (and, in strict mode, must be allowed), and neither the relative path nor
// the file name may match a denied file pattern (an invalid pattern denies:
// the rules fail closed). The real-path check (is_real_path_allowed), for a
// file that is about to be opened, resolves every link and applies the same
// rules to where the file really is, which must also lie inside the root: a
// link in the project to ~/.ssh/id_rsa or into a denied directory is denied.
// open() does both and then makes sure the descriptor it returns is the file
// that was checked.
//
// A PathAccessPolicy is immutable once built (patterns are compiled once);
// share it between threads freely.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorra_atlas/scanner/glob.hpp"
#include "qorra_atlas/scanner/real_path.hpp"
#include "qorra_atlas/scanner/regular_file.hpp"
#include "qorra_core/config.hpp"
#include "qorra_core/error.hpp"

namespace qorra_atlas::scanner {

class PathAccessPolicy {
 public:
  // `canonical_root`: the project root as the Atlas keeps it (absolute, no links).
  PathAccessPolicy(std::filesystem::path canonical_root, qorra_core::SecurityConfig security);

  // Textual check of a path given absolute or relative to the root. Never
  // fails; logs WARN "Invalid denied_file_pattern; failing closed" (target
  // qorra_atlas) each time an invalid pattern decides.
  bool is_allowed(const std::filesystem::path& path) const;

  // Resolves `path` (absolute or relative to the root) through every link;
  // true when the real file exists, lies inside the root's real path and
  // passes the textual rules there. Does not repeat the textual check of
  // `path` itself.
  bool is_real_path_allowed(const std::filesystem::path& path) const;
  // The same answer, with the real paths of directories remembered in
  // `cache` across the calls of one walk.
  bool is_real_path_allowed(const std::filesystem::path& path, RealPathCache& cache) const;

  // Both checks, then opens the file (regular files only) and verifies that
  // what was opened is the file whose real path was checked. A denial is
  // AtlasError::Unavailable "Access to '{path}' is denied by security
  // configuration" (the full path, not recoverable); a file that cannot be
  // opened is AtlasError::Io.
  qorra_core::AtlasResult<RegularFile> open(const std::filesystem::path& path) const;

  // open() and then the whole content, at most `max` bytes (FileTooLarge beyond).
  qorra_core::AtlasResult<std::string> read(const std::filesystem::path& path, std::uint64_t max) const;

  // The root joined with `path` (an absolute `path` stands for itself).
  std::filesystem::path full_path(const std::filesystem::path& path) const;

  const std::filesystem::path& root() const { return root_; }
  const qorra_core::SecurityConfig& security() const { return security_; }

 private:
  struct CompiledPattern {
    std::string text;
    std::optional<GlobPattern> glob;  // empty when it did not compile
    std::string error;                // the compile error's display text
  };

  bool rules_allow(const std::vector<std::string_view>& relative) const;
  bool real_rules_allow(const std::optional<std::string>& real) const;

  std::filesystem::path root_;
  std::string real_root_;
  qorra_core::SecurityConfig security_;
  std::vector<CompiledPattern> patterns_;
};

// One-shot forms, for callers that keep only the root and the rules.
bool is_path_allowed(const std::filesystem::path& canonical_root, const qorra_core::SecurityConfig& security,
                     const std::filesystem::path& path);
bool check_real_path(const std::filesystem::path& canonical_root, const qorra_core::SecurityConfig& security,
                     const std::filesystem::path& path);

// "Access to '{path}' is denied by security configuration"
qorra_core::AtlasError access_denied_error(const std::filesystem::path& path);

}  // namespace qorra_atlas::scanner
