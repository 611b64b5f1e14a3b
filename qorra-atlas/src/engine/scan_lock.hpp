// The index's scan lock: at most one scan of an index runs at a time, across
// processes and across Atlas objects of one process.
//
// An advisory lock (flock) on a file beside the index, `<index>.scan-lock`,
// held for the whole of a scan, the commit and its records included. When
// that path holds anything but a regular file of its own (a directory, a
// link, a FIFO, a file with another name elsewhere) or the file cannot be
// locked, the directory holding the index is locked instead; when that
// fails too, the scan goes ahead unlocked. The kernel drops the lock when
// its holder exits or is killed, so a crashed scan never leaves it behind.
// A scan started on a thread that already holds the lock (Python code run
// from inside a scan) goes ahead without waiting. Waiting happens with the
// interpreter lock released (other Python threads run) and stops on Ctrl-C.
// The functions may be called from any thread; a ScanLock belongs to the
// thread that acquired it.
//
// Beside it, on the same lock file and on the project's directory, the short
// turns that connections closing the index, or opening it while it is still
// empty, take among themselves (take_close_turn, take_creation_turn).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "qorra_core/error.hpp"

namespace qorra_atlas {

// What a committed scan leaves on the locked file or directory (its
// modification time, set by the scan's holder after the commit): a waiter
// that sees it change knows that a scan has committed since it judged the
// index, without touching the database. Equal stamps: no scan committed in
// between (a directory's time also moves when entries come and go: the
// waiter then only judges the index once more).
struct ScanStamp {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  bool operator==(const ScanStamp&) const = default;
};

class ScanLock {
 public:
  enum class State : std::uint8_t {
    Held,         // this holder may scan
    Unavailable,  // nothing to lock: scan as if there were no other process
    Overtaken,    // another scan committed since `seen`: judge the index again
  };

  // Takes the lock, waiting while another holder has it; `waited` tells
  // whether it had to. When the lock path holds no lock file that can be
  // opened and locked (a link, a directory, a FIFO, a file with more than
  // one link, a read-only directory that cannot hold a new one, a failing
  // flock), a WARN is logged and the index's directory is locked instead;
  // what sits there is left as it is (another name of a file may be anyone's
  // file, whose time a commit would otherwise set). Nothing to lock
  // at all (the directory cannot be opened or locked either) gives the
  // Unavailable state and one WARN naming both failures. With `seen` (the
  // stamp read before the caller judged the index), the wait ends without
  // the lock as soon as the stamp differs, also when the lock was free.
  // Fails only when the wait is interrupted: the interpreter's
  // KeyboardInterrupt (or the exception of another signal handler) is then
  // pending.
  static qorra_core::AtlasResult<ScanLock> acquire(const std::filesystem::path& lock_path, bool& waited,
                                                   const ScanStamp* seen = nullptr);
  // The stamp of what acquire() locks, now: the lock path judged by the
  // same rule, the lock file created when it is missing (exists false when
  // neither it nor the directory can be opened). Logs nothing. A lock file
  // that opens but cannot be locked is still what it reads: waiters then
  // learn of a commit only when the lock comes free.
  static ScanStamp stamp(const std::filesystem::path& lock_path);

  ScanLock(ScanLock&& other) noexcept;
  ScanLock& operator=(ScanLock&& other) noexcept;
  ScanLock(const ScanLock&) = delete;
  ScanLock& operator=(const ScanLock&) = delete;
  ~ScanLock();  // releases the lock

  State state() const { return state_; }
  // After a scan committed under this lock: tells the waiters.
  void mark_committed();

 private:
  ScanLock(int fd, State state) : fd_(fd), state_(state) {}
  void release();
  int fd_ = -1;
  State state_ = State::Unavailable;
  bool registered_ = false;  // in the process's list of held locks
};

// The lock file of the index at `db_path`.
std::filesystem::path scan_lock_path(const std::filesystem::path& db_path);

// A turn among the connections (of any process) closing the index at the
// same moment: only the last connection of an index can return it to the
// rollback journal, and closers that each still see the others open would
// all leave it in the log. Held from the closer's second switch attempt
// until its connection is closed, the one after it sees it gone. An open file
// description's fcntl lock on the lock file's first byte: a scan's flock on
// that file never meets it, so a close never waits for a scan, only for
// closers ahead of it (briefly: their switch fails at once while this one
// is still open), and at most kTurnBudget. The lock file is judged as
// acquire() judges it and created when missing; where it is unusable or
// cannot be written, the turn is the creators' one (take_creation_turn),
// which no scan takes either; empty when neither can be had (the close goes
// ahead as before). Waiting releases the interpreter lock. Any thread.
std::shared_ptr<void> take_close_turn(const std::filesystem::path& lock_path);

// A turn among the connections (of any process) opening the index while its
// file is still empty, from their look for a log left at the path by a moved
// file until they have made the index and switched to their own log. A flock
// on the directory that holds the index's directory (the project's): nothing
// is created for it (a new index is the index file alone), and no scan locks
// it, not even one that locks the index's directory in place of an unusable
// lock file. At most kTurnBudget; empty when the directory cannot be opened
// or locked. Waiting releases the interpreter lock. Any thread.
std::shared_ptr<void> take_creation_turn(const std::filesystem::path& lock_path);

inline constexpr std::chrono::milliseconds kTurnBudget{2000};

}  // namespace qorra_atlas
