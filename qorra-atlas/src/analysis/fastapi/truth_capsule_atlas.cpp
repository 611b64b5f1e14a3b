// The engine entry of the truth capsule: staleness gate, one read of the
// artifacts and of the call graph, then the build, timed on its own.
#include <chrono>

#include "capsule_texts.hpp"
#include "qorra_atlas/analysis/fastapi_truth_capsule.hpp"
#include "qorra_atlas/atlas.hpp"
#include "qorra_core/logging.hpp"

namespace qorra_atlas::analysis {
namespace {

namespace t = capsule_texts;

qorra_core::AtlasResult<TruthCapsule> load_capsule_inputs(Atlas& atlas, const CapsuleRequest& request) {
  if (auto gate = atlas.ensure_indexed(); !gate) return std::unexpected(std::move(gate.error()));
  auto artifacts = atlas.repository().load_artifacts();
  if (!artifacts) return std::unexpected(std::move(artifacts.error()));
  auto graph = atlas.repository().load_call_graph();
  if (!graph) return std::unexpected(std::move(graph.error()));
  const auto started = std::chrono::steady_clock::now();
  auto capsule = build_truth_capsule(*artifacts, *graph, request);
  if (!capsule) return capsule;
  const auto elapsed = std::chrono::steady_clock::now() - started;
  capsule->stats.elapsed_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return capsule;
}

}  // namespace

qorra_core::AtlasResult<TruthCapsule> fastapi_truth_capsule(Atlas& atlas, const CapsuleRequest& request) {
  qorra_core::logging::Span span(t::kLogTarget, "fastapi_truth_capsule");
  auto capsule = load_capsule_inputs(atlas, request);
  if (!capsule) QORRA_ERROR(t::kLogTarget, "", {"error", capsule.error().to_string()});
  return capsule;
}

}  // namespace qorra_atlas::analysis
