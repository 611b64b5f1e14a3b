/*
 * Adds objects to an extension module and keeps its `__all__` list in step, creating that list on
 * the first export. Classes and C functions both go through add_export, so each name added here is
 * also listed for `from module import *`. Function signatures are parsed from their docstrings
 * once and cached by the address of their spec.
 */
#include "qorra_native/module_util.hpp"

#include <map>
#include <memory>
#include <string>

namespace qorra_native {

using qorra_core::PyRef;

int add_export(PyObject* module, const char* name, PyObject* value) {
  PyObject* all = PyDict_GetItemString(PyModule_GetDict(module), "__all__");  // borrowed
  PyRef created;
  if (all == nullptr) {
    created = PyRef::steal(PyList_New(0));
    if (!created || PyModule_AddObjectRef(module, "__all__", created.get()) < 0) return -1;
    all = created.get();
  } else if (!PyList_Check(all)) {
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    return -1;
  }
  // The name is bound before it is listed, so if the append fails the module keeps the attribute
  // while `__all__` lacks it.
  if (PyModule_AddObjectRef(module, name, value) < 0) return -1;
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text) return -1;
  return PyList_Append(all, text.get());
}

int add_class(PyObject* module, const ClassSpec& spec) {
  PyTypeObject* type = class_type(spec);
  if (type == nullptr) return -1;
  return add_export(module, spec.name, reinterpret_cast<PyObject*>(type));
}

namespace detail {

const Signature* function_signature(const FunctionSpec& spec) {
  // Parsed once per function; specs live for the whole process.
  static auto* cache = new std::map<const FunctionSpec*, std::unique_ptr<Signature>>();
  auto it = cache->find(&spec);
  if (it != cache->end()) return it->second.get();
  std::string error;
  auto sig = Signature::from_doc(spec.name, spec.name, spec.doc, &error);
  // A doc whose list starts with $self parses as a method, which a module function cannot be; a
  // failed parse is not cached, so every later call reports it again.
  if (!sig || sig->is_method) {
    PyErr_SetString(PyExc_SystemError, sig ? "a module function cannot take $self" : error.c_str());
    return nullptr;
  }
  return cache->emplace(&spec, std::make_unique<Signature>(std::move(*sig))).first->second.get();
}

int add_function(PyObject* module, PyMethodDef* def) {
  PyRef module_name = PyRef::steal(PyObject_GetAttrString(module, "__name__"));
  if (!module_name) return -1;
  PyRef fn = PyRef::steal(PyCFunction_NewEx(def, module, module_name.get()));
  if (!fn) return -1;
  PyRef name = PyRef::steal(PyObject_GetAttrString(fn.get(), "__name__"));
  if (!name) return -1;
  const char* text = PyUnicode_AsUTF8(name.get());
  if (text == nullptr) return -1;
  return add_export(module, text, fn.get());
}

}  // namespace detail
}  // namespace qorra_native
