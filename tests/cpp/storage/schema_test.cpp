// Opening a database: creation at the current version, idempotent reopen,
// and the labels of failed opens.
#include <fstream>

#include "storage_test_support.hpp"

namespace storage_test {
namespace {

// An empty fixture, so each test gets a new temporary directory from TempDirTest and `db_path_`
// names a file that the test itself creates.
class Schema : public TempDirTest {};

TEST_F(Schema, FreshFileGetsEveryTableIndexAndSeedRow) {
  { Repository repo = open_repo(); }
  // The repository lived only inside the braces above, so everything below is read after it has
  // closed, through a second, plain connection.
  Connection conn = raw();
  // Names beginning with `sqlite_` belong to SQLite's own bookkeeping tables and are left out, so
  // only the index's tables are compared.
  auto tables = rows(conn,
                     "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                     "'sqlite_%' ORDER BY name");
  std::vector<std::string> names;
  for (auto& r : tables) names.push_back(r[0]);
  EXPECT_EQ(names, (std::vector<std::string>{"artifacts", "calls", "domains", "embeddings",
                                             "files", "imports", "metadata", "patterns",
                                             "scan_runs", "schema_version"}));
  // Only indexes whose names start with `idx_` are counted, so the automatic indexes SQLite makes
  // for PRIMARY KEY and UNIQUE constraints (named `sqlite_autoindex_...`) are not part of the 18.
  EXPECT_EQ(scalar(conn,
                   "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"),
            "18");
  // The version is kept twice, as the single row of `schema_version` and as the first metadata
  // row, and both must read 9.
  EXPECT_EQ(rows(conn, "SELECT version FROM schema_version"),
            (std::vector<std::vector<std::string>>{{"9"}}));
  // Rowid order is the order in which the open inserted the seed rows, so the indexes 0 to 4 below
  // also pin the seeding order.
  auto meta = rows(conn, "SELECT key, value FROM metadata ORDER BY rowid");
  ASSERT_EQ(meta.size(), 5u);
  EXPECT_EQ(meta[0], (std::vector<std::string>{"schema_version", "9"}));
  EXPECT_EQ(meta[1][0], "created_at");
  // `datetime(value) = value` holds only when the stored text is already in SQLite's canonical
  // `YYYY-MM-DD HH:MM:SS` form, so the format is checked without fixing the time.
  EXPECT_EQ(scalar(conn, "SELECT datetime(value) = value FROM metadata WHERE key = 'created_at'"),
            "1");
  // An empty string, not NULL: `rows()` would report a NULL as the text "NULL".
  EXPECT_EQ(meta[2], (std::vector<std::string>{"last_git_commit", ""}));
  EXPECT_EQ(meta[3], (std::vector<std::string>{"imports_count", "0"}));
  EXPECT_EQ(meta[4], (std::vector<std::string>{"last_known_latest_mtime", "0"}));
  EXPECT_EQ(scalar(conn, "SELECT \"table\" FROM pragma_foreign_key_list('embeddings')"),
            "artifacts");
}

TEST_F(Schema, ReopeningChangesNoRowAndSwitchesForeignKeysOn) {
  { Repository repo = open_repo(); }
  {
    Connection conn = raw();
    // The open would never write this timestamp itself, so if the reopen re-seeded `created_at`,
    // the value read back would differ.
    exec(conn, "UPDATE metadata SET value = '2001-02-03 04:05:06' WHERE key = 'created_at'");
  }
  Repository repo = open_repo();
  Connection conn = raw();
  EXPECT_EQ(scalar(conn, "SELECT value FROM metadata WHERE key = 'created_at'"),
            "2001-02-03 04:05:06");
  // One row in each table after two opens shows the seed rows are written only when missing, never
  // a second time.
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM schema_version"), "1");
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM metadata"), "5");
  // `foreign_keys` is a setting of each connection, so it is read on the repository's own
  // connection and not on the raw one.
  EXPECT_EQ(scalar(repo.connection(), "PRAGMA foreign_keys"), "1");
}

TEST_F(Schema, OpeningAnIndexInPlaceWritesNothingSoAnotherWriterDoesNotBlockIt) {
  { Repository repo = open_repo(); }
  Connection writer = raw();
  // `BEGIN IMMEDIATE` takes the write lock and keeps it until the COMMIT at the end, so the open
  // below runs while another connection holds that lock.
  exec(writer, "BEGIN IMMEDIATE; UPDATE metadata SET value = '7' WHERE key = 'imports_count'");
  // Without a write of its own the open neither waits for the writer nor fails.
  auto repo = Repository::open(db_path_);
  ASSERT_TRUE(repo) << repo.error().to_string();
  // "0", not "7": the writer's update has not been committed, so the repository's connection
  // cannot see it.
  EXPECT_EQ(scalar(repo->connection(), "SELECT value FROM metadata WHERE key = 'imports_count'"), "0");
  exec(writer, "COMMIT");
}

// Whatever piece of the schema is missing, the open puts it back.
TEST_F(Schema, MissingPiecesAreRestoredOnOpen) {
  // `remove` is the SQL that damages a freshly created index, `check` is a query run after the
  // reopen, and `expected` is its single value as text.
  const struct {
    const char* remove;
    const char* check;
    const char* expected;
  } cases[] = {
      {"DROP INDEX idx_calls_file",
       "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_calls_file'", "1"},
      {"DROP TABLE embeddings", "SELECT COUNT(*) FROM sqlite_master WHERE name = 'embeddings'", "1"},
      {"DELETE FROM metadata WHERE key = 'last_known_latest_mtime'",
       "SELECT value FROM metadata WHERE key = 'last_known_latest_mtime'", "0"},
      {"DELETE FROM schema_version", "SELECT version FROM schema_version", "9"},
  };
  // Each case starts from a new file: it is deleted, created by an open, damaged through a plain
  // connection, then opened again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remove);
    std::error_code ec;
    // The error_code form does not throw; on the first pass there is no file yet, and `remove`
    // just returns false.
    fs::remove(db_path_, ec);
    { Repository repo = open_repo(); }
    {
      Connection conn = raw();
      // The damage goes through a plain connection, which is closed at the brace before the
      // repository reopens the file.
      exec(conn, c.remove);
    }
    Repository repo = open_repo();
    // For the deleted rows, the restored value is the seed value, for example "0" for
    // `last_known_latest_mtime` and "9" for the version.
    EXPECT_EQ(scalar(repo.connection(), c.check), c.expected);
  }
}

TEST_F(Schema, FailedOpensCarryTheirLabel) {
  {
    // The file exists but is not SQLite, so the failure comes at the first read of its header, not
    // when the file is opened.
    std::ofstream out(db_path_);
    out << "this is a plain text file, long enough to look like a header of something else\n";
  }
  auto not_a_db = Repository::open(db_path_);
  ASSERT_FALSE(not_a_db);
  EXPECT_EQ(not_a_db.error().kind, qorra_core::AtlasError::Kind::Database);
  EXPECT_EQ(not_a_db.error().message, "file is not a database");
  // Switching foreign keys on reads nothing; the script is the first to read the file.
  EXPECT_EQ(not_a_db.error().context, "schema");

  // The parent directories do not exist, so SQLite cannot create the file; `to_string()` has the
  // form "Database error in <context>: <message>".
  auto missing_dir = Repository::open(dir_ / "no" / "such" / "dir" / "atlas.sqlite");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().to_string(),
            "Database error in open: unable to open database file");

  // The length form of the string constructor keeps the NUL inside the name, which a C-string path
  // would cut off at `bad`.
  auto with_nul = Repository::open(fs::path(std::string("bad\0name", 8)));
  ASSERT_FALSE(with_nul);
  EXPECT_EQ(with_nul.error().context, "open");

  // A lone `\xff` byte is never valid UTF-8, and this path too is refused under the label "open".
  auto not_utf8 = Repository::open(dir_ / "bad\xff.sqlite");
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().context, "open");
}


// The script runs as one transaction: when a statement of it fails, the
// statements before it are undone too, so no open leaves a half schema.
TEST_F(Schema, AFailingScriptLeavesNoneOfItsStatementsBehind) {
  {
    Connection conn = raw();
    // An index cut short, with a calls table that lacks a column its index names.
    exec(conn,
         "CREATE TABLE schema_version (version INTEGER PRIMARY KEY);"
         "CREATE TABLE calls (id INTEGER PRIMARY KEY, caller_qualified_name TEXT);");
  }
  // Setup left a `schema_version` table and a `calls` table without `callee_qualified_name`, so
  // the open's script runs until a statement names that column.
  auto opened = Repository::open(db_path_);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().to_string(), "Database error in schema: no such column: callee_qualified_name");
  Connection conn = raw();
  // Only the two tables from setup remain: any table the script created before the failing
  // statement was rolled back with it.
  EXPECT_EQ(rows(conn, "SELECT name FROM sqlite_master ORDER BY name"),
            (std::vector<std::vector<std::string>>{{"calls"}, {"schema_version"}}));
  // No version row either, so the script's insert into `schema_version` was undone as well.
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM schema_version"), "0");
  EXPECT_FALSE(conn.in_transaction());
}

// Another program's database at the index path is refused before anything
// is written to it: not one byte of the file changes. An empty database, or
// one whose creation as an index stopped after its first table, is ours; an
// `artifacts` table without `schema_version` is ours only with every column.
TEST_F(Schema, AnotherProgramsDatabaseIsRefusedAndLeftUnchanged) {
  // Reads the whole file in binary mode, so the comparison is exact to the byte.
  auto file_bytes = [this] {
    std::ifstream in(db_path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  constexpr const char* kNoIndexTable =
      "Database error in open: the file is a database of another program (it has tables, none of them the "
      "index's); it is left unchanged";
  // The statement is left without its closing parenthesis, so each case appends either ");" or the
  // later columns.
  constexpr const char* kOldArtifacts =
      "CREATE TABLE artifacts (id INTEGER PRIMARY KEY AUTOINCREMENT, symbol_name TEXT NOT NULL, "
      "qualified_name TEXT NOT NULL UNIQUE, kind TEXT NOT NULL, file_path TEXT NOT NULL, "
      "module_path TEXT NOT NULL, signature TEXT, docstring TEXT, feature TEXT, tags TEXT NOT NULL DEFAULT '[]', "
      "hash TEXT, line_start INTEGER NOT NULL, line_end INTEGER NOT NULL";
  // The last column is spelled UPDATED_AT in capitals; this case still expects the open to
  // succeed, so the column check cannot depend on letter case.
  const std::string full_artifacts = std::string(kOldArtifacts) +
                                     ", text_blob TEXT, http_method TEXT, route_path TEXT, router_prefix TEXT, "
                                     "direct_dependencies TEXT, dependency_chain TEXT, security_dependencies TEXT, "
                                     "request_models TEXT, response_models TEXT, pydantic_fields_summary TEXT, "
                                     "pydantic_validators_summary TEXT, created_at DATETIME, UPDATED_AT DATETIME);";
  struct Case {
    const char* name;
    std::string setup;
    const char* refusal;  // null: opened
  };
  // The first three cases have no `artifacts` table, and a `metadata` table alone does not make a
  // file the index's; views and indexes do not count as tables either.
  const Case cases[] = {
      {"other program", "CREATE TABLE settings (k TEXT, v TEXT); INSERT INTO settings VALUES ('a', 'b');",
       kNoIndexTable},
      {"other program with a metadata table", "CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT);",
       kNoIndexTable},
      {"only a view and an index", "CREATE TABLE t (x); CREATE INDEX ti ON t (x); CREATE VIEW v AS SELECT 1;",
       kNoIndexTable},
      {"empty database", "PRAGMA user_version = 3;", nullptr},
      {"index cut short after its first table", "CREATE TABLE schema_version (version INTEGER PRIMARY KEY);",
       nullptr},
      {"artifacts with every column of the index, no schema_version", full_artifacts, nullptr},
      {"artifacts lacking columns of the index, no schema_version", std::string(kOldArtifacts) + ");",
       "Database error in open: the file is a database of another program (its artifacts table lacks the "
       "index's column text_blob); it is left unchanged"},
      {"another program's artifacts table", "CREATE TABLE artifacts (id INTEGER PRIMARY KEY, name TEXT);",
       "Database error in open: the file is a database of another program (its artifacts table lacks the "
       "index's column symbol_name); it is left unchanged"},
      // With schema_version it is an old index: the migrations add the columns.
      {"old index lacking later columns", "CREATE TABLE schema_version (version INTEGER PRIMARY KEY); "
                                          "INSERT INTO schema_version VALUES (3); " +
                                              std::string(kOldArtifacts) + ");",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unlike the error_code form, this `fs::remove` throws on a real error, but not on a missing
    // file.
    fs::remove(db_path_);
    {
      Connection conn = raw();
      exec(conn, c.setup);
    }
    // A snapshot taken before the open, compared byte for byte at the end when the open is
    // refused.
    const std::string before = file_bytes();
    auto opened = Repository::open(db_path_);
    // A null refusal means the open must succeed; the byte checks are skipped because a successful
    // open writes to the file.
    if (c.refusal == nullptr) {
      EXPECT_TRUE(opened) << opened.error().to_string();
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().to_string(), c.refusal);
    EXPECT_EQ(file_bytes(), before);
    // No rollback journal beside the file shows that not even a write transaction was begun.
    EXPECT_FALSE(fs::exists(dir_ / "atlas.sqlite-journal"));
  }
}

}  // namespace
}  // namespace storage_test
