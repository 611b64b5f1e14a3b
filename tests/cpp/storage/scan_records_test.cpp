// The scan's records of its files: they read back as stored under the same
// settings only; a later store keeps what it is not told to change; and
// records of another layout of the table are replaced whole.
#include <gtest/gtest.h>

#include "qorra_atlas/storage/scan_records.hpp"
#include "storage_test_support.hpp"

namespace storage_test {
namespace {

ScanFileRecord record_of(std::int64_t size, std::optional<std::string> imports = std::nullopt) {
  ScanFileRecord r;
  r.identity = FileIdentity{static_cast<std::uint64_t>(size), size * 10, -size * 20,
                            static_cast<std::uint64_t>(size) + (1ULL << 63)};
  r.content_hash = size % 2 == 0 ? "" : "abc";
  r.parsed = true;
  r.rows = 3;
  r.call_rows = 4;
  r.subjects = 1;
  r.kinds = {{"function", 2}, {"class", 1}};
  r.imports = std::move(imports);
  return r;
}

using ScanRecordsTest = TempDirTest;

TEST_F(ScanRecordsTest, RecordsReadBackUnderTheirSettingsOnly) {
  auto repo = open_repo();
  auto none = load_scan_records(repo, "100 3.11");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);  // a new index has no records

  ASSERT_TRUE(replace_scan_records(repo, "100 3.11", {{"a.py", record_of(5, "1 x")}, {"b/c.py", record_of(8)}}));
  auto loaded = load_scan_records(repo, "100 3.11");
  ASSERT_TRUE(loaded && *loaded);
  ASSERT_EQ((*loaded)->size(), 2u);
  const ScanFileRecord& a = (*loaded)->at("a.py");
  // Every identity reads back as it was, inodes beyond the signed range and
  // times before the epoch included.
  EXPECT_EQ(a.identity, record_of(5).identity);
  EXPECT_EQ(a.content_hash, "abc");
  EXPECT_TRUE(a.parsed);
  EXPECT_EQ(a.rows, 3);
  EXPECT_EQ(a.call_rows, 4);
  EXPECT_EQ(a.subjects, 1);
  EXPECT_EQ(a.kinds, (std::map<std::string, std::uint64_t>{{"class", 1}, {"function", 2}}));
  EXPECT_FALSE(a.imports);  // read on its own
  EXPECT_EQ(read_record_imports(repo, "a.py").value(), std::optional<std::string>("1 x"));
  EXPECT_EQ(read_record_imports(repo, "b/c.py").value(), std::nullopt);
  EXPECT_EQ(repo.get_metadata("scan_file_records_key").value(), std::optional<std::string>("2 100 3.11"));

  // Other settings (another size limit, another interpreter) vouch for nothing.
  for (const char* other : {"200 3.11", "100 3.12", ""}) {
    auto read = load_scan_records(repo, other);
    ASSERT_TRUE(read);
    EXPECT_FALSE(*read) << other;
  }
  ASSERT_TRUE(clear_scan_records(repo));
  auto cleared = load_scan_records(repo, "100 3.11");
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(*cleared);
}

TEST_F(ScanRecordsTest, AnUpdateKeepsTheImportsTextItIsNotGivenAndDropsTheFilesGone) {
  auto repo = open_repo();
  ASSERT_TRUE(replace_scan_records(repo, "s", {{"a.py", record_of(5, "1 x")}, {"b.py", record_of(6, "2 y")}}));
  const std::vector<std::string> gone = {"b.py"};
  ASSERT_TRUE(update_scan_records(repo, "s", {{"a.py", record_of(7)}, {"n.py", record_of(9, "3 z")}}, gone));
  auto loaded = load_scan_records(repo, "s");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->size(), 2u);
  EXPECT_EQ((*loaded)->at("a.py").identity.size, 7u);
  EXPECT_FALSE((*loaded)->contains("b.py"));
  EXPECT_EQ(read_record_imports(repo, "a.py").value(), std::optional<std::string>("1 x"));
  EXPECT_EQ(read_record_imports(repo, "n.py").value(), std::optional<std::string>("3 z"));
}

TEST_F(ScanRecordsTest, RecordsOfAnotherLayoutAreReplacedWhole) {
  {
    auto repo = open_repo();
    (void)repo;
  }
  {
    // The first layout: no subjects or imports columns, its own key.
    auto conn = raw();
    exec(conn,
         "CREATE TABLE scan_files (path TEXT PRIMARY KEY, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, "
         "ctime_ns INTEGER NOT NULL, inode INTEGER NOT NULL, content_hash TEXT NOT NULL, parsed INTEGER NOT NULL, "
         "rows INTEGER NOT NULL, call_rows INTEGER NOT NULL, kinds TEXT NOT NULL);"
         "INSERT INTO scan_files VALUES ('old.py', 1, 1, 1, 1, '', 1, 1, 0, 'function 1');"
         "INSERT OR REPLACE INTO metadata (key, value) VALUES ('scan_file_records_key', '1 s');");
  }
  auto repo = open_repo();
  auto none = load_scan_records(repo, "s");
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_FALSE(*none);
  ASSERT_TRUE(replace_scan_records(repo, "s", {{"a.py", record_of(5, "1 x")}}));
  auto loaded = load_scan_records(repo, "s");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->size(), 1u);
  EXPECT_EQ((*loaded)->at("a.py").subjects, 1);
  EXPECT_EQ(read_record_imports(repo, "a.py").value(), std::optional<std::string>("1 x"));
}

TEST_F(ScanRecordsTest, TheLastScanRunIsTheNewestRowId) {
  auto repo = open_repo();
  EXPECT_EQ(last_scan_run(repo).value(), 0);
  ASSERT_TRUE(repo.record_scan_run(1, 1, 0, 5, std::nullopt, std::nullopt));
  ASSERT_TRUE(repo.record_scan_run(1, 1, 0, 5, std::nullopt, std::nullopt));
  EXPECT_EQ(last_scan_run(repo).value(), 2);
}

}  // namespace
}  // namespace storage_test
