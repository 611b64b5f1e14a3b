// FirewallError: the one error type of the dependency firewall.
//
// It is both a failure value (an unusable policy file, a failed internal
// lookup) and the payload of a blocked import, whose display text becomes the
// reason users see. A plain owned value; display never fails; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qorra_core/yaml/node.hpp"

namespace qorra_firewall {

struct FirewallError {
  enum class Kind : std::uint8_t {
    BlockedPattern,
    Typosquat,
    InternalNotFound,
    PolicyError,
    AnalysisError,
    RulesNotFound,
    InvalidRule,
    YamlParse,
    Io,
    // An import text that names no module: white space, a control character
    // or an empty dotted part. Carries `package` and `reason`.
    MalformedName,
  };

  Kind kind = Kind::Io;
  std::string package;      // BlockedPattern, Typosquat, MalformedName
  std::string pattern;      // BlockedPattern
  std::string reason;       // BlockedPattern, PolicyError, AnalysisError, InvalidRule, MalformedName
  std::string intended;     // Typosquat
  std::size_t distance = 0;  // Typosquat
  std::string module;                    // InternalNotFound
  std::vector<std::string> suggestions;  // InternalNotFound
  std::string config_path;  // PolicyError
  std::string file;         // AnalysisError
  std::string path;         // RulesNotFound
  std::string name;         // InvalidRule
  qorra_core::yaml::Error yaml;  // YamlParse
  int os_code = 0;          // Io: errno, 0 when not an OS error
  std::string io_message;   // Io: the error's display text

  static FirewallError blocked_pattern(std::string package, std::string pattern, std::string reason);
  static FirewallError typosquat(std::string package, std::string intended, std::size_t distance);
  static FirewallError internal_not_found(std::string module, std::vector<std::string> suggestions);
  static FirewallError policy_error(std::string config_path, std::string reason);
  static FirewallError analysis_error(std::string file, std::string reason);
  static FirewallError rules_not_found(std::string path);
  static FirewallError invalid_rule(std::string name, std::string reason);
  static FirewallError yaml_parse(qorra_core::yaml::Error error);
  // An operating-system error, shown as "<strerror> (os error <n>)".
  static FirewallError io(int os_code);
  static FirewallError malformed_name(std::string package, std::string reason);

  // The text users see (reasons, RuntimeError messages, the fallback warning).
  std::string to_string() const;
  // Kind name and fields by name, e.g. InternalNotFound { module: "a.b", suggestions: ["x"] }.
  std::string debug_string() const;
};

}  // namespace qorra_firewall
