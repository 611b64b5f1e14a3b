// The migration chain against databases built in the layouts of older versions.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "qorra_atlas/storage/migrations.hpp"
#include "storage_test_support.hpp"

namespace storage_test {
namespace {

using qorra_core::AtlasError;
using qorra_core::AtlasResult;

// Every artifacts column each version added, in the order the versions added them.
const std::vector<std::pair<std::uint32_t, std::string>> kArtifactColumnsByVersion = {
    {4, "text_blob TEXT"},
    {7, "http_method TEXT"},
    {7, "route_path TEXT"},
    {7, "router_prefix TEXT"},
    {8, "direct_dependencies TEXT NOT NULL DEFAULT '[]'"},
    {8, "dependency_chain TEXT NOT NULL DEFAULT '[]'"},
    {8, "security_dependencies TEXT NOT NULL DEFAULT '[]'"},
    {9, "request_models TEXT NOT NULL DEFAULT '[]'"},
    {9, "response_models TEXT NOT NULL DEFAULT '[]'"},
    {9, "pydantic_fields_summary TEXT"},
    {9, "pydantic_validators_summary TEXT"},
};

// Builds the layout a database had at `version`, with one artifact and one
// scan row, as an older release would have left it.
void build_old_database(Connection& conn, std::uint32_t version) {
  // These are the artifacts columns every version had. The loop below appends each later column
  // whose version is at or below the target; for version 7 that adds text_blob and the three route
  // columns, but nothing from 8 or 9.
  std::string artifacts =
      "CREATE TABLE artifacts (id INTEGER PRIMARY KEY AUTOINCREMENT, symbol_name TEXT NOT NULL, "
      "qualified_name TEXT NOT NULL UNIQUE, kind TEXT NOT NULL, file_path TEXT NOT NULL, "
      "module_path TEXT NOT NULL, signature TEXT, docstring TEXT, feature TEXT, "
      "tags TEXT NOT NULL DEFAULT '[]', hash TEXT, line_start INTEGER NOT NULL, "
      "line_end INTEGER NOT NULL, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
      "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP";
  for (const auto& [added_in, column] : kArtifactColumnsByVersion) {
    if (added_in <= version) artifacts += ", " + column;
  }
  artifacts += ");";
  std::string scan_runs =
      "CREATE TABLE scan_runs (id INTEGER PRIMARY KEY AUTOINCREMENT, started_at DATETIME DEFAULT "
      "CURRENT_TIMESTAMP, completed_at DATETIME, status TEXT NOT NULL DEFAULT 'running', "
      "artifacts_found INTEGER DEFAULT 0, files_scanned INTEGER DEFAULT 0, files_failed INTEGER "
      "DEFAULT 0, duration_ms INTEGER";
  // The git columns on scan_runs arrived in version 2.
  if (version >= 2) scan_runs += ", git_commit TEXT, git_branch TEXT";
  scan_runs += ");";

  // The version is written both to the schema_version table and to the metadata row, so the old
  // database reads as "v/v". The one artifact carries tags ["legacy"] so that list parsing can be
  // checked after migration.
  std::string sql = "CREATE TABLE schema_version (version INTEGER PRIMARY KEY);"
                    "INSERT INTO schema_version VALUES (" + std::to_string(version) + ");" +
                    artifacts + scan_runs +
                    "CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL, "
                    "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
                    "INSERT INTO metadata (key, value) VALUES ('schema_version', '" +
                    std::to_string(version) + "');"
                    "INSERT INTO artifacts (symbol_name, qualified_name, kind, file_path, "
                    "module_path, tags, line_start, line_end) VALUES ('old', 'app.m.old', "
                    "'function', 'app/m.py', 'app.m', '[\"legacy\"]', 3, 4);"
                    "INSERT INTO scan_runs (completed_at, status) VALUES ('2020-01-01 00:00:00', "
                    "'completed');";
  // The imports table exists only from version 3 on.
  if (version >= 3) {
    sql += "CREATE TABLE imports (source_file TEXT NOT NULL, target_file TEXT NOT NULL, "
           "import_name TEXT NOT NULL, import_type TEXT NOT NULL, line_number INTEGER NOT NULL, "
           "alias TEXT, is_wildcard INTEGER DEFAULT 0, created_at DATETIME DEFAULT "
           "CURRENT_TIMESTAMP, PRIMARY KEY (source_file, target_file, import_name, "
           "line_number));";
  }
  exec(conn, sql);
}

std::vector<std::string> artifact_columns(Connection& conn) {
  std::vector<std::string> names;
  for (auto& r : rows(conn, "SELECT name FROM pragma_table_info('artifacts')")) {
    names.push_back(r[0]);
  }
  return names;
}

// Joins every schema_version row (group_concat, so several rows would show comma-separated) and
// the metadata value with "/"; "9/9" means both records agree on the current version.
std::string recorded(Connection& conn) {
  return scalar(conn, "SELECT group_concat(version) FROM schema_version") + "/" +
         scalar(conn, "SELECT value FROM metadata WHERE key = 'schema_version'");
}

class Migrations : public TempDirTest {
 protected:
  // Clears the process-wide statement hook even when a test fails before clearing it, so later
  // tests run without it.
  void TearDown() override {
    qorra_atlas::storage::testing::set_migration_statement_hook(nullptr);
    TempDirTest::TearDown();
  }
};

// Sorting both lists makes the comparison ignore column order, since columns added by ALTER TABLE
// go at the end of the table.
TEST_F(Migrations, EveryOlderVersionReachesTheCurrentSchema) {
  // The columns of a freshly created database are what every migrated one must have.
  std::vector<std::string> fresh_columns;
  {
    Repository fresh = open_repo();
    fresh_columns = artifact_columns(fresh.connection());
  }
  // Every version from 1 through 8 is built fresh and opened; 9 is the current one.
  for (std::uint32_t version = 1; version <= 8; ++version) {
    SCOPED_TRACE(version);
    fs::remove(db_path_);
    {
      Connection conn = raw();
      build_old_database(conn, version);
    }
    Repository repo = open_repo();
    Connection conn = raw();
    auto columns = artifact_columns(conn);
    std::sort(columns.begin(), columns.end());
    auto expected = fresh_columns;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(columns, expected);
    EXPECT_EQ(recorded(conn), "9/9");
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM pragma_table_info('scan_runs') WHERE name IN "
                           "('git_commit', 'git_branch')"),
              "2");
    // The seeded key appears even though no old layout had it.
    EXPECT_EQ(scalar(conn, "SELECT value FROM metadata WHERE key = 'last_known_latest_mtime'"),
              "0");

    // The old row survives and reads back with the new list columns at their defaults.
    auto loaded = repo.load_artifacts();
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ((*loaded)[0].qualified_name, "app.m.old");
    EXPECT_EQ((*loaded)[0].tags, (std::vector<std::string>{"legacy"}));
    EXPECT_TRUE((*loaded)[0].dependency_chain.empty());
    EXPECT_EQ(integrity(conn), "ok");
  }
}

// A version 5 database already holding two columns that steps 8 and 9 add. Reaching "9/9" shows
// those steps check for each column and skip it instead of failing on a duplicate.
TEST_F(Migrations, StepsThatTestColumnsSkipThosePresent) {
  {
    Connection conn = raw();
    build_old_database(conn, 5);
    exec(conn, "ALTER TABLE artifacts ADD COLUMN direct_dependencies TEXT NOT NULL DEFAULT '[]';"
               "ALTER TABLE artifacts ADD COLUMN response_models TEXT NOT NULL DEFAULT '[]'");
  }
  Repository repo = open_repo();
  Connection conn = raw();
  EXPECT_EQ(recorded(conn), "9/9");
  // v5 databases had no calls table: the script creates it before the chain runs.
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('calls', "
                         "'patterns', 'domains', 'embeddings')"),
            "4");
}

// Step 7 adds http_method without checking for it, so the column already being there fails the
// step. The error carries from 6 and to 7, and both records stay at 6.
TEST_F(Migrations, UntestedColumnAdditionFailsWithItsStepAndKeepsVersion) {
  {
    Connection conn = raw();
    build_old_database(conn, 6);
    exec(conn, "ALTER TABLE artifacts ADD COLUMN http_method TEXT");
  }
  auto repo = Repository::open(db_path_);
  ASSERT_FALSE(repo);
  const AtlasError& error = repo.error();
  EXPECT_EQ(error.kind, AtlasError::Kind::Migration);
  EXPECT_EQ(error.from, 6u);
  EXPECT_EQ(error.to, 7u);
  EXPECT_EQ(error.to_string(),
            "Schema migration failed from v6 to v7: Failed to add http_method column: duplicate "
            "column name: http_method");
  Connection conn = raw();
  EXPECT_EQ(recorded(conn), "6/6");
}

// The step adds http_method, route_path and then router_prefix. Finding neither of the first two
// afterwards shows the failed step's earlier statements were undone with it.
TEST_F(Migrations, FailurePartWayThroughAStepLeavesNoneOfItAndCanBeRetried) {
  {
    Connection conn = raw();
    build_old_database(conn, 6);
    // The third addition of step 7 will fail after the first two have run.
    exec(conn, "ALTER TABLE artifacts ADD COLUMN router_prefix TEXT");
  }
  auto failed = Repository::open(db_path_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "Failed to add router_prefix column: duplicate column name: router_prefix");
  {
    Connection conn = raw();
    EXPECT_EQ(recorded(conn), "6/6");
    auto columns = artifact_columns(conn);
    EXPECT_EQ(std::count(columns.begin(), columns.end(), "http_method"), 0);
    EXPECT_EQ(std::count(columns.begin(), columns.end(), "route_path"), 0);
    EXPECT_EQ(integrity(conn), "ok");
    // Once the cause is gone, the whole step runs again and the chain completes.
    exec(conn, "ALTER TABLE artifacts DROP COLUMN router_prefix");
  }
  Repository repo = open_repo();
  Connection conn = raw();
  EXPECT_EQ(recorded(conn), "9/9");
  EXPECT_EQ(integrity(conn), "ok");
}

// The hook gets the step's version and the index of a statement within that step. _exit skips
// destructors and closes nothing, so the file is left as a killed process leaves it.
void exit_after_first_statement_of_step_7(std::uint32_t version, std::size_t index) {
  if (version == 7 && index == 0) ::_exit(42);
}

TEST_F(Migrations, ProcessDyingInsideAStepLeavesThePreviousVersion) {
  {
    Connection conn = raw();
    build_old_database(conn, 6);
  }
  // The child adds http_method, then dies before the step commits.
  EXPECT_EXIT(
      {
        qorra_atlas::storage::testing::set_migration_statement_hook(exit_after_first_statement_of_step_7);
        (void)Repository::open(db_path_);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(42), "");

  // Reopening rolls back the dead process's journal; the step runs whole.
  Repository repo = open_repo();
  Connection conn = raw();
  EXPECT_EQ(recorded(conn), "9/9");
  auto columns = artifact_columns(conn);
  // Exactly one http_method column shows that the half-done step was rolled back and run again
  // whole, not applied on top of itself.
  EXPECT_EQ(std::count(columns.begin(), columns.end(), "http_method"), 1);
  EXPECT_EQ(integrity(conn), "ok");
}

// The hook is a plain function taking only (version, index), so its state lives in these globals.
// g_second_result points at a local in the test, which outlives the thread because the test joins
// it first.
std::filesystem::path g_second_path;
std::atomic<bool> g_second_started{false};
std::thread g_second;
AtlasResult<void>* g_second_result = nullptr;

// Inside the first open's step 7 (its ALTER done, the step not committed): a
// second connection runs the chain on the same file. It reads version 6 and
// reaches step 7 while the first still holds the write lock.
void migrate_again_during_step_7(std::uint32_t version, std::size_t index) {
  // The hook is process-wide, so the second connection's own chain calls it again at step 7, index
  // 0; the exchange starts the thread only on the first call.
  if (version != 7 || index != 0 || g_second_started.exchange(true)) return;
  g_second = std::thread([] {
    auto conn = Connection::open(g_second_path.string(), SQLITE_OPEN_READWRITE);
    if (!conn) {
      *g_second_result = std::unexpected(AtlasError::database("open", conn.error().message));
      return;
    }
    // A 5-second busy timeout lets the second connection wait on the first's write lock instead of
    // failing with SQLITE_BUSY.
    sqlite3_busy_timeout(conn->handle(), 5000);
    *g_second_result = run_migrations(*conn);
  });
  // Holding the first connection here gives the thread time to reach the lock while step 7 is
  // still open; without the pause it might start only after the first open had finished.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

TEST_F(Migrations, TwoConnectionsMigratingAtOnceApplyEachStepOnce) {
  {
    Connection conn = raw();
    build_old_database(conn, 6);
  }
  // Starts as an error, so a thread that never assigns a result fails the assert below.
  AtlasResult<void> second = std::unexpected(AtlasError::io_other("not run"));
  g_second_path = db_path_;
  g_second_result = &second;
  g_second_started = false;
  qorra_atlas::storage::testing::set_migration_statement_hook(migrate_again_during_step_7);
  auto first = Repository::open(db_path_);
  // If the hook never fired, g_second was never started; this assert returns before join, which
  // would otherwise throw on a thread that cannot be joined.
  ASSERT_TRUE(g_second_started);
  g_second.join();
  qorra_atlas::storage::testing::set_migration_statement_hook(nullptr);

  ASSERT_TRUE(first) << first.error().to_string();
  // The later one waits for each step, finds it recorded and skips it.
  ASSERT_TRUE(second) << second.error().to_string();
  Connection conn = raw();
  EXPECT_EQ(recorded(conn), "9/9");
  auto columns = artifact_columns(conn);
  EXPECT_EQ(std::count(columns.begin(), columns.end(), "http_method"), 1);
  EXPECT_EQ(std::count(columns.begin(), columns.end(), "request_models"), 1);
  EXPECT_EQ(integrity(conn), "ok");
}

// current_schema_version takes the smaller of the table and metadata versions. A metadata value
// that is not a positive plain number, or is missing, is ignored and the table wins (9), while a
// table at 0 gives 0 whatever metadata says. With no metadata table, the table's 4 stands; with no
// version table, the result is 0.
TEST_F(Migrations, RecordedVersionTakesTheSmallerOfTableAndMetadata) {
  struct Case {
    const char* name;
    std::string setup;       // run on a fresh current database
    std::uint32_t expected;  // what current_schema_version reads
  } cases[] = {
      {"agree", "", 9},
      {"metadata behind", "UPDATE metadata SET value = '7' WHERE key = 'schema_version'", 7},
      {"metadata not a number",
       "UPDATE metadata SET value = 'abc' WHERE key = 'schema_version'", 9},
      {"metadata zero", "UPDATE metadata SET value = '0' WHERE key = 'schema_version'", 9},
      {"metadata signed", "UPDATE metadata SET value = '+7' WHERE key = 'schema_version'", 9},
      {"metadata row missing", "DELETE FROM metadata WHERE key = 'schema_version'", 9},
      {"table zero, metadata nine", "UPDATE schema_version SET version = 0", 0},
      {"table newer", "UPDATE schema_version SET version = 12;"
                      "UPDATE metadata SET value = '12' WHERE key = 'schema_version'", 12},
      {"no metadata table", "DROP TABLE metadata; UPDATE schema_version SET version = 4", 4},
      {"no version table", "DROP TABLE schema_version", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(db_path_);
    { Repository repo = open_repo(); }
    Connection conn = raw();
    // The "agree" case has empty setup and runs nothing.
    if (!std::string(c.setup).empty()) exec(conn, c.setup);
    auto version = current_schema_version(conn);
    ASSERT_TRUE(version) << version.error().to_string();
    EXPECT_EQ(*version, c.expected);
  }
}

// With metadata at 7 and the table at 9, the recorded version is 7, so steps 8 and 9 run again and
// both records end at 9.
TEST_F(Migrations, MetadataBehindTableReRunsTheLaterSteps) {
  { Repository repo = open_repo(); }
  {
    Connection conn = raw();
    exec(conn, "UPDATE metadata SET value = '7' WHERE key = 'schema_version'");
  }
  Repository repo = open_repo();  // steps 8 and 9 find their columns and skip them
  EXPECT_EQ(recorded(repo.connection()), "9/9");
}

// A newer database (12) and an unversioned one (0) are opened without migrating; the expected
// version is the text after the setup string's last space, "12" or "0".
TEST_F(Migrations, NewerAndUnversionedDatabasesAreLeftUnchanged) {
  for (const char* setup : {"UPDATE schema_version SET version = 12",
                            "UPDATE schema_version SET version = 0"}) {
    SCOPED_TRACE(setup);
    fs::remove(db_path_);
    { Repository repo = open_repo(); }
    {
      Connection conn = raw();
      exec(conn, setup);
    }
    Repository repo = open_repo();
    EXPECT_EQ(scalar(repo.connection(), "SELECT version FROM schema_version"),
              std::string(setup).substr(std::string(setup).rfind(' ') + 1));
  }
}

// The untyped value column stores an integer 5, not text. Reading it directly fails with context
// get_version_metadata, and the open turns that into a check_schema error.
TEST_F(Migrations, UnreadableMetadataVersionFailsTheOpen) {
  { Repository repo = open_repo(); }
  {
    Connection conn = raw();
    // A metadata table whose value column holds no text for the key.
    exec(conn, "DROP TABLE metadata; CREATE TABLE metadata (key TEXT PRIMARY KEY, value, "
               "updated_at); INSERT INTO metadata (key, value) VALUES ('schema_version', 5)");
    auto direct = current_schema_version(conn);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().context, "get_version_metadata");
  }
  auto repo = Repository::open(db_path_);
  ASSERT_FALSE(repo);
  EXPECT_EQ(repo.error().to_string(),
            "Database error in check_schema: Schema version table is corrupted or missing");
}

// Only the exact name matches: a change of case or a prefix of the name gives false.
TEST_F(Migrations, ColumnExistsMatchesExactNames) {
  Repository repo = open_repo();
  EXPECT_TRUE(column_exists(repo.connection(), "http_method").value());
  EXPECT_FALSE(column_exists(repo.connection(), "HTTP_METHOD").value());
  EXPECT_FALSE(column_exists(repo.connection(), "http").value());
}

}  // namespace
}  // namespace storage_test
