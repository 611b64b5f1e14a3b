// The JSON forms of the scaling policy and the scaling report, as Python
// receives them (through json_to_py: keys in ascending byte order). Every key
// is always written; an absent value is null, an empty list [].
// Includes nlohmann/json: include only where the JSON is built.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "qorra_atlas/analysis/fastapi_scaling.hpp"
#include "qorra_atlas/analysis/fastapi_scaling_policy.hpp"

namespace qorra_atlas::analysis {

// Fail only with the JSON writer's message.
std::expected<nlohmann::json, std::string> scaling_policy_to_json(const FastapiScalingPolicy& policy);
std::expected<nlohmann::json, std::string> scaling_report_to_json(const ScalingReport& report);

}  // namespace qorra_atlas::analysis
