// The validator's answer for one import text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "qorra_firewall/error.hpp"

namespace qorra_firewall {

struct ValidationOutcome {
  enum class Kind : std::uint8_t { Allowed, Blocked, Typosquat, Unknown };

  Kind kind = Kind::Unknown;
  // Blocked: why (a BlockedPattern from the pattern step, InternalNotFound from an internal lookup).
  std::optional<FirewallError> error;
  // Typosquat: the known package the text resembles, and the edit distance.
  std::string intended;
  std::size_t distance = 0;

  static ValidationOutcome allowed() { return {Kind::Allowed, std::nullopt, {}, 0}; }
  static ValidationOutcome unknown() { return {Kind::Unknown, std::nullopt, {}, 0}; }
  static ValidationOutcome blocked(FirewallError error) { return {Kind::Blocked, std::move(error), {}, 0}; }
  static ValidationOutcome typosquat(std::string intended, std::size_t distance) {
    return {Kind::Typosquat, std::nullopt, std::move(intended), distance};
  }
};

}  // namespace qorra_firewall
