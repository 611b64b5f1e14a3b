#include "qorra_native/module_entry.hpp"

#include "qorra_native/fault.hpp"

namespace qorra_native {
namespace {

PyObject* import_unguarded(ModuleEntry& entry) {
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1 && PyErr_Occurred()) return nullptr;
  std::int64_t expected = -1;
  // The claim stands even if building the module fails below.
  if (!entry.owner_interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError, entry.refusal);
    return nullptr;
  }

  // One thread builds the module; another importing at the same time waits
  // here without holding the interpreter lock, then gets the same object.
  std::unique_lock lock(entry.init_mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    Py_BEGIN_ALLOW_THREADS
    lock.lock();
    Py_END_ALLOW_THREADS
  }
  if (entry.module_object != nullptr) return Py_NewRef(entry.module_object);

  PyObject* module = PyModule_Create(entry.def);
  if (module == nullptr) return nullptr;
  if (entry.body(module) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  entry.module_object = Py_NewRef(module);
  return module;
}

}  // namespace

PyObject* import_module(ModuleEntry& entry) noexcept {
  return guarded([&] { return import_unguarded(entry); });
}

}  // namespace qorra_native
