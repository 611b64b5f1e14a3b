// What a rescan reads back, and rewrites, of the rows of the files it keeps
// without parsing them (scan_records.hpp).
#include <fmt/format.h>

#include "qorra_atlas/storage/repository.hpp"
#include "qorra_atlas/storage/scan_records.hpp"
#include "repository_internal.hpp"

namespace qorra_atlas::storage {

using qorra_core::AtlasResult;

namespace {

// Error label shared by importing_files, import_rows_of and delete_import_rows.
constexpr std::string_view kRefreshLabel = "refresh_import_edges";
// Error label shared by endpoints_and_dependents_of, artifacts_with_symbols and calls_by_callers.
constexpr std::string_view kAnalysisLabel = "load_kept_analysis_inputs";

// Runs `stmt` once per key of `keys`, handing each row to `read`.
template <class Key, class Read>
SqlResult<void> for_each_row(Statement& stmt, std::span<const Key> keys, Read&& read) {
  // The statement is reset after each key's rows, so the next key's bind and steps run the query
  // afresh. Any error returns at once, before that reset.
  for (const auto& key : keys) {
    QORRA_SQL_TRY(stmt.bind_all(key));
    for (;;) {
      auto row = stmt.step();
      QORRA_SQL_TRY(row);
      if (!*row) break;
      // read receives the key, not the row. It reads columns from the statement it captured, which
      // must be this same stmt.
      QORRA_SQL_TRY(read(key));
    }
    // After a failed reset, no later key is run.
    QORRA_SQL_TRY(stmt.reset());
  }
  return {};
}

}  // namespace

AtlasResult<RowCounts> count_rows(Repository& repository, const std::vector<std::string>& files) {
  RowCounts counts;
  // Counts over a whole table, with no binding.
  auto total = [&](std::string_view sql) -> SqlResult<std::uint64_t> {
    auto n = detail::single_integer(repository.connection(), sql, "COUNT(*)");
    QORRA_SQL_TRY(n);
    return static_cast<std::uint64_t>(*n);
  };
  // Runs one count query per file on a reused statement and sums the results. COUNT(*) always
  // produces a row, so a single step is read without checking for the end.
  auto of_files = [&](std::string_view sql) -> SqlResult<std::uint64_t> {
    auto stmt = repository.connection().prepare(sql);
    QORRA_SQL_TRY(stmt);
    std::uint64_t sum = 0;
    for (const auto& file : files) {
      QORRA_SQL_TRY(stmt->bind_all(file));
      auto row = stmt->step();
      QORRA_SQL_TRY(row);
      auto n = stmt->column_i64(0);
      QORRA_SQL_TRY(n);
      sum += static_cast<std::uint64_t>(*n);
      QORRA_SQL_TRY(stmt->reset());
    }
    return sum;
  };
  auto done = [&]() -> SqlResult<void> {
    // The calls total is always filled. The per-file counts keep their RowCounts defaults when
    // files is empty, and no per-file statement is prepared.
    auto calls = total("SELECT COUNT(*) FROM calls");
    QORRA_SQL_TRY(calls);
    counts.calls = *calls;
    if (files.empty()) return {};
    auto failed_artifacts = of_files("SELECT COUNT(*) FROM artifacts WHERE file_path = ?1");
    QORRA_SQL_TRY(failed_artifacts);
    counts.files_artifacts = *failed_artifacts;
    auto failed_calls = of_files("SELECT COUNT(*) FROM calls WHERE caller_file = ?1");
    QORRA_SQL_TRY(failed_calls);
    counts.files_calls = *failed_calls;
    return {};
  }();
  // An error at any step discards the counts already gathered.
  if (!done) return detail::fail("count_rows", done);
  return counts;
}

AtlasResult<std::vector<std::string>> importing_files(Repository& repository, const std::string& module) {
  auto files = [&]() -> SqlResult<std::vector<std::string>> {
    // One range of the name index: every name that starts with the module's.
    auto stmt = repository.connection().prepare(
        "SELECT source_file, import_name FROM imports WHERE import_name >= ?1 AND import_name < ?2");
    QORRA_SQL_TRY(stmt);
    // The upper bound works because '/' is the byte just after '.', under byte-order comparison.
    // For module a.b the range holds a.b, a.b.c and also a.b-x, and the check below drops a.b-x.
    QORRA_SQL_TRY(stmt->bind_all(module, module + "/"));
    const std::string below = module + ".";
    std::vector<std::string> out;
    for (;;) {
      auto row = stmt->step();
      QORRA_SQL_TRY(row);
      if (!*row) break;
      auto name = stmt->column_text(1);
      QORRA_SQL_TRY(name);
      // Keeps exact matches and dotted children only. A file with two such imports is listed
      // twice, since nothing removes duplicates.
      if (*name != module && !name->starts_with(below)) continue;
      auto source = stmt->column_text(0);
      QORRA_SQL_TRY(source);
      out.emplace_back(*source);
    }
    return out;
  }();
  if (!files) return detail::fail(kRefreshLabel, files);
  return std::move(*files);
}

AtlasResult<std::vector<ImportEdge>> import_rows_of(Repository& repository, const std::string& file) {
  auto rows = [&]() -> SqlResult<std::vector<ImportEdge>> {
    auto stmt = repository.connection().prepare(
        "SELECT target_file, import_name, line_number, import_type, alias, is_wildcard FROM imports "
        "WHERE source_file = ?1");
    QORRA_SQL_TRY(stmt);
    QORRA_SQL_TRY(stmt->bind_all(file));
    std::vector<ImportEdge> out;
    for (;;) {
      auto row = stmt->step();
      QORRA_SQL_TRY(row);
      if (!*row) break;
      auto target = stmt->column_text(0);
      QORRA_SQL_TRY(target);
      auto name = stmt->column_text(1);
      QORRA_SQL_TRY(name);
      auto line = stmt->column_i64(2);
      QORRA_SQL_TRY(line);
      auto type = stmt->column_text(3);
      QORRA_SQL_TRY(type);
      auto alias = stmt->column_optional_text(4);
      QORRA_SQL_TRY(alias);
      ImportEdge e;
      // The source comes from the argument rather than a column, because the query filters on it.
      e.source_file = file;
      e.target_file = std::string(*target);
      e.import_name = std::string(*name);
      e.line_number = *line;
      e.import_type = parse_import_type(*type);
      if (*alias) e.alias = std::string(**alias);
      // A NULL is_wildcard, or a failed read of it, counts as false instead of failing the row.
      e.is_wildcard = !stmt->column_is_null(5) && stmt->column_i64(5).value_or(0) != 0;
      out.push_back(std::move(e));
    }
    return out;
  }();
  if (!rows) return detail::fail(kRefreshLabel, rows);
  return std::move(*rows);
}

AtlasResult<void> delete_import_rows(Repository& repository, const std::string& file,
                                     std::span<const ImportRowKey> keys) {
  // With no keys, no statement is prepared and nothing is written.
  if (keys.empty()) return {};
  auto done = [&]() -> SqlResult<void> {
    auto stmt = repository.connection().prepare(
        "DELETE FROM imports WHERE source_file = ?1 AND target_file = ?2 AND import_name = ?3 AND line_number = ?4");
    QORRA_SQL_TRY(stmt);
    for (const auto& key : keys) {
      // Rows match on source, target, name and line only, so every row sharing those four values
      // is deleted, whatever its alias, type or wildcard flag.
      QORRA_SQL_TRY(stmt->bind_all(file, key.target_file, key.import_name, key.line_number));
      QORRA_SQL_TRY(stmt->execute());
      QORRA_SQL_TRY(stmt->reset());
    }
    return {};
  }();
  if (!done) return detail::fail(kRefreshLabel, done);
  return {};
}

AtlasResult<std::vector<Artifact>> endpoints_and_dependents_of(Repository& repository,
                                                               std::span<const std::string> files) {
  std::vector<Artifact> out;
  auto done = [&]() -> SqlResult<void> {
    auto stmt = repository.connection().prepare(
        fmt::format("SELECT {} FROM artifacts WHERE file_path = ?1 AND (kind = ?2 OR direct_dependencies <> '[]')",
                    kArtifactColumns));
    QORRA_SQL_TRY(stmt);
    // The kind text is built once and bound with every file. Rows qualify as endpoints, or as
    // artifacts whose direct_dependencies text differs from the literal '[]'.
    const std::string endpoint(artifact_kind_text(ArtifactKind::Endpoint));
    for (const auto& file : files) {
      QORRA_SQL_TRY(stmt->bind_all(file, endpoint));
      for (;;) {
        auto row = stmt->step();
        QORRA_SQL_TRY(row);
        if (!*row) break;
        // row_to_artifact reads the columns in the order kArtifactColumns lists them, so the
        // SELECT must use that list.
        auto artifact = row_to_artifact(*stmt);
        QORRA_SQL_TRY(artifact);
        out.push_back(std::move(*artifact));
      }
      QORRA_SQL_TRY(stmt->reset());
    }
    return {};
  }();
  if (!done) return detail::fail(kAnalysisLabel, done);
  return out;
}

AtlasResult<std::vector<NamedArtifact>> artifacts_with_symbols(Repository& repository,
                                                               std::span<const std::string> symbols) {
  std::vector<NamedArtifact> out;
  auto done = [&]() -> SqlResult<void> {
    auto stmt =
        repository.connection().prepare("SELECT qualified_name, module_path, file_path FROM artifacts WHERE symbol_name = ?1");
    QORRA_SQL_TRY(stmt);
    // for_each_row binds each symbol as ?1 and calls the lambda once per matching row.
    return for_each_row(*stmt, symbols, [&](const std::string& symbol) -> SqlResult<void> {
      auto qualified = stmt->column_text(0);
      QORRA_SQL_TRY(qualified);
      auto module = stmt->column_text(1);
      QORRA_SQL_TRY(module);
      auto file = stmt->column_text(2);
      QORRA_SQL_TRY(file);
      // Each entry is tagged with the symbol that found it. A symbol held by several artifacts
      // yields several entries, and one held by none yields none.
      out.push_back(NamedArtifact{symbol, std::string(*qualified), std::string(*module), std::string(*file)});
      return {};
    });
  }();
  if (!done) return detail::fail(kAnalysisLabel, done);
  return out;
}

AtlasResult<std::vector<CallEdge>> calls_by_callers(Repository& repository, std::span<const std::string> callers) {
  std::vector<CallEdge> out;
  auto done = [&]() -> SqlResult<void> {
    auto stmt = repository.connection().prepare(
        "SELECT callee_qualified_name, caller_file, line_number FROM calls WHERE caller_qualified_name = ?1");
    QORRA_SQL_TRY(stmt);
    // Runs one query per caller name; a caller with no rows adds nothing.
    return for_each_row(*stmt, callers, [&](const std::string& caller) -> SqlResult<void> {
      auto callee = stmt->column_text(0);
      QORRA_SQL_TRY(callee);
      auto file = stmt->column_text(1);
      QORRA_SQL_TRY(file);
      auto line = stmt->column_i64(2);
      QORRA_SQL_TRY(line);
      CallEdge edge;
      // The caller comes from the key, not a column. call_type is not selected, so each edge keeps
      // CallEdge's default.
      edge.caller_qualified_name = caller;
      edge.callee_qualified_name = std::string(*callee);
      edge.caller_file = std::string(*file);
      edge.line_number = *line;
      out.push_back(std::move(edge));
      return {};
    });
  }();
  if (!done) return detail::fail(kAnalysisLabel, done);
  return out;
}

}  // namespace qorra_atlas::storage
