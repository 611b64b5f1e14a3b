// Artifact writes (upsert, batch atomicity), search ranking, feature search and loads.
#include "storage_test_support.hpp"

namespace storage_test {
namespace {

class ArtifactStore : public TempDirTest {};

// Sets every optional field. The tags include a quote and a newline, so the JSON text they are
// stored as must escape both to round-trip.
Artifact full_artifact() {
  Artifact a = artifact("create_user", "app.users.create_user", "app/users.py", 10,
                        ArtifactKind::Endpoint);
  a.module_path = "app.users";
  a.signature = "def create_user(body: UserIn) -> User";
  a.docstring = "Create a user.\nReturns it.";
  a.feature = "users";
  a.tags = {"fastapi", "say \"hi\"\n"};
  a.http_method = "POST";
  a.route_path = "/users";
  a.router_prefix = "/api";
  a.direct_dependencies = {"get_db"};
  a.dependency_chain = {"get_db", "get_settings"};
  a.security_dependencies = {"oauth2"};
  a.request_models = {"UserIn"};
  a.response_models = {"User"};
  a.pydantic_fields_summary = R"({"name":"str"})";
  a.pydantic_validators_summary = "[]";
  return a;
}

TEST_F(ArtifactStore, EveryFieldRoundTrips) {
  Repository repo = open_repo();
  Artifact sparse = artifact("x", "app.m.x");  // every optional field absent
  ASSERT_TRUE(repo.upsert_artifacts(std::vector{full_artifact(), sparse}));
  auto loaded = repo.load_artifacts();
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  ASSERT_EQ(loaded->size(), 2u);
  // Ordered by file_path: app/m.py before app/users.py.
  EXPECT_EQ((*loaded)[0], sparse);
  EXPECT_EQ((*loaded)[1], full_artifact());
  // Absent optional fields are stored as SQL NULL, so this check returns "1".
  EXPECT_EQ(scalar(repo.connection(), "SELECT hash IS NULL AND signature IS NULL FROM artifacts "
                                      "WHERE qualified_name = 'app.m.x'"),
            "1");
}

TEST_F(ArtifactStore, TextBlobJoinsPresentFieldsWithSingleSpaces) {
  Artifact a = artifact("f", "m.f");
  a.signature = "def f()";
  a.feature = "feat";
  a.tags = {"t1", "t2"};
  // Present fields are joined in a fixed order: symbol name, qualified name, kind, signature,
  // docstring, feature, then each tag. Absent ones, such as the docstring here, take no slot.
  EXPECT_EQ(artifact_text_blob(a), "f m.f function def f() feat t1 t2");
  a.docstring = "";  // present but empty still takes its place
  // The empty docstring adds an empty word, so "def f()" and "feat" are separated by two spaces.
  EXPECT_EQ(artifact_text_blob(a), "f m.f function def f()  feat t1 t2");

  Repository repo = open_repo();
  ASSERT_TRUE(repo.upsert_artifacts(std::vector{a}));
  // The stored text_blob column holds the same string.
  EXPECT_EQ(scalar(repo.connection(), "SELECT text_blob FROM artifacts"),
            "f m.f function def f()  feat t1 t2");
}

TEST_F(ArtifactStore, UpsertKeepsIdAndCreatedAtAndReplacesTheRest) {
  Repository repo = open_repo();
  ASSERT_TRUE(repo.upsert_artifacts(std::vector{artifact("a", "m.a"), artifact("b", "m.b")}));
  // Backdating both timestamps makes any change to updated_at visible after the second upsert.
  exec(repo.connection(),
       "UPDATE artifacts SET created_at = '2001-01-01 00:00:00', updated_at = '2001-01-01 "
       "00:00:00'");
  auto before = rows(repo.connection(), "SELECT id FROM artifacts WHERE qualified_name = 'm.a'");

  Artifact moved = artifact("a", "m.a", "app/other.py", 40, ArtifactKind::Class);
  moved.tags = {"new"};
  ASSERT_TRUE(repo.upsert_artifacts(std::vector{moved}));
  auto after = rows(repo.connection(),
                    "SELECT id, created_at, updated_at != created_at, kind, file_path, tags, "
                    "line_start FROM artifacts WHERE qualified_name = 'm.a'");
  ASSERT_EQ(after.size(), 1u);
  // id and created_at survive and updated_at moves off created_at. Kind, path, tags (stored as
  // JSON text) and line are replaced.
  EXPECT_EQ(after[0], (std::vector<std::string>{before[0][0], "2001-01-01 00:00:00", "1",
                                                "class", "app/other.py", "[\"new\"]", "40"}));
  // No row was added: m.a was updated in place next to m.b.
  EXPECT_EQ(repo.count_artifacts().value(), 2);
}

TEST_F(ArtifactStore, DuplicateNamesInOneCallLeaveTheLastValues) {
  Repository repo = open_repo();
  Artifact first = artifact("a", "m.a", "first.py");
  Artifact second = artifact("a", "m.a", "second.py");
  ASSERT_TRUE(repo.upsert_artifacts(std::vector{first, second}));
  // Both rows share a qualified name; the later one wins and a single row is left.
  EXPECT_EQ(rows(repo.connection(), "SELECT file_path FROM artifacts"),
            (std::vector<std::vector<std::string>>{{"second.py"}}));
}

TEST_F(ArtifactStore, FailingRowRollsBackTheWholeBatch) {
  Repository repo = open_repo();
  ASSERT_TRUE(repo.upsert_artifacts(std::vector{artifact("kept", "m.kept")}));
  // The trigger aborts only the insert of m.bad, which is third in the batch.
  exec(repo.connection(),
       "CREATE TRIGGER refuse BEFORE INSERT ON artifacts WHEN NEW.qualified_name = 'm.bad' "
       "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  Artifact changed = artifact("kept", "m.kept", "changed.py");
  // m.a comes before the failing row and m.z after it, while changed would alter the existing
  // m.kept row.
  auto result = repo.upsert_artifacts(
      std::vector{artifact("a", "m.a"), changed, artifact("bad", "m.bad"), artifact("z", "m.z")});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "Database error in upsert_artifact: refused by test");
  // No transaction is left open after the failure.
  EXPECT_FALSE(repo.connection().in_transaction());
  // Nothing from the batch survives: m.a is absent and m.kept keeps its first path app/m.py.
  EXPECT_EQ(rows(repo.connection(), "SELECT qualified_name, file_path FROM artifacts"),
            (std::vector<std::vector<std::string>>{{"m.kept", "app/m.py"}}));
  EXPECT_EQ(integrity(repo.connection()), "ok");

  // The repository stays usable after the rollback.
  ASSERT_TRUE(repo.upsert_artifacts(std::vector{artifact("a", "m.a")}));
  // The count is m.kept plus the newly added m.a.
  EXPECT_EQ(repo.count_artifacts().value(), 2);
}

TEST_F(ArtifactStore, SearchRanksExactThenPrefixThenTheRest) {
  Repository repo = open_repo();
  ASSERT_TRUE(repo.upsert_artifacts(std::vector{
      artifact("get_user", "app.svc.get_user"), artifact("UserService", "app.svc.UserService"),
      artifact("user", "app.models.user"), artifact("User", "app.models.User"),
      artifact("Account", "app.users.Account"),  // matches only through its module path
      artifact("Other", "app.other.Other")}));
  // Collects symbol names in ranked order. In these cases the prefix match ignores letter case
  // ("user" matches "User") and "Other" matches nothing, so it never appears.
  auto names = [&](std::string_view query, std::int64_t limit) {
    std::vector<std::string> out;
    auto found = repo.search(query, limit);
    EXPECT_TRUE(found) << found.error().to_string();
    for (auto& a : *found) out.push_back(a.symbol_name);
    return out;
  };
  // Tier 1 User; tier 3 UserService and user (byte order puts capitals first);
  // tier 5 the rest by symbol name.
  EXPECT_EQ(names("User", 10),
            (std::vector<std::string>{"User", "UserService", "user", "Account", "get_user"}));
  // Tier 2: an exact qualified name outranks a symbol-name prefix.
  EXPECT_EQ(names("app.svc.get_user", 10), (std::vector<std::string>{"get_user"}));
  // A limit cuts the ranked list from the top.
  EXPECT_EQ(names("User", 2), (std::vector<std::string>{"User", "UserService"}));
  EXPECT_EQ(names("User", 0), std::vector<std::string>{});
  // A negative limit returns all five matches.
  EXPECT_EQ(names("User", -1).size(), 5u);
  // The empty query matches everything, ordered by name.
  EXPECT_EQ(names("", 3), (std::vector<std::string>{"Account", "Other", "User"}));
  // Wildcards in the query are not escaped.
  EXPECT_EQ(names("get_use_", 10), (std::vector<std::string>{"get_user"}));
  // A query found in no field returns an empty list, not an error.
  EXPECT_EQ(names("nothing-like-this", 10), std::vector<std::string>{});
}

TEST_F(ArtifactStore, QualifiedPrefixTierSitsBetweenSymbolPrefixAndTheRest) {
  Repository repo = open_repo();
  ASSERT_TRUE(repo.upsert_artifacts(std::vector{artifact("zeta", "pkg.mod.zeta"),
                                                artifact("alpha", "other.pkg.alpha"),
                                                artifact("pkgtool", "x.pkgtool")}));
  auto found = repo.search("pkg", 10);
  ASSERT_TRUE(found);
  std::vector<std::string> names;
  for (auto& a : *found) names.push_back(a.symbol_name);
  // pkgtool's symbol name starts with the query, and zeta's qualified name does. alpha contains it
  // only inside its qualified name.
  EXPECT_EQ(names, (std::vector<std::string>{"pkgtool", "zeta", "alpha"}));
}

TEST_F(ArtifactStore, FeatureSearchMatchesFeatureOrKindText) {
  Repository repo = open_repo();
  Artifact endpoint = artifact("e", "m.e", "b.py", 5, ArtifactKind::Endpoint);
  Artifact tagged = artifact("f", "m.f", "a.py", 9);
  tagged.feature = "endpoint";
  Artifact other = artifact("g", "m.g", "a.py", 1);
  other.feature = "users";
  ASSERT_TRUE(repo.upsert_artifacts(std::vector{endpoint, tagged, other}));
  auto found = repo.artifacts_by_feature("endpoint");
  ASSERT_TRUE(found);
  // m.e matches through its Endpoint kind and m.f through its feature text; m.g matches neither.
  ASSERT_EQ(found->size(), 2u);
  // Results follow file path, so m.f in a.py comes before m.e in b.py even though its line is
  // later.
  EXPECT_EQ((*found)[0].qualified_name, "m.f");
  EXPECT_EQ((*found)[1].qualified_name, "m.e");
  // "users" matches only g's feature.
  EXPECT_EQ(repo.artifacts_by_feature("users")->size(), 1u);
}

TEST_F(ArtifactStore, DamagedRowsReadLenientlyOrFailTheWholeRead) {
  Repository repo = open_repo();
  // An empty table counts zero rather than failing.
  EXPECT_EQ(repo.count_artifacts().value(), 0);
  ASSERT_TRUE(repo.upsert_artifacts(std::vector{artifact("a", "m.a"), artifact("b", "m.b")}));
  exec(repo.connection(),
       "UPDATE artifacts SET tags = 'not json', kind = 'typealias', dependency_chain = '[1]' "
       "WHERE qualified_name = 'm.a'");
  auto lenient = repo.load_artifacts();
  ASSERT_TRUE(lenient);
  // Tags that are not JSON load as an empty list, and the odd kind spelling still maps to
  // TypeAlias. The '[1]' in dependency_chain does not fail the load.
  EXPECT_TRUE((*lenient)[0].tags.empty());
  EXPECT_EQ((*lenient)[0].kind, ArtifactKind::TypeAlias);

  struct Case {
    const char* damage;
  } cases[] = {
      // TEXT affinity turns numbers into text, so a blob is the foreign value there.
      {"signature = x'00'"},                  // optional text holding a blob
      {"line_start = 'x3'"},                  // integer column holding text
      {"tags = x'5b5d'"},                     // list column must hold text
      {"symbol_name = CAST(x'ff' AS TEXT)"},  // text that is not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    // Each damage is made inside a savepoint and rolled back afterwards, so only one damaged value
    // is present per case.
    exec(repo.connection(), "SAVEPOINT damage");
    exec(repo.connection(),
         std::string("UPDATE artifacts SET ") + c.damage + " WHERE qualified_name = 'm.b'");
    // All three read paths fail the whole read on m.b's one bad row, with context "read_row".
    for (auto result : {repo.load_artifacts(), repo.search("", 10),
                        repo.artifacts_by_feature("function")}) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().context, "read_row");
    }
    exec(repo.connection(), "ROLLBACK TO damage; RELEASE damage");
  }
}

TEST_F(ArtifactStore, ReadsFailWithPrepareWhenAColumnIsMissing) {
  Repository repo = open_repo();
  exec(repo.connection(), "ALTER TABLE artifacts DROP COLUMN response_models");
  auto loaded = repo.load_artifacts();
  ASSERT_FALSE(loaded);
  // The load fails at prepare and passes SQLite's message through.
  EXPECT_EQ(loaded.error().to_string(), "Database error in prepare: no such column: response_models");
  auto count = repo.count_artifacts();
  // count_artifacts still succeeds without that column.
  EXPECT_TRUE(count);
}

}  // namespace
}  // namespace storage_test
