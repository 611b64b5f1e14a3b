/*
 * Turns engine errors into Python exceptions: the error kind picks a built-in type, the error text
 * is the single constructor argument, and the instance becomes the current exception. Each raise
 * variant returns an empty reference, so a binding can write `return raise(err);`.
 */
#include "qorra_native/core_error.hpp"

#include "qorra_native/args.hpp"

namespace qorra_native {

using qorra_core::CoreError;
using qorra_core::PyRef;

PyObject* exception_type(CoreError::Kind kind) {
  switch (kind) {
    case CoreError::Kind::ProjectNotFound: return PyExc_FileNotFoundError;
    case CoreError::Kind::Io: return PyExc_OSError;
    case CoreError::Kind::InvalidArgument: return PyExc_ValueError;
    case CoreError::Kind::Database:
    case CoreError::Kind::Parse:
    case CoreError::Kind::Other: return PyExc_RuntimeError;
  }
  // Reached only for a kind value outside the listed enumerators.
  return PyExc_RuntimeError;
}

PyRef into_py_exception(CoreError error) {
  PyRef text = to_py(error.to_string());
  if (!text) return {};
  // One argument: OSError then stays OSError rather than picking a subclass from an errno.
  return PyRef::steal(PyObject_CallOneArg(exception_type(error.kind), text.get()));
}

PyRef raise(CoreError error) {
  PyRef exc = into_py_exception(std::move(error));
  if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  return {};
}

PyRef raise(qorra_core::AtlasError error) { return raise(CoreError::from_atlas_error(std::move(error))); }

PyRef raise_engine(qorra_core::AtlasError error) {
  // An exception already set, such as one a Python callback raised, is kept rather than replaced
  // by the engine error.
  if (PyErr_Occurred()) return {};
  return raise(std::move(error));
}

PyRef raise_firewall(std::string message) { return raise(CoreError::other(std::move(message))); }

}  // namespace qorra_native
