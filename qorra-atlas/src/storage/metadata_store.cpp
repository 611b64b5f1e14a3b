/*
 * Stores key/value metadata and scan-run records through the repository's SQLite connection and
 * reads them back. Each public method runs its SQL in a lambda returning SqlResult, so
 * QORRA_SQL_TRY can exit early. Any error is mapped to an AtlasResult tagged with the operation's
 * name. The two writes run inside detail::in_write_transaction. parse_i64 and to_i64 convert
 * between the text and unsigned counts handled here and signed 64-bit integers.
 */
#include <charconv>
#include <limits>

#include "qorra_atlas/storage/repository.hpp"
#include "qorra_core/logging.hpp"
#include "repository_internal.hpp"

namespace qorra_atlas::storage {

using qorra_core::AtlasResult;

namespace {

// An optional sign, then decimal digits only.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  // Strips one leading sign so the digit check sees digits only. A bare "+" or "-" then becomes
  // empty and yields nullopt.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    // Rejects any non-digit, so "12a", "1.5" or "--3" yield nullopt instead of a partial parse.
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign attached so the most negative value still fits.
  std::string signed_text = negative ? "-" + std::string(text) : std::string(text);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // Values out of range fail here. For example, "9223372036854775808" yields nullopt while
  // "-9223372036854775808" parses.
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

std::int64_t to_i64(std::uint64_t value) {
  // Counts this large never occur; clamp rather than wrap to a negative number.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value > kMax ? kMax : value);
}

}  // namespace

AtlasResult<std::optional<std::string>> Repository::get_metadata(std::string_view key) {
  auto value = [&]() -> SqlResult<std::optional<std::string>> {
    auto stmt = connection_.prepare("SELECT value FROM metadata WHERE key = ?1");
    QORRA_SQL_TRY(stmt);
    QORRA_SQL_TRY(stmt->bind_all(key));
    auto row = stmt->step();
    QORRA_SQL_TRY(row);
    // A missing key gives an empty optional, not an error.
    if (!*row) return std::optional<std::string>{};
    auto text = stmt->column_text(0);
    QORRA_SQL_TRY(text);
    return std::optional<std::string>{std::string(*text)};
  }();
  if (!value) return detail::fail("get_metadata", value);
  return std::move(*value);
}

AtlasResult<void> Repository::set_metadata(std::string_view key, std::string_view value) {
  // An error from prepare, bind or execute inside the transaction surfaces as a set_metadata
  // failure.
  auto done = detail::in_write_transaction(connection_, [&]() -> SqlResult<void> {
    auto stmt = connection_.prepare(
        "INSERT OR REPLACE INTO metadata (key, value, updated_at) VALUES (?1, ?2, "
        "CURRENT_TIMESTAMP)");
    QORRA_SQL_TRY(stmt);
    QORRA_SQL_TRY(stmt->bind_all(key, value));
    return stmt->execute();
  });
  if (!done) return detail::fail("set_metadata", done);
  return {};
}

AtlasResult<std::int64_t> Repository::record_scan_run(std::uint64_t artifacts_found,
                                                      std::uint64_t files_scanned,
                                                      std::uint64_t files_failed,
                                                      std::uint64_t duration_ms,
                                                      const std::optional<std::string>& git_commit,
                                                      const std::optional<std::string>& git_branch) {
  std::int64_t id = 0;
  auto done = detail::in_write_transaction(connection_, [&]() -> SqlResult<void> {
    auto stmt = connection_.prepare(
        "INSERT INTO scan_runs (started_at, completed_at, status, artifacts_found, "
        "files_scanned, files_failed, duration_ms, git_commit, git_branch) VALUES "
        "(datetime('now', '-' || ?1 || ' seconds'), CURRENT_TIMESTAMP, 'completed', ?2, ?3, ?4, "
        "?5, ?6, ?7)");
    QORRA_SQL_TRY(stmt);
    // The binding order follows ?1 to ?7: elapsed seconds, the three counts, the duration, then
    // the optional commit and branch. to_i64 clamps each unsigned value.
    QORRA_SQL_TRY(stmt->bind_all(to_i64(duration_ms / 1000), to_i64(artifacts_found),
                                 to_i64(files_scanned), to_i64(files_failed), to_i64(duration_ms),
                                 git_commit, git_branch));
    QORRA_SQL_TRY(stmt->execute());
    // Read inside the same transaction right after the insert, so the id belongs to the row just
    // written.
    id = connection_.last_insert_rowid();
    return {};
  });
  if (!done) return detail::fail("record_scan_run", done);
  QORRA_DEBUG(detail::kRepositoryTarget, "Recorded scan run", {"scan_id", id});
  return id;
}

AtlasResult<std::optional<std::int64_t>> Repository::last_scan_time() {
  auto seconds = [&]() -> SqlResult<std::optional<std::int64_t>> {
    auto stmt = connection_.prepare(
        "SELECT strftime('%s', completed_at) FROM scan_runs WHERE completed_at IS NOT NULL "
        "ORDER BY id DESC LIMIT 1");
    QORRA_SQL_TRY(stmt);
    auto row = stmt->step();
    QORRA_SQL_TRY(row);
    if (!*row) return std::optional<std::int64_t>{};
    auto text = stmt->column_text(0);
    QORRA_SQL_TRY(text);
    // Text that is not a plain integer becomes an empty optional, the same result as having no
    // completed scan.
    return parse_i64(*text);
  }();
  if (!seconds) return detail::fail("last_scan", seconds);
  return *seconds;
}

}  // namespace qorra_atlas::storage
