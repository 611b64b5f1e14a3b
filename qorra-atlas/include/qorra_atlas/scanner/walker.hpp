// The project walk: every Python file under a root that survives the ignore
// files found in the tree (and above it), the project's IgnoreFilter and the
// size limit, in the order the walk meets them.
//
// Ignore files, all with gitignore rules: .qorraignore and .ignore in every
// directory; inside a git repository (below a directory holding .git or .jj)
// also .gitignore, the repository's info/exclude and the user's global
// excludes file (core.excludesFile in the git config files, else
// $XDG_CONFIG_HOME/git/ignore or ~/.config/git/ignore). Each is read in every
// directory the walk enters and in the root's ancestors (.gitignore only up
// to the repository's top). Precedence: any .qorraignore decides before any
// .ignore, before any .gitignore, then the exclude file, then the global
// file; within one kind the deepest file with a matching line decides, and
// within a file its last matching line; a '!' line re-includes, a hidden
// entry too. A nested repository starts afresh: the .gitignore files of the
// enclosing one do not reach into it.
//
// Hidden entries (names starting with '.') are skipped, links are not
// followed into directories, directories the ignore files exclude are never
// entered, and only regular files (a link to one counts) are listed: a FIFO
// or a link to a device named x.py is passed over, never opened.
//
// Order: depth first, a directory's contents right after it, the entries of
// one directory in the order the file system lists them (no sorting).
//
// Everything runs on the calling thread; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qorra_atlas/file_identity.hpp"
#include "qorra_atlas/scanner/ignore_filter.hpp"
#include "qorra_core/config.hpp"
#include "qorra_core/error.hpp"

namespace qorra_atlas::scanner {

struct WalkerConfig {
  std::filesystem::path root;
  IgnoreFilter filter;
  std::uint64_t max_file_size = 1000000;  // larger files are left out
  std::uint64_t parallel_workers = 4;     // accepted for configuration; the walk is sequential
  bool follow_links = false;              // enter links to directories (loops are reported)
  bool include_hidden = false;
};

// The configuration every caller walks with: the filter of `root` and the
// configured ignore_patterns, max_file_size and parallel_workers, links not
// followed, hidden entries skipped.
qorra_core::AtlasResult<WalkerConfig> walker_config_for(const std::filesystem::path& root,
                                                        const qorra_core::AtlasConfig& atlas);

// One listed file with what the walk learnt of it (links followed).
struct WalkedFile {
  std::filesystem::path path;    // the root joined with the components below it
  FileIdentity identity;         // for telling whether it changed since
  std::uint64_t links = 0;       // hard links to the file
  bool through_link = false;     // listed through a symbolic link
};

enum class WalkControl { Continue, Stop };
enum class WalkOutcome { Completed, Stopped };

struct WalkCallbacks {
  // Called for each listed file in walk order; Stop ends the walk.
  std::function<WalkControl(const WalkedFile&)> on_file;
  // Polled before each entry (directories and other files too); true ends
  // the walk before that entry. Lets a caller keep a time budget.
  std::function<bool()> should_stop;
  // When set, a Python file whose modification time (links followed) is at
  // or before this many seconds since the epoch is passed over before the
  // filter and size checks and is not handed to on_file: a caller that only
  // looks for files changed since a given time skips the per-file work for
  // all the others. Which files reach on_file is otherwise unchanged.
  std::optional<std::int64_t> newer_than;
  // Called with each directory's path (the root first) just before the walk
  // lists it, so a caller can start watching it for changes.
  std::function<void(const std::string& dir)> on_directory;
  // When set, the IgnoreFilter is not asked: the caller judges the files it
  // is handed with config.filter itself (on other threads, say). The size
  // and file-type checks still apply.
  bool caller_applies_filter = false;
  // Whether a walk that runs to its end logs DEBUG "Found Python files" with
  // the number of files handed to on_file (a probe that looks at a subset
  // turns it off).
  bool report_found = true;
};

// The full walk. Fails with AtlasError::Walk (path = the root) when a
// directory cannot be listed, when an ignore file in an ancestor of the root
// cannot be read or holds a line that does not compile, or when a loop of
// links is met (only with follow_links); nothing is returned then.
qorra_core::AtlasResult<std::vector<std::filesystem::path>> walk_python_files(const WalkerConfig& config);

// The same walk, file by file. Errors as above; files already handed to
// on_file stay handed.
qorra_core::AtlasResult<WalkOutcome> walk_python_files_each(const WalkerConfig& config,
                                                            const WalkCallbacks& callbacks);

}  // namespace qorra_atlas::scanner
