/*
 * Brings a SQLite database's schema up to CURRENT_SCHEMA_VERSION one version at a time. step_for
 * maps each target version to a list of SQL statements. run_migrations reads the recorded version
 * and calls run_step for each later version. run_step takes the write lock, reads the version
 * again, runs the statements, records the new version in both the schema_version table and the
 * metadata row, and commits. The version is read from both places, and the lower one wins when
 * they disagree. A test hook can observe every statement that actually executes.
 */
#include "qorra_atlas/storage/migrations.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <limits>
#include <span>
#include <string>

#include "qorra_atlas/storage/schema.hpp"
#include "qorra_core/logging.hpp"

namespace qorra_atlas::storage {

using qorra_core::AtlasError;
using qorra_core::AtlasResult;

namespace {

constexpr std::string_view kTarget = "qorra_atlas::storage::migrations";

// Called after each statement that executes, with the step's version and the statement's position
// in that step. Skipped statements still advance the position. nullptr means no hook.
testing::MigrationStatementHook g_statement_hook = nullptr;

// failure_prefix is put in front of SQLite's message in the migration error when sql fails.
struct MigrationStatement {
  std::string_view sql;
  std::string_view failure_prefix;
  // When set, the statement is skipped if `artifacts` already has this column.
  std::string_view unless_column = {};
  // Several statements run as one batch (table creation with its indexes).
  bool batch = false;
};

// version is the schema version the step brings the database to. done_message is logged at info
// level only when it is non-empty.
struct MigrationStep {
  std::uint32_t version;
  std::span<const MigrationStatement> statements;
  std::string_view done_message;
};

// These statements have no unless_column, so they run only once because run_step checks the
// recorded version. INSERT OR IGNORE keeps a metadata row that already exists.
constexpr MigrationStatement kStep2[] = {
    {"ALTER TABLE scan_runs ADD COLUMN git_commit TEXT", "Failed to add git_commit column: "},
    {"ALTER TABLE scan_runs ADD COLUMN git_branch TEXT", "Failed to add git_branch column: "},
    {"INSERT OR IGNORE INTO metadata (key, value) VALUES ('last_git_commit', '')",
     "Failed to add metadata: "},
};

// Table texts live in schema.cpp; these hold views of them, filled at first use.
std::span<const MigrationStatement> step3() {
  // Built once, on the first call, as a function-local static. batch sends the table text through
  // execute_batch because it holds more than one statement.
  static const MigrationStatement step[] = {
      {kImportsTableSql, "Failed to create imports table: ", {}, true},
      {"INSERT OR IGNORE INTO metadata (key, value) VALUES ('imports_count', '0')",
       "Failed to add metadata: "},
  };
  return step;
}

constexpr MigrationStatement kStep4[] = {
    {"ALTER TABLE artifacts ADD COLUMN text_blob TEXT", "Failed to add text_blob column: "},
};

constexpr MigrationStatement kStep5[] = {
    {"INSERT OR IGNORE INTO metadata (key, value) VALUES ('last_known_latest_mtime', '0')",
     "Failed to add last_known_latest_mtime: "},
};

std::span<const MigrationStatement> step6() {
  static const MigrationStatement step[] = {
      {kCallsTableSql, "Failed to create calls table: ", {}, true},
      {kPatternsTableSql, "Failed to create patterns table: ", {}, true},
      {kDomainsTableSql, "Failed to create domains table: ", {}, true},
      {kEmbeddingsTableSql, "Failed to create embeddings table: ", {}, true},
  };
  return step;
}

constexpr MigrationStatement kStep7[] = {
    {"ALTER TABLE artifacts ADD COLUMN http_method TEXT", "Failed to add http_method column: "},
    {"ALTER TABLE artifacts ADD COLUMN route_path TEXT", "Failed to add route_path column: "},
    {"ALTER TABLE artifacts ADD COLUMN router_prefix TEXT",
     "Failed to add router_prefix column: "},
};

// Each statement names its own column in unless_column, so a column already present in artifacts
// is skipped instead of making ALTER fail.
constexpr MigrationStatement kStep8[] = {
    {"ALTER TABLE artifacts ADD COLUMN direct_dependencies TEXT NOT NULL DEFAULT '[]'",
     "Failed to add direct_dependencies column: ", "direct_dependencies"},
    {"ALTER TABLE artifacts ADD COLUMN dependency_chain TEXT NOT NULL DEFAULT '[]'",
     "Failed to add dependency_chain column: ", "dependency_chain"},
    {"ALTER TABLE artifacts ADD COLUMN security_dependencies TEXT NOT NULL DEFAULT '[]'",
     "Failed to add security_dependencies column: ", "security_dependencies"},
};

constexpr MigrationStatement kStep9[] = {
    {"ALTER TABLE artifacts ADD COLUMN request_models TEXT NOT NULL DEFAULT '[]'",
     "Failed to add request_models column: ", "request_models"},
    {"ALTER TABLE artifacts ADD COLUMN response_models TEXT NOT NULL DEFAULT '[]'",
     "Failed to add response_models column: ", "response_models"},
    {"ALTER TABLE artifacts ADD COLUMN pydantic_fields_summary TEXT",
     "Failed to add pydantic_fields_summary column: ", "pydantic_fields_summary"},
    {"ALTER TABLE artifacts ADD COLUMN pydantic_validators_summary TEXT",
     "Failed to add pydantic_validators_summary column: ", "pydantic_validators_summary"},
};

// Any version without a case (1, or anything above 9) gets no statements and no message, so
// run_step only records it. For example, step_for(1) yields {1, {}, {}}.
MigrationStep step_for(std::uint32_t version) {
  switch (version) {
    case 2: return {2, kStep2, "Migration v2 complete: Added git commit tracking"};
    case 3: return {3, step3(), "Migration v3 complete: Added imports table (ADR Option A)"};
    case 4: return {4, kStep4, "Migration v4 complete: Added text_blob for semantic search"};
    case 5:
      return {5, kStep5,
              "Migration v5 complete: Added staleness metadata for zero-config auto-scan"};
    case 6:
      return {6, step6(),
              "Migration v6 complete: Added analysis tables (calls, patterns, domains, "
              "embeddings)"};
    case 7: return {7, kStep7, "Migration v7 complete: Added HTTP metadata columns to artifacts"};
    case 8: return {8, kStep8, "Migration v8 complete: Added dependency columns to artifacts"};
    case 9:
      return {9, kStep9,
              "Migration v9 complete: Added request/response schema columns to artifacts"};
    default: return {version, {}, {}};  // version 1: nothing to do but record it
  }
}

AtlasError database_error(std::string_view label, SqlError error) {
  return AtlasError::database(std::string(label), std::move(error.message));
}

// A single-value query; nullopt when it fails or yields no row.
std::optional<bool> query_flag(Connection& connection, std::string_view sql) {
  auto stmt = connection.prepare(sql);
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  // step's value is false when the query returned no row.
  if (!row || !*row) return std::nullopt;
  auto value = stmt->column_i64(0);
  if (!value) return std::nullopt;
  return *value != 0;
}

bool table_exists(Connection& connection, std::string_view name) {
  // The name is pasted into a string literal. A failed or empty query reads as "table absent".
  std::string sql = "SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND name='";
  sql += name;  // only ever one of our own table names
  sql += "'";
  return query_flag(connection, sql).value_or(false);
}

// Any failure gives 0, as does a value outside the uint32 range. For example, -1 or 4294967296
// both return 0.
std::uint32_t table_version(Connection& connection) {
  auto stmt = connection.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_version");
  if (!stmt) return 0;
  auto row = stmt->step();
  if (!row || !*row) return 0;
  auto value = stmt->column_i64(0);
  if (!value || *value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(*value);
}

// Only plain digits pass. "+3", " 3" and "-1" give nullopt, and "4294967296" fails in from_chars
// with result_out_of_range.
std::optional<std::uint32_t> parse_version_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Deleting every row first leaves schema_version with exactly one row. The metadata copy is stored
// as text with a fresh timestamp. Callers run this inside run_step's transaction, so both writes
// commit together with the step's schema changes.
AtlasResult<void> record_version(Connection& connection, std::uint32_t version) {
  if (auto done = connection.execute("DELETE FROM schema_version"); !done) {
    return std::unexpected(database_error("set_version", std::move(done.error())));
  }
  {
    auto stmt = connection.prepare("INSERT INTO schema_version (version) VALUES (?1)");
    if (!stmt) return std::unexpected(database_error("set_version", std::move(stmt.error())));
    auto done = stmt->bind_i64(1, version);
    if (done) done = stmt->execute();
    if (!done) return std::unexpected(database_error("set_version", std::move(done.error())));
  }
  auto stmt = connection.prepare(
      "INSERT OR REPLACE INTO metadata (key, value, updated_at) VALUES ('schema_version', ?1, "
      "datetime('now'))");
  if (!stmt) return std::unexpected(database_error("set_metadata", std::move(stmt.error())));
  auto done = stmt->bind_text(1, std::to_string(version));
  if (done) done = stmt->execute();
  if (!done) return std::unexpected(database_error("set_metadata", std::move(done.error())));
  return {};
}

// Declared here because run_step calls it, while the definition comes after the testing namespace.
AtlasResult<std::uint32_t> read_schema_version(Connection& connection, bool warn_on_mismatch);

AtlasResult<void> run_step(Connection& connection, const MigrationStep& step) {
  // Another process may be migrating the same file. Taking the write lock
  // before reading the version makes the second one wait for the first's
  // step and then find it recorded, instead of repeating it (an ALTER that
  // fails on a column the first one added).
  auto transaction = Transaction::begin_immediate(connection);
  if (!transaction) {
    return std::unexpected(database_error("transaction", std::move(transaction.error())));
  }
  // The version is read again under the write lock, without the mismatch warning, so a step
  // another process just committed is seen.
  auto recorded = read_schema_version(connection, false);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  // For example, if step.version is 7 and 7 is already recorded, this returns success and nothing
  // runs.
  if (*recorded >= step.version) return {};  // dropping the transaction ends it, nothing written

  QORRA_DEBUG(kTarget, "Running migration", {"version", step.version});
  std::size_t index = 0;
  for (const MigrationStatement& statement : step.statements) {
    if (!statement.unless_column.empty()) {
      auto present = column_exists(connection, statement.unless_column);
      if (!present) return std::unexpected(std::move(present.error()));
      if (*present) {
        ++index;
        continue;
      }
    }
    auto done = statement.batch ? connection.execute_batch(statement.sql)
                                : connection.execute(statement.sql);
    if (!done) {
      // The error names the move from step.version - 1 to step.version, plus the failing
      // statement's prefix and SQLite's message.
      return std::unexpected(AtlasError::migration(
          step.version - 1, step.version,
          std::string(statement.failure_prefix) + done.error().message));
    }
    if (g_statement_hook != nullptr) g_statement_hook(step.version, index);
    ++index;
  }
  if (!step.done_message.empty()) QORRA_INFO(kTarget, step.done_message);

  // The version is recorded before the commit, so a failure here or at the commit leaves neither
  // the schema change nor the version written.
  if (auto recorded = record_version(connection, step.version); !recorded) return recorded;
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(database_error("commit", std::move(committed.error())));
  }
  return {};
}

}  // namespace

namespace testing {
// Passing nullptr removes the hook.
void set_migration_statement_hook(MigrationStatementHook hook) { g_statement_hook = hook; }
}  // namespace testing

namespace {

// Without a schema_version table the result is 0. Without a metadata table it is the table's
// value. A metadata row that is absent, not digits or zero also falls back to the table. Otherwise
// the lower value wins: metadata "9" with a table value of 7 gives 7, so steps 8 and 9 are run
// again, and their unless_column checks skip columns that already exist.
AtlasResult<std::uint32_t> read_schema_version(Connection& connection, bool warn_on_mismatch) {
  if (!table_exists(connection, "schema_version")) return 0u;
  std::uint32_t from_table = table_version(connection);
  if (!table_exists(connection, "metadata")) return from_table;

  auto stmt = connection.prepare("SELECT value FROM metadata WHERE key = 'schema_version'");
  if (!stmt) return std::unexpected(database_error("get_version_metadata", std::move(stmt.error())));
  auto row = stmt->step();
  if (!row) return std::unexpected(database_error("get_version_metadata", std::move(row.error())));
  if (!*row) return from_table;
  auto text = stmt->column_text(0);
  if (!text) return std::unexpected(database_error("get_version_metadata", std::move(text.error())));

  auto from_metadata = parse_version_text(*text);
  if (!from_metadata || *from_metadata == 0) return from_table;
  if (*from_metadata == from_table) return from_table;
  if (warn_on_mismatch) {
    QORRA_WARN(kTarget, "Schema version mismatch between metadata and schema_version table",
               {"metadata_version", *from_metadata}, {"table_version", from_table});
  }
  return std::min(*from_metadata, from_table);
}

}  // namespace

// Same read as run_step's, but it logs a warning when the two stored versions disagree.
AtlasResult<std::uint32_t> current_schema_version(Connection& connection) {
  return read_schema_version(connection, true);
}

// table_info returns one row per artifacts column, with the name in result column 1. Reaching the
// end of the rows means the column is absent. The comparison is exact, so case matters.
AtlasResult<bool> column_exists(Connection& connection, std::string_view column) {
  auto stmt = connection.prepare("PRAGMA table_info(artifacts)");
  if (!stmt) return std::unexpected(database_error("pragma_table_info", std::move(stmt.error())));
  if (auto ok = stmt->expect_parameters(0); !ok) {
    return std::unexpected(database_error("pragma_table_info_query", std::move(ok.error())));
  }
  for (;;) {
    auto row = stmt->step();
    if (!row) {
      return std::unexpected(database_error("pragma_table_info_next", std::move(row.error())));
    }
    if (!*row) return false;
    auto name = stmt->column_text(1);
    if (!name) {
      return std::unexpected(database_error("pragma_table_info_get", std::move(name.error())));
    }
    if (*name == column) return true;
  }
}

// An error reading the version is reported as a corrupt schema. A version of 0 returns without any
// step. A version above the library's only logs a warning and changes nothing.
AtlasResult<void> run_migrations(Connection& connection) {
  auto recorded = current_schema_version(connection);
  if (!recorded) {
    QORRA_ERROR(kTarget,
                "Database schema is corrupted. Run `qorra clean && qorra scan` to rebuild.");
    return std::unexpected(
        AtlasError::database("check_schema", "Schema version table is corrupted or missing"));
  }
  std::uint32_t version = *recorded;
  if (version == 0 || version == CURRENT_SCHEMA_VERSION) {
    QORRA_DEBUG(kTarget, "Schema is up to date", {"version", CURRENT_SCHEMA_VERSION});
    return {};
  }
  if (version > CURRENT_SCHEMA_VERSION) {
    QORRA_WARN(kTarget,
               "Database was created by a newer version of Qorra. Some features may not work "
               "correctly. Consider upgrading.",
               {"db_version", version}, {"lib_version", CURRENT_SCHEMA_VERSION});
    return {};
  }

  QORRA_INFO(kTarget, "Running schema migrations", {"from", version},
             {"to", CURRENT_SCHEMA_VERSION});
  // Each step commits on its own. For example, starting at 6 with a current version of 9, steps 7,
  // 8 and 9 run in order. A failure at step 8 returns at once and leaves step 7 committed.
  auto start = current_schema_version(connection);
  if (!start) return std::unexpected(std::move(start.error()));

  for (std::uint32_t target = *start + 1; target <= CURRENT_SCHEMA_VERSION; ++target) {
    if (auto done = run_step(connection, step_for(target)); !done) return done;
  }
  QORRA_INFO(kTarget, "Migrations complete", {"version", CURRENT_SCHEMA_VERSION});
  return {};
}

}  // namespace qorra_atlas::storage
