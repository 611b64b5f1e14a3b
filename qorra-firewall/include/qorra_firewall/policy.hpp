// The firewall policy: which packages may be imported, which import paths are
// blocked and why, which prefixes mark the project's own modules, how
// typosquats are looked for, and the settings of an index-backed lookup.
//
// A Policy is a plain value: read once, owned by its firewall, never changed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qorra_firewall/error.hpp"

namespace qorra_firewall {

enum class PolicyMode : std::uint8_t { Strict, AuditOnly, Disabled };
enum class Severity : std::uint8_t { Critical, High, Medium, Low };

// "strict", "audit_only", "disabled": the policy-file text and `policy_mode`.
std::string_view policy_mode_text(PolicyMode mode);
// "Strict", "AuditOnly", "Disabled": the `mode` of the policy info.
std::string_view policy_mode_name(PolicyMode mode);
// "Critical", "High", "Medium", "Low" (file text and report text alike).
std::string_view severity_text(Severity severity);

struct BlockedPattern {
  std::string pattern;
  std::string reason;
  Severity severity = Severity::Medium;
  std::vector<std::string> alternatives;
  // True: also blocks every import path that begins with `pattern`.
  bool is_prefix_match = false;
  bool operator==(const BlockedPattern&) const = default;
};

struct KnownTypo {
  std::string actual;
  std::vector<std::string> typos;
  bool operator==(const KnownTypo&) const = default;
};

struct TypoDetectionConfig {
  bool enabled = true;
  std::uint64_t max_edit_distance = 2;
  std::vector<KnownTypo> known_typos;
  bool operator==(const TypoDetectionConfig&) const = default;
};

// "atlas.sqlite": the default `db_path` of the index-backed lookup settings.
std::string default_atlas_db_path();

namespace policy {
// Settings of an index-backed internal-import lookup (see internal_lookup.hpp).
struct AtlasConfig {
  bool enabled = true;
  std::string db_path = default_atlas_db_path();
  std::uint64_t cache_ttl = 300;  // seconds
  bool fail_open = true;
  bool operator==(const AtlasConfig&) const = default;
};
}  // namespace policy

struct Policy {
  std::string version = "1.0";
  PolicyMode mode = PolicyMode::Strict;
  std::vector<std::string> allowed_packages;  // as written; normalised before use
  std::vector<BlockedPattern> blocked_patterns;
  std::vector<std::string> allowed_internal_patterns;  // kept, never consulted
  TypoDetectionConfig typo_detection;
  policy::AtlasConfig atlas;
  std::vector<std::string> internal_prefixes;

  bool operator==(const Policy&) const = default;

  // Strict mode needs a non-empty allow list, and no entry may normalise to
  // the empty text. Fails with PolicyError whose config_path is "config".
  std::expected<void, FirewallError> validate() const;

  // The built-in policy used when a project has no usable policy file. A fresh value per call.
  static Policy production_defaults();
};

// Reads the text of a policy document. Any reader failure is YamlParse.
// Not validated.
std::expected<Policy, FirewallError> parse_policy(std::string_view yaml_text);

// `spec` trimmed of white space and cut before its first version or extras
// marker (< > = ! ~ [ or space) unless the marker comes first:
// "requests>=2.31" -> "requests", "uvicorn[standard]" -> "uvicorn", ">=1.0" unchanged.
std::string normalize_package_name(std::string_view spec);

// <project_root>/.qorra/firewall.yaml
std::filesystem::path policy_path(std::string_view project_root);

// Reads, parses and validates the policy file at `path`. A file that cannot be
// read (missing, a directory, no permission, not UTF-8) is PolicyError with
// the path as displayed and the read error's text.
std::expected<Policy, FirewallError> load_policy_file(const std::filesystem::path& path);

}  // namespace qorra_firewall
