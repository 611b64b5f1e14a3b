// A connection whose database file was moved away before it opened its log
// never reaches the files another database keeps at the path: it reads its
// own file when that needs no log, fails with the reason when it does, and
// leaves the other database's log and shared memory as they are.
#include <sqlite3.h>

#include <string>

#include "storage_test_support.hpp"

namespace storage_test {
namespace {

// What SQLite keeps beside a database file, as found at a path.
FileId companion(const fs::path& db, const char* suffix) { return file_id(db.string() + suffix); }

class MovedFileGuard : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    db_path_ = dir_ / "index" / "atlas.sqlite";
    fs::create_directory(db_path_.parent_path());
  }

  // Another program's database made at the path: in the log, with committed
  // frames that it keeps there (no checkpoint) while it stays open.
  void make_database_in_its_log_at_the_path() {
    ASSERT_EQ(sqlite3_open(db_path_.c_str(), &other_), SQLITE_OK);
    for (const char* sql : {"PRAGMA journal_mode = WAL", "PRAGMA wal_autocheckpoint = 0",
                            "CREATE TABLE other (x)", "INSERT INTO other VALUES (1), (2)"}) {
      ASSERT_EQ(sqlite3_exec(other_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }
    log_ = companion(db_path_, "-wal");
    shared_memory_ = companion(db_path_, "-shm");
    ASSERT_TRUE(log_.exists && log_.size > 0 && shared_memory_.exists);
  }

  // The other database lost nothing, and its files are where they were.
  void expect_other_database_untouched() {
    EXPECT_EQ(companion(db_path_, "-wal"), log_);
    EXPECT_EQ(companion(db_path_, "-shm"), shared_memory_);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(other_, "SELECT COUNT(*) FROM other", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 2);
    sqlite3_finalize(stmt);
  }

  void TearDown() override {
    sqlite3_close(other_);
    TempDirTest::TearDown();
  }

  // A file of three rows, in the log or in the rollback journal, at rest.
  void make_own_file(bool in_the_log) {
    Connection maker = raw();
    exec(maker, "CREATE TABLE own (x); INSERT INTO own VALUES (1), (2), (3)");
    if (in_the_log) exec(maker, "PRAGMA journal_mode = WAL");
  }

  // With its directory: a log it opened keeps its names beside it.
  void move_own_file_away() {
    fs::rename(db_path_.parent_path(), dir_ / "moved");
    fs::create_directory(db_path_.parent_path());
  }

  sqlite3* other_ = nullptr;
  FileId log_;
  FileId shared_memory_;
};

TEST_F(MovedFileGuard, AFileInTheRollbackJournalReadsItselfThoughALogLiesAtThePath) {
  make_own_file(false);
  Connection own = raw();  // opened, nothing read yet
  move_own_file_away();
  make_database_in_its_log_at_the_path();
  EXPECT_EQ(scalar(own, "SELECT COUNT(*) FROM own"), "3");
  expect_other_database_untouched();
}

TEST_F(MovedFileGuard, AFileInTheLogWhoseLogWasNotYetOpenedFailsSayingItMoved) {
  make_own_file(true);
  Connection own = raw();
  move_own_file_away();
  make_database_in_its_log_at_the_path();
  // Preparing reads the schema already.
  auto stmt = own.prepare("SELECT COUNT(*) FROM own");
  std::string message;
  if (!stmt) {
    message = stmt.error().message;
  } else if (auto row = stmt->step(); !row) {
    message = row.error().message;
  }
  ASSERT_FALSE(message.empty()) << "read through another database's log";
  EXPECT_NE(message.find("(the database file was moved or removed since it was opened)"), std::string::npos)
      << message;
  expect_other_database_untouched();
}

TEST_F(MovedFileGuard, AnEmptyFileRemovesNoLogAtThePath) {
  Connection own = raw();  // creates the empty file
  move_own_file_away();
  make_database_in_its_log_at_the_path();
  EXPECT_EQ(scalar(own, "SELECT COUNT(*) FROM sqlite_master"), "0");
  expect_other_database_untouched();
}

TEST_F(MovedFileGuard, ALogOpenedBeforeTheMoveStaysTheConnectionsOwn) {
  make_own_file(true);
  Connection own = raw();
  EXPECT_EQ(scalar(own, "SELECT COUNT(*) FROM own"), "3");
  move_own_file_away();
  make_database_in_its_log_at_the_path();
  exec(own, "INSERT INTO own VALUES (4)");
  EXPECT_EQ(scalar(own, "SELECT COUNT(*) FROM own"), "4");
  expect_other_database_untouched();
}

}  // namespace
}  // namespace storage_test
