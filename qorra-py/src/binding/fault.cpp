#include "qorra_native/fault.hpp"

#include <new>
#include <string_view>

#include "qorra_core/logging.hpp"

namespace qorra_native {
namespace {

constexpr const char* kPanicDoc =
    "Raised when qorra_native meets an internal fault (a bug in the module, or an object used from a\n"
    "thread that does not own it). Derives from BaseException so that `except Exception` does not\n"
    "catch it.";

// Kept for the life of the process: instances may outlive any module object.
PyObject* g_panic_type = nullptr;

void report(const std::string* message, const std::source_location& where) {
  qorra_core::logging::FaultInfo info;
  info.message = message;
  info.file = where.file_name();
  info.line = where.line();
  info.column = where.column();
  qorra_core::logging::report_fault(info);
}

void set_panic(const char* text) {
  if (PyObject* type = panic_exception_type()) PyErr_SetString(type, text);
}

}  // namespace

PyObject* panic_exception_type() {
  if (g_panic_type == nullptr) {
    g_panic_type = PyErr_NewExceptionWithDoc("qorra_native.PanicException", kPanicDoc, PyExc_BaseException, nullptr);
  }
  return g_panic_type;
}

void raise_fault(const std::string& message, std::source_location where) {
  try {
    report(&message, where);
  } catch (...) {
    // A failing log sink must not turn one fault into a crash.
  }
  set_panic(message.c_str());
}

void raise_current_exception_fault(std::source_location where) {
  try {
    std::string message;
    try {
      throw;
    } catch (const std::bad_alloc&) {
      // Running out of memory is no bug of ours: callers handle MemoryError
      // like any other, where the internal fault would slip past them.
      PyErr_NoMemory();
      return;
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      report(nullptr, where);
      set_panic("Unknown panic");
      return;
    }
    raise_fault(message, where);
  } catch (...) {
    // Out of memory while describing the fault: raise it without a text.
    set_panic("Unknown panic");
  }
}

}  // namespace qorra_native
