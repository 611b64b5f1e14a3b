// Holding the interpreter lock for a scope.
//
// Taken with PyGILState_Ensure, so it nests when the thread holds the lock
// already and attaches a thread the interpreter has not seen. The
// interpreter must be initialised. Threading: construct and destroy on one thread.
#pragma once

#include <Python.h>

namespace qorra_core {

class InterpreterLock {
 public:
  InterpreterLock() : state_(PyGILState_Ensure()) {}
  ~InterpreterLock() { PyGILState_Release(state_); }
  InterpreterLock(const InterpreterLock&) = delete;
  InterpreterLock& operator=(const InterpreterLock&) = delete;

 private:
  PyGILState_STATE state_;
};

}  // namespace qorra_core
