// Large write calls: rows written several to a statement must end exactly as
// one statement per row would leave them (values, ids, replaced keys), every
// row of one call carries one timestamp text, and a failing row anywhere in
// a group undoes the whole call.
#include <algorithm>
#include <map>
#include <regex>

#include "storage_test_support.hpp"

namespace storage_test {
namespace {

class GroupedWrites : public TempDirTest {};

// Call sizes around the group sizes (40 artifacts, 32 edges per statement)
// and with a short last group.
constexpr std::size_t kSizes[] = {1, 31, 32, 33, 39, 40, 41, 95};

bool is_timestamp_text(const std::string& text) {
  static const std::regex form(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  return std::regex_match(text, form);
}

TEST_F(GroupedWrites, ArtifactsEndAsWithOneStatementPerRow) {
  for (std::size_t size : kSizes) {
    SCOPED_TRACE(size);
    fs::remove(db_path_);
    Repository repo = open_repo();
    // 13 names, each repeated across group boundaries: a name keeps the id
    // of its first row (every row draws one from the AUTOINCREMENT counter)
    // and the values of its last.
    std::vector<Artifact> batch;
    std::map<std::string, std::pair<std::size_t, std::size_t>> first_last;
    for (std::size_t i = 0; i < size; ++i) {
      std::string name = "m.f" + std::to_string(i % 13);
      batch.push_back(artifact("f", name, "app/m.py", static_cast<std::int64_t>(i)));
      auto [it, fresh] = first_last.try_emplace(name, i, i);
      if (!fresh) it->second.second = i;
    }
    ASSERT_TRUE(repo.upsert_artifacts(batch));
    std::vector<std::vector<std::string>> want;
    for (const auto& [name, span] : first_last) {
      want.push_back({std::to_string(span.first + 1), name, std::to_string(span.second)});
    }
    std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
      return std::stoll(a[0]) < std::stoll(b[0]);
    });
    EXPECT_EQ(rows(repo.connection(), "SELECT id, qualified_name, line_start FROM artifacts "
                                      "ORDER BY id"),
              want);
    EXPECT_EQ(scalar(repo.connection(), "SELECT seq FROM sqlite_sequence WHERE name = 'artifacts'"),
              std::to_string(size));
  }
}

TEST_F(GroupedWrites, CallEdgesEndAsWithOneStatementPerRow) {
  for (std::size_t size : kSizes) {
    SCOPED_TRACE(size);
    fs::remove(db_path_);
    Repository repo = open_repo();
    // A repeated key replaces its row, which takes the id of the later row.
    std::vector<CallEdge> edges;
    std::map<std::int64_t, std::size_t> last;
    for (std::size_t i = 0; i < size; ++i) {
      auto line = static_cast<std::int64_t>(i % 11);
      edges.push_back(call("a", "b", line, "file" + std::to_string(i) + ".py"));
      last[line] = i;
    }
    ASSERT_TRUE(repo.store_call_edges(edges));
    std::vector<std::vector<std::string>> want;
    for (const auto& [line, i] : last) {
      want.push_back({std::to_string(i + 1), std::to_string(line), "file" + std::to_string(i) + ".py"});
    }
    std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
      return std::stoll(a[0]) < std::stoll(b[0]);
    });
    EXPECT_EQ(rows(repo.connection(), "SELECT id, line_number, caller_file FROM calls ORDER BY id"),
              want);
  }
}

TEST_F(GroupedWrites, OneCallStampsEveryRowWithOneTimestampText) {
  Repository repo = open_repo();
  Connection& conn = repo.connection();
  const std::string before = scalar(conn, "SELECT CURRENT_TIMESTAMP");
  std::vector<Artifact> artifacts;
  std::vector<CallEdge> calls;
  std::vector<ImportEdge> imports;
  for (int i = 0; i < 95; ++i) {
    artifacts.push_back(artifact("f", "m.f" + std::to_string(i)));
    calls.push_back(call("a", "b", i));
    imports.push_back(import_edge("a.py", "b.py", "b", i));
  }
  ASSERT_TRUE(repo.upsert_artifacts(artifacts));
  ASSERT_TRUE(repo.store_call_edges(calls));
  ASSERT_TRUE(repo.store_imports(imports));
  const std::string after = scalar(conn, "SELECT CURRENT_TIMESTAMP");

  for (const char* sql : {
           "SELECT DISTINCT created_at, typeof(created_at) FROM artifacts "
           "UNION SELECT DISTINCT updated_at, typeof(updated_at) FROM artifacts",
           "SELECT DISTINCT created_at, typeof(created_at) FROM calls",
           "SELECT DISTINCT created_at, typeof(created_at) FROM imports",
       }) {
    SCOPED_TRACE(sql);
    auto stamps = rows(conn, sql);
    ASSERT_EQ(stamps.size(), 1u);
    EXPECT_TRUE(is_timestamp_text(stamps[0][0])) << stamps[0][0];
    EXPECT_EQ(stamps[0][1], "text");
    EXPECT_LE(before, stamps[0][0]);
    EXPECT_LE(stamps[0][0], after);
  }

  // A later call updates updated_at only; created_at stays the first one's.
  exec(conn, "UPDATE artifacts SET created_at = '2001-01-01 00:00:00', "
             "updated_at = '2001-01-01 00:00:00'");
  ASSERT_TRUE(repo.upsert_artifacts(artifacts));
  auto stamps = rows(conn, "SELECT DISTINCT created_at, updated_at FROM artifacts");
  ASSERT_EQ(stamps.size(), 1u);
  EXPECT_EQ(stamps[0][0], "2001-01-01 00:00:00");
  EXPECT_TRUE(is_timestamp_text(stamps[0][1]) && stamps[0][1] >= after) << stamps[0][1];
}

TEST_F(GroupedWrites, FailingRowInsideAGroupUndoesTheWholeCall) {
  Repository repo = open_repo();
  Connection& conn = repo.connection();
  exec(conn,
       "CREATE TRIGGER refuse_artifact BEFORE INSERT ON artifacts WHEN NEW.line_start = 45 "
       "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;"
       "CREATE TRIGGER refuse_call BEFORE INSERT ON calls WHEN NEW.line_number = 45 "
       "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  std::vector<Artifact> artifacts;
  std::vector<CallEdge> calls;
  for (int i = 0; i < 100; ++i) {
    artifacts.push_back(artifact("f", "m.f" + std::to_string(i), "app/m.py", i));
    calls.push_back(call("a", "b", i));
  }
  auto upserted = repo.upsert_artifacts(artifacts);
  ASSERT_FALSE(upserted);
  EXPECT_EQ(upserted.error().to_string(), "Database error in upsert_artifact: refused by test");
  auto stored = repo.store_call_edges(calls);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().to_string(), "Database error in insert_call_edge: refused by test");
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(scalar(conn, "SELECT (SELECT COUNT(*) FROM artifacts) + (SELECT COUNT(*) FROM calls)"),
            "0");
  EXPECT_EQ(integrity(conn), "ok");
}

// The library may already be initialized by another user in the process
// (the interpreter's own sqlite3 module): opening must not depend on being
// first, and the other connection must keep working.
TEST_F(GroupedWrites, OpensAfterAnotherUserInitializedTheLibrary) {
  ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
  // The other user's own database: a file with tables of another program is
  // not opened as an index.
  auto opened = Connection::open((dir_ / "other.sqlite").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(opened);
  Connection other = std::move(*opened);
  exec(other, "CREATE TABLE IF NOT EXISTS other_user (x); INSERT INTO other_user VALUES (1)");
  Repository repo = open_repo();
  ASSERT_TRUE(repo.upsert_artifacts(std::vector{artifact("a", "m.a")}));
  Connection index = raw();
  EXPECT_EQ(scalar(index, "SELECT COUNT(*) FROM artifacts"), "1");
  EXPECT_EQ(scalar(other, "SELECT COUNT(*) FROM other_user"), "1");
}

}  // namespace
}  // namespace storage_test
