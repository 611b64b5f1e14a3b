/*
 * Reads artifacts and call edges from the index database for the analyses. Rows come from prepared
 * statements stepped until they report no row, and each SQL failure becomes a database AtlasError
 * labelled with the stage that failed. CallLookup prepares its four statements once in open, then
 * resets and rebinds them for each lookup, so a lookup's rows must be read before the same
 * statement is used again. load_symbol_names copies its texts into large shared blocks and hands
 * out views into them, while the artifact loaders sort their results by file path and starting
 * line.
 */
#include "index_reads.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

namespace qorra_atlas::analysis::detail {

using qorra_core::AtlasResult;
using storage::SqlError;
using storage::Statement;

namespace {

// The label names the stage that failed, such as "prepare", "read_row" or "query"; the SQL message
// is moved into the error.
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
    // A successful step with no row ends the loop.
    if (!*row) break;
    // The artifact is appended before its columns are read; on a read failure the whole result is
    // discarded.
    Artifact& a = artifacts.emplace_back();
    if (auto done = read(*stmt, a); !done) return fail("read_row", std::move(done.error()));
  }
  return artifacts;
}

// A full scan sorted here is several times faster than SQLite's walk of the
// file_path index with a lookup per row.
void sort_in_load_order(std::vector<Artifact>& artifacts) {
  // Orders by the bytes of the file path, then by starting line; the stable sort keeps scan order
  // when both are equal.
  std::stable_sort(artifacts.begin(), artifacts.end(), [](const Artifact& x, const Artifact& y) {
    const int by_file = x.file_path.native().compare(y.file_path.native());
    return by_file != 0 ? by_file < 0 : x.line_start < y.line_start;
  });
}

// Each column helper leaves `out` unchanged when reading the column fails.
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
  // The texts go into large blocks rather than three strings per row.
  constexpr std::size_t kBlockSize = std::size_t{1} << 20;
  SymbolNames names;
  char* free_at = nullptr;
  std::size_t free_size = 0;
  // When the current block lacks room, a new block is started and what is left of the old one goes
  // unused. For example, with 10 bytes left, a 20-byte text opens a fresh block. The views stay
  // valid for as long as `names` keeps its blocks.
  auto keep = [&](std::string_view text) -> std::string_view {
    if (text.size() > free_size) {
      // A text longer than a block gets a block of exactly its own size.
      free_size = std::max(kBlockSize, text.size());
      names.blocks.push_back(std::make_unique_for_overwrite<char[]>(free_size));
      free_at = names.blocks.back().get();
    }
    std::copy(text.begin(), text.end(), free_at);
    std::string_view kept(free_at, text.size());
    free_at += text.size();
    free_size -= text.size();
    return kept;
  };
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail("read_row", std::move(row.error()));
    if (!*row) break;
    NamedSymbol& symbol = names.symbols.emplace_back();
    std::string_view* fields[] = {&symbol.symbol_name, &symbol.qualified_name, &symbol.file_path};
    // The three views take columns 0, 1 and 3; column 2 is the kind and column 4 the line.
    constexpr int kColumns[] = {0, 1, 3};
    for (int i = 0; i < 3; ++i) {
      auto value = stmt->column_text(kColumns[i]);
      if (!value) return fail("read_row", std::move(value.error()));
      *fields[i] = keep(*value);
    }
    auto kind = stmt->column_text(2);
    if (!kind) return fail("read_row", std::move(kind.error()));
    symbol.kind = parse_artifact_kind(*kind);
    auto line = stmt->column_i64(4);
    if (!line) return fail("read_row", std::move(line.error()));
    symbol.line_start = *line;
  }
  return names;
}

// Only rows whose signature has at least two colons match the LIKE pattern '%:%:%'.
AtlasResult<std::vector<Artifact>> load_annotated_artifacts(storage::Repository& repository) {
  auto artifacts = read_artifacts(
      repository,
      "SELECT symbol_name, qualified_name, file_path, signature, line_start, line_end FROM artifacts "
      "WHERE signature LIKE '%:%:%'",
      [](const Statement& row, Artifact& a) -> storage::SqlResult<void> {
        // The chained reads stop at the first failure, which is the one returned.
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
  storage::Connection& connection = repository.connection();
  // One row per call edge into the callee, so a caller appears once for each edge; callers_of
  // drops the repeats.
  auto callers = connection.prepare("SELECT caller_qualified_name FROM calls WHERE callee_qualified_name = ?1");
  if (!callers) return fail("prepare", std::move(callers.error()));
  // The first edge of a name is the earlier of its first edge as caller and
  // its first edge as callee. As caller: the lowest line, found in the
  // (caller, callee, line) key alone, then that one edge's file.
  auto as_caller = connection.prepare(
      "SELECT callee_qualified_name, min(line_number) FROM calls WHERE caller_qualified_name = ?1");
  if (!as_caller) return fail("prepare", std::move(as_caller.error()));
  // Finds the file of the single edge that as_caller picked, keyed by caller, callee and line.
  auto edge_file = connection.prepare(
      "SELECT caller_file FROM calls WHERE caller_qualified_name = ?1 AND callee_qualified_name = ?2 "
      "AND line_number = ?3");
  if (!edge_file) return fail("prepare", std::move(edge_file.error()));
  // The first edge by caller name then line, at most one row.
  auto as_callee = connection.prepare(
      "SELECT caller_file, caller_qualified_name, line_number FROM calls WHERE callee_qualified_name = ?1 "
      "ORDER BY caller_qualified_name, line_number LIMIT 1");
  if (!as_callee) return fail("prepare", std::move(as_callee.error()));
  return CallLookup(repository, std::move(*callers), std::move(*as_caller), std::move(*edge_file),
                    std::move(*as_callee));
}

AtlasResult<std::vector<std::string>> CallLookup::callers_of(std::string_view callee) {
  // Repeated callers are dropped here rather than by DISTINCT, which would
  // build a temporary table for every lookup.
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  // The reset comes first, so a statement stepped by an earlier lookup can be rebound.
  auto done = callers_.reset();
  if (done) done = callers_.bind_text(1, callee, Statement::Text::Borrow);
  if (!done) return fail("query", std::move(done.error()));
  for (;;) {
    auto row = callers_.step();
    if (!row) return fail("read_row", std::move(row.error()));
    if (!*row) break;
    auto name = callers_.column_text(0);
    if (!name) return fail("read_row", std::move(name.error()));
    // Keeps the first appearance of each caller, in the order the rows arrive.
    if (seen.emplace(*name).second) names.emplace_back(*name);
  }
  return names;
}

AtlasResult<std::string> CallLookup::file_of(std::string_view name) {
  auto reset_and_bind = [](Statement& stmt, auto... values) -> storage::SqlResult<void> {
    auto done = stmt.reset();
    if (done) done = stmt.bind_all_borrowed(values...);
    return done;
  };
  // As caller: its lowest line and the callee there (NULLs when it calls nothing).
  if (auto bound = reset_and_bind(as_caller_, name); !bound) return fail("query", std::move(bound.error()));
  auto row = as_caller_.step();
  if (!row) return fail("read_row", std::move(row.error()));
  std::optional<std::int64_t> caller_line;
  std::string callee_there;
  // Checks for NULL in the min column, because the aggregate still returns one row when the name
  // calls nothing.
  if (*row && !as_caller_.column_is_null(1)) {
    std::int64_t line = 0;
    storage::SqlResult<void> read = text(as_caller_, 0, callee_there);
    if (read) read = integer(as_caller_, 1, line);
    if (!read) return fail("read_row", std::move(read.error()));
    caller_line = line;
  }
  // As callee: the first edge by caller name, then line.
  if (auto bound = reset_and_bind(as_callee_, name); !bound) return fail("query", std::move(bound.error()));
  row = as_callee_.step();
  if (!row) return fail("read_row", std::move(row.error()));
  if (*row) {
    std::string file, caller;
    std::int64_t line = 0;
    storage::SqlResult<void> read = text(as_callee_, 0, file);
    if (read) read = text(as_callee_, 1, caller);
    if (read) read = integer(as_callee_, 2, line);
    if (!read) return fail("read_row", std::move(read.error()));
    const int order = caller.compare(name);
    // With no as-caller edge, the as-callee edge wins outright; for a self-call, where both names
    // are equal, the lower line wins.
    if (!caller_line || order < 0 || (order == 0 && line < *caller_line)) return file;
  }
  // A name with no edges at all gets an empty string rather than an error.
  if (!caller_line) return std::string();
  if (auto bound = reset_and_bind(edge_file_, name, std::string_view(callee_there), *caller_line); !bound) {
    return fail("query", std::move(bound.error()));
  }
  row = edge_file_.step();
  if (!row) return fail("read_row", std::move(row.error()));
  // If the chosen edge yields no row, the result is an empty string.
  if (!*row) return std::string();
  std::string file;
  if (auto read = text(edge_file_, 0, file); !read) return fail("read_row", std::move(read.error()));
  return file;
}

AtlasResult<std::vector<Artifact>> CallLookup::endpoints() {
  // Reads only rows whose kind is 'endpoint', taking three columns and leaving the other fields at
  // their defaults.
  auto artifacts = read_artifacts(
      *repository_, "SELECT qualified_name, file_path, line_start FROM artifacts WHERE kind = 'endpoint'",
      [](const Statement& row, Artifact& a) -> storage::SqlResult<void> {
        storage::SqlResult<void> done = text(row, 0, a.qualified_name);
        if (done) done = path(row, 1, a.file_path);
        if (done) done = integer(row, 2, a.line_start);
        // The kind is set directly, since it is not read from the row.
        a.kind = ArtifactKind::Endpoint;
        return done;
      });
  if (artifacts) sort_in_load_order(*artifacts);
  return artifacts;
}

}  // namespace qorra_atlas::analysis::detail
