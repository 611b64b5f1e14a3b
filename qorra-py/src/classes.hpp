// Registration of the module's classes, called by the module body in its
// order. Each adds its class to the module (and so to __all__) and returns 0,
// or -1 with a Python exception set.
#pragma once

#include <Python.h>

namespace qorra_native {

int register_atlas_class(PyObject* module);
int register_artifact_kind_class(PyObject* module);
int register_firewall_class(PyObject* module);

}  // namespace qorra_native
