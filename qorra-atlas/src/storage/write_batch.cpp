// The row-writing loops. Each prepares its statement once per call and
// reuses it for every row: on large scans preparing per row costs more than
// the insert itself.
#include <sqlite3.h>

#include "qorra_atlas/storage/repository.hpp"
#include "qorra_atlas/storage/text_list.hpp"
#include "qorra_core/utf8.hpp"
#include "repository_internal.hpp"

namespace qorra_atlas::storage {

using qorra_core::AtlasError;
using qorra_core::AtlasResult;

namespace {

constexpr std::string_view kUpsertArtifactSql =
    "INSERT INTO artifacts (symbol_name, qualified_name, kind, file_path, module_path, signature, "
    "docstring, feature, tags, text_blob, hash, http_method, route_path, router_prefix, "
    "direct_dependencies, dependency_chain, security_dependencies, request_models, "
    "response_models, pydantic_fields_summary, pydantic_validators_summary, line_start, line_end, "
    "updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
    "?19, ?20, ?21, ?22, ?23, CURRENT_TIMESTAMP) "
    "ON CONFLICT(qualified_name) DO UPDATE SET "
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
    "updated_at = CURRENT_TIMESTAMP";

constexpr std::string_view kInsertImportSql =
    "INSERT OR REPLACE INTO imports (source_file, target_file, import_name, import_type, "
    "line_number, alias, is_wildcard) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

constexpr std::string_view kInsertCallSql =
    "INSERT OR REPLACE INTO calls (caller_qualified_name, callee_qualified_name, caller_file, "
    "line_number, call_type) VALUES (?1, ?2, ?3, ?4, ?5)";

// Reused column buffers, so a row costs no allocation once they have grown.
struct ArtifactBuffers {
  std::string file_path;
  std::string text_blob;
  std::string lists[6];
};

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

SqlResult<void> bind_artifact(Statement& stmt, const Artifact& a, ArtifactBuffers& buf) {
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
  return stmt.bind_all_borrowed(a.symbol_name, a.qualified_name, artifact_kind_text(a.kind), buf.file_path,
                       a.module_path, a.signature, a.docstring, a.feature, buf.lists[0],
                       buf.text_blob, a.hash, a.http_method, a.route_path, a.router_prefix,
                       buf.lists[1], buf.lists[2], buf.lists[3], buf.lists[4], buf.lists[5],
                       a.pydantic_fields_summary, a.pydantic_validators_summary, a.line_start,
                       a.line_end);
}

SqlResult<void> bind_import(Statement& stmt, const ImportEdge& e) {
  return stmt.bind_all_borrowed(e.source_file, e.target_file, e.import_name,
                       import_type_text(e.import_type), e.line_number, e.alias,
                       e.is_wildcard ? 1 : 0);
}

SqlResult<void> bind_call(Statement& stmt, const CallEdge& e) {
  return stmt.bind_all_borrowed(e.caller_qualified_name, e.callee_qualified_name, e.caller_file,
                       e.line_number, call_type_text(e.call_type));
}

// Prepares `sql` once, then binds and runs it for every row. Row binders
// may borrow texts: each row is bound, stepped and reset before the next
// row's texts (or the reused buffers) change.
template <class Row, class Bind>
SqlResult<void> write_rows(Connection& connection, std::string_view sql, std::span<const Row> rows,
                           Bind&& bind) {
  if (rows.empty()) return {};
  auto stmt = connection.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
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
  ArtifactBuffers buffers;
  auto done = write_rows(*connection_, kUpsertArtifactSql, artifacts,
                         [&](Statement& stmt, const Artifact& a) {
                           return bind_artifact(stmt, a, buffers);
                         });
  if (!done) return std::unexpected(fail("upsert_artifact", std::move(done.error())));
  return {};
}

AtlasResult<void> WriteBatch::store_imports(std::span<const ImportEdge> edges) {
  if (auto open = check_open(); !open) return open;
  auto done = write_rows(*connection_, kInsertImportSql, edges, bind_import);
  if (!done) return std::unexpected(fail("insert_import", std::move(done.error())));
  return {};
}

AtlasResult<void> WriteBatch::store_call_edges(std::span<const CallEdge> edges) {
  if (auto open = check_open(); !open) return open;
  auto done = write_rows(*connection_, kInsertCallSql, edges, bind_call);
  if (!done) return std::unexpected(fail("insert_call_edge", std::move(done.error())));
  return {};
}

namespace {

SqlResult<void> delete_by_file(Connection& connection, std::span<const std::string> files,
                               std::span<const std::string_view> statements) {
  for (std::string_view sql : statements) {
    auto done = write_rows(connection, sql, files, [](Statement& stmt, const std::string& file) {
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

AtlasResult<void> WriteBatch::delete_stale_artifacts(std::string_view file,
                                                     std::span<const std::string> keep) {
  if (auto open = check_open(); !open) return open;
  // The names to keep travel as one JSON array parameter, so the statement
  // stays the same whatever their number.
  auto done = [&]() -> SqlResult<void> {
    auto stmt = connection_->prepare(
        "DELETE FROM artifacts WHERE file_path = ?1 AND qualified_name NOT IN "
        "(SELECT value FROM json_each(?2))");
    QORRA_SQL_TRY(stmt);
    QORRA_SQL_TRY(stmt->bind_all(file, encode_text_list(keep)));
    return stmt->execute();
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
