// Class Atlas: the FastAPI scaling policy and analysis. Both results are
// written as JSON and reach Python through json_to_py.
#include "atlas_fastapi.hpp"

#include <nlohmann/json.hpp>

#include "convert.hpp"
#include "qorra_atlas/analysis/fastapi_scaling.hpp"
#include "qorra_atlas/analysis/fastapi_scaling_json.hpp"
#include "qorra_native/core_error.hpp"

namespace qorra_native {
using qorra_core::PyRef;

PyRef fastapi_scaling_policy(qorra_atlas::Atlas& atlas, const Args&) {
  auto policy = qorra_atlas::analysis::load_scaling_policy(atlas.root());
  if (!policy) return raise(std::move(policy.error()));
  return json_document_to_py(qorra_atlas::analysis::scaling_policy_to_json(*policy));
}

PyRef analyze_fastapi_scaling(qorra_atlas::Atlas& atlas, const Args&) {
  auto report = qorra_atlas::analysis::analyze_fastapi_scaling(atlas);
  if (!report) return raise_engine(std::move(report.error()));
  return json_document_to_py(qorra_atlas::analysis::scaling_report_to_json(*report));
}

}  // namespace qorra_native
