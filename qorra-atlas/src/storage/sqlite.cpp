/*
 * Wraps the SQLite C API in owning types whose calls return SqlResult values instead of raw result
 * codes. Connection owns the sqlite3 handle and a heap-held WaitState whose address SQLite keeps
 * for the busy handler. Through that state, lock waits follow a fixed pause schedule, stop at a
 * budget and can be cancelled from another thread. Statement owns one prepared statement and
 * checks column indexes, types and UTF-8 before handing out values. Transaction runs BEGIN, COMMIT
 * and ROLLBACK through its connection, and every Statement must be finalized before its Connection
 * closes.
 */
#include "qorra_atlas/storage/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

#include "qorra_core/logging.hpp"
#include "qorra_core/signal_wait.hpp"
#include "qorra_core/utf8.hpp"
#include "moved_file_guard.hpp"

namespace qorra_atlas::storage {

// The final return covers a value outside the enumerators, which the switch would otherwise fall
// out of.
std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer: return "INTEGER";
    case ColumnType::Real: return "REAL";
    case ColumnType::Text: return "TEXT";
    case ColumnType::Blob: return "BLOB";
    case ColumnType::Null: return "NULL";
  }
  return "NULL";
}

// ---- Statement ------------------------------------------------------------

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// The moved-from statement is left with null pointers, so its destructor finalizes nothing and its
// step() reports no row.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The held statement is finalized before the other's is taken, so assigning over a live
    // statement does not leak it.
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

namespace {

// SQLite's text for a failure, and what it leaves unsaid: a write refused
// because the file was moved (its rollback journal would be made by the old
// path, beside whatever sits there now) reads as a read-only database, and
// a log or shared memory the moved-file guard would not open for it as a
// file that cannot be opened or an I/O error.
SqlError error_of(sqlite3* db, int rc) {
  // With no handle, only the generic text for the code is available; with one, SQLite's message
  // for the last failure on it is used.
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (detail::took_moved_file_refusal(db) || rc == SQLITE_READONLY_DBMOVED) {
    message += " (the database file was moved or removed since it was opened)";
  }
  return SqlError{rc, std::move(message)};
}

}  // namespace

SqlError Statement::last_error(int rc) const { return error_of(db_, rc); }

// Code 0 marks an error raised here rather than one SQLite returned; the message names the stored
// type, as in "column 2 holds a REAL value where TEXT was expected".
SqlError Statement::type_error(int index, std::string_view wanted) const {
  return SqlError{0, fmt::format("column {} holds a {} value where {} was expected", index,
                                 column_type_name(column_type(index)), wanted)};
}

int Statement::parameter_count() const {
  return stmt_ != nullptr ? sqlite3_bind_parameter_count(stmt_) : 0;
}

// Catches a mismatch between the SQL's placeholders and the values a caller means to bind before
// any bind runs; a null statement counts as taking 0.
SqlResult<void> Statement::expect_parameters(int count) const {
  int have = parameter_count();
  if (have != count) {
    return std::unexpected(SqlError{
        SQLITE_RANGE, fmt::format("statement takes {} parameters, {} given", have, count)});
  }
  return {};
}

SqlResult<void> Statement::bind_text(int index, std::string_view value, Text mode) {
  // A null data pointer would bind NULL; an empty text must stay an empty text.
  const char* data = value.data() != nullptr ? value.data() : "";
  // Borrow hands SQLite the caller's buffer (SQLITE_STATIC), which must then stay alive until the
  // parameter is bound again or the statement is finalized; any other mode has SQLite copy the
  // bytes (SQLITE_TRANSIENT).
  int rc = sqlite3_bind_text64(stmt_, index, data, value.size(),
                               mode == Text::Borrow ? SQLITE_STATIC : SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

SqlResult<void> Statement::bind_optional_text(int index, const std::optional<std::string>& value,
                                              Text mode) {
  // An empty optional binds SQL NULL, while an empty string binds empty text.
  return value ? bind_text(index, *value, mode) : bind_null(index);
}

SqlResult<void> Statement::bind_i64(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

SqlResult<void> Statement::bind_f64(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

SqlResult<void> Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

// A null statement (moved-from, or prepared from blank SQL) yields no row rather than an error.
// SQLITE_BUSY after the busy handler gives up, and SQLITE_INTERRUPT after cancel_waits, come back
// as errors.
SqlResult<bool> Statement::step() {
  if (stmt_ == nullptr) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error(rc));
}

// Steps until SQLITE_DONE, discarding any rows, and stops at the first failing step.
SqlResult<void> Statement::execute() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

// Needed before the statement is bound and stepped again.
SqlResult<void> Statement::reset() {
  if (stmt_ == nullptr) return {};
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

int Statement::column_count() const {
  return stmt_ != nullptr ? sqlite3_column_count(stmt_) : 0;
}

// Reports the storage class of the current row's value, so it is meaningful only after step()
// returned true.
ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

// Checks the index first and then the storage class, so an INTEGER is never converted to text
// here. The view points into SQLite's buffer and holds only until the next step, reset or finalize
// of this statement.
SqlResult<std::string_view> Statement::column_text(int index) const {
  if (index < 0 || index >= column_count()) {
    return std::unexpected(
        SqlError{SQLITE_RANGE, fmt::format("column index {} out of range", index)});
  }
  if (column_type(index) != ColumnType::Text) return std::unexpected(type_error(index, "TEXT"));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  if (data == nullptr) return std::unexpected(last_error(sqlite3_errcode(db_)));  // out of memory
  std::string_view text(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
  // Stored text need not be UTF-8; such a value is refused here instead of being handed out.
  if (!qorra_core::is_valid_utf8(text)) {
    return std::unexpected(
        SqlError{0, fmt::format("column {} holds text that is not valid UTF-8", index)});
  }
  return text;
}

// NULL becomes an empty optional only for an index in range; an out-of-range index falls through
// to column_text, which reports the range error.
SqlResult<std::optional<std::string_view>> Statement::column_optional_text(int index) const {
  if (index >= 0 && index < column_count() && column_is_null(index)) {
    return std::optional<std::string_view>{};
  }
  auto text = column_text(index);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string_view>{*text};
}

SqlResult<std::int64_t> Statement::column_i64(int index) const {
  if (index < 0 || index >= column_count()) {
    return std::unexpected(
        SqlError{SQLITE_RANGE, fmt::format("column index {} out of range", index)});
  }
  // Strict: a REAL or TEXT value is a type error and is never converted.
  if (column_type(index) != ColumnType::Integer) {
    return std::unexpected(type_error(index, "INTEGER"));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

SqlResult<double> Statement::column_number(int index) const {
  if (index < 0 || index >= column_count()) {
    return std::unexpected(
        SqlError{SQLITE_RANGE, fmt::format("column index {} out of range", index)});
  }
  // Accepts either numeric storage class, so an INTEGER 3 comes back as 3.0; integers beyond 2^53
  // lose precision in the conversion.
  switch (column_type(index)) {
    case ColumnType::Integer: return static_cast<double>(sqlite3_column_int64(stmt_, index));
    case ColumnType::Real: return sqlite3_column_double(stmt_, index);
    default: return std::unexpected(type_error(index, "INTEGER or REAL"));
  }
}

// ---- Lock waits -----------------------------------------------------------

namespace {

constexpr const char* kTarget = "qorra_atlas::storage";

// The pause before each retry of one lock attempt, and the pauses before
// it, as SQLite's own busy timeout takes them: the same budget runs out
// after the same number of tries.
constexpr std::array<int, 12> kPauses = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
// Each entry is the sum of all earlier kPauses, so entry 3 is 1+2+5 = 8. on_busy reads it to know
// how long a lock attempt has already waited.
constexpr std::array<int, 12> kPausedBefore = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};

// A thread that cannot run the interpreter's signal handlers still looks
// for cancel_waits() this often.
constexpr std::chrono::milliseconds kCancelSlice{10};

// Sleeps in slices of at most kCancelSlice and checks the flag before each, so a 25 ms pause runs
// as 10, 10 and 5 ms. Returns false as soon as a cancel is seen, including one that arrives during
// the last slice.
bool pause_unless_cancelled(const Connection::WaitState& state, std::chrono::milliseconds pause) {
  while (pause > std::chrono::milliseconds::zero()) {
    if (state.cancelled.load(std::memory_order_acquire)) return false;
    const auto slice = std::min(pause, kCancelSlice);
    std::this_thread::sleep_for(slice);
    pause -= slice;
  }
  return !state.cancelled.load(std::memory_order_acquire);
}

// SQLite's busy handler: 1 to try the lock again, 0 to give up (the
// statement fails with SQLITE_BUSY). `count` is how many times it was
// called for this lock attempt.
int on_busy(void* arg, int count) {
  const auto& state = *static_cast<const Connection::WaitState*>(arg);
  const std::int64_t budget = state.budget_ms.load(std::memory_order_relaxed);
  const std::size_t last = kPauses.size() - 1;
  // Past the end of the table, every further try pauses the last entry, 100 ms.
  std::int64_t pause = count < static_cast<int>(kPauses.size()) ? kPauses[static_cast<std::size_t>(count)] : kPauses[last];
  // Beyond the table, the time already waited grows by 100 ms a try: for count 13 it is 228 + 100
  // * 2 = 428 ms.
  const std::int64_t before = count < static_cast<int>(kPauses.size())
                                  ? kPausedBefore[static_cast<std::size_t>(count)]
                                  : kPausedBefore[last] + kPauses[last] * (count - static_cast<int>(last));
  // The last pause is shortened to end exactly at the budget. With a 100 ms budget, count 7 has
  // waited 78 ms and would pause 25, so it pauses 22 and retries. Count 8 has waited 103 ms, so
  // the pause is negative and the handler gives up.
  if (before + pause > budget) {
    pause = budget - before;
    if (pause <= 0) return 0;
  }
  // A cancel seen here fails the statement with SQLITE_BUSY without sleeping.
  if (state.cancelled.load(std::memory_order_acquire)) return 0;
  if (count == 0) QORRA_DEBUG(kTarget, "Database locked by another connection, waiting", {"budget_ms", budget});
  const std::chrono::milliseconds wait(pause);
  // A thread not holding the interpreter lock cannot run signal handlers, so it polls the cancel
  // flag in slices instead.
  if (!qorra_core::holds_interpreter_lock()) return pause_unless_cancelled(state, wait) ? 1 : 0;
  // When signals are not meant to end waits, the pause runs through sleep_released and always
  // retries; a cancel is then seen only at the next call.
  if (!state.signals_end_waits.load(std::memory_order_relaxed)) {
    qorra_core::sleep_released(wait);
    return 1;
  }
  // Otherwise the attempt gives up when pause_for_signals reports false or a cancel arrived during
  // the pause.
  return qorra_core::pause_for_signals(wait) && !state.cancelled.load(std::memory_order_acquire) ? 1 : 0;
}

}  // namespace

// The budget is stored first because on_busy reads it on every call. A zero or negative budget
// removes the handler, so a locked database then fails at once with SQLITE_BUSY.
SqlResult<void> Connection::set_busy_budget(std::chrono::milliseconds budget) {
  if (db_ == nullptr || !waits_) return std::unexpected(SqlError{SQLITE_MISUSE, "no open connection"});
  waits_->budget_ms.store(budget.count(), std::memory_order_relaxed);
  int rc = budget.count() > 0 ? sqlite3_busy_handler(db_, on_busy, waits_.get())
                              : sqlite3_busy_handler(db_, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

std::chrono::milliseconds Connection::busy_budget() const {
  return std::chrono::milliseconds(waits_ ? waits_->budget_ms.load(std::memory_order_relaxed) : 0);
}

// The release store pairs with the acquire loads in the wait code, so a cancel from another thread
// is seen there. sqlite3_interrupt aborts a statement already running.
void Connection::cancel_waits() {
  if (!waits_) return;
  waits_->cancelled.store(true, std::memory_order_release);
  if (db_ != nullptr) sqlite3_interrupt(db_);
}

// Until this runs, every later lock wait on the connection gives up at once.
void Connection::resume_waits() {
  if (waits_) waits_->cancelled.store(false, std::memory_order_release);
}

// Turns lock waits off for the guard's lifetime and ignores the result. A connection that had no
// budget is left as it is, and the destructor then skips the restore too.
NoLockWaits::NoLockWaits(Connection& connection) : connection_(connection), before_(connection.busy_budget()) {
  if (before_.count() > 0) (void)connection_.set_busy_budget(std::chrono::milliseconds::zero());
}

NoLockWaits::~NoLockWaits() {
  if (before_.count() > 0) (void)connection_.set_busy_budget(before_);
}

// ---- Connection -----------------------------------------------------------

Connection::Connection() : waits_(std::make_unique<WaitState>()) {}

// Takes ownership of an open handle; the WaitState lives on the heap so its address stays fixed
// when the Connection moves.
Connection::Connection(sqlite3* db) : db_(db), waits_(std::make_unique<WaitState>()) {}

Connection::~Connection() { close(); }

// The wait state moves with the handle (SQLite holds its address); a
// moved-from connection has neither.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), waits_(std::move(other.waits_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The current handle is closed first, so assigning over an open connection does not leak it.
    close();
    db_ = std::exchange(other.db_, nullptr);
    waits_ = std::move(other.waits_);
  }
  return *this;
}

void Connection::close() {
  if (db_ != nullptr) {
    // Statements are finalized by their owners before this point; close_v2
    // would defer on a leaked one, plain close would leak the handle.
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

SqlResult<Connection> Connection::open(const std::string& utf8_path, int flags) {
  sqlite3* db = nullptr;
  // The last argument names the VFS, so every file SQLite opens for this handle goes through the
  // moved-file guard.
  int rc = sqlite3_open_v2(utf8_path.c_str(), &db, flags, detail::moved_file_guard_name());
  if (rc != SQLITE_OK) {
    SqlError error{rc, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    // The handle SQLite may return on failure is read for its message, which is copied before the
    // handle is closed.
    if (db != nullptr) sqlite3_close(db);
    return std::unexpected(std::move(error));
  }
  return Connection(db);
}

SqlError Connection::last_error(int rc) const { return error_of(db_, rc); }

std::string Connection::error_message() const {
  return db_ != nullptr ? sqlite3_errmsg(db_) : std::string("no open connection");
}

SqlResult<Statement> Connection::prepare(std::string_view sql) {
  if (db_ == nullptr) return std::unexpected(SqlError{SQLITE_MISUSE, "no open connection"});
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so the SQL need not be NUL-terminated; only the first statement is
  // compiled, and any text after it is ignored.
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return std::unexpected(last_error(rc));
  }
  // The Statement keeps the connection's handle for its error messages and must be destroyed
  // before the connection closes.
  return Statement(db_, stmt);
}

SqlResult<void> Connection::execute(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return stmt->execute();
}

// Runs each statement of a script in order and stops at the first failure; statements that already
// ran keep their effects.
SqlResult<void> Connection::execute_batch(std::string_view sql) {
  if (db_ == nullptr) return std::unexpected(SqlError{SQLITE_MISUSE, "no open connection"});
  const char* rest = sql.data();
  const char* end = sql.data() + sql.size();
  while (rest < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, rest, static_cast<int>(end - rest), 0, &raw, &tail);
    if (rc != SQLITE_OK) {
      if (raw != nullptr) sqlite3_finalize(raw);
      return std::unexpected(last_error(rc));
    }
    // Blank text or a lone comment prepares to a null statement, which executes as a no-op, so
    // trailing whitespace ends the script without error.
    Statement stmt(db_, raw);
    if (auto done = stmt.execute(); !done) return done;
    // Stops when SQLite reports no progress, so the loop cannot spin on the same text.
    if (tail == nullptr || tail <= rest) break;
    rest = tail;
  }
  return {};
}

// SQLite leaves autocommit mode only while a transaction is open, so 0 from sqlite3_get_autocommit
// means one is.
bool Connection::in_transaction() const {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

std::int64_t Connection::last_insert_rowid() const {
  return db_ != nullptr ? static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_)) : 0;
}

std::int64_t Connection::changes() const {
  return db_ != nullptr ? static_cast<std::int64_t>(sqlite3_changes64(db_)) : 0;
}

// ---- Transaction ----------------------------------------------------------

SqlResult<Transaction> Transaction::begin(Connection& connection) {
  // DEFERRED takes no lock until the first read or write, so a lock conflict can surface on a
  // later statement instead of here.
  if (auto begun = connection.execute("BEGIN DEFERRED"); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  return Transaction(connection);
}

SqlResult<Transaction> Transaction::begin_immediate(Connection& connection) {
  // IMMEDIATE takes the write lock now, waiting up to the busy budget, so a conflict with another
  // writer shows here.
  if (auto begun = connection.execute("BEGIN IMMEDIATE"); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  return Transaction(connection);
}

SqlResult<void> Transaction::commit() {
  if (!open_) return std::unexpected(SqlError{SQLITE_MISUSE, "no open transaction"});
  auto committed = connection_->execute("COMMIT");
  // A failed COMMIT is followed by a rollback, so the transaction is closed after commit() returns
  // either way.
  if (!committed) {
    rollback();
    return committed;
  }
  open_ = false;
  return {};
}

void Transaction::rollback() {
  // Calling it twice, or after a commit, does nothing; open_ is cleared before the ROLLBACK, so a
  // failing ROLLBACK is not tried again.
  if (!open_) return;
  open_ = false;
  // A failed COMMIT or statement may already have ended the transaction.
  if (connection_->in_transaction()) (void)connection_->execute("ROLLBACK");
}

}  // namespace qorra_atlas::storage
