// Waits that Ctrl-C ends.
//
// While a wait blocks, the interpreter lock is released when the calling
// thread holds it (other Python threads run meanwhile), and between slices
// of the wait the interpreter runs its signal handlers. A handler that
// raises (KeyboardInterrupt for Ctrl-C) ends the wait, its exception left
// pending for the caller to hand back to Python. Handlers only run on the
// interpreter's main thread; elsewhere these are plain waits. Without an
// interpreter (a C++ test) they are plain waits too.
//
// Threading: any thread; no state of its own.
#pragma once

#include <chrono>
#include <functional>

namespace qorra_core {

// The longest stretch a wait blocks before it looks for a signal again.
inline constexpr std::chrono::milliseconds kSignalSlice{50};

// Whether this thread holds the interpreter lock.
bool holds_interpreter_lock();

// Sleeps for `pause`, running the signal handlers after each slice of at
// most kSignalSlice. False when one raised, or when an exception was pending
// already (the wait is not started then): the caller should stop.
bool pause_for_signals(std::chrono::milliseconds pause);

// Sleeps for `pause` with the interpreter lock released, leaving signals to
// whoever looks next: for waits that must not be cut short.
void sleep_released(std::chrono::milliseconds pause);

// Calls `done(slice)` until it returns true; each call may block for up to
// `slice` (kSignalSlice) and runs with the interpreter lock released. The
// signal handlers run between calls. False when one raised (or an exception
// was pending already): the caller stops whatever it waits for.
bool wait_for_signals(const std::function<bool(std::chrono::milliseconds slice)>& done);

}  // namespace qorra_core
