// Pauses the interpreter's cycle collector for a scope.
//
// Syntax trees hold no reference cycles and each is freed as soon as its file
// has been read, so the collector has nothing to find in them; yet it would
// run every few hundred new nodes and, as the trees keep getting promoted,
// walk every object of the interpreter again and again (about a sixth of a
// large parse). Restored as it was found when the scope ends.
// Threading: the interpreter lock must be held at construction and at
// destruction.
#pragma once

#include <Python.h>

namespace qorra_core {

class CycleCollectorPause {
 public:
  CycleCollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
  CycleCollectorPause(const CycleCollectorPause&) = delete;
  CycleCollectorPause& operator=(const CycleCollectorPause&) = delete;
  ~CycleCollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }

 private:
  bool was_enabled_;
};

}  // namespace qorra_core
