/*
 * Converts span hits to a JSON array, one object per hit in input order, with an absent kind or
 * snippet written as null. A hit whose path is not valid UTF-8 fails the whole call, so no partial
 * array is returned.
 */
#include "qorra_atlas/span_json.hpp"

#include <cmath>

#include "qorra_core/utf8.hpp"

namespace qorra_atlas {

void serialize_score_field(nlohmann::json& object, float score) {
  // JSON has no NaN or infinity, so such scores are written as null.
  if (std::isfinite(score)) {
    object["score"] = static_cast<double>(score);
  } else {
    object["score"] = nullptr;
  }
}

std::expected<nlohmann::json, std::string> span_hits_to_json(std::span<const SpanHit> hits) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& hit : hits) {
    const std::string& path = hit.file_path.native();
    if (!qorra_core::is_valid_utf8(path)) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
    nlohmann::json obj = nlohmann::json::object();
    obj["file_path"] = path;
    obj["line_start"] = hit.line_start;
    obj["line_end"] = hit.line_end;
    obj["kind"] = hit.kind ? nlohmann::json(*hit.kind) : nlohmann::json(nullptr);
    serialize_score_field(obj, hit.score);
    obj["evidence_type"] = std::string(evidence_type_text(hit.evidence_type));
    obj["snippet"] = hit.snippet ? nlohmann::json(*hit.snippet) : nlohmann::json(nullptr);
    out.push_back(std::move(obj));
  }
  return out;
}

}  // namespace qorra_atlas
