/*
 * Creates FirewallError values and renders them as text. Each named constructor sets kind and only
 * the fields that kind uses, and leaves every other field at its default. The two renderers read
 * back exactly those fields. to_string gives the one-line message shown to users. debug_string
 * gives a field-by-field form in which fmt's {:?} quotes and escapes the strings. Both switch over
 * every kind, so a new kind needs a constructor and a case in each renderer, or it renders as an
 * empty string.
 */
#include "qorra_firewall/error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qorra_core/error.hpp"
#include "qorra_core/utf8.hpp"

namespace qorra_firewall {

// Only package, pattern and reason are set, and the user message names all three in that order.
FirewallError FirewallError::blocked_pattern(std::string package, std::string pattern, std::string reason) {
  FirewallError e;
  e.kind = Kind::BlockedPattern;
  e.package = std::move(package);
  e.pattern = std::move(pattern);
  e.reason = std::move(reason);
  return e;
}
// The distance is stored as given and printed bare by both renderers; nothing here checks it
// against any threshold.
FirewallError FirewallError::typosquat(std::string package, std::string intended, std::size_t distance) {
  FirewallError e;
  e.kind = Kind::Typosquat;
  e.package = std::move(package);
  e.intended = std::move(intended);
  e.distance = distance;
  return e;
}
// The suggestions appear only in debug_string; the user message names just the module.
FirewallError FirewallError::internal_not_found(std::string module, std::vector<std::string> suggestions) {
  FirewallError e;
  e.kind = Kind::InternalNotFound;
  e.module = std::move(module);
  e.suggestions = std::move(suggestions);
  return e;
}
// Callers in policy.cpp pass either the displayed policy file path or the literal "config" as
// config_path.
FirewallError FirewallError::policy_error(std::string config_path, std::string reason) {
  FirewallError e;
  e.kind = Kind::PolicyError;
  e.config_path = std::move(config_path);
  e.reason = std::move(reason);
  return e;
}
FirewallError FirewallError::analysis_error(std::string file, std::string reason) {
  FirewallError e;
  e.kind = Kind::AnalysisError;
  e.file = std::move(file);
  e.reason = std::move(reason);
  return e;
}
FirewallError FirewallError::rules_not_found(std::string path) {
  FirewallError e;
  e.kind = Kind::RulesNotFound;
  e.path = std::move(path);
  return e;
}
FirewallError FirewallError::invalid_rule(std::string name, std::string reason) {
  FirewallError e;
  e.kind = Kind::InvalidRule;
  e.name = std::move(name);
  e.reason = std::move(reason);
  return e;
}
FirewallError FirewallError::yaml_parse(qorra_core::yaml::Error error) {
  FirewallError e;
  e.kind = Kind::YamlParse;
  e.yaml = std::move(error);
  return e;
}
// The OS message is looked up once, at construction, so both renderers later print the same text
// without consulting os_code again.
FirewallError FirewallError::io(int os_code) {
  FirewallError e;
  e.kind = Kind::Io;
  e.os_code = os_code;
  e.io_message = qorra_core::os_error_text(os_code);
  return e;
}

// The package text is stored raw, control characters included; escaping happens only when it is
// rendered.
FirewallError FirewallError::malformed_name(std::string package, std::string reason) {
  FirewallError e;
  e.kind = Kind::MalformedName;
  e.package = std::move(package);
  e.reason = std::move(reason);
  return e;
}

std::string FirewallError::to_string() const {
  switch (kind) {
    case Kind::BlockedPattern:
      return fmt::format("Package '{}' blocked by pattern '{}': {}", package, pattern, reason);
    case Kind::Typosquat:
      return fmt::format("Possible typosquatting: '{}' looks like '{}' (distance: {})", package, intended, distance);
    case Kind::InternalNotFound:
      return fmt::format("Internal import '{}' not found in codebase", module);
    case Kind::PolicyError:
      return fmt::format("Policy error in '{}': {}", config_path, reason);
    case Kind::AnalysisError:
      return fmt::format("Analysis error in '{}': {}", file, reason);
    case Kind::RulesNotFound:
      return fmt::format("Rules file not found: {}", path);
    case Kind::InvalidRule:
      return fmt::format("Invalid rule '{}': {}", name, reason);
    case Kind::YamlParse:
      // Delegates to the YAML error's own message, so the parse detail comes from that type.
      return fmt::format("YAML parse error: {}", yaml.to_string());
    case Kind::Io:
      return fmt::format("Firewall I/O error: {}", io_message);
    case Kind::MalformedName: {
      // The name is quoted with its control characters escaped, so the reason
      // shows what was passed and stays one line.
      std::string quoted;
      qorra_core::append_escaping_controls(quoted, package);
      return fmt::format("Malformed import name '{}': {}", quoted, reason);
    }
  }
  // Reached only when kind holds a value outside the enumerators; the message is then empty.
  return {};
}

std::string FirewallError::debug_string() const {
  switch (kind) {
    case Kind::BlockedPattern:
      // {:?} wraps each string in quotes and escapes special characters, so an empty reason still
      // shows as a visible pair of quotes.
      return fmt::format("BlockedPattern {{ package: {:?}, pattern: {:?}, reason: {:?} }}", package, pattern, reason);
    case Kind::Typosquat:
      return fmt::format("Typosquat {{ package: {:?}, intended: {:?}, distance: {} }}", package, intended, distance);
    case Kind::InternalNotFound:
      // fmt/ranges prints the vector as a bracketed list of quoted, escaped strings; an empty
      // vector prints as [].
      return fmt::format("InternalNotFound {{ module: {:?}, suggestions: {} }}", module, suggestions);
    case Kind::PolicyError:
      return fmt::format("PolicyError {{ config_path: {:?}, reason: {:?} }}", config_path, reason);
    case Kind::AnalysisError:
      return fmt::format("AnalysisError {{ file: {:?}, reason: {:?} }}", file, reason);
    case Kind::RulesNotFound:
      return fmt::format("RulesNotFound {{ path: {:?} }}", path);
    case Kind::InvalidRule:
      return fmt::format("InvalidRule {{ name: {:?}, reason: {:?} }}", name, reason);
    case Kind::YamlParse:
      return fmt::format("YamlParse({})", yaml.debug_string());
    case Kind::Io:
      // Both the raw OS code and the message captured at construction are shown.
      return fmt::format("Io(Error {{ code: {}, message: {:?} }})", os_code, io_message);
    case Kind::MalformedName:
      // No separate escaping step is needed here, unlike in to_string, because {:?} already
      // escapes control characters.
      return fmt::format("MalformedName {{ package: {:?}, reason: {:?} }}", package, reason);
  }
  return {};
}

}  // namespace qorra_firewall
