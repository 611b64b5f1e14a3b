/*
 * Converts engine results to Python objects: artifacts through DictBuilder into one dictionary
 * each, and parsed JSON recursively into None, bool, int, float, str, list and dict. Each function
 * returns a new reference or an empty one with the exception set, and a failure anywhere inside a
 * nested value abandons the whole result.
 */
#include "convert.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "dict_builder.hpp"
#include "qorra_core/utf8.hpp"
#include "qorra_native/args.hpp"
#include "qorra_native/core_error.hpp"

namespace qorra_native {
using qorra_core::PyRef;

namespace {

// The 18 keys in their fixed order; the other fields of an artifact are not shown.
PyRef one_artifact(const qorra_atlas::Artifact& a) {
  // Every dictionary has its keys in this order; kind and file_path are turned into text first.
  return DictBuilder()
      .add("symbol_name", a.symbol_name)
      .add("qualified_name", a.qualified_name)
      .add("kind", qorra_atlas::artifact_kind_text(a.kind))
      .add("file_path", qorra_core::path_display(a.file_path))
      .add("module_path", a.module_path)
      .add("line_start", a.line_start)
      .add("line_end", a.line_end)
      .add("signature", a.signature)
      .add("docstring", a.docstring)
      .add("feature", a.feature)
      .add("hash", a.hash)
      .add("http_method", a.http_method)
      .add("route_path", a.route_path)
      .add("router_prefix", a.router_prefix)
      .add("direct_dependencies", a.direct_dependencies)
      .add("dependency_chain", a.dependency_chain)
      .add("security_dependencies", a.security_dependencies)
      .add("tags", a.tags)
      .finish();
}

}  // namespace

// One dictionary per artifact in input order; an empty span gives an empty list.
PyRef artifact_to_dict(std::span<const qorra_atlas::Artifact> artifacts) { return py_list(artifacts, one_artifact); }

PyRef json_to_py(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded: return py_value(std::nullopt);
    case T::boolean: return py_value(value.get<bool>());
    // Each integer is read as the type nlohmann stored it as, so a number_unsigned value goes
    // through uint64 and never through int64.
    case T::number_unsigned: return py_value(value.get<std::uint64_t>());
    case T::number_integer: return py_value(value.get<std::int64_t>());
    case T::number_float: return py_value(value.get<double>());
    case T::string: return py_value(value.get_ref<const std::string&>());
    // Binary values have no JSON text form and come out as None, like null and discarded.
    case T::binary: return py_value(std::nullopt);
    case T::array: return py_list(value, [](const nlohmann::json& item) { return json_to_py(item); });
    case T::object: {
      // nlohmann::json keeps object keys sorted by byte, which is the order callers see.
      PyRef dict = PyRef::steal(PyDict_New());
      if (!dict) return {};
      for (const auto& [key, item] : value.items()) {
        PyRef converted = json_to_py(item);
        PyRef py_key = to_py(key);
        // The partly filled dictionary is released on return, so one failing item yields no result
        // at all.
        if (!converted || !py_key || PyDict_SetItem(dict.get(), py_key.get(), converted.get()) != 0) return {};
      }
      return dict;
    }
  }
  return py_value(std::nullopt);
}

PyRef json_document_to_py(const std::expected<nlohmann::json, std::string>& document) {
  if (!document) {
    return raise(qorra_core::CoreError::other(fmt::format("JSON serialization error: {}", document.error())));
  }
  return json_to_py(*document);
}

}  // namespace qorra_native
