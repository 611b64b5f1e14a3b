// The Atlas methods over the FastAPI analyses: scaling policy, scaling
// report, router topology and truth capsule. Each result is a document the
// engine writes as JSON, reaching Python through json_document_to_py.
#include <nlohmann/json.hpp>

#include "atlas_analysis.hpp"
#include "convert.hpp"
#include "qorra_atlas/analysis/fastapi_json.hpp"
#include "qorra_atlas/analysis/fastapi_router_topology.hpp"
#include "qorra_atlas/analysis/fastapi_scaling.hpp"
#include "qorra_atlas/analysis/fastapi_scaling_json.hpp"
#include "qorra_atlas/analysis/fastapi_truth_capsule.hpp"
#include "qorra_native/core_error.hpp"

namespace qorra_native::atlas_analysis {

namespace analysis = qorra_atlas::analysis;
using qorra_atlas::Atlas;
using qorra_core::PyRef;

namespace {

// Reads one keyword into `field` when it is given (not absent, not None).
template <class T, class Reader>
bool read_kwarg(PyObject* kwargs, const char* key, Reader reader, T& field) {
  auto value = reader(kwargs, key);
  if (!value) return false;
  if (*value) field = T(**value);
  return true;
}

}  // namespace

PyRef fastapi_scaling_policy(Atlas& atlas, const Args&) {
  return to_py_or_raise(analysis::load_scaling_policy(atlas.root()), [](const auto& policy) {
    return json_document_to_py(analysis::scaling_policy_to_json(policy));
  });
}

PyRef analyze_fastapi_scaling(Atlas& atlas, const Args&) {
  return to_py_or_raise(analysis::analyze_fastapi_scaling(atlas), [](const auto& report) {
    return json_document_to_py(analysis::scaling_report_to_json(report));
  });
}

PyRef analyze_fastapi_router_topology(Atlas& atlas, const Args&) {
  return to_py_or_raise(analysis::analyze_fastapi_router_topology(atlas), [](const auto& topology) {
    return json_document_to_py(analysis::router_topology_to_json(topology));
  });
}

PyRef fastapi_truth_capsule(Atlas& atlas, const Args& args) {
  PyObject* kw = args.kwargs();
  analysis::CapsuleRequest request;
  std::optional<std::uint64_t> snippet_max_lines;
  // Read in this order so that the first bad keyword is the one reported.
  if (!read_kwarg(kw, "method", kwarg_str, request.method) || !read_kwarg(kw, "path", kwarg_str, request.path) ||
      !read_kwarg(kw, "operation_id", kwarg_str, request.operation_id) ||
      !read_kwarg(kw, "handler_qualified_name", kwarg_str, request.handler_qualified_name) ||
      !read_kwarg(kw, "mode", kwarg_str, request.mode) || !read_kwarg(kw, "strict", kwarg_bool, request.strict) ||
      !read_kwarg(kw, "max_spans", kwarg_u64, request.max_spans) ||
      !read_kwarg(kw, "max_dependency_depth", kwarg_u64, request.max_dependency_depth) ||
      !read_kwarg(kw, "max_call_depth", kwarg_u64, request.max_call_depth) ||
      !read_kwarg(kw, "max_call_nodes", kwarg_u64, request.max_call_nodes) ||
      !read_kwarg(kw, "include_snippets", kwarg_bool, request.include_snippets) ||
      !read_kwarg(kw, "snippet_max_lines", kwarg_u64, snippet_max_lines)) {
    return {};
  }
  if (snippet_max_lines && *snippet_max_lines > 0) request.snippet_max_lines = snippet_max_lines;

  return to_py_or_raise(analysis::fastapi_truth_capsule(atlas, request), [](const auto& capsule) {
    return json_document_to_py(analysis::truth_capsule_to_json(capsule));
  });
}

}  // namespace qorra_native::atlas_analysis
