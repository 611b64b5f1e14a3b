/*
 * Reads a firewall policy from YAML and checks it before use. The EnumTexts specialisations map
 * YAML scalars to the mode and severity enums. Each Reader specialisation describes one record's
 * keys for qorra_core::yaml::read_document, which parse_policy uses to build a whole Policy.
 * load_policy_file chains the steps: read the text up to a size limit, parse it, then validate.
 * Each step's failure becomes a FirewallError, so the caller sees a single error type.
 */
#include "qorra_firewall/policy.hpp"

#include "qorra_core/config.hpp"
#include "qorra_core/utf8.hpp"
#include "qorra_core/error.hpp"
#include "qorra_core/yaml/record.hpp"
#include "read_text_file.hpp"
#include "text.hpp"

namespace qorra_core::yaml {

using qorra_firewall::PolicyMode;
using qorra_firewall::Severity;

// In YAML the mode is written in lowercase with an underscore, unlike the capitalised names
// policy_mode_name returns.
template <>
struct EnumTexts<PolicyMode> {
  static constexpr std::array<std::pair<std::string_view, PolicyMode>, 3> values{{
      {"strict", PolicyMode::Strict},
      {"audit_only", PolicyMode::AuditOnly},
      {"disabled", PolicyMode::Disabled},
  }};
};

// Severity is matched against these capitalised spellings, the same texts severity_text produces.
template <>
struct EnumTexts<Severity> {
  static constexpr std::array<std::pair<std::string_view, Severity>, 4> values{{
      {"Critical", Severity::Critical},
      {"High", Severity::High},
      {"Medium", Severity::Medium},
      {"Low", Severity::Low},
  }};
};

template <>
struct Reader<qorra_firewall::BlockedPattern> {
  static Status read(const Node& node, qorra_firewall::BlockedPattern& out) {
    using T = qorra_firewall::BlockedPattern;
    // The spec is a function-local static, built once on first use with initialisation that C++
    // makes thread-safe. Only pattern and reason are declared with required; the other keys use
    // field.
    static const auto spec = RecordSpec<T>("BlockedPattern")
                                 .required("pattern", &T::pattern)
                                 .required("reason", &T::reason)
                                 .field("severity", &T::severity)
                                 .field("alternatives", &T::alternatives)
                                 .field("is_prefix_match", &T::is_prefix_match);
    return spec.read(node, out);
  }
};

template <>
struct Reader<qorra_firewall::KnownTypo> {
  static Status read(const Node& node, qorra_firewall::KnownTypo& out) {
    using T = qorra_firewall::KnownTypo;
    static const auto spec = RecordSpec<T>("KnownTypo").required("actual", &T::actual).required("typos", &T::typos);
    return spec.read(node, out);
  }
};

template <>
struct Reader<qorra_firewall::TypoDetectionConfig> {
  static Status read(const Node& node, qorra_firewall::TypoDetectionConfig& out) {
    using T = qorra_firewall::TypoDetectionConfig;
    static const auto spec = RecordSpec<T>("TypoDetectionConfig")
                                 .field("enabled", &T::enabled)
                                 .field("max_edit_distance", &T::max_edit_distance)
                                 .field("known_typos", &T::known_typos);
    return spec.read(node, out);
  }
};

template <>
struct Reader<qorra_firewall::policy::AtlasConfig> {
  static Status read(const Node& node, qorra_firewall::policy::AtlasConfig& out) {
    using T = qorra_firewall::policy::AtlasConfig;
    static const auto spec = RecordSpec<T>("AtlasConfig")
                                 .field("enabled", &T::enabled)
                                 .field("db_path", &T::db_path)
                                 .field("cache_ttl", &T::cache_ttl)
                                 .field("fail_open", &T::fail_open);
    return spec.read(node, out);
  }
};

template <>
struct Reader<qorra_firewall::Policy> {
  static Status read(const Node& node, qorra_firewall::Policy& out) {
    using T = qorra_firewall::Policy;
    // Every Policy key is declared with field and none with required.
    static const auto spec = RecordSpec<T>("Policy")
                                 .field("version", &T::version)
                                 .field("mode", &T::mode)
                                 .field("allowed_packages", &T::allowed_packages)
                                 .field("blocked_patterns", &T::blocked_patterns)
                                 .field("allowed_internal_patterns", &T::allowed_internal_patterns)
                                 .field("typo_detection", &T::typo_detection)
                                 .field("atlas", &T::atlas)
                                 .field("internal_prefixes", &T::internal_prefixes);
    return spec.read(node, out);
  }
};

}  // namespace qorra_core::yaml

namespace qorra_firewall {

// Returns the YAML spelling, so it round-trips through the EnumTexts table above; out-of-range
// values read as "strict".
std::string_view policy_mode_text(PolicyMode mode) {
  switch (mode) {
    case PolicyMode::Strict:
      return "strict";
    case PolicyMode::AuditOnly:
      return "audit_only";
    case PolicyMode::Disabled:
      return "disabled";
  }
  return "strict";
}

std::string_view policy_mode_name(PolicyMode mode) {
  switch (mode) {
    case PolicyMode::Strict:
      return "Strict";
    case PolicyMode::AuditOnly:
      return "AuditOnly";
    case PolicyMode::Disabled:
      return "Disabled";
  }
  return "Strict";
}

// Out-of-range values render as "Medium".
std::string_view severity_text(Severity severity) {
  switch (severity) {
    case Severity::Critical:
      return "Critical";
    case Severity::High:
      return "High";
    case Severity::Medium:
      return "Medium";
    case Severity::Low:
      return "Low";
  }
  return "Medium";
}

std::string default_atlas_db_path() { return "atlas.sqlite"; }

// Trims the spec, then cuts at the first version, extras or space character. " requests>=2.0 "
// becomes "requests", and "pandas[sql]" becomes "pandas". When the first character is itself one
// of those, as in ">=1.0", the cut is at 0 and the whole trimmed text is kept. So only a spec that
// trims to nothing normalises to empty.
std::string normalize_package_name(std::string_view spec) {
  const std::string_view trimmed = text::trim(spec);
  const std::size_t cut = trimmed.find_first_of("<>=!~[ ");
  if (cut == std::string_view::npos || cut == 0) return std::string(trimmed);
  return std::string(trimmed.substr(0, cut));
}

// Strict mode needs at least one allowed package. Because normalize_package_name keeps text that
// starts with an operator, only entries that trim to nothing are rejected. Errors use the literal
// "config" as their path.
std::expected<void, FirewallError> Policy::validate() const {
  if (allowed_packages.empty() && mode == PolicyMode::Strict) {
    return std::unexpected(FirewallError::policy_error("config", "No allowed packages in strict mode"));
  }
  for (const std::string& entry : allowed_packages) {
    if (normalize_package_name(entry).empty()) {
      return std::unexpected(
          FirewallError::policy_error("config", "allowed_packages contains empty or invalid entries"));
    }
  }
  return {};
}

std::expected<Policy, FirewallError> parse_policy(std::string_view yaml_text) {
  auto policy = qorra_core::yaml::read_document<Policy>(yaml_text);
  if (!policy) return std::unexpected(FirewallError::yaml_parse(std::move(policy.error())));
  return std::move(*policy);
}

// For a project root of "/proj" this gives "/proj/.qorra/firewall.yaml"; nothing here checks that
// the file exists.
std::filesystem::path policy_path(std::string_view project_root) {
  return std::filesystem::path(project_root) / ".qorra" / "firewall.yaml";
}


// Reading is capped at kMaxConfigFileSize. A read failure carries the displayed path. A YAML
// failure passes through as a YamlParse error. A policy that parses but fails validate is also
// rejected, so Firewall falls back to the defaults in that case too.
std::expected<Policy, FirewallError> load_policy_file(const std::filesystem::path& path) {
  auto text = read_text_file(path, qorra_core::kMaxConfigFileSize);
  if (!text) return std::unexpected(FirewallError::policy_error(qorra_core::path_display(path), text.error()));
  auto policy = parse_policy(*text);
  if (!policy) return policy;
  if (auto ok = policy->validate(); !ok) return std::unexpected(std::move(ok.error()));
  return policy;
}

}  // namespace qorra_firewall
