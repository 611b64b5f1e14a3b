// Internal faults at the Python boundary.
//
// A fault is a bug inside the module: a C++ exception that escaped an
// operation, or an object used from a thread that does not own it. It is
// first handed to qorra_core::logging::report_fault (so that, once logging is
// installed, it is logged) and then raised as the internal-fault exception
// `PanicException`, which derives from BaseException so that an ordinary
// `except Exception` does not swallow it. No C++ exception ever reaches the
// interpreter: every entry point runs its body through `guarded`.
#pragma once

#include <Python.h>

#include <exception>
#include <source_location>
#include <type_traits>
#include <string>
#include <utility>

namespace qorra_native {

// The internal-fault exception class ("qorra_native.PanicException"),
// created on first use and kept for the life of the process. Borrowed; null
// with an exception set only if it cannot be created.
PyObject* panic_exception_type();

// Reports the fault and raises PanicException with `message` as its text.
void raise_fault(const std::string& message, std::source_location where = std::source_location::current());

// Reports and raises the exception currently being handled (call from a
// catch block only). An allocation failure (std::bad_alloc) is not a fault: it
// raises MemoryError and is not reported.
void raise_current_exception_fault(std::source_location where = std::source_location::current());

// Runs `body` (which returns a PyObject* or an int status); a C++ exception
// becomes an internal fault (MemoryError for std::bad_alloc) and the error
// value (null or -1).
template <class F>
auto guarded(F&& body, std::source_location where = std::source_location::current()) noexcept
    -> decltype(body()) {
  using R = decltype(body());
  try {
    return std::forward<F>(body)();
  } catch (...) {
    raise_current_exception_fault(where);
  }
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return static_cast<R>(-1);
  }
}

}  // namespace qorra_native
