// The migration chain that brings a database written by an older version of
// the system to CURRENT_SCHEMA_VERSION, one version at a time.
//
// The recorded version lives in the `schema_version` table and in the
// `metadata` row `schema_version`; both are written after every step. Each
// step runs in its own transaction together with its version record, so a
// step that fails, or a process that dies part-way through one, leaves the
// database at the previous version with none of the step applied, and the
// next open runs the step again from the start.
//
// Threading: runs on the connection's thread, called by Repository::open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qorra_atlas/storage/sqlite.hpp"
#include "qorra_core/error.hpp"

namespace qorra_atlas::storage {

// Brings the database to CURRENT_SCHEMA_VERSION. A database whose version
// is 0 or already current is left alone; a newer one is used unchanged
// (with a warning). Errors: AtlasError::Migration for a failed step,
// AtlasError::Database for a version that cannot be read or recorded.
qorra_core::AtlasResult<void> run_migrations(Connection& connection);

// The recorded version: the smaller of the table and metadata records when
// they disagree; 0 when there is no `schema_version` table.
qorra_core::AtlasResult<std::uint32_t> current_schema_version(Connection& connection);

// True when the `artifacts` table has a column of exactly this name.
qorra_core::AtlasResult<bool> column_exists(Connection& connection, std::string_view column);

namespace testing {
// Called after each statement of a migration step has run, before the step
// commits (statement positions count from 0). Lets tests stop a process in
// the middle of a step. Null by default; not for production use.
using MigrationStatementHook = void (*)(std::uint32_t version, std::size_t statement_index);
void set_migration_statement_hook(MigrationStatementHook hook);
}  // namespace testing

}  // namespace qorra_atlas::storage
