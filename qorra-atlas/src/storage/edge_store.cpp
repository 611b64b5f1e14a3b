/*
 * Persists import and call edges through a write batch and reads them back into ImportGraph and
 * CallGraph. store_imports and store_call_edges open a batch, write the edges and commit, so a
 * failed write is never committed. load_imports and load_call_graph run a fixed query through
 * read_all and convert every row with row_to_import or row_to_call. Only after all rows convert
 * are the edges fed to a graph through add. The column positions used in each converter must match
 * the order of its SELECT list.
 */
#include <limits>

#include "qorra_atlas/storage/repository.hpp"
#include "qorra_core/logging.hpp"
#include "repository_internal.hpp"

namespace qorra_atlas::storage {

using qorra_core::AtlasResult;

namespace {

// Reads columns 0 to 6 in the order of load_imports' SELECT. Any column error is passed through
// unchanged, and the partly filled edge is dropped.
SqlResult<ImportEdge> row_to_import(const Statement& row) {
  ImportEdge e;
  auto source = row.column_text(0);
  if (!source) return std::unexpected(std::move(source.error()));
  e.source_file.assign(*source);
  auto target = row.column_text(1);
  if (!target) return std::unexpected(std::move(target.error()));
  e.target_file.assign(*target);
  auto name = row.column_text(2);
  if (!name) return std::unexpected(std::move(name.error()));
  e.import_name.assign(*name);
  auto type = row.column_text(3);
  if (!type) return std::unexpected(std::move(type.error()));
  e.import_type = parse_import_type(*type);
  auto line = row.column_i64(4);
  if (!line) return std::unexpected(std::move(line.error()));
  e.line_number = *line;
  // A NULL alias leaves e.alias as default-constructed; only a present value is copied.
  auto alias = row.column_optional_text(5);
  if (!alias) return std::unexpected(std::move(alias.error()));
  if (*alias) e.alias = std::string(**alias);
  auto wildcard = row.column_i64(6);
  if (!wildcard) return std::unexpected(std::move(wildcard.error()));
  // A stored flag outside the 32-bit range is an error rather than being read as true. For
  // example, 1 gives true, 0 gives false, and 2147483648 fails the whole load.
  if (*wildcard < std::numeric_limits<std::int32_t>::min() ||
      *wildcard > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(SqlError{0, "column 6 holds a value outside the 32-bit range"});
  }
  e.is_wildcard = *wildcard != 0;
  return e;
}

// Reads columns 0 to 4 in the order of load_call_graph's SELECT. The call_type text goes through
// parse_call_type.
SqlResult<CallEdge> row_to_call(const Statement& row) {
  CallEdge e;
  auto caller = row.column_text(0);
  if (!caller) return std::unexpected(std::move(caller.error()));
  e.caller_qualified_name.assign(*caller);
  auto callee = row.column_text(1);
  if (!callee) return std::unexpected(std::move(callee.error()));
  e.callee_qualified_name.assign(*callee);
  auto file = row.column_text(2);
  if (!file) return std::unexpected(std::move(file.error()));
  e.caller_file.assign(*file);
  auto line = row.column_i64(3);
  if (!line) return std::unexpected(std::move(line.error()));
  e.line_number = *line;
  auto type = row.column_text(4);
  if (!type) return std::unexpected(std::move(type.error()));
  e.call_type = parse_call_type(*type);
  return e;
}

// Reads every row of a no-parameter query; nothing is built until all rows
// have been read, so a bad row yields no partial graph.
template <class Edge, class Convert>
AtlasResult<std::vector<Edge>> read_all(Connection& connection, std::string_view sql,
                                        Convert convert) {
  auto stmt = connection.prepare(sql);
  if (!stmt) return detail::fail("prepare", stmt);
  // A failure of this zero-parameter check is reported under the "query" label, before any row is
  // stepped.
  if (auto bound = stmt->expect_parameters(0); !bound) return detail::fail("query", bound);
  std::vector<Edge> edges;
  for (;;) {
    auto row = stmt->step();
    if (!row) return detail::fail("read_row", row);
    if (!*row) break;
    auto edge = convert(*stmt);
    if (!edge) return detail::fail("read_row", edge);
    edges.push_back(std::move(*edge));
  }
  return edges;
}

}  // namespace

AtlasResult<void> Repository::store_imports(std::span<const ImportEdge> edges) {
  auto batch = begin_batch();
  if (!batch) return std::unexpected(std::move(batch.error()));
  // Returning here skips commit, so none of the edges written in this batch are committed.
  if (auto done = batch->store_imports(edges); !done) return done;
  if (auto done = batch->commit(); !done) return done;
  // Logged only after commit succeeds. The count is the size of the span passed in, which may be
  // zero.
  QORRA_DEBUG(detail::kRepositoryTarget, "Stored imports", {"count", edges.size()});
  return {};
}

AtlasResult<void> Repository::store_call_edges(std::span<const CallEdge> edges) {
  auto batch = begin_batch();
  if (!batch) return std::unexpected(std::move(batch.error()));
  if (auto done = batch->store_call_edges(edges); !done) return done;
  if (auto done = batch->commit(); !done) return done;
  QORRA_DEBUG(detail::kRepositoryTarget, "Stored call edges", {"count", edges.size()});
  return {};
}

AtlasResult<ImportGraph> Repository::load_imports() {
  auto edges = read_all<ImportEdge>(
      connection_,
      "SELECT source_file, target_file, import_name, import_type, line_number, alias, "
      "is_wildcard FROM imports ORDER BY source_file, line_number",
      row_to_import);
  if (!edges) return std::unexpected(std::move(edges.error()));
  ImportGraph graph;
  // The reserve is sized from the rows already read, and add appends each edge while updating the
  // graph's lookup maps.
  graph.edges.reserve(edges->size());
  // Edges are added in query order (source_file, then line_number), so graph.edges keeps that
  // order.
  for (ImportEdge& edge : *edges) graph.add(std::move(edge));
  return graph;
}

AtlasResult<CallGraph> Repository::load_call_graph() {
  auto edges = read_all<CallEdge>(
      connection_,
      "SELECT caller_qualified_name, callee_qualified_name, caller_file, line_number, call_type "
      "FROM calls ORDER BY caller_qualified_name, line_number",
      row_to_call);
  if (!edges) return std::unexpected(std::move(edges.error()));
  CallGraph graph;
  graph.edges.reserve(edges->size());
  // Edges are added in caller, then line order, and CallGraph::add records each edge's position,
  // so the index lists follow the same order.
  for (CallEdge& edge : *edges) graph.add(std::move(edge));
  return graph;
}

}  // namespace qorra_atlas::storage
