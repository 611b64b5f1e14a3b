#include "write_ahead_log.hpp"

#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "moved_file_guard.hpp"
#include "qorra_core/logging.hpp"
#include "qorra_core/utf8.hpp"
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

// One read, which opens the log and its shared memory when the connection
// has not yet. Never waits for a lock: both are opened before any is taken.
SqlResult<std::int64_t> take_log_now(Connection& connection) {
  NoLockWaits no_waits(connection);
  return detail::single_integer(connection, "PRAGMA schema_version", "schema_version");
}

// Why a step that acts on the index by its path was left out.
constexpr const char* kMovedText = "the index's path no longer names the file this connection has open";

constexpr const char* kForeignLogText =
    "the log at the index's path is another index file's, which a process still has open or whose frames it "
    "holds";

// A log up to this size is checkpointed on the call that committed: the copy
// costs little, and the log is cut back at once.
constexpr std::int64_t kLogCheckpointedInPlace = 8 << 20;

// Every frame copied into the index file without blocking a writer, then,
// with `cut_back`, the log cut back to nothing (TRUNCATE), so it does not
// grow across writes while readers come and go. True when all of it happened.
bool checkpoint_log(sqlite3* db, bool cut_back) {
  int frames = 0;
  int copied = 0;
  int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
  if (rc == SQLITE_OK && cut_back && frames > 0) {
    rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, &frames, &copied);
  }
  if (rc == SQLITE_OK && copied == frames) return true;
  QORRA_DEBUG(detail::kRepositoryTarget, "Log checkpoint left for later", {"error", sqlite3_errstr(rc)},
              {"frames", frames}, {"copied", copied});
  return false;
}

// A connection of the checkpoint's own on the file `main` has open; absent
// when none can be had (the repository's connection then checkpoints).
std::optional<Connection> open_checkpointer(sqlite3* main) {
  const char* file = sqlite3_db_filename(main, "main");
  if (file == nullptr || *file == '\0') return std::nullopt;
  // Another file at the path is another index: not even opened (its last
  // connection to close would be this one).
  if (detail::file_replaced(main)) return std::nullopt;
  auto opened = Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!opened) return std::nullopt;
  // A connection learns that the file is in the log from its first read;
  // until then a checkpoint on it does nothing.
  if (auto mode = journal_mode(*opened, "PRAGMA journal_mode"); !mode || *mode != "wal") return std::nullopt;
  // Opened by path: only while the path still names the file `main` has
  // open is it the same index.
  if (detail::file_replaced(main)) return std::nullopt;
  return std::move(*opened);
}

}  // namespace

std::unique_ptr<WriteAheadLog> WriteAheadLog::enter(Connection& connection) {
  // The switch opens the log and its shared memory by the index's path:
  // beside a file that replaced this one, they would be another index's.
  if (detail::file_replaced(connection.handle())) {
    QORRA_DEBUG(detail::kRepositoryTarget, "Index stays in the rollback journal", {"reason", kMovedText});
    return nullptr;
  }
  // Beside a file in the rollback journal, a log in use or holding frames
  // is another file's (one moved away while open): switching would join it.
  if (auto foreign = detail::foreign_log_files(connection.handle()); !foreign.empty()) {
    std::string names;
    for (const std::string& name : foreign) {
      if (!names.empty()) names += ", ";
      names += qorra_core::path_display(name);
    }
    QORRA_WARN(detail::kRepositoryTarget, "Index stays in the rollback journal", {"reason", kForeignLogText},
               {"files", names});
    return nullptr;
  }
  auto mode = journal_mode(connection, "PRAGMA journal_mode = WAL");
  if (!mode || *mode != "wal") {
    QORRA_DEBUG(detail::kRepositoryTarget, "Index stays in the rollback journal",
                {"reason", mode ? "journal mode " + *mode : mode.error().message});
    return nullptr;
  }
  // SQLite opens the log and its shared memory by the index's path at the
  // next read, which may come long after (an Atlas made at start-up and
  // asked nothing yet): by then the path may name a new index, whose log
  // this connection would take for its own. Read now, while the path still
  // names this file (checked above, and by the moved-file guard as they
  // open), so that they are this index's for the connection's lifetime.
  if (auto read = take_log_now(connection); !read) {
    QORRA_DEBUG(detail::kRepositoryTarget, "Index log not opened at the switch", {"reason", read.error().message});
    // Moved before its log was taken: the file can no longer be read.
    if (detail::file_replaced(connection.handle())) return nullptr;
  }
  std::unique_ptr<WriteAheadLog> log(new WriteAheadLog(connection));
  // Replaces SQLite's own automatic checkpoint, which would copy a scan's
  // frames on the committing call while the scan lock is still held.
  sqlite3_wal_hook(log->db_, &WriteAheadLog::on_commit, log.get());
  return log;
}

WriteAheadLog::WriteAheadLog(Connection& connection)
    : db_(connection.handle()),
      waits_(connection.wait_state()),
      page_size_(detail::single_integer(connection, "PRAGMA page_size", "page_size").value_or(4096)) {}

WriteAheadLog::~WriteAheadLog() {
  wait_for_checkpoint();
  sqlite3_wal_hook(db_, nullptr, nullptr);
}

int WriteAheadLog::on_commit(void* self, sqlite3*, const char*, int frames) {
  auto& log = *static_cast<WriteAheadLog*>(self);
  log.due_ = true;
  log.frames_ = frames;
  if (log.holds_ == 0) log.checkpoint(frames);
  // The commit has happened whatever the checkpoint does.
  return SQLITE_OK;
}

void WriteAheadLog::release() {
  if (holds_ > 0 && --holds_ == 0 && due_) checkpoint(frames_);
}

void WriteAheadLog::checkpoint(int frames) {
  const bool large = static_cast<std::int64_t>(frames) * page_size_ > kLogCheckpointedInPlace;
  if (large && request_background_copy()) {
    // Copied meanwhile; cut back by the next write or the close.
    due_ = false;
    return;
  }
  checkpoint_here();
}

bool WriteAheadLog::request_background_copy() {
  // Made for the first large write: most connections (a process that asks
  // one question) never need it.
  if (!checkpointer_ && !checkpointer_tried_) {
    checkpointer_tried_ = true;
    if (auto opened = open_checkpointer(db_)) checkpointer_ = std::move(*opened);
  }
  if (!checkpointer_) return false;
  {
    std::lock_guard lock(mutex_);
    if (running_) {
      again_ = true;
      return true;
    }
  }
  if (thread_.joinable()) thread_.join();
  running_ = true;
  try {
    thread_ = std::thread([this] { copy_until_done(); });
    return true;
  } catch (const std::system_error&) {
    running_ = false;
    return false;
  }
}

void WriteAheadLog::copy_until_done() {
  for (;;) {
    (void)checkpoint_log(checkpointer_.handle(), false);
    std::lock_guard lock(mutex_);
    if (!std::exchange(again_, false)) {
      running_ = false;
      finished_.notify_all();
      return;
    }
  }
}

void WriteAheadLog::checkpoint_here() {
  // Right after a commit: a signal must not make the caller see a failure
  // of what has already been committed. It is raised once the call returns.
  // (A copy under way on the checkpoint thread makes this one give way; the
  // next commit or the close tries again.)
  const bool signals_ended_waits = waits_->signals_end_waits.exchange(false);
  due_ = !checkpoint_log(db_, true);
  waits_->signals_end_waits.store(signals_ended_waits);
}

void WriteAheadLog::wait_for_checkpoint() {
  {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [this] { return !running_; });
  }
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<void> WriteAheadLog::leave(Connection& connection,
                                           const std::function<std::shared_ptr<void>()>& take_turn) {
  if (!connection) return nullptr;
  auto mode = journal_mode(connection, "PRAGMA journal_mode");
  if (!mode || *mode != "wal") return nullptr;
  // The switch back removes the log and its shared memory by the index's
  // path: once that path names another file (the index was removed, renamed
  // or replaced since), they are that file's, in use by its connections.
  // The connection then closes as SQLite closes a moved file, removing
  // nothing, after one checkpoint through the files it has open. Checked
  // before each attempt (the second one may come after a wait).
  bool moved = false;
  const auto switch_back = [&]() -> SqlResult<std::string> {
    moved = detail::file_replaced(connection.handle());
    if (moved) return std::unexpected(SqlError{0, kMovedText});
    return journal_mode(connection, "PRAGMA journal_mode = DELETE");
  };
  // Only the last connection can switch back, and the switch folds the log
  // in first. With others open the log is theirs to fold: a process that
  // only read must not pay for copying another one's scan as it exits.
  auto back = switch_back();
  std::shared_ptr<void> turn;
  if (!moved && (!back || *back != "delete") && take_turn) {
    // Others were open. They may be closing at this very moment, each
    // seeing the rest still open: once more in turn, so the last of them
    // sees the others gone. (Only then: a lone closer needs no turn.)
    turn = take_turn();
    back = switch_back();
  }
  if (moved) {
    // Through the files this connection has open, none by the path: the
    // moved file gets every frame, and the log it leaves at its old name
    // holds none that a file now at the path could take for its own.
    {
      NoLockWaits no_waits(connection);
      (void)checkpoint_log(connection.handle(), true);
    }
    QORRA_DEBUG(detail::kRepositoryTarget, "Index file moved, closed as it is", {"reason", kMovedText});
  } else if (!back || *back != "delete") {
    QORRA_DEBUG(detail::kRepositoryTarget, "Index left in the log for its other connections",
                {"reason", back ? "journal mode " + *back : back.error().message});
  }
  return turn;
}

}  // namespace qorra_atlas::storage
