// Whole-scan maintenance: the write batch that lets a scan replace a
// project's rows in one transaction, and the list of files the index holds.
#include "qorra_atlas/storage/repository.hpp"
#include "repository_internal.hpp"

namespace qorra_atlas::storage {

using qorra_core::AtlasResult;

AtlasResult<WriteBatch> Repository::begin_batch() {
  auto transaction = Transaction::begin(connection_);
  if (!transaction) return detail::fail("transaction", transaction);
  return WriteBatch(connection_, std::move(*transaction));
}

AtlasResult<WriteBatch> Repository::begin_batch_immediate() {
  auto transaction = Transaction::begin_immediate(connection_);
  if (!transaction) return detail::fail("transaction", transaction);
  return WriteBatch(connection_, std::move(*transaction));
}

AtlasResult<std::vector<std::string>> Repository::indexed_files() {
  auto stmt = connection_.prepare(
      "SELECT file_path FROM artifacts UNION SELECT source_file FROM imports "
      "UNION SELECT caller_file FROM calls ORDER BY 1");
  if (!stmt) return detail::fail("indexed_files", stmt);
  std::vector<std::string> files;
  for (;;) {
    auto row = stmt->step();
    if (!row) return detail::fail("indexed_files", row);
    if (!*row) break;
    auto file = stmt->column_text(0);
    if (!file) return detail::fail("indexed_files", file);
    files.emplace_back(*file);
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
