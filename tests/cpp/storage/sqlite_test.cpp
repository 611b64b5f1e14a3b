// The thin SQLite layer: type-checked reads, binding, batches, transactions.
#include "storage_test_support.hpp"

namespace storage_test {
namespace {

class SqliteLayer : public TempDirTest {};

TEST_F(SqliteLayer, ColumnReadsFailOnAnotherStorageClass) {
  Connection conn = raw();
  // One column of each storage class, plus a TEXT value made from the byte 0xff, which is not
  // valid UTF-8.
  auto stmt = conn.prepare("SELECT 5, 1.5, 'x', x'00', NULL, CAST(x'ff' AS TEXT)");
  ASSERT_TRUE(stmt);
  // `step()` yields true when a row is ready, so `value()` here also asserts that the step
  // succeeded.
  ASSERT_TRUE(stmt->step().value());

  // Columns: 0 INTEGER, 1 REAL, 2 TEXT, 3 BLOB, 4 NULL, 5 TEXT that is not UTF-8.
  struct Case {
    // The expected outcome of each accessor on that column: `text` needs valid UTF-8 TEXT,
    // `optional_text` also takes NULL, `integer` only INTEGER, and `number` INTEGER or REAL.
    int column;
    bool text, optional_text, integer, number;
  } cases[] = {
      {0, false, false, true, true},  {1, false, false, false, true},
      {2, true, true, false, false},  {3, false, false, false, false},
      {4, false, true, false, false}, {5, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    EXPECT_EQ(stmt->column_text(c.column).has_value(), c.text);
    EXPECT_EQ(stmt->column_optional_text(c.column).has_value(), c.optional_text);
    EXPECT_EQ(stmt->column_i64(c.column).has_value(), c.integer);
    EXPECT_EQ(stmt->column_number(c.column).has_value(), c.number);
  }
  EXPECT_EQ(stmt->column_i64(0).value(), 5);
  EXPECT_EQ(stmt->column_number(1).value(), 1.5);
  EXPECT_EQ(stmt->column_text(2).value(), "x");
  EXPECT_FALSE(stmt->column_optional_text(4).value().has_value());
  // Columns run from 0 to 5, so 6 is out of range and gives an error value, not a read.
  EXPECT_FALSE(stmt->column_text(6).has_value());  // past the last column
  // The error names the storage class actually found, here INTEGER for column 0.
  EXPECT_NE(stmt->column_text(0).error().message.find("INTEGER"), std::string::npos);
}

TEST_F(SqliteLayer, BindAllBindsInOrderAndReportsSqliteText) {
  Connection conn = raw();
  // `typeof(?5)` returns the type name as text, so the bound empty optional can be read back as
  // "null".
  auto stmt = conn.prepare("SELECT ?1, ?2, ?3, ?4, typeof(?5)");
  ASSERT_TRUE(stmt);
  std::optional<std::string> absent;
  // Values bind to ?1 to ?5 in argument order; `true` is stored as the integer 1, as the read of
  // column 3 shows.
  ASSERT_TRUE(stmt->bind_all(std::string("a"), std::int64_t{7}, 2.5, true, absent));
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->column_text(0).value(), "a");
  EXPECT_EQ(stmt->column_i64(1).value(), 7);
  EXPECT_EQ(stmt->column_number(2).value(), 2.5);
  EXPECT_EQ(stmt->column_i64(3).value(), 1);
  EXPECT_EQ(stmt->column_text(4).value(), "null");

  auto short_stmt = conn.prepare("SELECT ?1");
  // Two values for a statement with one parameter: the second bind fails with SQLite's own range
  // message.
  auto bound = short_stmt->bind_all("a", "b");
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().message, "column index out of range");
  EXPECT_FALSE(short_stmt->expect_parameters(2));
}

TEST_F(SqliteLayer, PrepareAndStepFailuresCarrySqliteMessage) {
  Connection conn = raw();
  auto bad = conn.prepare("SELECT nope FROM nowhere");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "no such table: nowhere");

  // The repository's connection reports extended result codes.
  Repository repo = open_repo();
  exec(repo.connection(), "CREATE TABLE t (v INTEGER NOT NULL)");
  auto failed = repo.connection().execute("INSERT INTO t VALUES (NULL)");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "NOT NULL constraint failed: t.v");
  // The extended code SQLITE_CONSTRAINT_NOTNULL is expected, not the primary SQLITE_CONSTRAINT.
  EXPECT_EQ(failed.error().code, SQLITE_CONSTRAINT_NOTNULL);
}

TEST_F(SqliteLayer, BatchStopsAtFirstFailureKeepingEarlierStatements) {
  Connection conn = raw();
  // The statements run one by one with no transaction around them, so the two before the failing
  // insert stay applied.
  auto done = conn.execute_batch(
      "CREATE TABLE a (x); INSERT INTO a VALUES (1); INSERT INTO missing VALUES (2); "
      "CREATE TABLE b (y);");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "no such table: missing");
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM a"), "1");
  // CREATE TABLE b comes after the failure, so it never runs.
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'b'"), "0");
}

TEST_F(SqliteLayer, TransactionRollsBackWhenDroppedOrWhenCommitFails) {
  Connection conn = raw();
  // The child's foreign key is deferred, so a row with no parent is only rejected at COMMIT.
  exec(conn,
       "PRAGMA foreign_keys = ON; CREATE TABLE parent (id INTEGER PRIMARY KEY);"
       "CREATE TABLE child (pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
       "CREATE TABLE t (v);");
  {
    // The guard's destructor rolls back whatever was not committed, which the next two checks
    // observe.
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx);
    exec(conn, "INSERT INTO t VALUES (1)");
    EXPECT_TRUE(conn.in_transaction());
  }  // dropped uncommitted
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM t"), "0");

  {
    auto tx = Transaction::begin(conn);
    exec(conn, "INSERT INTO t VALUES (2)");
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM t"), "1");

  // A deferred constraint fails at COMMIT and leaves SQLite inside the
  // transaction: commit() must roll it back rather than leave it open.
  {
    auto tx = Transaction::begin(conn);
    // Parent 42 does not exist, so both inserts succeed and the violation waits for the commit.
    exec(conn, "INSERT INTO t VALUES (3); INSERT INTO child VALUES (42)");
    auto committed = tx->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message, "FOREIGN KEY constraint failed");
    EXPECT_FALSE(conn.in_transaction());
  }
  // Still 1: the row with value 3 was undone together with the orphan child.
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM t"), "1");
  EXPECT_EQ(integrity(conn), "ok");
}

}  // namespace
}  // namespace storage_test
