// The row-writing loops. Each prepares its statement once per call and
// reuses it for every group of rows: on large scans preparing per row costs
// more than the insert itself.
#include <sqlite3.h>

#include <algorithm>
#include <string>

#include "qorra_atlas/storage/repository.hpp"
#include "qorra_atlas/storage/text_list.hpp"
#include "qorra_core/utf8.hpp"
#include "repository_internal.hpp"

namespace qorra_atlas::storage {

using qorra_core::AtlasError;
using qorra_core::AtlasResult;

namespace {

// One multi-row write statement: `head` names the columns, each row is
// "(" + its own parameters + `row_end` + ")", and `tail` follows the last.
// ?1 is the write call's one time: every row it stores carries it, read once
// from SQLite so the text is exactly what CURRENT_TIMESTAMP gives (evaluated
// per row it costs a clock read and a date conversion each).
struct RowsStatement {
  std::string_view head;
  int row_parameters;  // ?2 ... of the first row, then the next row's
  std::string_view row_end;
  std::string_view tail;
  std::size_t rows_per_statement;
};

// Group sizes measured on 100,000-row batches; each keeps a statement under
// 999 parameters, the limit of SQLite libraries before 3.32.
constexpr std::size_t kArtifactsPerStatement = 40;  // 921 parameters
constexpr std::size_t kEdgesPerStatement = 32;      // at most 225 parameters

// created_at is left out of the update: an existing row keeps it.
const RowsStatement kUpsertArtifacts{
    "INSERT INTO artifacts (symbol_name, qualified_name, kind, file_path, module_path, signature, "
    "docstring, feature, tags, text_blob, hash, http_method, route_path, router_prefix, "
    "direct_dependencies, dependency_chain, security_dependencies, request_models, "
    "response_models, pydantic_fields_summary, pydantic_validators_summary, line_start, line_end, "
    "created_at, updated_at) VALUES ",
    23, ", ?1, ?1",
    " ON CONFLICT(qualified_name) DO UPDATE SET "
    "symbol_name = excluded.symbol_name, kind = excluded.kind, file_path = excluded.file_path, "
    "module_path = excluded.module_path, signature = excluded.signature, "
    "docstring = excluded.docstring, feature = excluded.feature, tags = excluded.tags, "
    "text_blob = excluded.text_blob, hash = excluded.hash, http_method = excluded.http_method, "
    "route_path = excluded.route_path, router_prefix = excluded.router_prefix, "
    "direct_dependencies = excluded.direct_dependencies, "
    "dependency_chain = excluded.dependency_chain, "
    "security_dependencies = excluded.security_dependencies, "
    "request_models = excluded.request_models, response_models = excluded.response_models, "
    "pydantic_fields_summary = excluded.pydantic_fields_summary, "
    "pydantic_validators_summary = excluded.pydantic_validators_summary, "
    "line_start = excluded.line_start, line_end = excluded.line_end, "
    "updated_at = excluded.updated_at",
    kArtifactsPerStatement};

const RowsStatement kInsertImports{
    "INSERT OR REPLACE INTO imports (source_file, target_file, import_name, import_type, "
    "line_number, alias, is_wildcard, created_at) VALUES ",
    7, ", ?1", "", kEdgesPerStatement};

const RowsStatement kInsertCalls{
    "INSERT OR REPLACE INTO calls (caller_qualified_name, callee_qualified_name, caller_file, "
    "line_number, call_type, created_at) VALUES ",
    5, ", ?1", "", kEdgesPerStatement};

// The statement for `count` rows: row r takes ?(2 + n r) to ?(1 + n (r + 1)).
std::string rows_sql(const RowsStatement& shape, std::size_t count) {
  std::string sql(shape.head);
  int parameter = 2;
  for (std::size_t r = 0; r < count; ++r) {
    sql += r == 0 ? "(" : ", (";
    for (int c = 0; c < shape.row_parameters; ++c) {
      if (c != 0) sql += ", ";
      sql += '?';
      sql += std::to_string(parameter++);
    }
    sql += shape.row_end;
    sql += ')';
  }
  sql += shape.tail;
  return sql;
}

SqlResult<std::string> current_timestamp(Connection& connection) {
  auto stmt = connection.prepare("SELECT CURRENT_TIMESTAMP");
  QORRA_SQL_TRY(stmt);
  auto row = stmt->step();
  QORRA_SQL_TRY(row);
  if (!*row) return std::unexpected(SqlError{0, "CURRENT_TIMESTAMP returned no row"});
  auto text = stmt->column_text(0);
  QORRA_SQL_TRY(text);
  return std::string(*text);
}

// Reused column buffers, so a row costs no allocation once they have grown.
struct ArtifactBuffers {
  std::string file_path;
  std::string text_blob;
  std::string lists[6];
};

struct NoBuffers {};

void append_text_blob(std::string& out, const Artifact& a) {
  out.clear();
  out.append(a.symbol_name);
  out.push_back(' ');
  out.append(a.qualified_name);
  out.push_back(' ');
  out.append(artifact_kind_text(a.kind));
  for (const auto* part : {&a.signature, &a.docstring, &a.feature}) {
    if (*part) {
      out.push_back(' ');
      out.append(**part);
    }
  }
  for (const std::string& tag : a.tags) {
    out.push_back(' ');
    out.append(tag);
  }
}

// Row binders bind one row from ?first on, borrowing its texts: the row and
// its buffers must stay unchanged until the statement has been stepped.
SqlResult<void> bind_artifact(Statement& stmt, int first, const Artifact& a,
                              ArtifactBuffers& buf) {
  const std::string& native = a.file_path.native();
  if (qorra_core::is_valid_utf8(native)) {
    buf.file_path = native;
  } else {
    buf.file_path = qorra_core::utf8_lossy(native);
  }
  append_text_blob(buf.text_blob, a);
  const std::vector<std::string>* lists[6] = {&a.tags,           &a.direct_dependencies,
                                              &a.dependency_chain, &a.security_dependencies,
                                              &a.request_models, &a.response_models};
  for (int i = 0; i < 6; ++i) {
    buf.lists[i].clear();
    append_text_list(buf.lists[i], *lists[i]);
  }
  return stmt.bind_row_borrowed(first, a.symbol_name, a.qualified_name,
                                artifact_kind_text(a.kind), buf.file_path, a.module_path,
                                a.signature, a.docstring, a.feature, buf.lists[0], buf.text_blob,
                                a.hash, a.http_method, a.route_path, a.router_prefix, buf.lists[1],
                                buf.lists[2], buf.lists[3], buf.lists[4], buf.lists[5],
                                a.pydantic_fields_summary, a.pydantic_validators_summary,
                                a.line_start, a.line_end);
}

SqlResult<void> bind_import(Statement& stmt, int first, const ImportEdge& e, NoBuffers&) {
  return stmt.bind_row_borrowed(first, e.source_file, e.target_file, e.import_name,
                                import_type_text(e.import_type), e.line_number, e.alias,
                                e.is_wildcard ? 1 : 0);
}

SqlResult<void> bind_call(Statement& stmt, int first, const CallEdge& e, NoBuffers&) {
  return stmt.bind_row_borrowed(first, e.caller_qualified_name, e.callee_qualified_name,
                                e.caller_file, e.line_number, call_type_text(e.call_type));
}

// Writes `rows` in statements of `shape.rows_per_statement` rows (the last
// one shorter), so the per-statement work (cursor set-up, the AUTOINCREMENT
// counter read and written back) is paid once per group. SQLite writes the
// rows of one statement in order, each checked against those before it, so
// a key that comes twice ends with the later values and ids are handed out
// exactly as with one statement per row.
template <class Row, class Buffers>
SqlResult<void> write_rows(Connection& connection, const RowsStatement& shape,
                           std::span<const Row> rows,
                           SqlResult<void> (*bind)(Statement&, int, const Row&, Buffers&)) {
  if (rows.empty()) return {};
  auto stamp = current_timestamp(connection);
  QORRA_SQL_TRY(stamp);
  const std::size_t group = shape.rows_per_statement;
  std::vector<Buffers> buffers(std::min(rows.size(), group));
  auto run = [&](Statement& stmt, std::span<const Row> part) -> SqlResult<void> {
    for (std::size_t r = 0; r < part.size(); ++r) {
      QORRA_SQL_TRY(bind(stmt, 2 + static_cast<int>(r) * shape.row_parameters, part[r],
                         buffers[r]));
    }
    QORRA_SQL_TRY(stmt.execute());
    return stmt.reset();
  };
  const std::size_t whole = rows.size() - rows.size() % group;
  if (whole != 0) {
    auto stmt = connection.prepare(rows_sql(shape, group));
    QORRA_SQL_TRY(stmt);
    QORRA_SQL_TRY(stmt->bind_text(1, *stamp, Statement::Text::Borrow));
    for (std::size_t at = 0; at < whole; at += group) {
      QORRA_SQL_TRY(run(*stmt, rows.subspan(at, group)));
    }
  }
  if (whole != rows.size()) {
    auto stmt = connection.prepare(rows_sql(shape, rows.size() - whole));
    QORRA_SQL_TRY(stmt);
    QORRA_SQL_TRY(stmt->bind_text(1, *stamp, Statement::Text::Borrow));
    QORRA_SQL_TRY(run(*stmt, rows.subspan(whole)));
  }
  return {};
}

// Prepares `sql` once, then binds and runs it for every row (the deletions).
template <class Row, class Bind>
SqlResult<void> write_each(Connection& connection, std::string_view sql,
                           std::span<const Row> rows, Bind&& bind) {
  if (rows.empty()) return {};
  auto stmt = connection.prepare(sql);
  QORRA_SQL_TRY(stmt);
  for (const Row& row : rows) {
    QORRA_SQL_TRY(bind(*stmt, row));
    QORRA_SQL_TRY(stmt->execute());
    QORRA_SQL_TRY(stmt->reset());
  }
  return {};
}

}  // namespace

std::string artifact_text_blob(const Artifact& artifact) {
  std::string out;
  append_text_blob(out, artifact);
  return out;
}

AtlasResult<void> WriteBatch::check_open() const {
  if (!transaction_.is_open()) {
    return std::unexpected(AtlasError::database(
        "transaction", "the write batch is no longer open (committed or rolled back)"));
  }
  return {};
}

AtlasError WriteBatch::fail(std::string_view label, SqlError error) {
  transaction_.rollback();
  return detail::db_error(label, std::move(error));
}

AtlasResult<void> WriteBatch::upsert_artifacts(std::span<const Artifact> artifacts) {
  if (auto open = check_open(); !open) return open;
  auto done = write_rows(*connection_, kUpsertArtifacts, artifacts, bind_artifact);
  if (!done) return std::unexpected(fail("upsert_artifact", std::move(done.error())));
  return {};
}

AtlasResult<void> WriteBatch::store_imports(std::span<const ImportEdge> edges) {
  if (auto open = check_open(); !open) return open;
  auto done = write_rows(*connection_, kInsertImports, edges, bind_import);
  if (!done) return std::unexpected(fail("insert_import", std::move(done.error())));
  return {};
}

AtlasResult<void> WriteBatch::store_call_edges(std::span<const CallEdge> edges) {
  if (auto open = check_open(); !open) return open;
  auto done = write_rows(*connection_, kInsertCalls, edges, bind_call);
  if (!done) return std::unexpected(fail("insert_call_edge", std::move(done.error())));
  return {};
}

namespace {

SqlResult<void> delete_by_file(Connection& connection, std::span<const std::string> files,
                               std::span<const std::string_view> statements) {
  for (std::string_view sql : statements) {
    auto done = write_each(connection, sql, files, [](Statement& stmt, const std::string& file) {
      return stmt.bind_text(1, file);
    });
    if (!done) return done;
  }
  return {};
}

}  // namespace

AtlasResult<void> WriteBatch::delete_file_rows(std::span<const std::string> files) {
  if (auto open = check_open(); !open) return open;
  static constexpr std::string_view kStatements[] = {
      "DELETE FROM artifacts WHERE file_path = ?1",
      "DELETE FROM imports WHERE source_file = ?1",
      "DELETE FROM calls WHERE caller_file = ?1",
  };
  if (auto done = delete_by_file(*connection_, files, kStatements); !done) {
    return std::unexpected(fail("delete_file_rows", std::move(done.error())));
  }
  return {};
}

AtlasResult<void> WriteBatch::delete_file_imports(std::span<const std::string> files) {
  if (auto open = check_open(); !open) return open;
  static constexpr std::string_view kStatements[] = {"DELETE FROM imports WHERE source_file = ?1"};
  if (auto done = delete_by_file(*connection_, files, kStatements); !done) {
    return std::unexpected(fail("delete_file_imports", std::move(done.error())));
  }
  return {};
}

AtlasResult<void> WriteBatch::delete_file_calls(std::span<const std::string> files) {
  if (auto open = check_open(); !open) return open;
  static constexpr std::string_view kStatements[] = {"DELETE FROM calls WHERE caller_file = ?1"};
  if (auto done = delete_by_file(*connection_, files, kStatements); !done) {
    return std::unexpected(fail("delete_file_calls", std::move(done.error())));
  }
  return {};
}

namespace {

// The names to keep travel as one JSON array parameter, so the statement
// stays the same whatever their number and is prepared once for many files.
constexpr std::string_view kDeleteStaleSql =
    "DELETE FROM artifacts WHERE file_path = ?1 AND qualified_name NOT IN "
    "(SELECT value FROM json_each(?2))";

SqlResult<void> delete_stale(Statement& stmt, std::string_view file, std::span<const std::string> keep) {
  QORRA_SQL_TRY(stmt.bind_all(file, encode_text_list(keep)));
  QORRA_SQL_TRY(stmt.execute());
  return stmt.reset();
}

}  // namespace

AtlasResult<void> WriteBatch::delete_stale_artifacts(std::string_view file,
                                                     std::span<const std::string> keep) {
  const FileArtifacts one[] = {{std::string(file), {keep.begin(), keep.end()}}};
  return delete_stale_artifacts(one);
}

AtlasResult<void> WriteBatch::delete_stale_artifacts(std::span<const FileArtifacts> files) {
  if (auto open = check_open(); !open) return open;
  auto done = [&]() -> SqlResult<void> {
    if (files.empty()) return {};
    auto stmt = connection_->prepare(kDeleteStaleSql);
    QORRA_SQL_TRY(stmt);
    for (const FileArtifacts& entry : files) QORRA_SQL_TRY(delete_stale(*stmt, entry.file, entry.names));
    return {};
  }();
  if (!done) return std::unexpected(fail("delete_stale_artifacts", std::move(done.error())));
  return {};
}

AtlasResult<void> WriteBatch::commit() {
  if (auto open = check_open(); !open) return open;
  auto committed = transaction_.commit();
  if (!committed) return detail::fail("commit", committed);
  return {};
}

}  // namespace qorra_atlas::storage
