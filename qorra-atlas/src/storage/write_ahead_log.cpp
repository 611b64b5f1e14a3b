#include "write_ahead_log.hpp"

#include <sqlite3.h>

#include <optional>
#include <string>

#include "qorra_core/logging.hpp"
#include "repository_internal.hpp"

namespace qorra_atlas::storage {

namespace {

// The journal mode a "PRAGMA journal_mode ..." statement reports, or its
// error. Never waits for a lock: the caller has a fallback for every failure.
SqlResult<std::string> journal_mode(Connection& connection, std::string_view pragma) {
  NoLockWaits no_waits(connection);
  auto stmt = connection.prepare(pragma);
  QORRA_SQL_TRY(stmt);
  auto row = stmt->step();
  QORRA_SQL_TRY(row);
  if (!*row) return std::unexpected(SqlError{0, "the journal mode statement returned no row"});
  auto mode = stmt->column_text(0);
  QORRA_SQL_TRY(mode);
  return std::string(*mode);
}

// TRUNCATE: every frame copied into the database and the log cut back to
// nothing, so it does not grow across scans while readers come and go.
// True when that happened.
bool checkpoint_log(sqlite3* db) {
  int frames = 0;
  int copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, &frames, &copied);
  if (rc == SQLITE_OK) return true;
  QORRA_DEBUG(detail::kRepositoryTarget, "Log checkpoint left for later", {"error", sqlite3_errstr(rc)},
              {"frames", frames}, {"copied", copied});
  return false;
}

}  // namespace

std::unique_ptr<WriteAheadLog> WriteAheadLog::enter(Connection& connection) {
  auto mode = journal_mode(connection, "PRAGMA journal_mode = WAL");
  if (!mode || *mode != "wal") {
    QORRA_DEBUG(detail::kRepositoryTarget, "Index stays in the rollback journal",
                {"reason", mode ? "journal mode " + *mode : mode.error().message});
    return nullptr;
  }
  std::unique_ptr<WriteAheadLog> log(new WriteAheadLog(connection));
  // Replaces SQLite's own automatic checkpoint, which would copy a scan's
  // frames while its lock is still held and leave the log at its largest.
  sqlite3_wal_hook(log->db_, &WriteAheadLog::on_commit, log.get());
  return log;
}

WriteAheadLog::~WriteAheadLog() { sqlite3_wal_hook(db_, nullptr, nullptr); }

int WriteAheadLog::on_commit(void* self, sqlite3*, const char*, int) {
  auto& log = *static_cast<WriteAheadLog*>(self);
  log.due_ = true;
  if (log.holds_ == 0) log.checkpoint();
  // The commit has happened whatever the checkpoint did.
  return SQLITE_OK;
}

void WriteAheadLog::release() {
  if (holds_ > 0 && --holds_ == 0 && due_) checkpoint();
}

void WriteAheadLog::checkpoint() {
  // Called after a commit: a signal must not make the caller see a failure
  // of what has already been committed. It is raised once the call returns.
  const bool signals_ended_waits = waits_->signals_end_waits.exchange(false);
  due_ = !checkpoint_log(db_);
  waits_->signals_end_waits.store(signals_ended_waits);
}

void WriteAheadLog::leave(Connection& connection) {
  if (!connection) return;
  NoLockWaits no_waits(connection);
  auto mode = journal_mode(connection, "PRAGMA journal_mode");
  if (!mode || *mode != "wal") return;
  (void)checkpoint_log(connection.handle());
  auto back = journal_mode(connection, "PRAGMA journal_mode = DELETE");
  if (!back || *back != "delete") {
    QORRA_DEBUG(detail::kRepositoryTarget, "Index left in the log for its other connections",
                {"reason", back ? "journal mode " + *back : back.error().message});
  }
}

}  // namespace qorra_atlas::storage
