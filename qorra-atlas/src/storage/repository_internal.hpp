// Shared by the repository's .cpp files only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qorra_atlas/storage/sqlite.hpp"
#include "qorra_core/error.hpp"

namespace qorra_atlas::storage::detail {

inline constexpr std::string_view kRepositoryTarget = "qorra_atlas::storage::repository";

inline qorra_core::AtlasError db_error(std::string_view label, SqlError error) {
  return qorra_core::AtlasError::database(std::string(label), std::move(error.message));
}

template <class T>
std::unexpected<qorra_core::AtlasError> fail(std::string_view label, SqlResult<T>& result) {
  return std::unexpected(db_error(label, std::move(result.error())));
}

}  // namespace qorra_atlas::storage::detail

// Returns the error of a failed SqlResult from the enclosing function.
#define QORRA_SQL_TRY(expr)                                                   \
  do {                                                                        \
    auto&& qorra_sql_try_result_ = (expr);                                    \
    if (!qorra_sql_try_result_) {                                             \
      return std::unexpected(std::move(qorra_sql_try_result_.error()));       \
    }                                                                         \
  } while (0)

namespace qorra_atlas::storage::detail {

// The integer in the first column of the one row `sql` gives ("<what>
// returned no row" when it gives none).
inline SqlResult<std::int64_t> single_integer(Connection& connection, std::string_view sql, std::string_view what) {
  auto stmt = connection.prepare(sql);
  QORRA_SQL_TRY(stmt);
  auto row = stmt->step();
  QORRA_SQL_TRY(row);
  if (!*row) return std::unexpected(SqlError{0, std::string(what) + " returned no row"});
  return stmt->column_i64(0);
}

}  // namespace qorra_atlas::storage::detail

namespace qorra_atlas::storage::detail {

// Runs `write` in the transaction the connection has open, or in an
// IMMEDIATE one of its own (a lone write statement would take the write lock
// only once it writes, and in the write-ahead log fail at once instead of
// waiting when another connection committed in between).
template <class Write>
SqlResult<void> in_write_transaction(Connection& connection, Write&& write) {
  if (connection.in_transaction()) return write();
  auto transaction = Transaction::begin_immediate(connection);
  QORRA_SQL_TRY(transaction);
  QORRA_SQL_TRY(write());
  return transaction->commit();
}

}  // namespace qorra_atlas::storage::detail

namespace qorra_atlas::storage::detail {

// True when the file at the path `db` opened its main database by is no
// longer the one it has open (renamed over, moved or removed since), or
// when SQLite cannot tell: a connection opened by that path now would not
// see the same index.
bool file_replaced(sqlite3* db);

}  // namespace qorra_atlas::storage::detail
