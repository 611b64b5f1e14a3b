// Metadata keys and scan runs.
#include "storage_test_support.hpp"

namespace storage_test {
namespace {

class Metadata : public TempDirTest {};

// A fresh open seeds schema_version as "9", last_git_commit as a present but empty string and
// last_known_latest_mtime as "0". A key that was never written reads back as an empty optional
// inside a successful result, not as an error.
TEST_F(Metadata, SeededKeysAndWrites) {
  Repository repo = open_repo();
  EXPECT_EQ(repo.get_metadata("schema_version").value(), "9");
  EXPECT_EQ(repo.get_metadata("last_git_commit").value(), "");  // present, empty
  EXPECT_EQ(repo.get_metadata("last_known_latest_mtime").value(), "0");
  EXPECT_EQ(repo.get_metadata("never_written").value(), std::nullopt);

  // Writing the same key twice replaces its value in place; the COUNT check proves the second
  // write added no second row.
  ASSERT_TRUE(repo.set_metadata("last_git_commit", "abc"));
  ASSERT_TRUE(repo.set_metadata("last_git_commit", "def"));
  EXPECT_EQ(repo.get_metadata("last_git_commit").value(), "def");
  EXPECT_EQ(scalar(repo.connection(), "SELECT COUNT(*) FROM metadata WHERE key = 'last_git_commit'"),
            "1");

  // A blob in place of text makes the read fail, and the error's context names get_metadata rather
  // than returning some value.
  exec(repo.connection(), "UPDATE metadata SET value = x'00' WHERE key = 'last_git_commit'");
  auto failed = repo.get_metadata("last_git_commit");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().context, "get_metadata");
}

TEST_F(Metadata, ScanRunsRecordTimesAndIdsInOrder) {
  Repository repo = open_repo();
  // With no scan rows yet, last_scan_time succeeds with an empty optional.
  EXPECT_EQ(repo.last_scan_time().value(), std::nullopt);

  // The first run takes id 1. With duration_ms 2999, the stored started_at lies 2 whole seconds
  // before completed_at, as the strftime difference in the query shows.
  auto first = repo.record_scan_run(10, 3, 1, 2999, std::string("abc123"), std::string("main"));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1);
  auto row = rows(repo.connection(),
                  "SELECT status, artifacts_found, files_scanned, files_failed, duration_ms, "
                  "git_commit, git_branch, strftime('%s', completed_at) - strftime('%s', "
                  "started_at) FROM scan_runs WHERE id = 1");
  EXPECT_EQ(row[0], (std::vector<std::string>{"completed", "10", "3", "1", "2999", "abc123",
                                              "main", "2"}));

  // With a zero duration and no git details, both git columns are NULL and started_at equals
  // completed_at.
  auto second = repo.record_scan_run(0, 0, 0, 0, std::nullopt, std::nullopt);
  EXPECT_EQ(second.value(), 2);
  EXPECT_EQ(rows(repo.connection(),
                 "SELECT git_commit IS NULL, git_branch IS NULL, started_at = completed_at "
                 "FROM scan_runs WHERE id = 2")[0],
            (std::vector<std::string>{"1", "1", "1"}));

  // last_scan_time gives Unix seconds. It must fall within 2 seconds of the database's own clock.
  auto now = std::stoll(scalar(repo.connection(), "SELECT strftime('%s', 'now')"));
  auto last = repo.last_scan_time().value();
  ASSERT_TRUE(last.has_value());
  EXPECT_LE(std::llabs(*last - now), 2);
}

TEST_F(Metadata, LastScanTimeFollowsTheHighestIdAndRejectsBadTimes) {
  Repository repo = open_repo();
  // Rows are inserted out of id order. Id 9 has no completed_at and is passed over, so the highest
  // id with a time is 5 (2020-01-01, 1577836800), even though id 3 holds a later date.
  exec(repo.connection(),
       "INSERT INTO scan_runs (id, completed_at) VALUES (5, '2020-01-01 00:00:00');"
       "INSERT INTO scan_runs (id, completed_at) VALUES (3, '2024-01-01 00:00:00');"
       "INSERT INTO scan_runs (id, completed_at) VALUES (9, NULL);");
  EXPECT_EQ(repo.last_scan_time().value(), 1577836800);  // id 5: newest row with a time

  // Unparsable text on the newest timed row fails with context "last_scan" instead of falling back
  // to an older row.
  exec(repo.connection(), "INSERT INTO scan_runs (id, completed_at) VALUES (10, 'yesterday')");
  auto failed = repo.last_scan_time();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().context, "last_scan");

  // Ids are never reused after the newest row is removed.
  exec(repo.connection(), "DELETE FROM scan_runs WHERE id = 10");
  // Inserting id 10 moved the AUTOINCREMENT counter to 10, so the next recorded run gets 11 even
  // with row 10 gone.
  EXPECT_EQ(repo.record_scan_run(1, 1, 0, 5, std::nullopt, std::nullopt).value(), 11);
}

}  // namespace
}  // namespace storage_test
