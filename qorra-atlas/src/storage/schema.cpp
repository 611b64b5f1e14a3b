/*
 * Holds the SQL text that builds the storage schema: one script, SCHEMA_SQL, plus separate
 * definitions of the imports, calls, patterns, domains and embeddings tables exposed as their own
 * views. Each of those five definitions is a macro, so the very same literal is pasted both into
 * the script and into its constant. Every statement in the script is guarded with IF NOT EXISTS,
 * WHERE NOT EXISTS or OR IGNORE, so it can run again on an existing database without error and
 * without overwriting rows already there. The script creates scan_runs, whose highest id
 * last_scan_run reads, but not scan_files, which the record store builds itself.
 */
#include "qorra_atlas/storage/schema.hpp"

namespace qorra_atlas::storage {

// Shared between the script and the migration steps, so both always create
// the same definitions.
#define QORRA_IMPORTS_DDL                                                    \
  "CREATE TABLE IF NOT EXISTS imports (\n"                                   \
  "    source_file TEXT NOT NULL,\n"                                         \
  "    target_file TEXT NOT NULL,\n"                                         \
  "    import_name TEXT NOT NULL,\n"                                         \
  "    import_type TEXT NOT NULL,\n"                                         \
  "    line_number INTEGER NOT NULL,\n"                                      \
  "    alias TEXT,\n"                                                        \
  "    is_wildcard INTEGER DEFAULT 0,\n"                                     \
  "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"                     \
  "    PRIMARY KEY (source_file, target_file, import_name, line_number)\n"   \
  ");\n"                                                                     \
  "CREATE INDEX IF NOT EXISTS idx_imports_source ON imports(source_file);\n" \
  "CREATE INDEX IF NOT EXISTS idx_imports_target ON imports(target_file);\n" \
  "CREATE INDEX IF NOT EXISTS idx_imports_name ON imports(import_name);\n"

// The UNIQUE key is caller, callee and line without caller_file, so inserting the same call twice
// on one line conflicts with the existing row, and caller_file plays no part in uniqueness.
#define QORRA_CALLS_DDL                                                              \
  "CREATE TABLE IF NOT EXISTS calls (\n"                                             \
  "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"                                      \
  "    caller_qualified_name TEXT NOT NULL,\n"                                       \
  "    callee_qualified_name TEXT NOT NULL,\n"                                       \
  "    caller_file TEXT NOT NULL,\n"                                                 \
  "    line_number INTEGER NOT NULL,\n"                                              \
  "    call_type TEXT NOT NULL,\n"                                                   \
  "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"                             \
  "    UNIQUE (caller_qualified_name, callee_qualified_name, line_number)\n"         \
  ");\n"                                                                             \
  "CREATE INDEX IF NOT EXISTS idx_calls_caller ON calls(caller_qualified_name);\n"   \
  "CREATE INDEX IF NOT EXISTS idx_calls_callee ON calls(callee_qualified_name);\n"   \
  "CREATE INDEX IF NOT EXISTS idx_calls_file ON calls(caller_file);\n"

// No column besides id is unique, so identical patterns can be stored twice; artifacts and
// indicators default to the text '[]' when an insert leaves them out, while confidence must be
// given.
#define QORRA_PATTERNS_DDL                                                          \
  "CREATE TABLE IF NOT EXISTS patterns (\n"                                         \
  "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"                                     \
  "    pattern_type TEXT NOT NULL,\n"                                               \
  "    name TEXT NOT NULL,\n"                                                       \
  "    file_path TEXT NOT NULL,\n"                                                  \
  "    confidence REAL NOT NULL,\n"                                                 \
  "    artifacts TEXT NOT NULL DEFAULT '[]',\n"                                     \
  "    indicators TEXT NOT NULL DEFAULT '[]',\n"                                    \
  "    explanation TEXT,\n"                                                         \
  "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"                            \
  "    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"                             \
  ");\n"                                                                            \
  "CREATE INDEX IF NOT EXISTS idx_patterns_type ON patterns(pattern_type);\n"       \
  "CREATE INDEX IF NOT EXISTS idx_patterns_name ON patterns(name);\n"               \
  "CREATE INDEX IF NOT EXISTS idx_patterns_confidence ON patterns(confidence);\n"

// name is UNIQUE, so each domain name holds one row; files and keywords default to '[]' and
// artifact_count to 0.
#define QORRA_DOMAINS_DDL                                           \
  "CREATE TABLE IF NOT EXISTS domains (\n"                          \
  "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"                     \
  "    name TEXT NOT NULL UNIQUE,\n"                                \
  "    files TEXT NOT NULL DEFAULT '[]',\n"                         \
  "    keywords TEXT NOT NULL DEFAULT '[]',\n"                      \
  "    artifact_count INTEGER DEFAULT 0,\n"                         \
  "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"            \
  "    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"             \
  ");\n"                                                            \
  "CREATE INDEX IF NOT EXISTS idx_domains_name ON domains(name);\n"

// Keyed by artifact_id, so each artifact has at most one embedding; ON DELETE CASCADE removes it
// with its artifact, which SQLite applies only on connections with foreign key enforcement
// switched on, and embedding, model and dim may all be NULL.
#define QORRA_EMBEDDINGS_DDL                                                           \
  "CREATE TABLE IF NOT EXISTS embeddings (\n"                                          \
  "    artifact_id INTEGER PRIMARY KEY,\n"                                             \
  "    embedding BLOB,\n"                                                              \
  "    embedding_model TEXT,\n"                                                        \
  "    embedding_dim INTEGER,\n"                                                       \
  "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"                               \
  "    FOREIGN KEY (artifact_id) REFERENCES artifacts(id) ON DELETE CASCADE\n"         \
  ");\n"                                                                               \
  "CREATE INDEX IF NOT EXISTS idx_embeddings_model ON embeddings(embedding_model);\n"

// Each constant views a string literal with static storage, so the view stays valid for the whole
// program, and its text equals the matching part of SCHEMA_SQL because both come from one macro.
// In the imports definition the primary key includes line_number, so one name imported from the
// same target on two lines gives two rows.
const std::string_view kImportsTableSql = QORRA_IMPORTS_DDL;
const std::string_view kCallsTableSql = QORRA_CALLS_DDL;
const std::string_view kPatternsTableSql = QORRA_PATTERNS_DDL;
const std::string_view kDomainsTableSql = QORRA_DOMAINS_DDL;
const std::string_view kEmbeddingsTableSql = QORRA_EMBEDDINGS_DDL;

// The script is a single literal joined at compile time from adjacent literals and the macros.
// schema_version gets the row 9 only while that table is empty, and the metadata keys are seeded
// with INSERT OR IGNORE, so a rerun never overwrites an existing version, created_at time or
// count; version 9 is written both to schema_version and to the schema_version metadata key.
// Tables already present keep their columns, since CREATE TABLE IF NOT EXISTS leaves them
// unchanged. artifacts.qualified_name and files.path are UNIQUE, so each names one row.
const std::string_view SCHEMA_SQL =
    "CREATE TABLE IF NOT EXISTS schema_version (\n"
    "    version INTEGER PRIMARY KEY\n"
    ");\n"
    "INSERT INTO schema_version (version)\n"
    "    SELECT 9 WHERE NOT EXISTS (SELECT 1 FROM schema_version);\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS artifacts (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    symbol_name TEXT NOT NULL,\n"
    "    qualified_name TEXT NOT NULL UNIQUE,\n"
    "    kind TEXT NOT NULL,\n"
    "    file_path TEXT NOT NULL,\n"
    "    module_path TEXT NOT NULL,\n"
    "    signature TEXT,\n"
    "    docstring TEXT,\n"
    "    feature TEXT,\n"
    "    tags TEXT NOT NULL DEFAULT '[]',\n"
    "    text_blob TEXT,\n"
    "    hash TEXT,\n"
    "    http_method TEXT,\n"
    "    route_path TEXT,\n"
    "    router_prefix TEXT,\n"
    "    direct_dependencies TEXT NOT NULL DEFAULT '[]',\n"
    "    dependency_chain TEXT NOT NULL DEFAULT '[]',\n"
    "    security_dependencies TEXT NOT NULL DEFAULT '[]',\n"
    "    request_models TEXT NOT NULL DEFAULT '[]',\n"
    "    response_models TEXT NOT NULL DEFAULT '[]',\n"
    "    pydantic_fields_summary TEXT,\n"
    "    pydantic_validators_summary TEXT,\n"
    "    line_start INTEGER NOT NULL,\n"
    "    line_end INTEGER NOT NULL,\n"
    "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
    "    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_artifacts_symbol_name ON artifacts(symbol_name);\n"
    "CREATE INDEX IF NOT EXISTS idx_artifacts_qualified_name ON artifacts(qualified_name);\n"
    "CREATE INDEX IF NOT EXISTS idx_artifacts_feature ON artifacts(feature);\n"
    "CREATE INDEX IF NOT EXISTS idx_artifacts_kind ON artifacts(kind);\n"
    "CREATE INDEX IF NOT EXISTS idx_artifacts_file_path ON artifacts(file_path);\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS files (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    path TEXT NOT NULL UNIQUE,\n"
    "    hash TEXT NOT NULL,\n"
    "    last_modified INTEGER NOT NULL,\n"
    "    parse_status TEXT NOT NULL DEFAULT 'success',\n"
    "    error_message TEXT,\n"
    "    line_count INTEGER NOT NULL DEFAULT 0,\n"
    "    artifact_count INTEGER NOT NULL DEFAULT 0,\n"
    "    last_scanned DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_files_path ON files(path);\n"
    "CREATE INDEX IF NOT EXISTS idx_files_hash ON files(hash);\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS scan_runs (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    started_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
    "    completed_at DATETIME,\n"
    "    status TEXT NOT NULL DEFAULT 'running',\n"
    "    artifacts_found INTEGER DEFAULT 0,\n"
    "    files_scanned INTEGER DEFAULT 0,\n"
    "    files_failed INTEGER DEFAULT 0,\n"
    "    duration_ms INTEGER,\n"
    "    git_commit TEXT,\n"
    "    git_branch TEXT\n"
    ");\n"
    "\n" QORRA_IMPORTS_DDL
    "\n"
    "CREATE TABLE IF NOT EXISTS metadata (\n"
    "    key TEXT PRIMARY KEY,\n"
    "    value TEXT NOT NULL,\n"
    "    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    ");\n"
    "INSERT OR IGNORE INTO metadata (key, value) VALUES ('schema_version', '9');\n"
    "INSERT OR IGNORE INTO metadata (key, value) VALUES ('created_at', datetime('now'));\n"
    "INSERT OR IGNORE INTO metadata (key, value) VALUES ('last_git_commit', '');\n"
    "INSERT OR IGNORE INTO metadata (key, value) VALUES ('imports_count', '0');\n"
    "INSERT OR IGNORE INTO metadata (key, value) VALUES ('last_known_latest_mtime', '0');\n"
    "\n" QORRA_CALLS_DDL "\n" QORRA_PATTERNS_DDL "\n" QORRA_DOMAINS_DDL "\n" QORRA_EMBEDDINGS_DDL;

}  // namespace qorra_atlas::storage
