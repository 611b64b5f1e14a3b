#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qorra_atlas/storage/migrations.hpp"
#include "qorra_atlas/storage/repository.hpp"
#include "qorra_atlas/storage/schema.hpp"
#include "qorra_core/logging.hpp"
#include "qorra_core/utf8.hpp"
#include "repository_internal.hpp"
#include "write_ahead_log.hpp"

#ifndef SQLITE_OPEN_EXRESCODE
#define SQLITE_OPEN_EXRESCODE 0x02000000
#endif

namespace qorra_atlas::storage {

using qorra_core::AtlasError;
using qorra_core::AtlasResult;

namespace {

// How long a statement waits for another connection's lock, per attempt.
constexpr std::chrono::milliseconds kBusyBudget{5000};

constexpr const char* kLogBesideNewIndex =
    "the index file is new and empty, but {} lie beside it: the log of an index file moved away while a "
    "process still has it open, or of another process making this index now, and no turn among the "
    "processes making the index could be had to tell which; try again, or remove them once no process "
    "has the moved index open";
constexpr const char* kMovedWhileOpening =
    "the index file {} was moved or removed while it was being opened; try again";
constexpr std::string_view kForeignDatabase =
    "the file is a database of another program (it has tables, none of them the index's); it is left unchanged";
std::string foreign_artifacts_message(std::string_view missing_column) {
  return "the file is a database of another program (its artifacts table lacks the index's column " +
         std::string(missing_column) + "); it is left unchanged";
}

// The connection is used without SQLite's per-connection mutex, which is
// only sound while the library itself still guards its global state.
bool library_is_single_threaded() {
  if (sqlite3_threadsafe() == 0) return true;
  // A library configured single-threaded at run time hands out no mutexes.
  sqlite3_mutex* probe = sqlite3_mutex_alloc(SQLITE_MUTEX_FAST);
  if (probe == nullptr) return true;
  sqlite3_mutex_free(probe);
  return false;
}

// SQLite's memory statistics take a process-wide mutex on every allocation
// and free, a tenth of a large write batch; nothing in this process needs
// them from us. The switch is only accepted before the library initializes:
// when another user (the interpreter's sqlite3 module) got there first,
// SQLite answers SQLITE_MISUSE and keeps its statistics, which is harmless.
void switch_off_memory_statistics() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

// A read that is true when every table and index of SCHEMA_SQL exists and
// every seed row is present, that is when running the script would change
// nothing. The names come from the script itself, so the two cannot drift.
std::string schema_in_place_sql() {
  const std::string_view script = SCHEMA_SQL;
  auto quoted_list = [](const std::vector<std::string_view>& names) {
    std::string out;
    for (std::string_view name : names) {
      if (!out.empty()) out += ", ";
      out += '\'';
      out += name;
      out += '\'';
    }
    return out;
  };
  auto collect = [&](std::string_view marker, auto is_name_char) {
    std::vector<std::string_view> names;
    for (std::size_t at = script.find(marker); at != std::string_view::npos;
         at = script.find(marker, at + 1)) {
      const std::size_t begin = at + marker.size();
      std::size_t end = begin;
      while (end < script.size() && is_name_char(script[end])) ++end;
      names.push_back(script.substr(begin, end - begin));
    }
    return names;
  };
  auto identifier_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  const auto objects = collect("IF NOT EXISTS ", identifier_char);
  const auto seed_keys = collect("INSERT OR IGNORE INTO metadata (key, value) VALUES ('",
                                 [](char c) { return c != '\''; });
  return "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE type IN ('table', 'index') AND name IN (" +
         quoted_list(objects) + ")) = " + std::to_string(objects.size()) +
         " AND EXISTS (SELECT 1 FROM schema_version)" +
         " AND (SELECT COUNT(DISTINCT key) FROM metadata WHERE key IN (" + quoted_list(seed_keys) + ")) = " +
         std::to_string(seed_keys.size());
}

// The script's seed INSERTs take the write lock even when they add nothing,
// so opening an index during another process's scan would wait for it (and
// fail after the busy timeout). An index whose schema is in place needs no
// write; any doubt (a missing table, a failed read) runs the script.
bool schema_in_place(Connection& connection) {
  static const std::string sql = schema_in_place_sql();
  auto stmt = connection.prepare(sql);
  if (!stmt) return false;
  auto row = stmt->step();
  if (!row || !*row) return false;
  auto value = stmt->column_i64(0);
  return value && *value == 1;
}

// A database that holds tables but neither of the two the index starts
// with belongs to another program: adding our schema to it would change a
// file that is not ours. The index's script creates `schema_version` first,
// so even an index whose creation was cut short has it. A failed read (a
// file that is not a database at all) is left to the schema step to report.
bool is_foreign_database(Connection& connection) {
  auto stmt = connection.prepare(
      "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\') "
      "AND NOT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name IN ('schema_version', "
      "'artifacts'))");
  if (!stmt) return false;
  auto row = stmt->step();
  if (!row || !*row) return false;
  auto value = stmt->column_i64(0);
  return value && *value == 1;
}

// The first column of the index's `artifacts` table that the database's own
// `artifacts` table lacks, when the database has no `schema_version` table:
// such a table was never the index's (every index, down to one whose creation
// was cut short, has `schema_version`; migrations only add columns to a
// table whose version they know), so the file belongs to another program.
// The columns come from the script itself. Absent otherwise, and on a failed
// read, which the schema step reports.
std::optional<std::string> missing_index_column(Connection& connection) {
  static const std::string sql = [] {
    const std::string_view script = SCHEMA_SQL;
    constexpr std::string_view kTable = "CREATE TABLE IF NOT EXISTS artifacts (\n";
    const std::size_t begin = script.find(kTable) + kTable.size();
    const std::string_view body = script.substr(begin, script.find("\n);", begin) - begin);
    std::string wanted;
    std::size_t position = 0;
    for (std::size_t at = 0; at < body.size();) {
      std::size_t end = body.find('\n', at);
      if (end == std::string_view::npos) end = body.size();
      std::string_view line = body.substr(at, end - at);
      at = end + 1;
      line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
      const std::string_view column = line.substr(0, line.find(' '));
      if (!wanted.empty()) wanted += ", ";
      wanted += "(" + std::to_string(position++) + ", '" + std::string(column) + "')";
    }
    return "WITH wanted(position, name) AS (VALUES " + wanted +
           ") SELECT name FROM wanted "
           "WHERE NOT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'schema_version') "
           "AND EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'artifacts') "
           "AND lower(name) NOT IN (SELECT lower(name) FROM pragma_table_info('artifacts')) "
           "ORDER BY position LIMIT 1";
  }();
  auto stmt = connection.prepare(sql);
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto name = stmt->column_text(0);
  if (!name) return std::nullopt;
  return std::string(*name);
}

// The whole script in one transaction that takes the write lock first:
// one commit instead of one per statement, a process creating the same
// index at the same moment waits for this one (up to the busy timeout)
// rather than interleaving its statements, and a failure part-way leaves
// none of the script behind.
SqlResult<void> apply_schema(Connection& connection) {
  auto transaction = Transaction::begin_immediate(connection);
  QORRA_SQL_TRY(transaction);
  QORRA_SQL_TRY(connection.execute_batch(SCHEMA_SQL));
  return transaction->commit();
}

// A log left at the index's path by a file that is no longer there: an
// index renamed away while a connection still had it open, whose log and
// shared memory keep their names beside the path. A new index (an empty
// file) would take them for its own at its first read, and share them with
// that connection, each taking the other's frames for its own. Our own
// connections never make a log beside an empty file (the schema is written
// in the rollback journal first, the switch comes after), and every open of
// an empty file takes the `creating` turn before it looks, holding it to the
// end of its open: so what it finds there can only be such a leftover, never
// the log of a new index another connection has just switched to. Returns
// the turn, to hold until the open is done.
//
// Without a turn the two cannot be told apart: a log found there is left
// alone, and so is everything else, as the open fails before its first read
// (which would remove the log and map its shared memory).
AtlasResult<std::shared_ptr<void>> remove_log_left_by_a_moved_file(Connection& connection,
                                                                   const Repository::TakeTurn& take_turn) {
  const char* file = sqlite3_db_filename(connection.handle(), "main");
  if (file == nullptr || *file == '\0') return nullptr;
  const auto empty = [&] {
    struct stat st{};
    return ::stat(file, &st) == 0 && st.st_size == 0 && !detail::file_replaced(connection.handle());
  };
  if (!empty()) return nullptr;
  auto turn = take_turn ? take_turn() : nullptr;
  std::vector<std::string> found;
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string left = std::string(file) + suffix;
    struct stat st{};
    if (::lstat(left.c_str(), &st) == 0) found.push_back(std::move(left));
  }
  if (found.empty() || !empty()) return turn;
  if (!turn) {
    std::string names;
    for (const std::string& name : found) {
      if (!names.empty()) names += " and ";
      names += qorra_core::path_display(name);
    }
    return std::unexpected(AtlasError::database("open", fmt::format(kLogBesideNewIndex, names)));
  }
  for (const std::string& left : found) {
    struct stat st{};
    if (::lstat(left.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(left.c_str()) == 0) {
      QORRA_DEBUG(detail::kRepositoryTarget, "Removed a log left beside a new index by a file moved away",
                  {"path", qorra_core::path_display(left)});
    }
  }
  return turn;
}

// Everything of an open before the switch to the log: the connection's
// settings, the checks that the file is an index, the schema and the
// migrations.
AtlasResult<void> prepare_index(Connection& connection) {
  if (auto budget = connection.set_busy_budget(kBusyBudget); !budget) {
    connection.close();
    return detail::fail("open", budget);
  }

  if (auto pragma = connection.execute("PRAGMA foreign_keys = ON"); !pragma) {
    return detail::fail("pragma", pragma);
  }
  // A scan writes every row in three large batches; a 64 MiB page cache keeps
  // the indexes those batches update in memory. Only this connection's
  // memory use changes, never the file. Failure to set it is harmless.
  (void)connection.execute("PRAGMA cache_size = -65536");
  // A statement that writes several rows keeps a statement journal (the
  // pages it changed, to undo that statement alone); in memory it costs a
  // copy, in a temporary file a write each. The crash-safe rollback journal
  // of the database file is not affected; temporary tables of a query also
  // stay in memory. Failure to set it is harmless.
  (void)connection.execute("PRAGMA temp_store = MEMORY");
  if (is_foreign_database(connection)) {
    return std::unexpected(AtlasError::database("open", std::string(kForeignDatabase)));
  }
  if (auto missing = missing_index_column(connection)) {
    return std::unexpected(AtlasError::database("open", foreign_artifacts_message(*missing)));
  }
  if (!schema_in_place(connection)) {
    if (auto schema = apply_schema(connection); !schema) return detail::fail("schema", schema);
  }
  if (auto migrated = run_migrations(connection); !migrated) {
    return std::unexpected(std::move(migrated.error()));
  }
  return {};
}

// Known to have moved (a file system that cannot tell says nothing here).
bool has_moved(Connection& connection) {
  int moved = 0;
  return connection &&
         sqlite3_file_control(connection.handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0;
}

}  // namespace

AtlasResult<Repository> Repository::open(const std::filesystem::path& path, Turns turns) {
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos) {
    return std::unexpected(AtlasError::database("open", "database path contains a NUL character"));
  }
  if (!qorra_core::is_valid_utf8(native)) {
    return std::unexpected(AtlasError::database(
        "open", "database path is not valid UTF-8: " + qorra_core::path_display(path)));
  }
  // Before the first call that can initialize the library.
  switch_off_memory_statistics();
  if (library_is_single_threaded()) {
    return std::unexpected(AtlasError::database(
        "open", "SQLite was compiled or configured for single-threaded use only"));
  }

  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const bool exrescode_flag = sqlite3_libversion_number() >= 3037000;
  if (exrescode_flag) flags |= SQLITE_OPEN_EXRESCODE;
  auto opened = Connection::open(native, flags);
  if (!opened) return detail::fail("open", opened);
  Connection connection = std::move(*opened);
  if (!exrescode_flag) sqlite3_extended_result_codes(connection.handle(), 1);
  // Before the first read; held until the open is done.
  const auto creating = remove_log_left_by_a_moved_file(connection, turns.creating);
  if (!creating) return std::unexpected(std::move(creating.error()));

  auto prepared = prepare_index(connection);
  std::unique_ptr<WriteAheadLog> log;
  if (prepared) log = WriteAheadLog::enter(connection);
  // Moved between the open and the taking of its log: a file in the log
  // cannot be read without it, and one left in the rollback journal could
  // no longer be written. The path may name another index by now.
  if (!log && has_moved(connection)) {
    return std::unexpected(
        AtlasError::database("open", fmt::format(kMovedWhileOpening, qorra_core::path_display(path))));
  }
  if (!prepared) return std::unexpected(std::move(prepared.error()));

  QORRA_INFO(detail::kRepositoryTarget, "Database initialized",
             {"path", qorra_core::path_display(path)});
  Repository repository(std::move(connection));
  repository.log_ = std::move(log);
  repository.close_turn_ = std::move(turns.closing);
  return repository;
}

Repository::Repository(Repository&&) noexcept = default;

Repository& Repository::operator=(Repository&& other) noexcept {
  if (this != &other) {
    close();
    changes_ = std::move(other.changes_);
    connection_ = std::move(other.connection_);
    log_ = std::move(other.log_);
    close_turn_ = std::move(other.close_turn_);
    name_index_ = std::move(other.name_index_);
    name_index_changes_ = other.name_index_changes_;
    searched_ = other.searched_;
    name_index_builds_ = other.name_index_builds_;
  }
  return *this;
}

Repository::~Repository() { close(); }

void Repository::close() {
  log_.reset();
  // The turn is held until the connection is closed.
  auto turn = WriteAheadLog::leave(connection_, close_turn_);
  connection_.close();
}

Repository::CheckpointHold::CheckpointHold(WriteAheadLog* log) : log_(log) {
  if (log_ != nullptr) log_->hold();
}

Repository::CheckpointHold::~CheckpointHold() {
  if (log_ != nullptr) log_->release();
}

Repository::CheckpointHold Repository::hold_checkpoints() {
  // An open that could not switch to the log (another connection was busy
  // with the file just then) tries again before a scan, the write that
  // matters most to readers elsewhere.
  if (!log_ && connection_ && !connection_.in_transaction()) log_ = WriteAheadLog::enter(connection_);
  return CheckpointHold(log_.get());
}

void Repository::wait_for_checkpoint() {
  if (log_) log_->wait_for_checkpoint();
}

bool Repository::moved_while_opening(const AtlasError& error) {
  constexpr std::string_view text = kMovedWhileOpening;
  return error.kind == AtlasError::Kind::Database && error.context == "open" &&
         error.message.ends_with(text.substr(text.find("{}") + 2));
}

bool detail::file_replaced(sqlite3* db) {
  int moved = 0;
  if (db == nullptr) return true;
  return sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved != 0;
}

bool Repository::file_replaced() { return detail::file_replaced(connection_.handle()); }

}  // namespace qorra_atlas::storage
