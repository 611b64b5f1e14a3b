/*
 * Builds the built-in configuration that is used whenever no config file applies. Each section's
 * defaults() returns an aggregate filled by designated initializers, and Config::defaults() puts
 * the five sections together. Config::from_toml and Config::load in config_load.cpp start from
 * Config::defaults() and read a file's values over it, so any key a file leaves out keeps the
 * value set here.
 */
#include "qorra_core/config.hpp"

namespace qorra_core {

AtlasConfig AtlasConfig::defaults() {
  // The designated initializers must follow the declaration order of AtlasConfig's members, or the
  // code does not compile.
  return AtlasConfig{
      .ignore_patterns = {"__pycache__", ".venv", "venv", "node_modules", ".git", ".tox", ".pytest_cache",
                          ".mypy_cache", "*.egg-info"},
      .max_file_size = 1000000,
      .parallel_workers = 4,
      .db_filename = "atlas.sqlite",
      .incremental = true,
      .extract_docstrings = true,
      .detect_endpoints = true,
      .detect_contracts = true,
      .auto_scan_on_first_search = true,
      .track_git_commit = true,
  };
}

SecurityConfig SecurityConfig::defaults() {
  // A file that sets any of these lists replaces the whole list, because the TOML reader assigns a
  // new vector and does not merge.
  return SecurityConfig{
      .allowed_extensions = {"py", "pyi", "md", "rst", "txt", "yaml", "yml", "toml", "json"},
      .denied_extensions = {"pem", "key", "crt", "p12", "pfx", "jks", "keystore"},
      .denied_directories = {"secrets", "certs", "certificates", "private", ".ssh"},
      .denied_file_patterns = {".env", ".env.*", "*.secret", "*.secrets", "id_rsa*", "id_ed25519*", "*password*",
                               "*credentials*"},
      .strict_mode = false,
  };
}

LoggingConfig LoggingConfig::defaults() {
  return LoggingConfig{.level = "info", .format = "pretty", .include_location = false, .include_target = true};
}

FirewallConfig FirewallConfig::defaults() {
  return FirewallConfig{.enabled = false,
                        .allowed_deps_file = std::nullopt,
                        .blocked_deps_file = std::nullopt,
                        .typosquat_detection = true,
                        .typosquat_threshold = 0.8};
}

GovernanceConfig GovernanceConfig::defaults() {
  // critical_paths starts empty, so a default configuration names no critical path.
  return GovernanceConfig{.require_index = false,
                          .critical_paths = {},
                          .min_artifacts_per_critical_path = 1,
                          .fail_closed_on_unavailable = false,
                          .max_index_age_seconds = 0};
}

// The arguments are positional, so their order must match the order of Config's members.
Config Config::defaults() {
  return Config{AtlasConfig::defaults(), SecurityConfig::defaults(), LoggingConfig::defaults(),
                FirewallConfig::defaults(), GovernanceConfig::defaults()};
}

}  // namespace qorra_core
