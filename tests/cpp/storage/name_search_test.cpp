// The in-memory name search: its LIKE against SQLite's, its ranking against
// the search statement, and its refresh after writes from either side.
#include "qorra_atlas/storage/name_search.hpp"

#include <chrono>
#include <random>
#include <thread>

#include "ranked_search.hpp"
#include "storage_test_support.hpp"

namespace storage_test {
namespace {

// The search statement with id breaking the remaining ties: the order the
// repository promises.
constexpr const char* kReferenceSql =
    "SELECT id FROM artifacts "
    "WHERE symbol_name LIKE ?1 OR qualified_name LIKE ?1 OR module_path LIKE ?1 "
    "OR file_path LIKE ?1 "
    "ORDER BY CASE "
    "WHEN symbol_name = ?3 THEN 1 "
    "WHEN qualified_name = ?3 THEN 2 "
    "WHEN symbol_name LIKE ?3 || '%' THEN 3 "
    "WHEN qualified_name LIKE ?3 || '%' THEN 4 "
    "ELSE 5 END, symbol_name, id "
    "LIMIT ?2";

std::vector<std::int64_t> reference_ids(Connection& conn, std::string_view query, std::int64_t limit) {
  std::vector<std::int64_t> ids;
  auto stmt = conn.prepare(kReferenceSql);
  EXPECT_TRUE(stmt);
  EXPECT_TRUE(stmt->bind_all("%" + std::string(query) + "%", limit, query));
  while (stmt->step().value_or(false)) ids.push_back(stmt->column_i64(0).value());
  return ids;
}

std::vector<std::int64_t> ids_of(Connection& conn, const std::vector<Artifact>& artifacts) {
  std::vector<std::int64_t> ids;
  for (const auto& a : artifacts) {
    ids.push_back(std::stoll(scalar(conn, "SELECT id FROM artifacts WHERE qualified_name = '" +
                                              a.qualified_name + "'")));
  }
  return ids;
}

// The threads of this process: Linux lists one task for each.
std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Waits (a minute at most) until the threads started since `before` were
// counted have ended; false if they did not.
bool threads_ended(std::size_t before) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (thread_count() > before) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

NameSearchIndex index_of(Connection& conn) {
  NameSearchIndex index{DataStamp{}};
  for (const auto& r :
       rows(conn, "SELECT id, symbol_name, qualified_name, module_path, file_path FROM artifacts")) {
    index.add({std::stoll(r[0]), r[1], r[2], r[3], r[4]});
  }
  return index;
}

TEST(LikeMatch, AgreesWithSqlite) {
  struct Case {
    const char* pattern;
    const char* text;
  } cases[] = {
      {"abc", "ABC"},      {"abc", "abcd"},       {"%bc", "abcbc"},     {"a%c", "abxbxc"},
      {"a%c", "abxbxcx"},  {"%a%b%", "xxaxxbx"},  {"%a%b", "aab"},      {"%ab", "aab"},
      {"a_c", "abc"},      {"a_c", "ac"},         {"a_c", "a\u00e9c"},  {"a__c", "a\u00e9c"},
      {"_", "\u65e5"},     {"__", "\u65e5"},      {"%_%", ""},          {"%", ""},
      {"", ""},            {"", "a"},             {"\u00e9", "\u00c9"},  {"%\u00e9%", "caf\u00e9s"},
      {"%%", "x"},         {"_%_", "ab"},         {"_%_", "a"},         {"%\u672c_", "\u65e5\u672c\u8a9e"},
      {"a%%%b", "ab"},     {"%aa%aab", "aaaab"},  {"%_b", "\u00e9b"},   {"%b_", "b\u00e9"},
  };
  auto conn = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(conn);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.text);
    auto stmt = conn->prepare("SELECT ?1 LIKE ?2");
    ASSERT_TRUE(stmt->bind_all(c.text, c.pattern));
    ASSERT_TRUE(stmt->step().value());
    const bool sqlite = stmt->column_i64(0).value() == 1;
    EXPECT_EQ(like_matches(ascii_lower(c.pattern), ascii_lower(c.text)), sqlite);
  }
}

class NameSearch : public TempDirTest {
 protected:
  // Names that exercise case, wildcards, non-ASCII letters, equal symbol
  // names (ties broken by id) and matches through module or file path only.
  void fill(Repository& repo) {
    std::vector<Artifact> all = {
        artifact("User", "app.models.User"),
        artifact("user", "app.models.user"),
        artifact("UserService", "app.svc.UserService"),
        artifact("get_user", "app.svc.get_user"),
        artifact("aXb", "lib.aXb"),
        artifact("a_b", "lib.a_b"),
        artifact("a%b", "lib.pct"),
        artifact("na\u00efve", "lib.na\u00efve"),
        artifact("NA\u00cfVE", "lib.NA\u00cfVE"),
        artifact("\u65e5\u672c\u8a9e", "lib.\u65e5\u672c\u8a9e"),
        artifact("helper", "pkg.one.helper", "pkg/one.py"),
        artifact("helper", "pkg.two.helper", "pkg/two.py"),
        artifact("helper", "pkg.three.helper", "pkg/three.py"),
        artifact("Account", "app.users.Account", "app/accounts.py"),
        artifact("zeta", "pkg.mod.zeta"),
        artifact("pkgtool", "x.pkgtool"),
        artifact("", "empty.symbol"),
    };
    all.back().module_path = "Users.Empty";
    ASSERT_TRUE(repo.upsert_artifacts(all));
  }

  // The same rows with ids far apart (negative ones too), so that a first
  // search reads the table in several ranges of ids.
  static void spread_ids(Connection& conn) { exec(conn, "UPDATE artifacts SET id = id * 20000 - 50000"); }

  // `count` read-only connections on the index, as a first search opens them.
  std::vector<Connection> readers(std::size_t count) {
    std::vector<Connection> out;
    for (std::size_t i = 0; i < count; ++i) {
      auto conn = Connection::open(db_path_.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
      if (!conn) throw std::runtime_error("reader open failed: " + conn.error().message);
      out.push_back(std::move(*conn));
    }
    return out;
  }
};

TEST_F(NameSearch, RankingMatchesTheStatementForEveryQueryAndLimit) {
  Repository repo = open_repo();
  fill(repo);
  NameSearchIndex index = index_of(repo.connection());
  const char* queries[] = {
      "",     "user",    "USER",    "User",   "a_b",    "a%b",     "%",        "_",
      "__",   "%ser",    "u%r",     "app",    "m.py",   "helper",  "pkg",      "PKG.one",
      "\u00ef", "\u00cf", "na\u00efve", "\u65e5_\u8a9e", "\u672c", "nothing", "app.models.User", "pkg/t",
      "e%",   "_elper",  "%%%",     "lib.",  "a",
  };
  for (const char* query : queries) {
    for (std::int64_t limit : {0, 1, 3, 100, -1}) {
      SCOPED_TRACE(std::string("query '") + query + "' limit " + std::to_string(limit));
      const auto expected = reference_ids(repo.connection(), query, limit);
      EXPECT_EQ(index.top_ids(query, limit), expected);
      auto found = repo.search(query, limit);
      ASSERT_TRUE(found) << found.error().to_string();
      EXPECT_EQ(ids_of(repo.connection(), *found), expected);
    }
  }
}

// A process that searches once (a tool run per question) pays one search
// statement, not the reading of the whole table for the copy; the copy
// comes with the second search and answers the same.
TEST_F(NameSearch, TheFirstSearchIsTheStatementsAndTheSecondBuildsTheCopy) {
  {
    Repository writer = open_repo();
    fill(writer);
  }
  Repository repo = open_repo();
  for (const char* query : {"user", "helper", "%e_"}) {
    SCOPED_TRACE(query);
    const auto expected = reference_ids(repo.connection(), query, 10);
    auto found = repo.search(query, 10);
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(ids_of(repo.connection(), *found), expected);
    EXPECT_EQ(repo.name_index_builds(), std::string_view(query) == "user" ? 0u : 1u);
  }
}

// The first search's statement runs early, on a connection of its own,
// while the caller does other work (the gate, which may scan). Whatever is
// committed in between, by another connection or by the repository itself,
// shows in the answer; a search for another query or limit answers that.
TEST_F(NameSearch, TheEarlyStatementOfTheFirstSearchShowsWritesCommittedAfterIt) {
  const struct {
    const char* name;
    const char* write;  // SQL committed after the early statement read; empty: none
    bool by_repository;
    const char* query;  // what the search then asks
    std::int64_t limit;
  } cases[] = {
      {"nothing changed", "", false, "helper", 10},
      {"another connection renamed a row", "UPDATE artifacts SET symbol_name = 'helperx' WHERE qualified_name = 'lib.aXb'",
       false, "helper", 10},
      {"another connection deleted rows", "DELETE FROM artifacts WHERE file_path = 'pkg/one.py'", false, "helper", 10},
      {"the repository wrote", "UPDATE artifacts SET symbol_name = 'helper' WHERE qualified_name = 'x.pkgtool'", true,
       "helper", 10},
      {"another query", "", false, "user", 10},
      {"another limit", "", false, "helper", 2},
  };
  for (const auto& c : cases) {
   for (const bool spread : {false, true}) {
    SCOPED_TRACE(std::string(c.name) + (spread ? ", ids far apart (read in ranges)" : ""));
    fs::remove(db_path_);
    {
      Repository writer = open_repo();
      fill(writer);
      if (spread) spread_ids(writer.connection());
    }
    Repository repo = open_repo();
    const std::size_t threads_before = thread_count();
    auto early = repo.start_name_match("helper", 10);
    // The early statement has read, as it has when a gate walks a project:
    // the threads it reads on have ended.
    ASSERT_TRUE(threads_ended(threads_before));
    if (*c.write != '\0') {
      if (c.by_repository) {
        exec(repo.connection(), c.write);
      } else {
        Connection other = raw();
        sqlite3_busy_timeout(other.handle(), 5000);
        exec(other, c.write);
      }
    }
    const auto expected = reference_ids(repo.connection(), c.query, c.limit);
    auto found = repo.search(c.query, c.limit, early);
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(ids_of(repo.connection(), *found), expected);
    EXPECT_EQ(repo.name_index_builds(), 0u);
   }
  }
}

// The first search's statement read in ranges of ids, one reader each, and
// merged: the statement's rows in its order for every query and limit, with
// ties of rank and symbol name across ranges, however many ranges there are.
TEST_F(NameSearch, ReadInRangesOfIdsTheStatementAnswersTheSame) {
  {
    Repository writer = open_repo();
    fill(writer);
    spread_ids(writer.connection());
  }
  Connection reference = raw();
  std::vector<Connection> open = readers(8);
  const char* queries[] = {"", "user", "User", "helper", "a_b", "%", "pkg", "\u00ef", "nothing", "e%", "a"};
  for (std::size_t count : {1u, 2u, 3u, 8u}) {
    std::vector<Connection*> used;
    for (std::size_t i = 0; i < count; ++i) used.push_back(&open[i]);
    for (const char* query : queries) {
      for (std::int64_t limit : {0, 1, 2, 5, 100, -1}) {
        SCOPED_TRACE(std::to_string(count) + " readers, query '" + query + "' limit " + std::to_string(limit));
        auto rows = detail::read_in_parts(used, query, limit, 1);
        ASSERT_TRUE(rows);
        EXPECT_EQ(rows->data_versions.size(), count);
        EXPECT_EQ(ids_of(reference, rows->artifacts), reference_ids(reference, query, limit));
      }
    }
  }
}

// Ids at both ends of their range are cut into ranges without overflow, and
// a table smaller than one range is read whole by the first reader.
TEST_F(NameSearch, RangesOfIdsCoverTheExtremes) {
  {
    Repository writer = open_repo();
    fill(writer);
    exec(writer.connection(), "UPDATE artifacts SET id = -9223372036854775807 - 1 WHERE symbol_name = 'User'");
    exec(writer.connection(), "UPDATE artifacts SET id = 9223372036854775807 WHERE symbol_name = 'user'");
    exec(writer.connection(), "UPDATE artifacts SET id = -1 WHERE symbol_name = 'UserService'");
  }
  Connection reference = raw();
  std::vector<Connection> open = readers(4);
  std::vector<Connection*> used;
  for (auto& c : open) used.push_back(&c);
  for (std::uint64_t ids_per_part : {std::uint64_t{1}, std::uint64_t{1} << 62, ~std::uint64_t{0}}) {
    SCOPED_TRACE(ids_per_part);
    auto rows = detail::read_in_parts(used, "user", -1, ids_per_part);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->data_versions.size(), ids_per_part == 1 ? 4u : ids_per_part == (std::uint64_t{1} << 62) ? 4u : 1u);
    EXPECT_EQ(ids_of(reference, rows->artifacts), reference_ids(reference, "user", -1));
  }
  // No rows at all: one reader, no rows.
  exec(reference, "DELETE FROM artifacts");
  auto none = detail::read_in_parts(used, "user", -1, 1);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->artifacts.empty());
  EXPECT_EQ(none->data_versions.size(), 1u);
}

TEST_F(NameSearch, EqualSymbolNamesComeInIdOrder) {
  Repository repo = open_repo();
  fill(repo);
  auto found = repo.search("helper", 10);
  ASSERT_TRUE(found);
  std::vector<std::string> names;
  for (const auto& a : *found) names.push_back(a.qualified_name);
  EXPECT_EQ(names, (std::vector<std::string>{"pkg.one.helper", "pkg.two.helper", "pkg.three.helper"}));
}

std::vector<std::string> symbols(Repository& repo, std::string_view query) {
  std::vector<std::string> out;
  auto found = repo.search(query, -1);
  EXPECT_TRUE(found) << found.error().to_string();
  if (found) {
    for (const auto& a : *found) out.push_back(a.symbol_name);
  }
  return out;
}

TEST_F(NameSearch, SeesThisConnectionsWrites) {
  Repository repo = open_repo();
  ASSERT_TRUE(repo.upsert_artifacts(std::vector{artifact("alpha", "m.alpha")}));
  EXPECT_EQ(symbols(repo, "alp"), std::vector<std::string>{"alpha"});

  ASSERT_TRUE(repo.upsert_artifacts(std::vector{artifact("alpine", "m.alpine")}));
  EXPECT_EQ(symbols(repo, "alp"), (std::vector<std::string>{"alpha", "alpine"}));

  exec(repo.connection(), "UPDATE artifacts SET symbol_name = 'beta' WHERE qualified_name = 'm.alpha'");
  EXPECT_EQ(symbols(repo, "alp"), (std::vector<std::string>{"alpine", "beta"}));  // beta through m.alpha
  exec(repo.connection(), "DELETE FROM artifacts WHERE qualified_name = 'm.alpine'");
  EXPECT_EQ(symbols(repo, "alpine"), std::vector<std::string>{});

  // Rows seen inside a transaction that is then rolled back never linger.
  exec(repo.connection(), "BEGIN");
  exec(repo.connection(), "UPDATE artifacts SET symbol_name = 'gamma' WHERE qualified_name = 'm.alpha'");
  EXPECT_EQ(symbols(repo, "gamma"), std::vector<std::string>{"gamma"});
  exec(repo.connection(), "ROLLBACK");
  EXPECT_EQ(symbols(repo, "gamma"), std::vector<std::string>{});
  EXPECT_EQ(symbols(repo, "beta"), std::vector<std::string>{"beta"});
}

TEST_F(NameSearch, SeesOtherConnectionsWrites) {
  Repository repo = open_repo();
  ASSERT_TRUE(repo.upsert_artifacts(std::vector{artifact("alpha", "m.alpha"), artifact("omega", "m.omega")}));
  EXPECT_EQ(symbols(repo, "alpha"), std::vector<std::string>{"alpha"});

  Connection other = raw();
  exec(other, "UPDATE artifacts SET symbol_name = 'alphabet' WHERE qualified_name = 'm.omega'");
  EXPECT_EQ(symbols(repo, "alpha"), (std::vector<std::string>{"alpha", "alphabet"}));

  exec(other, "DELETE FROM artifacts WHERE qualified_name = 'm.alpha'");
  EXPECT_EQ(symbols(repo, "alpha"), std::vector<std::string>{"alphabet"});

  // A second repository stands for another process running a scan.
  Repository second = open_repo();
  ASSERT_TRUE(second.upsert_artifacts(std::vector{artifact("alpaca", "m.alpaca")}));
  EXPECT_EQ(symbols(repo, "alp"), (std::vector<std::string>{"alpaca", "alphabet"}));

  // A searched column that no longer reads as text: the answer, an error
  // here, is the statement's own.
  exec(other, "UPDATE artifacts SET symbol_name = CAST(x'ff' AS TEXT) WHERE qualified_name = 'm.alpaca'");
  auto damaged = repo.search("alp", 10);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().context, "read_row");
  exec(other, "UPDATE artifacts SET symbol_name = 'alpaca' WHERE qualified_name = 'm.alpaca'");
  EXPECT_EQ(symbols(repo, "alp"), (std::vector<std::string>{"alpaca", "alphabet"}));
}

// After any mix of this connection's writes the copy is brought up to date
// from the rows SQLite reported, and answers exactly as the statement does.
TEST_F(NameSearch, FollowsThisConnectionsWritesWithoutRebuilding) {
  Repository repo = open_repo();
  fill(repo);
  // The first search is the statement's; the second builds the copy.
  ASSERT_TRUE(repo.search("user", 5));
  ASSERT_TRUE(repo.search("user", 5));
  const std::uint64_t builds = repo.name_index_builds();
  ASSERT_EQ(builds, 1u);
  std::mt19937 rng(7);
  const char* words[] = {"user", "helper", "alpha", "Beta", "gamma_x", "na\u00efve", "zeta"};
  const auto word = [&] { return std::string(words[rng() % std::size(words)]); };
  for (int step = 0; step < 60; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    switch (rng() % 5) {
      case 0: {  // a batch of new and replaced rows, as a scan writes them
        std::vector<Artifact> batch;
        for (int k = 0; k < 3; ++k) {
          const std::string w = word();
          batch.push_back(artifact(w, "m" + std::to_string(rng() % 20) + "." + w,
                                   "pkg/f" + std::to_string(rng() % 4) + ".py"));
        }
        ASSERT_TRUE(repo.upsert_artifacts(batch));
        break;
      }
      case 1:
        exec(repo.connection(), "DELETE FROM artifacts WHERE file_path = 'pkg/f" + std::to_string(rng() % 4) + ".py'");
        break;
      case 2:
        exec(repo.connection(), "UPDATE artifacts SET symbol_name = '" + word() + "', file_path = 'pkg/moved.py' "
                                "WHERE id = (SELECT max(id) FROM artifacts)");
        break;
      case 3:  // written, then undone
        exec(repo.connection(), "BEGIN");
        exec(repo.connection(), "DELETE FROM artifacts WHERE id % 2 = 0");
        exec(repo.connection(), "UPDATE artifacts SET module_path = 'gone'");
        exec(repo.connection(), "ROLLBACK");
        break;
      default:  // other tables: nothing to read again
        exec(repo.connection(), "INSERT OR REPLACE INTO metadata (key, value) VALUES ('k', '" + word() + "')");
        break;
    }
    for (const char* query : {"user", "a", "pkg/f1", "%e_", "moved", "gone", "na\u00efve"}) {
      const auto expected = reference_ids(repo.connection(), query, -1);
      auto found = repo.search(query, -1);
      ASSERT_TRUE(found) << found.error().to_string();
      EXPECT_EQ(ids_of(repo.connection(), *found), expected) << query;
    }
  }
  EXPECT_EQ(repo.name_index_builds(), builds);
}

// Writes the copy cannot follow row by row still show: SQLite reports no row
// of a DELETE without WHERE, and another connection's rows are unknown here.
TEST_F(NameSearch, RebuildsWhenRowChangesWentUnreported) {
  Repository repo = open_repo();
  fill(repo);
  ASSERT_FALSE(symbols(repo, "helper").empty());
  exec(repo.connection(), "DELETE FROM artifacts");
  EXPECT_EQ(symbols(repo, "helper"), std::vector<std::string>{});

  fill(repo);
  ASSERT_EQ(symbols(repo, "zeta"), std::vector<std::string>{"zeta"});
  Connection other = raw();
  exec(other, "UPDATE artifacts SET symbol_name = 'zetta' WHERE symbol_name = 'zeta'");
  ASSERT_TRUE(repo.upsert_artifacts(std::vector{artifact("zeta2", "m.zeta2")}));
  EXPECT_EQ(symbols(repo, "zet"), (std::vector<std::string>{"zeta2", "zetta"}));
}

}  // namespace
}  // namespace storage_test
