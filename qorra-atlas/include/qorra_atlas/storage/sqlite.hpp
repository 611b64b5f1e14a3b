// A thin RAII layer over the SQLite C API: a connection, prepared statements
// with positional binding and type-checked column reads, and a transaction
// that rolls back when dropped uncommitted.
//
// Every failure is a SqlError carrying SQLite's result code and its message
// for the connection (sqlite3_errmsg), or this layer's own text where SQLite
// reports nothing (a column of an unexpected type). Callers attach the label
// of their operation when they turn it into an AtlasError.
//
// Ownership and lifetime: a Connection owns its handle and closes it when
// dropped; a Statement is finalized when dropped and must not outlive its
// Connection; a Transaction must not outlive its Connection either.
// Threading: a connection is opened without SQLite's own mutex, so it and
// everything made from it belong to one thread at a time; only
// cancel_waits() and resume_waits() may be called from another thread.
//
// Lock waits: with set_busy_budget(), a statement that finds the database
// locked waits as SQLite's own busy timeout would (the same pauses, the same
// total per lock attempt), but in pauses that Ctrl-C ends on the
// interpreter's main thread (qorra_core/signal_wait.hpp: the statement then
// fails with SQLITE_BUSY and the interpreter's exception is left pending)
// and that cancel_waits() ends from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

struct sqlite3;
struct sqlite3_stmt;

namespace qorra_atlas::storage {

struct SqlError {
  int code = 0;  // SQLite's (extended) result code; 0 for this layer's own checks
  std::string message;
};

template <class T>
using SqlResult = std::expected<T, SqlError>;

// SQLite's storage classes, as the column reads check them.
enum class ColumnType : std::uint8_t { Integer, Real, Text, Blob, Null };

std::string_view column_type_name(ColumnType type);

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // False for the statement of an SQL text that held only white space or comments.
  explicit operator bool() const { return stmt_ != nullptr; }

  int parameter_count() const;
  // Fails unless the statement has exactly `count` parameters: the check a
  // query makes before it runs with the parameters it means to bind.
  SqlResult<void> expect_parameters(int count) const;

  // Whether SQLite copies a bound text or reads the caller's bytes in place.
  // A borrowed text must stay unchanged until the statement has been stepped
  // and reset (or rebound); write loops borrow to save a copy per column.
  enum class Text : std::uint8_t { Copy, Borrow };

  // Positions count from 1 (?1, ?2, ...).
  SqlResult<void> bind_text(int index, std::string_view value, Text mode = Text::Copy);
  SqlResult<void> bind_optional_text(int index, const std::optional<std::string>& value,
                                     Text mode = Text::Copy);
  SqlResult<void> bind_i64(int index, std::int64_t value);
  SqlResult<void> bind_f64(int index, double value);
  SqlResult<void> bind_null(int index);

  // Binds ?1, ?2, ... in order: texts (std::string, std::string_view, const
  // char*), optional texts (NULL when absent), integers and bools (64-bit
  // integers), doubles. Stops at the first failure.
  template <class... Args>
  SqlResult<void> bind_all(const Args&... args) {
    return bind_all_as(Text::Copy, args...);
  }
  // As bind_all, with every text borrowed (see Text::Borrow).
  template <class... Args>
  SqlResult<void> bind_all_borrowed(const Args&... args) {
    return bind_all_as(Text::Borrow, args...);
  }
  // As bind_all_borrowed, from ?first on: one row of a statement that
  // inserts several rows at once.
  template <class... Args>
  SqlResult<void> bind_row_borrowed(int first, const Args&... args) {
    return bind_all_from(first, Text::Borrow, args...);
  }

  // One step: true when a row is ready to read, false when the statement is done.
  SqlResult<bool> step();
  // Steps until done; rows, if any, are skipped.
  SqlResult<void> execute();
  // Makes the statement ready to run again; bindings are kept.
  SqlResult<void> reset();

  // Column reads of the current row; columns count from 0. Each read checks
  // the storage class and fails on another one, NULL included unless the
  // read accepts it. Views stay valid until the next step, reset or read of
  // the same column as another type.
  int column_count() const;
  ColumnType column_type(int index) const;
  SqlResult<std::string_view> column_text(int index) const;  // TEXT, valid UTF-8
  SqlResult<std::optional<std::string_view>> column_optional_text(int index) const;  // NULL or TEXT
  SqlResult<std::int64_t> column_i64(int index) const;  // INTEGER
  SqlResult<double> column_number(int index) const;      // INTEGER or REAL
  bool column_is_null(int index) const { return column_type(index) == ColumnType::Null; }

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  template <class... Args>
  SqlResult<void> bind_all_as(Text mode, const Args&... args) {
    return bind_all_from(1, mode, args...);
  }
  template <class... Args>
  SqlResult<void> bind_all_from(int first, Text mode, const Args&... args) {
    SqlResult<void> status;
    int index = first;
    ((status ? (void)(status = bind_value(index++, args, mode)) : (void)0), ...);
    return status;
  }
  SqlResult<void> bind_value(int index, std::string_view value, Text mode) {
    return bind_text(index, value, mode);
  }
  SqlResult<void> bind_value(int index, const std::string& value, Text mode) {
    return bind_text(index, value, mode);
  }
  SqlResult<void> bind_value(int index, const char* value, Text mode) {
    return bind_text(index, value, mode);
  }
  SqlResult<void> bind_value(int index, const std::optional<std::string>& value, Text mode) {
    return bind_optional_text(index, value, mode);
  }
  SqlResult<void> bind_value(int index, double value, Text) { return bind_f64(index, value); }
  template <class T>
    requires std::is_integral_v<T>
  SqlResult<void> bind_value(int index, T value, Text) {
    return bind_i64(index, static_cast<std::int64_t>(value));
  }

  SqlError last_error(int rc) const;
  SqlError type_error(int index, std::string_view wanted) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  Connection();
  explicit Connection(sqlite3* db);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // sqlite3_open_v2 with these flags, through a file system over the
  // default one that keeps a connection whose database file was moved,
  // renamed or removed from opening, probing or removing that file's log,
  // shared memory or journal by its path, which then name another file's
  // (a read that needs them fails, with the reason in its text). On failure
  // any handle SQLite returned is closed.
  static SqlResult<Connection> open(const std::string& utf8_path, int flags);

  explicit operator bool() const { return db_ != nullptr; }

  // Prepares the first statement of `sql` (sqlite3_prepare_v3, no flags).
  SqlResult<Statement> prepare(std::string_view sql);
  // Prepares and runs one statement to its end.
  SqlResult<void> execute(std::string_view sql);
  // Runs every statement of `sql` in turn; stops at the first failure, the
  // statements before it having taken effect.
  SqlResult<void> execute_batch(std::string_view sql);

  // True while an explicit transaction is open (sqlite3_get_autocommit is 0).
  bool in_transaction() const;
  std::int64_t last_insert_rowid() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::string error_message() const;
  SqlError last_error(int rc) const;

  // Lock waits of up to `budget` per lock attempt (see the top of this
  // file); zero: a locked database fails the statement at once.
  SqlResult<void> set_busy_budget(std::chrono::milliseconds budget);
  std::chrono::milliseconds busy_budget() const;

  // From any thread: ends the lock wait this connection is in, if any, and
  // every later one until resume_waits(), and interrupts its running
  // statement (sqlite3_interrupt). For a connection another thread is using.
  void cancel_waits();
  void resume_waits();

  void close();
  sqlite3* handle() const { return db_; }

  // What the busy handler reads; behind a pointer, as SQLite keeps its
  // address (stable while the connection moves). `signals_end_waits` false:
  // lock waits are not ended by Ctrl-C (the interpreter lock is still
  // released while they sleep), for what follows a commit.
  struct WaitState {
    std::atomic<std::int64_t> budget_ms{0};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> signals_end_waits{true};
  };
  WaitState* wait_state() const { return waits_.get(); }

 private:
  sqlite3* db_ = nullptr;
  std::unique_ptr<WaitState> waits_;
};

// For its lifetime, lock waits on `connection` fail at once: for steps that
// must never wait (they have a fallback, or they run at close).
class NoLockWaits {
 public:
  explicit NoLockWaits(Connection& connection);
  ~NoLockWaits();
  NoLockWaits(const NoLockWaits&) = delete;
  NoLockWaits& operator=(const NoLockWaits&) = delete;

 private:
  Connection& connection_;
  std::chrono::milliseconds before_;
};

// A transaction up to "COMMIT". Dropping it uncommitted rolls back when the
// connection is still inside the transaction; the rollback's own failure is
// ignored since the first failure is the one worth reporting.
class Transaction {
 public:
  // "BEGIN DEFERRED": for reads only, one snapshot of the database for
  // several statements. (In the write-ahead log, a deferred transaction that
  // writes after reading fails at once when another connection committed
  // meanwhile, instead of waiting.)
  static SqlResult<Transaction> begin(Connection& connection);
  // "BEGIN IMMEDIATE", for every transaction that writes: takes the write
  // lock at once (waiting up to the busy budget), so what the transaction
  // reads first cannot be changed by another connection before it writes.
  static SqlResult<Transaction> begin_immediate(Connection& connection);

  Transaction(Transaction&& other) noexcept
      : connection_(other.connection_), open_(other.open_) {
    other.open_ = false;
  }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() { rollback(); }

  // On failure, rolls back if the connection is still inside the transaction.
  SqlResult<void> commit();
  void rollback();
  bool is_open() const { return open_; }

 private:
  explicit Transaction(Connection& connection) : connection_(&connection), open_(true) {}

  Connection* connection_;
  bool open_;
};

}  // namespace qorra_atlas::storage
