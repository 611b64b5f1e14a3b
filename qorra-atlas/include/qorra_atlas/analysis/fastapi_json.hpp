// The JSON documents of the truth capsule and the router topology, as the
// Python layer hands them on. Includes nlohmann/json: include only where the
// JSON is built.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "qorra_atlas/analysis/fastapi_router_topology.hpp"
#include "qorra_atlas/analysis/fastapi_truth_capsule.hpp"

namespace qorra_atlas::analysis {

// Every key always present, absent optional texts as null, scores through
// serialize_score_field. Fails with the writer's message when a text is not
// valid UTF-8.
std::expected<nlohmann::json, std::string> truth_capsule_to_json(const TruthCapsule& capsule);
std::expected<nlohmann::json, std::string> router_topology_to_json(const RouterTopology& topology);

}  // namespace qorra_atlas::analysis
