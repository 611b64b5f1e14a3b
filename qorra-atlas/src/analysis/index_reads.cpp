#include "index_reads.hpp"

#include <algorithm>

namespace qorra_atlas::analysis::detail {

using qorra_core::AtlasResult;
using storage::SqlError;
using storage::Statement;

namespace {

std::unexpected<qorra_core::AtlasError> fail(std::string_view label, SqlError error) {
  return std::unexpected(qorra_core::AtlasError::database(std::string(label), std::move(error.message)));
}

// Runs a no-parameter query and reads each row with `read`.
template <class Read>
AtlasResult<std::vector<Artifact>> read_artifacts(storage::Repository& repository, std::string_view sql,
                                                  Read&& read) {
  auto stmt = repository.connection().prepare(sql);
  if (!stmt) return fail("prepare", std::move(stmt.error()));
  std::vector<Artifact> artifacts;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail("read_row", std::move(row.error()));
    if (!*row) break;
    Artifact& a = artifacts.emplace_back();
    if (auto done = read(*stmt, a); !done) return fail("read_row", std::move(done.error()));
  }
  return artifacts;
}

// A full scan sorted here is several times faster than SQLite's walk of the
// file_path index with a lookup per row.
void sort_in_load_order(std::vector<Artifact>& artifacts) {
  std::stable_sort(artifacts.begin(), artifacts.end(), [](const Artifact& x, const Artifact& y) {
    const int by_file = x.file_path.native().compare(y.file_path.native());
    return by_file != 0 ? by_file < 0 : x.line_start < y.line_start;
  });
}

storage::SqlResult<void> text(const Statement& row, int index, std::string& out) {
  auto value = row.column_text(index);
  if (!value) return std::unexpected(std::move(value.error()));
  out.assign(*value);
  return {};
}

storage::SqlResult<void> path(const Statement& row, int index, std::filesystem::path& out) {
  auto value = row.column_text(index);
  if (!value) return std::unexpected(std::move(value.error()));
  out = std::filesystem::path(std::string(*value));
  return {};
}

storage::SqlResult<void> integer(const Statement& row, int index, std::int64_t& out) {
  auto value = row.column_i64(index);
  if (!value) return std::unexpected(std::move(value.error()));
  out = *value;
  return {};
}

}  // namespace

AtlasResult<SymbolNames> load_symbol_names(storage::Repository& repository) {
  auto stmt = repository.connection().prepare(
      "SELECT symbol_name, qualified_name, kind, file_path, line_start FROM artifacts");
  if (!stmt) return fail("prepare", std::move(stmt.error()));
  // One buffer for every text instead of three strings per row; the views
  // are made once the buffer has stopped growing.
  struct Placed {
    std::size_t at[3];
    std::size_t size[3];
    ArtifactKind kind;
    std::int64_t line_start;
  };
  SymbolNames names;
  std::vector<Placed> placed;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail("read_row", std::move(row.error()));
    if (!*row) break;
    Placed& p = placed.emplace_back();
    constexpr int kTextColumns[3] = {0, 1, 3};
    for (int i = 0; i < 3; ++i) {
      auto value = stmt->column_text(kTextColumns[i]);
      if (!value) return fail("read_row", std::move(value.error()));
      p.at[i] = names.text.size();
      p.size[i] = value->size();
      names.text.insert(names.text.end(), value->begin(), value->end());
    }
    auto kind = stmt->column_text(2);
    if (!kind) return fail("read_row", std::move(kind.error()));
    p.kind = parse_artifact_kind(*kind);
    auto line = stmt->column_i64(4);
    if (!line) return fail("read_row", std::move(line.error()));
    p.line_start = *line;
  }
  const char* base = names.text.data();
  names.symbols.reserve(placed.size());
  for (const Placed& p : placed) {
    names.symbols.push_back({std::string_view(base + p.at[0], p.size[0]), std::string_view(base + p.at[1], p.size[1]),
                             p.kind, std::string_view(base + p.at[2], p.size[2]), p.line_start});
  }
  return names;
}

AtlasResult<std::vector<Artifact>> load_annotated_artifacts(storage::Repository& repository) {
  auto artifacts = read_artifacts(
      repository,
      "SELECT symbol_name, qualified_name, file_path, signature, line_start, line_end FROM artifacts "
      "WHERE signature LIKE '%:%:%'",
      [](const Statement& row, Artifact& a) -> storage::SqlResult<void> {
        storage::SqlResult<void> done = text(row, 0, a.symbol_name);
        if (done) done = text(row, 1, a.qualified_name);
        if (done) done = path(row, 2, a.file_path);
        if (done) {
          a.signature.emplace();
          done = text(row, 3, *a.signature);
        }
        if (done) done = integer(row, 4, a.line_start);
        if (done) done = integer(row, 5, a.line_end);
        return done;
      });
  if (artifacts) sort_in_load_order(*artifacts);
  return artifacts;
}

AtlasResult<CallLookup> CallLookup::open(storage::Repository& repository) {
  auto callers = repository.connection().prepare(
      "SELECT DISTINCT caller_qualified_name FROM calls WHERE callee_qualified_name = ?1");
  if (!callers) return fail("prepare", std::move(callers.error()));
  auto file = repository.connection().prepare(
      "SELECT caller_file FROM calls WHERE caller_qualified_name = ?1 OR callee_qualified_name = ?1 "
      "ORDER BY caller_qualified_name, line_number LIMIT 1");
  if (!file) return fail("prepare", std::move(file.error()));
  return CallLookup(repository, std::move(*callers), std::move(*file));
}

AtlasResult<std::vector<std::string>> CallLookup::callers_of(std::string_view callee) {
  std::vector<std::string> names;
  auto done = callers_.reset();
  if (done) done = callers_.bind_text(1, callee, Statement::Text::Borrow);
  if (!done) return fail("query", std::move(done.error()));
  for (;;) {
    auto row = callers_.step();
    if (!row) return fail("read_row", std::move(row.error()));
    if (!*row) break;
    auto name = callers_.column_text(0);
    if (!name) return fail("read_row", std::move(name.error()));
    names.emplace_back(*name);
  }
  return names;
}

AtlasResult<std::string> CallLookup::file_of(std::string_view name) {
  auto done = file_.reset();
  if (done) done = file_.bind_text(1, name, Statement::Text::Borrow);
  if (!done) return fail("query", std::move(done.error()));
  auto row = file_.step();
  if (!row) return fail("read_row", std::move(row.error()));
  if (!*row) return std::string();
  auto file = file_.column_text(0);
  if (!file) return fail("read_row", std::move(file.error()));
  return std::string(*file);
}

AtlasResult<std::vector<Artifact>> CallLookup::endpoints() {
  auto artifacts = read_artifacts(
      *repository_, "SELECT qualified_name, file_path, line_start FROM artifacts WHERE kind = 'endpoint'",
      [](const Statement& row, Artifact& a) -> storage::SqlResult<void> {
        storage::SqlResult<void> done = text(row, 0, a.qualified_name);
        if (done) done = path(row, 1, a.file_path);
        if (done) done = integer(row, 2, a.line_start);
        a.kind = ArtifactKind::Endpoint;
        return done;
      });
  if (artifacts) sort_in_load_order(*artifacts);
  return artifacts;
}

}  // namespace qorra_atlas::analysis::detail
