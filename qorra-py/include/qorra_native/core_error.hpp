// Errors as Python exceptions: the one translation point for both classes.
// An Atlas method raises a CoreError (an engine AtlasError converted first);
// a Firewall method raises the message of its failed call. Use with the
// interpreter lock held.
#pragma once

#include <Python.h>

#include <string>
#include <utility>

#include "qorra_core/error.hpp"
#include "qorra_core/py_ref.hpp"

namespace qorra_native {

// The Python exception class for a CoreError kind: FileNotFoundError
// (ProjectNotFound), RuntimeError (Database, Parse, Other), OSError (Io),
// ValueError (InvalidArgument). Borrowed.
PyObject* exception_type(qorra_core::CoreError::Kind kind);

// The exception to raise for `error`: an instance of its class whose only
// argument, and so its str(), is the display text. Null only when the
// interpreter cannot allocate it (that error is then set).
qorra_core::PyRef into_py_exception(qorra_core::CoreError error);

// Raises `error`; returns a null PyRef so callers can `return raise(...)`.
qorra_core::PyRef raise(qorra_core::CoreError error);
// Raises an engine error through CoreError::from_atlas_error.
qorra_core::PyRef raise(qorra_core::AtlasError error);
// The same, unless the interpreter already has an exception pending (a
// KeyboardInterrupt raised while a file was parsed): that one wins.
qorra_core::PyRef raise_engine(qorra_core::AtlasError error);
// Raises a failed Firewall call (the message of its qorra_firewall::CallError)
// as CoreError::Other: RuntimeError whose text is the message alone.
qorra_core::PyRef raise_firewall(std::string message);

// The one shape of an Atlas method over an engine call or analysis: the
// result converted by `convert` (called with the value), or its error raised
// with raise_engine.
template <class T, class Convert>
qorra_core::PyRef to_py_or_raise(qorra_core::AtlasResult<T>&& result, Convert&& convert) {
  if (!result) return raise_engine(std::move(result.error()));
  return convert(*result);
}

}  // namespace qorra_native
