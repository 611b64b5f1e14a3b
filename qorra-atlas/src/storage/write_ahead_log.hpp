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
//                     system without shared memory) the connection stays in
//                     the rollback journal, as before.
//   after a commit    the log is checkpointed and cut back to nothing
//                     (TRUNCATE), waiting for readers of older snapshots at
//                     most the busy budget and never ended by Ctrl-C. While
//                     held (a scan keeps its lock), the checkpoint waits for
//                     the release. A checkpoint that cannot finish is left
//                     to the next commit or the close; it never fails the write.
//   leave()           at close: one more checkpoint and the switch back to
//                     the rollback journal, neither of them waiting; with
//                     other connections open the switch fails and the last
//                     one to close makes it.
//
// Private to storage. Ownership: owned by the repository, next to the
// connection it registers a commit hook on, which it must not outlive (it
// keeps the handle and the wait state, both stable when the connection
// moves); the destructor removes the hook. Threading: the repository's
// thread (commits happen there).
#pragma once

#include <cstdint>
#include <memory>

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

  // At close, whatever mode the connection is in (another process may have
  // switched the file to the log since this one opened it).
  static void leave(Connection& connection);

 private:
  explicit WriteAheadLog(Connection& connection)
      : db_(connection.handle()), waits_(connection.wait_state()) {}
  static int on_commit(void* self, sqlite3* db, const char* schema, int frames);
  void checkpoint();

  sqlite3* db_;
  Connection::WaitState* waits_;
  int holds_ = 0;
  bool due_ = false;  // a commit's frames are still in the log
};

}  // namespace qorra_atlas::storage
