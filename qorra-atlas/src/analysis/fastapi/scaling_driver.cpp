// The scaling analysis from the engine's side: the staleness gate, the
// policy, the walk and parse, the call graph, then the analysis.
#include "qorra_atlas/analysis/fastapi_scaling.hpp"
#include "qorra_atlas/atlas.hpp"
#include "qorra_core/logging.hpp"

namespace qorra_atlas::analysis {
using qorra_core::AtlasResult;

namespace {

constexpr const char* kTarget = "qorra_atlas";

AtlasResult<ScalingReport> analyze(Atlas& atlas) {
  if (auto gate = atlas.ensure_indexed(); !gate) return std::unexpected(std::move(gate.error()));
  auto policy = load_scaling_policy(atlas.root());
  if (!policy) return std::unexpected(std::move(policy.error()));
  auto entries = walk_fastapi_definitions(atlas, kScalingWalkEvents);
  if (!entries) return std::unexpected(std::move(entries.error()));
  auto graph = atlas.repository().load_call_graph();
  if (!graph) return std::unexpected(std::move(graph.error()));
  return run_scaling_analysis(*policy, *entries, *graph);
}

}  // namespace

AtlasResult<ScalingReport> analyze_fastapi_scaling(Atlas& atlas) {
  qorra_core::logging::Span span(kTarget, "analyze_fastapi_scaling");
  auto report = analyze(atlas);
  if (!report) QORRA_ERROR(kTarget, "", {"error", report.error().to_string()});
  return report;
}

}  // namespace qorra_atlas::analysis
