#include "convert.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "qorra_core/utf8.hpp"
#include "qorra_native/args.hpp"
#include "qorra_native/core_error.hpp"

namespace qorra_native {
using qorra_core::PyRef;

namespace {

PyRef optional_text(const std::optional<std::string>& text) {
  if (!text) return PyRef::borrow(Py_None);
  return to_py(*text);
}

PyRef text_list(const std::vector<std::string>& items) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyRef item = to_py(items[i]);
    if (!item) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

bool set_item(PyObject* dict, const char* key, PyRef value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

PyRef one_artifact(const qorra_atlas::Artifact& a) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return {};
  PyObject* o = d.get();
  const bool ok = set_item(o, "symbol_name", to_py(a.symbol_name)) &&
                  set_item(o, "qualified_name", to_py(a.qualified_name)) &&
                  set_item(o, "kind", to_py(qorra_atlas::artifact_kind_text(a.kind))) &&
                  set_item(o, "file_path", to_py(qorra_core::path_display(a.file_path))) &&
                  set_item(o, "module_path", to_py(a.module_path)) &&
                  set_item(o, "line_start", to_py_i64(a.line_start)) &&
                  set_item(o, "line_end", to_py_i64(a.line_end)) &&
                  set_item(o, "signature", optional_text(a.signature)) &&
                  set_item(o, "docstring", optional_text(a.docstring)) &&
                  set_item(o, "feature", optional_text(a.feature)) &&
                  set_item(o, "hash", optional_text(a.hash)) &&
                  set_item(o, "http_method", optional_text(a.http_method)) &&
                  set_item(o, "route_path", optional_text(a.route_path)) &&
                  set_item(o, "router_prefix", optional_text(a.router_prefix)) &&
                  set_item(o, "direct_dependencies", text_list(a.direct_dependencies)) &&
                  set_item(o, "dependency_chain", text_list(a.dependency_chain)) &&
                  set_item(o, "security_dependencies", text_list(a.security_dependencies)) &&
                  set_item(o, "tags", text_list(a.tags));
  if (!ok) return {};
  return d;
}

}  // namespace

PyRef artifact_to_dict(std::span<const qorra_atlas::Artifact> artifacts) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(artifacts.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < artifacts.size(); ++i) {
    PyRef d = one_artifact(artifacts[i]);
    if (!d) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d.release());
  }
  return list;
}

PyRef json_to_py(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded: return PyRef::borrow(Py_None);
    case T::boolean: return PyRef::borrow(value.get<bool>() ? Py_True : Py_False);
    case T::number_unsigned: return to_py_u64(value.get<std::uint64_t>());
    case T::number_integer: return to_py_i64(value.get<std::int64_t>());
    case T::number_float: return PyRef::steal(PyFloat_FromDouble(value.get<double>()));
    case T::string: return to_py(value.get_ref<const std::string&>());
    case T::binary: return PyRef::borrow(Py_None);
    case T::array: {
      PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(value.size())));
      if (!list) return {};
      Py_ssize_t i = 0;
      for (const auto& item : value) {
        PyRef converted = json_to_py(item);
        if (!converted) return {};
        PyList_SET_ITEM(list.get(), i++, converted.release());
      }
      return list;
    }
    case T::object: {
      // nlohmann::json keeps object keys sorted by byte, which is the order callers see.
      PyRef dict = PyRef::steal(PyDict_New());
      if (!dict) return {};
      for (const auto& [key, item] : value.items()) {
        PyRef converted = json_to_py(item);
        PyRef py_key = to_py(key);
        if (!converted || !py_key || PyDict_SetItem(dict.get(), py_key.get(), converted.get()) != 0) return {};
      }
      return dict;
    }
  }
  return PyRef::borrow(Py_None);
}

PyRef json_document_to_py(const std::expected<nlohmann::json, std::string>& document) {
  if (!document) {
    return raise(qorra_core::CoreError::other(fmt::format("JSON serialization error: {}", document.error())));
  }
  return json_to_py(*document);
}

}  // namespace qorra_native
