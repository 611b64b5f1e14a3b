// Module functions and module contents.
//
// A module function is declared as a static FunctionSpec whose doc starts
// with its text signature ("compute_file_hash(file_path)\n--\n\n..."); the
// parameters are read from it. `add_function<Spec>` creates a built-in
// function bound to the module and exports it. Every export also appends its
// name to the module's `__all__`, so `__all__` lists the contents in the
// order they were added. Needs the interpreter lock.
#pragma once

#include <Python.h>

#include <optional>

#include "qorra_core/py_ref.hpp"
#include "qorra_native/args.hpp"
#include "qorra_native/bound_class.hpp"
#include "qorra_native/fault.hpp"

namespace qorra_native {

struct FunctionSpec {
  const char* name;
  const char* doc;
  // Returns a new reference, or null with a Python exception set.
  qorra_core::PyRef (*impl)(PyObject* module, const Args& args);
};

// Sets `module.name = value` and appends `name` to `__all__` (created as an
// empty list by the first export). 0, or -1 with an exception set.
int add_export(PyObject* module, const char* name, PyObject* value);

// Exports a class under its name, creating its type object on first use.
int add_class(PyObject* module, const ClassSpec& spec);

namespace detail {

// The parsed signature of a function spec, or null with SystemError set.
const Signature* function_signature(const FunctionSpec& spec);

template <const FunctionSpec& Spec>
PyObject* call_function(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const Signature* sig = function_signature(Spec);
    if (sig == nullptr) return nullptr;
    Args parsed(*sig);
    if (!parsed.parse(args, nargs, kwnames)) return nullptr;
    return Spec.impl(module, parsed).release();
  });
}

// Functions without parameters leave argument checks to the interpreter.
template <const FunctionSpec& Spec>
PyObject* call_noargs(PyObject* module, PyObject*) {
  return guarded([&]() -> PyObject* {
    const Signature* sig = function_signature(Spec);
    if (sig == nullptr) return nullptr;
    Args parsed(*sig);
    return Spec.impl(module, parsed).release();
  });
}

int add_function(PyObject* module, PyMethodDef* def);

}  // namespace detail

// Creates the function described by `Spec` (a namespace-scope constant),
// bound to `module`, and exports it under its `__name__`.
template <const FunctionSpec& Spec>
int add_function(PyObject* module) {
  const Signature* sig = detail::function_signature(Spec);
  if (sig == nullptr) return -1;
  static PyMethodDef def{};
  def.ml_name = Spec.name;
  def.ml_doc = Spec.doc;
  if (sig->params.empty() && !sig->var_kwargs) {
    def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::call_noargs<Spec>));
    def.ml_flags = METH_NOARGS;
  } else {
    def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::call_function<Spec>));
    def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  }
  return detail::add_function(module, &def);
}

}  // namespace qorra_native
