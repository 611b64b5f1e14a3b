// Whole-scan maintenance: the write batch that lets a scan replace a
// project's rows in one transaction, and the list of files the index holds.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "qorra_atlas/storage/repository.hpp"
#include "repository_internal.hpp"

namespace qorra_atlas::storage {

using qorra_core::AtlasResult;

AtlasResult<WriteBatch> Repository::begin_batch() {
  auto transaction = Transaction::begin_immediate(connection_);
  if (!transaction) return detail::fail("transaction", transaction);
  return WriteBatch(connection_, std::move(*transaction));
}

namespace {

// The distinct values of one indexed text column, ascending: one index seek
// per value rather than a read of every row (a file has about a hundred call
// rows, and a rescan asks for this once).
SqlResult<void> distinct_values(Connection& connection, std::string_view table, std::string_view column,
                                std::vector<std::string>& out) {
  auto first = connection.prepare(fmt::format("SELECT {1} FROM {0} ORDER BY {1} LIMIT 1", table, column));
  QORRA_SQL_TRY(first);
  auto next = connection.prepare(
      fmt::format("SELECT {1} FROM {0} WHERE {1} > ?1 ORDER BY {1} LIMIT 1", table, column));
  QORRA_SQL_TRY(next);
  Statement* stmt = &*first;
  for (;;) {
    auto row = stmt->step();
    QORRA_SQL_TRY(row);
    if (!*row) return {};
    auto value = stmt->column_text(0);
    QORRA_SQL_TRY(value);
    out.emplace_back(*value);
    QORRA_SQL_TRY(next->reset());
    QORRA_SQL_TRY(next->bind_text(1, out.back()));
    stmt = &*next;
  }
}

}  // namespace

AtlasResult<std::vector<std::string>> Repository::indexed_files() {
  std::vector<std::string> columns[3];
  const std::pair<std::string_view, std::string_view> sources[] = {
      {"artifacts", "file_path"}, {"imports", "source_file"}, {"calls", "caller_file"}};
  for (std::size_t i = 0; i < 3; ++i) {
    auto done = distinct_values(connection_, sources[i].first, sources[i].second, columns[i]);
    if (!done) return detail::fail("indexed_files", done);
  }
  std::vector<std::string> files;
  files.reserve(columns[0].size());
  for (auto& column : columns) {
    std::vector<std::string> merged;
    merged.reserve(files.size() + column.size());
    std::ranges::set_union(std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()),
                           std::make_move_iterator(column.begin()), std::make_move_iterator(column.end()),
                           std::back_inserter(merged));
    files = std::move(merged);
  }
  return files;
}

AtlasResult<void> Repository::delete_file_rows(std::span<const std::string> files) {
  auto batch = begin_batch();
  if (!batch) return std::unexpected(std::move(batch.error()));
  if (auto done = batch->delete_file_rows(files); !done) return done;
  return batch->commit();
}

}  // namespace qorra_atlas::storage
