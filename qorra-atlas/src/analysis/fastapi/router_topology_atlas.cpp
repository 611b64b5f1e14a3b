// The engine entry of the router topology: staleness gate, then the shared
// walk-and-parse driver, then the router tree, inside the operation's span.
#include "capsule_texts.hpp"
#include "qorra_atlas/analysis/fastapi_router_topology.hpp"
#include "qorra_atlas/analysis/fastapi_walk.hpp"
#include "qorra_atlas/atlas.hpp"
#include "qorra_core/logging.hpp"

namespace qorra_atlas::analysis {
namespace {

qorra_core::AtlasResult<RouterTopology> topology(Atlas& atlas) {
  if (auto gate = atlas.ensure_indexed(); !gate) return std::unexpected(std::move(gate.error()));
  auto entries = walk_fastapi_definitions(atlas, kTopologyWalkEvents);
  if (!entries) return std::unexpected(std::move(entries.error()));
  return build_router_topology(*entries);
}

}  // namespace

qorra_core::AtlasResult<RouterTopology> analyze_fastapi_router_topology(Atlas& atlas) {
  qorra_core::logging::Span span(capsule_texts::kLogTarget, "analyze_fastapi_router_topology");
  auto result = topology(atlas);
  if (!result) QORRA_ERROR(capsule_texts::kLogTarget, "", {"error", result.error().to_string()});
  return result;
}

}  // namespace qorra_atlas::analysis
