// The JSON form of span hits, as span search and plain-text search hand them
// to Python. Includes nlohmann/json: include only where the JSON is built.
#pragma once

#include <expected>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "qorra_atlas/span_hit.hpp"

namespace qorra_atlas {

// Sets "score": a finite value as the float widened exactly to a double,
// anything else as null.
void serialize_score_field(nlohmann::json& object, float score);

// One object per hit (keys sorted); fails with "path contains invalid UTF-8
// characters" when a path is not valid UTF-8.
std::expected<nlohmann::json, std::string> span_hits_to_json(std::span<const SpanHit> hits);

}  // namespace qorra_atlas
