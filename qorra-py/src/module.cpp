// The module's entry point and body.
#include <Python.h>

#include "classes.hpp"
#include "functions.hpp"
#include "qorra_native/module_entry.hpp"
#include "qorra_native/module_util.hpp"
#include "texts.hpp"

namespace qorra_native {
namespace {

// m_size is 0 and the method table is null, so module_init below adds every function at run time.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "qorra_native",
    texts::kModuleDoc,
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Adds the contents in their fixed order; the first failure ends the body.
int module_init(PyObject* module) {
  // __version__ and version() both use kVersion, so they cannot disagree.
  qorra_core::PyRef version = to_py(texts::kVersion);
  if (!version || add_export(module, "__version__", version.get()) < 0) return -1;
  if (register_atlas_class(module) < 0) return -1;
  if (register_artifact_kind_class(module) < 0) return -1;
  if (add_function<kVersionFunction>(module) < 0) return -1;
  if (add_function<kInitLoggingFunction>(module) < 0) return -1;
  if (add_function<kComputeFileHashFunction>(module) < 0) return -1;
  // The firewall class is added last; any earlier failure returns before it is reached.
  if (register_firewall_class(module) < 0) return -1;
  return 0;
}

// Joins the module definition, its body and the message used when a second interpreter tries to
// import the module.
ModuleEntry g_entry{&g_module_def, &module_init, texts::kSubinterpreterRefused};

}  // namespace
}  // namespace qorra_native

// CPython finds the entry point by the name PyInit_ followed by the module name, so this name has
// to stay in step with "qorra_native".
PyMODINIT_FUNC PyInit_qorra_native() { return qorra_native::import_module(qorra_native::g_entry); }
