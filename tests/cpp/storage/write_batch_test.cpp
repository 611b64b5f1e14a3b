// Whole-scan maintenance: several writes and deletions in one transaction.
#include "storage_test_support.hpp"

namespace storage_test {
namespace {

// Adds two helpers to the temporary-directory fixture: one that seeds two files and one that
// counts the rows of three tables.
class WriteBatches : public TempDirTest {
 protected:
  // Two files, each with an artifact, an import and a call.
  void seed(Repository& repo) {
    // After seeding: 3 artifacts (two in a.py, one in b.py), 2 imports and 2 calls, one of each
    // per file.
    ASSERT_TRUE(repo.upsert_artifacts(std::vector{artifact("a", "m.a", "a.py"),
                                                  artifact("a2", "m.a2", "a.py", 5),
                                                  artifact("b", "m.b", "b.py")}));
    ASSERT_TRUE(repo.store_imports(std::vector{import_edge("a.py", "b.py", "m.b", 1),
                                               import_edge("b.py", "a.py", "m.a", 1)}));
    ASSERT_TRUE(repo.store_call_edges(
        std::vector{call("m.a", "m.b", 2, "a.py"), call("m.b", "m.a", 2, "b.py")}));
  }

  // The counts as "artifacts/imports/calls", so the seeded state reads "3/2/2".
  std::string counts(Repository& repo) {
    return scalar(repo.connection(),
                  "SELECT (SELECT COUNT(*) FROM artifacts) || '/' || (SELECT COUNT(*) FROM "
                  "imports) || '/' || (SELECT COUNT(*) FROM calls)");
  }
};

TEST_F(WriteBatches, DeletesTheRowsOfGivenFilesOnly) {
  Repository repo = open_repo();
  seed(repo);
  EXPECT_EQ(repo.indexed_files().value(), (std::vector<std::string>{"a.py", "b.py"}));
  // `gone.py` has no rows and is passed over without an error.
  ASSERT_TRUE(repo.delete_file_rows(std::vector<std::string>{"a.py", "gone.py"}));
  // Rows are removed by the import's source file and the call's caller file: the import from b.py
  // to a.py survives, which leaves 1/1/1.
  EXPECT_EQ(counts(repo), "1/1/1");
  EXPECT_EQ(repo.indexed_files().value(), (std::vector<std::string>{"b.py"}));
}

// Files known to any one of the three tables, each once, in byte order.
TEST_F(WriteBatches, IndexedFilesAreTheUnionOfTheThreeTables) {
  Repository repo = open_repo();
  ASSERT_TRUE(repo.upsert_artifacts(std::vector{artifact("a", "m.a", "b/z.py"), artifact("b", "m.b", "a.py"),
                                                artifact("c", "m.c", "\u00e9.py")}));
  // B.py appears twice but is expected once in the result.
  ASSERT_TRUE(repo.store_imports(std::vector{import_edge("a.py", "x.py", "x", 1),
                                             import_edge("B.py", "x.py", "x", 1),
                                             import_edge("B.py", "y.py", "y", 2)}));
  // `a-b.py` appears only as a caller file, so it is known from the calls table alone.
  ASSERT_TRUE(repo.store_call_edges(std::vector{call("m.a", "m.b", 1, "b.py"), call("m.a", "m.c", 2, "b.py"),
                                                call("m.b", "m.c", 3, "b/z.py"), call("m.c", "m.a", 4, "a-b.py")}));
  std::vector<std::string> expected;
  // `ORDER BY 1` uses byte order: 'B' (0x42) sorts before 'a' (0x61), '-' before '.' gives
  // "a-b.py" < "a.py", '.' before '/' gives "b.py" < "b/z.py", and é's first byte 0xC3 sorts last.
  for (const auto& r : rows(repo.connection(),
                            "SELECT file_path FROM artifacts UNION SELECT source_file FROM imports "
                            "UNION SELECT caller_file FROM calls ORDER BY 1")) {
    expected.push_back(r[0]);
  }
  EXPECT_EQ(expected, (std::vector<std::string>{"B.py", "a-b.py", "a.py", "b.py", "b/z.py", "\u00e9.py"}));
  EXPECT_EQ(repo.indexed_files().value(), expected);
}

TEST_F(WriteBatches, ReplacesAFileInOneTransaction) {
  Repository repo = open_repo();
  seed(repo);
  // The row id is recorded before the batch to show that the upsert updates m.a in place rather
  // than inserting a new row.
  auto before_id = scalar(repo.connection(), "SELECT id FROM artifacts WHERE qualified_name = 'm.a'");
  {
    auto batch = repo.begin_batch();
    ASSERT_TRUE(batch);
    std::vector<std::string> files{"a.py"};
    ASSERT_TRUE(batch->delete_file_imports(files));
    ASSERT_TRUE(batch->delete_file_calls(files));
    ASSERT_TRUE(batch->upsert_artifacts(std::vector{artifact("a", "m.a", "a.py", 7)}));
    // Removes the a.py artifacts whose qualified names are not in the list, so m.a2 goes and the
    // re-upserted m.a stays.
    ASSERT_TRUE(batch->delete_stale_artifacts("a.py", std::vector<std::string>{"m.a"}));
    ASSERT_TRUE(batch->store_call_edges(std::vector{call("m.a", "m.c", 8, "a.py")}));
    ASSERT_TRUE(batch->commit());
  }
  EXPECT_EQ(rows(repo.connection(), "SELECT qualified_name, line_start FROM artifacts ORDER BY 1"),
            (std::vector<std::vector<std::string>>{{"m.a", "7"}, {"m.b", "1"}}));
  // The kept artifact is the same row.
  EXPECT_EQ(scalar(repo.connection(), "SELECT id FROM artifacts WHERE qualified_name = 'm.a'"),
            before_id);
  EXPECT_EQ(rows(repo.connection(), "SELECT caller_file, callee_qualified_name FROM calls ORDER BY 1"),
            (std::vector<std::vector<std::string>>{{"a.py", "m.c"}, {"b.py", "m.a"}}));
  // 2/1/2: artifacts m.a and m.b, only b.py's import, and the new a.py call next to b.py's.
  EXPECT_EQ(counts(repo), "2/1/2");
}

TEST_F(WriteBatches, DroppedOrFailedBatchLeavesNothingBehind) {
  Repository repo = open_repo();
  seed(repo);
  {
    auto batch = repo.begin_batch();
    ASSERT_TRUE(batch->delete_file_rows(std::vector<std::string>{"a.py", "b.py"}));
    ASSERT_TRUE(batch->upsert_artifacts(std::vector{artifact("n", "m.n")}));
  }  // dropped without commit
  // The dropped batch rolled back both its deletions and its insert, so the seed counts are
  // unchanged.
  EXPECT_EQ(counts(repo), "3/2/2");

  // The trigger aborts every insert into `imports`, so the batch fails partway through.
  exec(repo.connection(),
       "CREATE TRIGGER refuse BEFORE INSERT ON imports BEGIN SELECT RAISE(ABORT, 'no'); END;");
  {
    auto batch = repo.begin_batch();
    ASSERT_TRUE(batch->delete_file_rows(std::vector<std::string>{"a.py"}));
    auto failed = batch->store_imports(std::vector{import_edge("x.py", "y.py", "y", 1)});
    ASSERT_FALSE(failed);
    // The error's context names the statement that failed.
    EXPECT_EQ(failed.error().context, "insert_import");
    // Everything after the failure is refused; nothing of the batch remains.
    EXPECT_FALSE(batch->upsert_artifacts(std::vector{artifact("n", "m.n")}));
    EXPECT_FALSE(batch->commit());
  }
  EXPECT_EQ(counts(repo), "3/2/2");
  EXPECT_FALSE(repo.connection().in_transaction());
  // After the failed batch, no transaction is left open and the file passes SQLite's integrity
  // check.
  EXPECT_EQ(integrity(repo.connection()), "ok");
}

}  // namespace
}  // namespace storage_test
