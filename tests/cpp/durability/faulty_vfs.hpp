// A SQLite file system that fails on demand: it wraps the default one,
// becomes the default itself, and counts every call that changes a file
// (write, truncate, sync, delete). Armed with N, the Nth such call fails
// with the I/O error SQLite would get from a failing disk; in the lasting
// mode every later one fails too, as when a disk goes away.
//
// Process-wide and not thread-safe to arm: set it up between operations.
#pragma once

#include <cstdint>

namespace durability_test {

enum class FaultMode : std::uint8_t { Once, Lasting };

// Registers the wrapper as the default file system (once per process).
void install_faulty_vfs();
// Starts counting changes from 0; with fail_at > 0, the fail_at-th fails.
void arm_faults(std::uint64_t fail_at, FaultMode mode);
// Stops counting and failing.
void disarm_faults();
// Changes counted since arm_faults.
std::uint64_t counted_changes();
// Faults returned since arm_faults.
std::uint64_t injected_faults();
// Whether a write-ahead log's commit frame (its header and its page) was
// written whole before the first fault since arm_faults.
bool commit_record_written();

}  // namespace durability_test
