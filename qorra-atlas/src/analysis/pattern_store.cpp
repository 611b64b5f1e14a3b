// The `patterns` table: written whole by each detection, read back by callers.
#include "qorra_atlas/analysis/patterns.hpp"
#include "qorra_atlas/storage/text_list.hpp"
#include "qorra_core/logging.hpp"

namespace qorra_atlas::analysis {

using qorra_core::AtlasResult;
using storage::SqlError;
using storage::SqlResult;

namespace {

// Logging target for the store's debug message; it is the repository's target, not the analysis
// one.
constexpr const char* kTarget = "qorra_atlas::storage::repository";

// Turns an SqlError into a database AtlasError whose label names the failing step, moving the
// message across.
std::unexpected<qorra_core::AtlasError> fail(std::string_view label, SqlError error) {
  return std::unexpected(qorra_core::AtlasError::database(std::string(label), std::move(error.message)));
}

// Reads the current row by column position, so the order must match the SELECT in load_patterns:
// type, name, file, confidence, artifacts, indicators, explanation. The first column that fails to
// read ends the row with its error; an unknown type text becomes Crud through parse_pattern_type.
SqlResult<DetectedPattern> read_pattern(const storage::Statement& row) {
  DetectedPattern pattern;
  auto type = row.column_text(0);
  if (!type) return std::unexpected(std::move(type.error()));
  pattern.pattern_type = parse_pattern_type(*type);
  auto name = row.column_text(1);
  if (!name) return std::unexpected(std::move(name.error()));
  pattern.name.assign(*name);
  auto file = row.column_text(2);
  if (!file) return std::unexpected(std::move(file.error()));
  pattern.file_path.assign(*file);
  auto confidence = row.column_number(3);
  if (!confidence) return std::unexpected(std::move(confidence.error()));
  pattern.confidence = *confidence;
  auto artifacts = row.column_text(4);
  if (!artifacts) return std::unexpected(std::move(artifacts.error()));
  pattern.artifacts = storage::decode_text_list(*artifacts);
  auto indicators = row.column_text(5);
  if (!indicators) return std::unexpected(std::move(indicators.error()));
  pattern.indicators = storage::decode_text_list(*indicators);
  // Explanation is the only nullable column: a NULL keeps the pattern's default explanation.
  auto explanation = row.column_optional_text(6);
  if (!explanation) return std::unexpected(std::move(explanation.error()));
  if (*explanation) pattern.explanation.assign(**explanation);
  return pattern;
}

}  // namespace

AtlasResult<void> replace_patterns(storage::Repository& repository, std::span<const DetectedPattern> patterns) {
  storage::Connection& connection = repository.connection();
  // The old rows go in the same transaction as the new ones, so a failed
  // insert or commit leaves the previous findings in place.
  auto transaction = storage::Transaction::begin_immediate(connection);
  if (!transaction) return fail("transaction", std::move(transaction.error()));
  if (auto cleared = connection.execute("DELETE FROM patterns"); !cleared) {
    return fail("clear_patterns", std::move(cleared.error()));
  }
  // Prepared once and reused for every pattern; reset after each execute is what lets the next
  // bind_all run on the same statement.
  auto insert = connection.prepare(
      "INSERT INTO patterns (pattern_type, name, file_path, confidence, artifacts, indicators, explanation) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!insert) return fail("insert_pattern", std::move(insert.error()));
  for (const DetectedPattern& p : patterns) {
    auto done = insert->bind_all(pattern_type_text(p.pattern_type), p.name, p.file_path, p.confidence,
                                 storage::encode_text_list(p.artifacts), storage::encode_text_list(p.indicators),
                                 p.explanation);
    // Each step runs only if the one before succeeded, so the first error among bind, execute and
    // reset ends the write without a commit.
    if (done) done = insert->execute();
    if (done) done = insert->reset();
    if (!done) return fail("insert_pattern", std::move(done.error()));
  }
  if (auto committed = transaction->commit(); !committed) return fail("commit", std::move(committed.error()));
  // Logged only after a successful commit; an empty span still clears the table and logs a count
  // of 0.
  QORRA_DEBUG(kTarget, "Stored patterns", {"count", patterns.size()});
  return {};
}

AtlasResult<std::vector<DetectedPattern>> load_patterns(storage::Repository& repository) {
  // Highest confidence first, ties broken by name; rows equal in both come back in no defined
  // order.
  auto stmt = repository.connection().prepare(
      "SELECT pattern_type, name, file_path, confidence, artifacts, indicators, explanation FROM patterns "
      "ORDER BY confidence DESC, name");
  if (!stmt) return fail("prepare", std::move(stmt.error()));
  std::vector<DetectedPattern> patterns;
  for (;;) {
    // step yields an error, false when the rows are exhausted, or true with a row ready to read.
    auto row = stmt->step();
    if (!row) return fail("read_row", std::move(row.error()));
    if (!*row) break;
    auto pattern = read_pattern(*stmt);
    if (!pattern) return fail("read_row", std::move(pattern.error()));
    patterns.push_back(std::move(*pattern));
  }
  return patterns;
}

}  // namespace qorra_atlas::analysis
