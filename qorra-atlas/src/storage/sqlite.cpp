#include "qorra_atlas/storage/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <utility>

#include "qorra_core/utf8.hpp"

namespace qorra_atlas::storage {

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

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

SqlError Statement::last_error(int rc) const {
  return SqlError{rc, db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)};
}

SqlError Statement::type_error(int index, std::string_view wanted) const {
  return SqlError{0, fmt::format("column {} holds a {} value where {} was expected", index,
                                 column_type_name(column_type(index)), wanted)};
}

int Statement::parameter_count() const {
  return stmt_ != nullptr ? sqlite3_bind_parameter_count(stmt_) : 0;
}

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
  int rc = sqlite3_bind_text64(stmt_, index, data, value.size(),
                               mode == Text::Borrow ? SQLITE_STATIC : SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

SqlResult<void> Statement::bind_optional_text(int index, const std::optional<std::string>& value,
                                              Text mode) {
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

SqlResult<bool> Statement::step() {
  if (stmt_ == nullptr) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error(rc));
}

SqlResult<void> Statement::execute() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

SqlResult<void> Statement::reset() {
  if (stmt_ == nullptr) return {};
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

int Statement::column_count() const {
  return stmt_ != nullptr ? sqlite3_column_count(stmt_) : 0;
}

ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

SqlResult<std::string_view> Statement::column_text(int index) const {
  if (index < 0 || index >= column_count()) {
    return std::unexpected(
        SqlError{SQLITE_RANGE, fmt::format("column index {} out of range", index)});
  }
  if (column_type(index) != ColumnType::Text) return std::unexpected(type_error(index, "TEXT"));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  if (data == nullptr) return std::unexpected(last_error(sqlite3_errcode(db_)));  // out of memory
  std::string_view text(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
  if (!qorra_core::is_valid_utf8(text)) {
    return std::unexpected(
        SqlError{0, fmt::format("column {} holds text that is not valid UTF-8", index)});
  }
  return text;
}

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
  switch (column_type(index)) {
    case ColumnType::Integer: return static_cast<double>(sqlite3_column_int64(stmt_, index));
    case ColumnType::Real: return sqlite3_column_double(stmt_, index);
    default: return std::unexpected(type_error(index, "INTEGER or REAL"));
  }
}

// ---- Connection -----------------------------------------------------------

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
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
  int rc = sqlite3_open_v2(utf8_path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    SqlError error{rc, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    if (db != nullptr) sqlite3_close(db);
    return std::unexpected(std::move(error));
  }
  return Connection(db);
}

SqlError Connection::last_error(int rc) const {
  return SqlError{rc, db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)};
}

std::string Connection::error_message() const {
  return db_ != nullptr ? sqlite3_errmsg(db_) : std::string("no open connection");
}

SqlResult<Statement> Connection::prepare(std::string_view sql) {
  if (db_ == nullptr) return std::unexpected(SqlError{SQLITE_MISUSE, "no open connection"});
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return std::unexpected(last_error(rc));
  }
  return Statement(db_, stmt);
}

SqlResult<void> Connection::execute(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return stmt->execute();
}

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
    Statement stmt(db_, raw);
    if (auto done = stmt.execute(); !done) return done;
    if (tail == nullptr || tail <= rest) break;
    rest = tail;
  }
  return {};
}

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
  if (auto begun = connection.execute("BEGIN DEFERRED"); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  return Transaction(connection);
}

SqlResult<Transaction> Transaction::begin_immediate(Connection& connection) {
  if (auto begun = connection.execute("BEGIN IMMEDIATE"); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  return Transaction(connection);
}

SqlResult<void> Transaction::commit() {
  if (!open_) return std::unexpected(SqlError{SQLITE_MISUSE, "no open transaction"});
  auto committed = connection_->execute("COMMIT");
  if (!committed) {
    rollback();
    return committed;
  }
  open_ = false;
  return {};
}

void Transaction::rollback() {
  if (!open_) return;
  open_ = false;
  // A failed COMMIT or statement may already have ended the transaction.
  if (connection_->in_transaction()) (void)connection_->execute("ROLLBACK");
}

}  // namespace qorra_atlas::storage
