// The project configuration read from <root>/.qorra/config.toml.
//
// Every key has a default; a file that cannot be used gives the complete
// defaults (and one WARN event naming the file and the reason). Plain values,
// owned by whoever holds them; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorra_core {

// Configuration and policy files larger than this are refused like any other
// unusable file: real ones are a few kilobytes, and a huge (or sparse) file
// must cost neither the process's memory nor minutes of parsing.
inline constexpr std::uint64_t kMaxConfigFileSize = 1024 * 1024;

// Deepest nesting (table-header and dotted-key parts, arrays, inline tables)
// accepted in config.toml; a deeper document is refused like a syntax error.
inline constexpr std::size_t kMaxConfigDepth = 128;

struct AtlasConfig {
  std::vector<std::string> ignore_patterns;
  std::uint64_t max_file_size;
  std::uint64_t parallel_workers;
  std::string db_filename;
  bool incremental;
  bool extract_docstrings;
  bool detect_endpoints;
  bool detect_contracts;
  bool auto_scan_on_first_search;
  bool track_git_commit;

  static AtlasConfig defaults();
  bool operator==(const AtlasConfig&) const = default;
};

// File-access rules applied to every file the engine opens or reports.
struct SecurityConfig {
  std::vector<std::string> allowed_extensions;  // without the dot
  std::vector<std::string> denied_extensions;
  std::vector<std::string> denied_directories;
  std::vector<std::string> denied_file_patterns;  // glob patterns
  bool strict_mode;

  static SecurityConfig defaults();
  bool operator==(const SecurityConfig&) const = default;
};

struct LoggingConfig {
  std::string level;
  std::string format;
  bool include_location;
  bool include_target;

  static LoggingConfig defaults();
  bool operator==(const LoggingConfig&) const = default;
};

struct FirewallConfig {
  bool enabled;
  std::optional<std::filesystem::path> allowed_deps_file;
  std::optional<std::filesystem::path> blocked_deps_file;
  bool typosquat_detection;
  double typosquat_threshold;

  static FirewallConfig defaults();
  bool operator==(const FirewallConfig&) const = default;
};

struct GovernanceConfig {
  bool require_index;
  std::vector<std::string> critical_paths;
  std::uint64_t min_artifacts_per_critical_path;
  bool fail_closed_on_unavailable;
  std::uint64_t max_index_age_seconds;

  static GovernanceConfig defaults();
  bool operator==(const GovernanceConfig&) const = default;
};

struct Config {
  AtlasConfig atlas;
  SecurityConfig security;
  LoggingConfig logging;
  FirewallConfig firewall;
  GovernanceConfig governance;

  static Config defaults();
  bool operator==(const Config&) const = default;

  // Reads <root>/.qorra/config.toml. Never fails: a missing file gives the
  // defaults silently; a file that exists but cannot be used gives the
  // defaults and logs one WARN under qorra_core naming the file and reason.
  static Config load(const std::filesystem::path& canonical_root);

  // Parses TOML text into a Config; on failure returns nullopt and, when
  // `error` is given, a description of what was wrong.
  static std::optional<Config> from_toml(std::string_view text, std::string* error = nullptr);
};

}  // namespace qorra_core
