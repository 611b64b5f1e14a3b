// The engine entry of the router topology: staleness gate, then the shared
// walk-and-parse driver, then the router tree.
#include "qorra_atlas/analysis/fastapi_router_topology.hpp"
#include "qorra_atlas/analysis/fastapi_walk.hpp"
#include "qorra_atlas/atlas.hpp"

namespace qorra_atlas {

qorra_core::AtlasResult<analysis::RouterTopology> Atlas::analyze_fastapi_router_topology() {
  if (auto gate = ensure_indexed(); !gate) return std::unexpected(std::move(gate.error()));
  auto entries = analysis::walk_fastapi_definitions(*this, analysis::kTopologyWalkEvents);
  if (!entries) return std::unexpected(std::move(entries.error()));
  return analysis::build_router_topology(*entries);
}

}  // namespace qorra_atlas
