// Atlas.analyze_fastapi_router_topology and Atlas.fastapi_truth_capsule:
// arguments in, engine call, the document converted through JSON.
#include "atlas_capsule.hpp"

#include <nlohmann/json.hpp>

#include "convert.hpp"
#include "qorra_atlas/analysis/fastapi_json.hpp"
#include "qorra_core/logging.hpp"
#include "qorra_native/core_error.hpp"

namespace qorra_native {
namespace {

using qorra_core::PyRef;

// Log target for the span and the error event below. It names the engine rather than the binding,
// so these events sit with the engine's own.
constexpr const char* kEngineTarget = "qorra_atlas";

// Reads one keyword into `field` when it is given (not absent, not None).
template <class T, class Reader>
bool read_kwarg(PyObject* kwargs, const char* key, Reader reader, T& field) {
  // A false result means the reader has already set a Python error, for a wrong type or overflow.
  // An empty inner optional means the keyword is absent or None, and the field keeps its default.
  // T(**value) converts the read value into the field's type; for example, a string_view for
  // "method" becomes the request's own field type.
  auto value = reader(kwargs, key);
  if (!value) return false;
  if (*value) field = T(**value);
  return true;
}

}  // namespace

PyRef analyze_fastapi_router_topology(qorra_atlas::Atlas& atlas, const Args&) {
  // json is declared outside the block so that the span, which is scoped to the block, covers only
  // the engine call and the JSON building. The conversion to Python then runs after the span has
  // closed.
  std::expected<nlohmann::json, std::string> json;
  {
    qorra_core::logging::Span span(kEngineTarget, "analyze_fastapi_router_topology");
    auto topology = atlas.analyze_fastapi_router_topology();
    if (!topology) {
      // The error is logged before raise_engine takes it by move. Reversing these two steps would
      // log a moved-from error.
      QORRA_ERROR(kEngineTarget, "", {"error", topology.error().to_string()});
      return raise_engine(std::move(topology.error()));
    }
    json = qorra_atlas::analysis::router_topology_to_json(*topology);
  }
  return json_document_to_py(json);
}

PyRef fastapi_truth_capsule(qorra_atlas::Atlas& atlas, const Args& args) {
  PyObject* kw = args.kwargs();
  qorra_atlas::analysis::CapsuleRequest request;
  // Read into a local rather than straight into the request, so that a zero can be filtered out
  // before it reaches the engine.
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
    // Empty PyRef: the failing reader has left its exception set.
    return {};
  }
  // Only a positive count replaces the request's default. For example, snippet_max_lines=0 leaves
  // request.snippet_max_lines as it was, while 40 sets it to 40.
  if (snippet_max_lines && *snippet_max_lines > 0) request.snippet_max_lines = snippet_max_lines;

  // Unlike the topology method, this call opens no span and logs no error event; the engine error
  // goes straight to raise_engine.
  auto capsule = atlas.fastapi_truth_capsule(request);
  if (!capsule) return raise_engine(std::move(capsule.error()));
  return json_document_to_py(qorra_atlas::analysis::truth_capsule_to_json(*capsule));
}

}  // namespace qorra_native
