// The module's entry point and body.
//
// The module is built once per process and belongs to the first interpreter
// that imports it: the native state behind its objects is not isolated per
// interpreter, so any other interpreter is refused. A repeated import (for
// example after `del sys.modules["qorra_native"]`) returns the very same
// module object; a body that failed is run again by the next import.
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "classes.hpp"
#include "functions.hpp"
#include "qorra_native/fault.hpp"
#include "qorra_native/module_util.hpp"
#include "texts.hpp"

namespace qorra_native {
namespace {

std::atomic<std::int64_t> g_owner_interpreter_id{-1};
// The module built by the first successful import; never released.
PyObject* g_module_object = nullptr;
std::mutex g_init_mutex;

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

int module_init(PyObject* module) {
  if (PyObject* version = PyUnicode_FromString(texts::kVersion)) {
    const int rc = add_export(module, "__version__", version);
    Py_DECREF(version);
    if (rc < 0) return -1;
  } else {
    return -1;
  }
  if (register_atlas_class(module) < 0) return -1;
  if (register_artifact_kind_class(module) < 0) return -1;
  if (add_function<kVersionFunction>(module) < 0) return -1;
  if (add_function<kInitLoggingFunction>(module) < 0) return -1;
  if (add_function<kComputeFileHashFunction>(module) < 0) return -1;
  if (register_firewall_class(module) < 0) return -1;
  return 0;
}

PyObject* import_module() {
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1 && PyErr_Occurred()) return nullptr;
  std::int64_t expected = -1;
  if (!g_owner_interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError, texts::kSubinterpreterRefused);
    return nullptr;
  }

  // One thread builds the module; another importing at the same time waits
  // here without holding the interpreter lock, then gets the same object.
  std::unique_lock lock(g_init_mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    Py_BEGIN_ALLOW_THREADS
    lock.lock();
    Py_END_ALLOW_THREADS
  }
  if (g_module_object != nullptr) return Py_NewRef(g_module_object);

  PyObject* module = PyModule_Create(&g_module_def);
  if (module == nullptr) return nullptr;
  if (module_init(module) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  g_module_object = Py_NewRef(module);
  return module;
}

}  // namespace
}  // namespace qorra_native

PyMODINIT_FUNC PyInit_qorra_native() {
  return qorra_native::guarded([] { return qorra_native::import_module(); });
}
