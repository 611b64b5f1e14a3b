// The import of a single-phase extension module that belongs to one
// interpreter per process and is built once.
//
// The native state behind the module's objects is not isolated per
// interpreter, so the first interpreter that imports the module claims it and
// any other one is refused with ImportError. A repeated import (for example
// after `del sys.modules[name]`) returns the very same module object; a body
// that failed runs again at the next import.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace qorra_native {

struct ModuleEntry {
  ModuleEntry(PyModuleDef* d, int (*b)(PyObject*), const char* r) : def(d), body(b), refusal(r) {}
  ModuleEntry(const ModuleEntry&) = delete;
  ModuleEntry& operator=(const ModuleEntry&) = delete;

  PyModuleDef* def;
  int (*body)(PyObject* module);  // 0, or -1 with an exception set
  const char* refusal;            // the ImportError text for another interpreter
  std::atomic<std::int64_t> owner_interpreter_id{-1};
  PyObject* module_object = nullptr;  // set by the first successful import; never released
  std::mutex init_mutex;
};

// The whole of a PyInit function: returns a new reference to the module, or
// null with an exception set. Never throws.
PyObject* import_module(ModuleEntry& entry) noexcept;

}  // namespace qorra_native
