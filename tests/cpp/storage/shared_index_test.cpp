// The index shared with other connections: lock waits that another thread
// cancels, the write-ahead log while a repository has the file open, and the
// checkpoint after each commit.
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "storage_test_support.hpp"

namespace storage_test {
namespace {

using namespace std::chrono_literals;

std::uintmax_t log_size(Repository& repo, const fs::path& db) {
  repo.wait_for_checkpoint();
  std::error_code ec;
  const auto size = fs::file_size(db.string() + "-wal", ec);
  return ec ? 0 : size;
}

std::string journal_mode(Connection& conn) {
  auto found = rows(conn, "PRAGMA journal_mode");
  return found.empty() ? "" : found[0][0];
}

class SharedIndex : public TempDirTest {};

TEST_F(SharedIndex, CancellingFromAnotherThreadEndsALockWaitAtOnce) {
  { auto repo = open_repo(); }
  Connection holder = raw();
  exec(holder, "BEGIN IMMEDIATE");
  Connection waiter = raw();
  // Far longer than the test may take: only the cancel can end the wait.
  ASSERT_TRUE(waiter.set_busy_budget(10min));
  SqlResult<void> begun;
  std::thread thread([&] { begun = waiter.execute("BEGIN IMMEDIATE"); });
  waiter.cancel_waits();
  thread.join();
  ASSERT_FALSE(begun);
  // Given up (busy), or cut short inside the statement (interrupted).
  const int primary = begun.error().code & 0xff;
  EXPECT_TRUE(primary == SQLITE_BUSY || primary == SQLITE_INTERRUPT) << begun.error().message;

  // Resumed, waits last again until the lock is free.
  waiter.resume_waits();
  exec(holder, "ROLLBACK");
  EXPECT_TRUE(waiter.execute("BEGIN IMMEDIATE"));
  EXPECT_TRUE(waiter.execute("ROLLBACK"));
}

TEST_F(SharedIndex, TheRepositoryKeepsTheLogWhileOpenAndTheLastCloseFoldsItBack) {
  {
    auto first = open_repo();
    auto second = open_repo();
    ASSERT_TRUE(first.uses_write_ahead_log());
    ASSERT_TRUE(second.uses_write_ahead_log());
    ASSERT_TRUE(first.set_metadata("note", "kept"));
    EXPECT_TRUE(fs::exists(db_path_.string() + "-wal"));
  }
  EXPECT_FALSE(fs::exists(db_path_.string() + "-wal"));
  EXPECT_FALSE(fs::exists(db_path_.string() + "-shm"));
  Connection conn = raw();
  EXPECT_EQ(journal_mode(conn), "delete");
  EXPECT_EQ(rows(conn, "SELECT value FROM metadata WHERE key = 'note'"), (std::vector<std::vector<std::string>>{{"kept"}}));
}

TEST_F(SharedIndex, AnOpenThatFindsAnotherWriterStaysInTheRollbackJournalAndWorks) {
  { auto repo = open_repo(); }
  Connection writer = raw();
  // The write lock only (the file stays readable): the switch cannot be made without waiting.
  exec(writer, "BEGIN IMMEDIATE; INSERT INTO metadata (key, value) VALUES ('pending', 'x')");
  auto repo = open_repo();
  EXPECT_FALSE(repo.uses_write_ahead_log());
  auto pending = repo.get_metadata("pending");
  ASSERT_TRUE(pending);
  EXPECT_FALSE(*pending);
  exec(writer, "COMMIT");
  ASSERT_TRUE(repo.set_metadata("after", "y"));
  EXPECT_EQ(journal_mode(repo.connection()), "delete");
  // A scan's hold tries the switch again, and now makes it.
  { const auto hold = repo.hold_checkpoints(); }
  EXPECT_TRUE(repo.uses_write_ahead_log());
  EXPECT_EQ(journal_mode(repo.connection()), "wal");
}

TEST_F(SharedIndex, EachCommitCutsTheLogBackUnlessAReaderHoldsAnOlderSnapshot) {
  auto repo = open_repo();
  ASSERT_TRUE(repo.uses_write_ahead_log());
  // The checkpoint waits for old readers at most this long.
  ASSERT_TRUE(repo.connection().set_busy_budget(50ms));
  ASSERT_TRUE(repo.set_metadata("a", "1"));
  EXPECT_EQ(log_size(repo, db_path_), 0u);

  Connection reader = raw();
  exec(reader, "BEGIN");
  ASSERT_EQ(rows(reader, "SELECT value FROM metadata WHERE key = 'a'").size(), 1u);
  // The reader's snapshot keeps the frames: the write commits all the same.
  ASSERT_TRUE(repo.set_metadata("b", "2"));
  EXPECT_GT(log_size(repo, db_path_), 0u);
  EXPECT_TRUE(rows(reader, "SELECT value FROM metadata WHERE key = 'b'").empty());
  exec(reader, "COMMIT");

  // The next commit makes the checkpoint that was left.
  ASSERT_TRUE(repo.set_metadata("c", "3"));
  EXPECT_EQ(log_size(repo, db_path_), 0u);
}

TEST_F(SharedIndex, AHeldCheckpointRunsWhenTheLastHoldEnds) {
  auto repo = open_repo();
  ASSERT_TRUE(repo.uses_write_ahead_log());
  {
    const auto outer = repo.hold_checkpoints();
    {
      const auto inner = repo.hold_checkpoints();
      ASSERT_TRUE(repo.set_metadata("a", "1"));
    }
    EXPECT_GT(log_size(repo, db_path_), 0u);
    ASSERT_TRUE(repo.set_metadata("b", "2"));
    EXPECT_GT(log_size(repo, db_path_), 0u);
  }
  EXPECT_EQ(log_size(repo, db_path_), 0u);
  Connection file_only = raw();
  EXPECT_EQ(rows(file_only, "SELECT COUNT(*) FROM metadata WHERE key IN ('a', 'b')"),
            (std::vector<std::vector<std::string>>{{"2"}}));
}

TEST_F(SharedIndex, ALargeWriteIsCopiedIntoTheFileMeanwhileAndTheLogCutBackByTheNextWrite) {
  auto repo = open_repo();
  ASSERT_TRUE(repo.uses_write_ahead_log());
  const std::string large(12 << 20, 'x');
  ASSERT_TRUE(repo.set_metadata("large", large));
  repo.wait_for_checkpoint();
  EXPECT_GT(log_size(repo, db_path_), 0u);
  // The file alone, without its log, holds the write already.
  const fs::path copy = dir_ / "copy.sqlite";
  fs::copy_file(db_path_, copy);
  {
    auto alone = Connection::open(copy.string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(alone);
    EXPECT_EQ(rows(*alone, "SELECT length(value) FROM metadata WHERE key = 'large'"),
              (std::vector<std::vector<std::string>>{{std::to_string(large.size())}}));
  }
  ASSERT_TRUE(repo.set_metadata("small", "1"));
  EXPECT_EQ(log_size(repo, db_path_), 0u);
}

}  // namespace
}  // namespace storage_test
