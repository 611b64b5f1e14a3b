// The index's journal while a repository has it open: SQLite's write-ahead
// log, so that readers in other processes never wait for a writer (a scan
// holds its write transaction for as long as it writes). At rest the index
// is a plain rollback-journal database, as copies and read-only users
// expect: the last connection to close folds the log back and switches the
// file back.
//
//   enter()           at open, after the schema and the migrations: switches
//                     to the log without waiting; where that fails (another
//                     connection is writing, a read-only place, a file
//                     system without shared memory, a log at the path that
//                     another index file keeps: see foreign_log_files) the
//                     connection stays in the rollback journal, as before.
//                     Reads once right after the switch: that read opens the
//                     log and its shared memory, by the index's path, and the
//                     connection keeps them from then on; when the file moved
//                     before that, there is no log and nothing to read
//                     through (nothing is returned, as for a failed switch).
//   after a commit    the log is checkpointed: its frames copied into the
//                     index file (PASSIVE, which never blocks a writer), then
//                     the log cut back to nothing (TRUNCATE), waiting for
//                     readers of older snapshots at most the busy budget.
//                     The frames of a large write (a scan) are copied on a
//                     thread of its own, on a connection of its own (opened
//                     by the index's path on the first such write, while the
//                     path still names the repository's file), and the
//                     call that committed returns meanwhile: the commit is
//                     durable in the log already, and copying it again costs
//                     about as much as writing it. That log is cut back by
//                     the next write or the close (cutting it back from the
//                     other connection would look to this one like another
//                     program's write, and cost it its page cache and its
//                     name copy). While held (a scan keeps its lock), the
//                     checkpoint waits for the release. A checkpoint that
//                     cannot finish is left to the next commit or the close;
//                     it never fails a write and nothing interrupts it.
//   leave()           at close: waits for a copy under way and switches back
//                     to the rollback journal without waiting for a lock,
//                     which folds the log into the file first; with other
//                     connections open the switch fails, and the log is left
//                     to them (the last one to close makes the switch).
//                     A closer whose switch failed tries once more in turn
//                     with the other closers, holding its turn until its
//                     connection is closed, so of several closing at once
//                     the last still sees the others gone.
//
// Each step that opens, switches or removes the log by the index's path
// (enter(), leave(), the checkpoint's own connection) runs only while that
// path still names the file the connection has open: once the index was
// removed, renamed or replaced, the names beside the path are another
// index's. The connection then goes on with the log it has open and closes
// as SQLite closes a moved file, removing nothing, once it has copied the
// log into its file and cut it back through the files it has open (so the
// log left at the old name holds no frames). (What SQLite
// opens by the path by itself, the moved-file guard under every connection
// keeps from a moved file: see Connection::open.)
//
// Private to storage. Ownership: owned by the repository, next to the
// connection it registers a commit hook on, which it must not outlive (it
// keeps the handle and the wait state, stable when the connection moves); the destructor waits
// for the checkpoint thread and removes the hook. Threading: hold(),
// release() and the commit hook on the repository's thread; the checkpoint
// connection belongs to the checkpoint thread while one runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "qorra_atlas/storage/sqlite.hpp"

namespace qorra_atlas::storage {

class WriteAheadLog {
 public:
  // Nothing when the connection stays in the rollback journal (logged).
  static std::unique_ptr<WriteAheadLog> enter(Connection& connection);
  ~WriteAheadLog();
  WriteAheadLog(const WriteAheadLog&) = delete;
  WriteAheadLog& operator=(const WriteAheadLog&) = delete;

  // Checkpoints wait until as many release() calls as hold() calls.
  void hold() { ++holds_; }
  void release();

  // Waits for the checkpoint under way, if any (for tests and the close).
  void wait_for_checkpoint();

  // At close, whatever mode the connection is in (another process may have
  // switched the file to the log since this one opened it). The log object,
  // if any, must be gone first. When the switch back fails (others are
  // open), `take_turn` is called and the switch tried once more; what it
  // returned is handed back: the caller holds it until the connection is
  // closed (see Repository::Turns).
  [[nodiscard]] static std::shared_ptr<void> leave(Connection& connection,
                                                   const std::function<std::shared_ptr<void>()>& take_turn);

 private:
  explicit WriteAheadLog(Connection& connection);
  static int on_commit(void* self, sqlite3* db, const char* schema, int frames);
  // Checkpoints a log of `frames` frames: here, or on the checkpoint thread.
  void checkpoint(int frames);
  // Starts the checkpoint thread, or has it run once more; false when no
  // thread or connection of its own can be had.
  bool request_background_copy();
  void copy_until_done();
  // On the repository's connection, cutting the log back.
  void checkpoint_here();

  sqlite3* db_;
  Connection::WaitState* waits_;
  std::int64_t page_size_;
  int holds_ = 0;
  bool due_ = false;  // a commit's frames may still be in the log (repository's thread)
  int frames_ = 0;    // frames in the log after the last commit

  std::mutex mutex_;
  std::condition_variable finished_;
  bool running_ = false;  // a checkpoint thread runs
  bool again_ = false;    // a commit came while it ran
  bool checkpointer_tried_ = false;
  Connection checkpointer_;
  std::thread thread_;  // last: joined before the members above go away
};

}  // namespace qorra_atlas::storage
