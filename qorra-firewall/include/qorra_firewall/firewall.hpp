// The firewall of one project: its policy (the project's policy file or the
// production defaults), the validator built from it, and every answer the
// Python class Firewall gives, as plain structs in the key order of its
// dictionaries. The Python class only converts arguments, calls one method
// and turns the struct into a dict (or a CallError into RuntimeError).
//
// Log events (target qorra_native::firewall): WARN when the policy file is
// unusable, INFO "Firewall initialized" after construction, DEBUG "Import
// checked" from check_import, INFO "File analyzed" from analyze_file.
//
// A Firewall never changes after construction. It holds no internal lookup
// unless one is attached at construction. Methods are const; only
// config_source/config_path look at the file system again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorra_firewall/internal_lookup.hpp"
#include "qorra_firewall/policy.hpp"
#include "qorra_firewall/validator.hpp"

namespace qorra_firewall {

// A failure that the Python class raises as RuntimeError with `message`.
struct CallError {
  std::string message;
};

// "allowed", "blocked", "typosquat", "unknown".
std::string_view outcome_status(ValidationOutcome::Kind kind);

// check_import: keys allowed, status, reason, suggestion.
struct ImportCheck {
  bool allowed = false;
  std::string_view status;
  std::string reason;
  std::string suggestion;
};

// One item of check_imports: keys import, allowed, status, reason.
struct ImportListEntry {
  std::string import_path;
  bool allowed = false;
  std::string_view status;
  std::string reason;
};

// One violation of analyze_file: keys import, line, status, reason, and
// suggestion only when present (typosquats).
struct Violation {
  std::string import_path;
  std::uint32_t line = 0;
  std::string_view status;
  std::string reason;
  std::optional<std::string> suggestion;
};

// analyze_file: keys file_path, imports_found, violations, passed.
struct FileAnalysis {
  std::string file_path;
  std::size_t imports_found = 0;
  std::vector<Violation> violations;
  bool passed = true;
};

// check_typosquat: keys is_typosquat, intended_package, similarity.
struct TyposquatCheck {
  bool is_typosquat = false;
  std::string intended_package;
  double similarity = 0.0;
};

// One item of get_blocked_patterns: keys pattern, reason, severity.
struct BlockedPatternInfo {
  std::string pattern;
  std::string reason;
  std::string_view severity;
};

// list_rules, keys in this order.
struct RulesReport {
  std::vector<std::string> allowed_packages;
  std::vector<BlockedPatternInfo> blocked_patterns;
  std::vector<std::string> internal_prefixes;
  std::string_view policy_mode;
  bool typo_detection_enabled = true;
  bool atlas_enabled = true;
  std::string version;
  std::string_view config_source;
  std::string config_path;
};

// get_policy_info, keys in this order.
struct PolicyInfo {
  std::string version;
  std::string_view mode;
  std::size_t allowed_packages_count = 0;
  std::size_t blocked_patterns_count = 0;
  std::size_t internal_prefixes_count = 0;
  bool typo_detection_enabled = true;
  bool atlas_enabled = true;
  std::string_view config_source;
  std::string config_path;
};

// The 26 names that check_typosquat compares against, in order.
std::span<const std::string_view> popular_packages();

// The popularity check that needs no policy. `lowered_name` must already be
// lower-cased with the full Unicode mapping (the Python class passes
// `str.lower()` of its argument). A match is the first popular name with
// 0.8 <= 1 - distance / max(byte lengths) < 1.0; an exact match, or a name
// starting with '.', stops with no match.
TyposquatCheck check_typosquat(std::string_view lowered_name);

class Firewall {
 public:
  // Loads <project_root>/.qorra/firewall.yaml, falling back to the production
  // defaults (with a WARN event) when it cannot be read, parsed or validated.
  // `project_root` is kept as given. Never fails.
  explicit Firewall(std::string project_root, std::shared_ptr<InternalImportLookup> lookup = nullptr);

  const std::string& project_root() const { return project_root_; }
  const Policy& policy() const { return policy_; }
  const ImportValidator& validator() const { return validator_; }
  // The error that made the firewall fall back to the defaults, if it did.
  const std::optional<FirewallError>& load_error() const { return load_error_; }

  std::expected<ImportCheck, CallError> check_import(std::string_view import_path) const;
  std::expected<std::vector<ImportListEntry>, CallError> check_imports(std::span<const std::string> imports) const;
  std::expected<std::vector<ImportListEntry>, CallError> check_imports(std::span<const std::string_view> imports) const;
  // Reads `file_path` as given (relative to the process's working directory).
  std::expected<FileAnalysis, CallError> analyze_file(std::string_view file_path) const;

  std::string_view policy_mode() const { return policy_mode_text(policy_.mode); }
  const std::vector<std::string>& allowed_packages() const { return policy_.allowed_packages; }
  std::vector<BlockedPatternInfo> blocked_patterns() const;
  RulesReport list_rules() const;
  PolicyInfo policy_info() const;
  // Firewall(project_root='...', mode='...')
  std::string repr() const;

 private:
  struct ConfigSource {
    std::string_view source;
    std::string path;
  };
  // "file" with its path while the policy file's policy is in force;
  // "production_defaults" otherwise, with the path of a file that exists now
  // (a rejected one, or one created since) or "".
  ConfigSource config_source() const;

  std::string project_root_;
  std::filesystem::path policy_path_;
  std::optional<FirewallError> load_error_;  // set before policy_ is chosen
  Policy policy_;
  ImportValidator validator_;
};

}  // namespace qorra_firewall
