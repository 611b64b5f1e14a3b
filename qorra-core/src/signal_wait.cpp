/*
 * Blocks for a time or until a condition holds while keeping Python's signal handlers live. A
 * thread holding the interpreter lock releases it for each piece of waiting, at most kSignalSlice
 * long, and runs pending handlers between pieces, so an exception a handler raises ends the wait
 * with false. Threads without the lock, or with no initialized interpreter, just block.
 */
#include "qorra_core/signal_wait.hpp"

#include <Python.h>

#include <algorithm>
#include <thread>

namespace qorra_core {

namespace {

// Runs the signal handlers; false when one raised or an exception is
// already pending (running them then would replace it).
bool signals_allow_going_on() {
  if (PyErr_Occurred() != nullptr) return false;
  return PyErr_CheckSignals() == 0;
}

}  // namespace

bool holds_interpreter_lock() { return Py_IsInitialized() && PyGILState_Check(); }

bool pause_for_signals(std::chrono::milliseconds pause) {
  if (!holds_interpreter_lock()) {
    std::this_thread::sleep_for(pause);
    return true;
  }
  // An exception already pending means false at once, before any sleep, so a handler's exception
  // cannot replace it.
  if (PyErr_Occurred() != nullptr) return false;
  for (;;) {
    const auto slice = std::min(pause, kSignalSlice);
    PyThreadState* state = PyEval_SaveThread();
    std::this_thread::sleep_for(slice);
    PyEval_RestoreThread(state);
    if (!signals_allow_going_on()) return false;
    pause -= slice;
    if (pause <= std::chrono::milliseconds::zero()) return true;
  }
}

void sleep_released(std::chrono::milliseconds pause) {
  if (!holds_interpreter_lock()) {
    std::this_thread::sleep_for(pause);
    return;
  }
  PyThreadState* state = PyEval_SaveThread();
  std::this_thread::sleep_for(pause);
  PyEval_RestoreThread(state);
}

bool wait_for_signals(const std::function<bool(std::chrono::milliseconds)>& done) {
  if (!holds_interpreter_lock()) {
    while (!done(kSignalSlice)) {
    }
    return true;
  }
  if (PyErr_Occurred() != nullptr) return false;
  for (;;) {
    PyThreadState* state = PyEval_SaveThread();
    // done runs without the interpreter lock, so it must not touch Python objects.
    const bool finished = done(kSignalSlice);
    PyEval_RestoreThread(state);
    if (finished) return true;
    if (!signals_allow_going_on()) return false;
  }
}

}  // namespace qorra_core
