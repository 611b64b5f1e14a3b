// Dependency chains and auth tags: name normalization, resolution, the
// chain walk (checked against the plain walk on random graphs) and tagging.
#include <random>
#include <unordered_set>

#include "qorra_atlas/parser/fastapi_dependencies.hpp"

#include <gtest/gtest.h>

namespace {

using qorra_atlas::Artifact;
using qorra_atlas::ArtifactKind;
using qorra_atlas::CallEdge;
using qorra_atlas::parser::common_module_prefix_len;
using qorra_atlas::parser::DependencyIndex;
using qorra_atlas::parser::normalize_dependency_name;
using Texts = std::vector<std::string>;

// Builds a bare artifact whose qualified name is module + "." + name. A caller can leave out the
// dependency texts and the kind.
Artifact art(std::string module, std::string name, Texts deps = {}, ArtifactKind kind = ArtifactKind::Function) {
  Artifact a;
  a.symbol_name = name;
  a.qualified_name = module + "." + name;
  a.module_path = std::move(module);
  a.direct_dependencies = std::move(deps);
  a.kind = kind;
  return a;
}

// The walk exactly as specified, without pruning: the reference.
struct NaiveWalk {
  const DependencyIndex& index;
  std::string module;
  int max_depth;
  Texts chain;
  std::unordered_set<std::string> seen, in_progress;

  // Walks dependency texts depth-first and records each normalized text the first time it is
  // reached. The cycle check keys on the resolved qualified name, while first-seen keys on the
  // text. So two aliases that resolve to one entry are both listed, but an entry already on the
  // current path is never re-entered.
  void walk(std::string_view text, int depth) {
    if (depth >= max_depth) return;
    const std::string name(normalize_dependency_name(text));
    const auto target = index.resolve(module, name);
    const std::string key = target ? index.entries()[*target].qualified_name : name;
    // Returns before recording, so a text that leads back onto the current path is not listed at
    // that point.
    if (in_progress.contains(key)) return;
    if (seen.insert(name).second) chain.push_back(name);
    // An unresolved text is still listed; it just has nothing to expand.
    if (!target) return;
    in_progress.insert(key);
    for (const std::string& dep : index.entries()[*target].dependencies) walk(dep, depth + 1);
    in_progress.erase(key);
  }
};

Texts naive_chain(const DependencyIndex& index, const std::string& module, const Texts& deps, int max_depth) {
  NaiveWalk w{index, module, max_depth, {}, {}, {}};
  // Every start text begins at depth 0, so with max_depth 1 only the start texts are listed.
  for (const std::string& d : deps) w.walk(normalize_dependency_name(d), 0);
  return w.chain;
}

// Normalizing pulls the id out of a Name(id='...') or Name(id="...") text only when the closing
// quote is there; any other text comes back unchanged. The prefix length counts equal leading
// dot-separated segments. "app" against "application" gives 0; "" against "" gives 1, one empty
// segment each; "a..b" against "a..c" gives 2, "a" and an empty segment.
TEST(Dependencies, NormalizeAndCommonPrefix) {
  const std::pair<std::string, std::string> names[] = {
      {"Name(id='get_db', ctx=Load())", "get_db"},
      {"Name(id=\"get_db\", ctx=Load())", "get_db"},
      {"Name(id=''", ""},
      {"Name(id='abc", "Name(id='abc"},
      {"get_db", "get_db"},
      {"Name(id=", "Name(id="},
      {"Attribute(value=Name(id='deps'))", "Attribute(value=Name(id='deps'))"},
  };
  for (const auto& [in, out] : names) EXPECT_EQ(normalize_dependency_name(in), out) << in;

  EXPECT_EQ(common_module_prefix_len("app.api.users", "app.api.deps"), 2u);
  EXPECT_EQ(common_module_prefix_len("app", "application"), 0u);
  EXPECT_EQ(common_module_prefix_len("a.b", "a.b.c"), 2u);
  EXPECT_EQ(common_module_prefix_len("", ""), 1u);
  EXPECT_EQ(common_module_prefix_len("a..b", "a..c"), 2u);
}

TEST(Dependencies, ResolutionPrefersTheClosestModule) {
  const std::vector<Artifact> arts = {
      art("lib.deps", "get_db"),   art("app.auth.deps", "get_db"), art("z.m", "tie"),
      art("a.m", "tie"),           art("app.deps", "get_user"),    art("app.users", "get_user"),
      art("only.here", "single"),
  };
  const DependencyIndex index(arts);
  auto name_of = [&](std::optional<std::size_t> pos) { return pos ? index.entries()[*pos].qualified_name : "none"; };
  // Of the two get_db entries, app.auth.deps shares two segments with the caller's module, against
  // none for lib.deps.
  EXPECT_EQ(name_of(index.resolve("app.auth.routes", "get_db")), "app.auth.deps.get_db");
  EXPECT_EQ(name_of(index.resolve("lib.x", "Name(id='get_db', ctx=Load())")), "lib.deps.get_db");
  // Neither candidate shares a segment with "q", and "a.m.tie" sorts before "z.m.tie".
  EXPECT_EQ(name_of(index.resolve("q", "tie")), "a.m.tie");  // equal shares: smaller qualified name
  // A lone candidate is returned even with no shared prefix.
  EXPECT_EQ(name_of(index.resolve("q", "single")), "only.here.single");
  EXPECT_EQ(name_of(index.resolve("q", "deps.get_user")), "app.deps.get_user");
  // "app.users.get_user" ends with the bytes "s.get_user", and that entry shares the caller's
  // whole module.
  EXPECT_EQ(name_of(index.resolve("app.users", "s.get_user")), "app.users.get_user");  // suffix without '.' boundary
  EXPECT_EQ(name_of(index.resolve("x", "app.users.get_user")), "app.users.get_user");
  EXPECT_EQ(name_of(index.resolve("x", "missing")), "none");
  // A dotted text that no qualified name ends with resolves to nothing, even though get_db entries
  // exist.
  EXPECT_EQ(name_of(index.resolve("x", "nope.get_db")), "none");
}

// A dotted text names the definitions that end with it at a "." boundary
// (or equal it) before any that merely end with its bytes, however near the
// latter's module is; those stay the fallback.
TEST(Dependencies, DottedTextsPreferADotBoundary) {
  using qorra_atlas::parser::DottedDependency;
  const struct {
    Texts qualified;
    std::string text;
    std::vector<bool> named;
  } cases[] = {
      {{"app.api.mydeps.get_db", "app.deps.get_db"}, "deps.get_db", {false, true}},
      {{"app.api.mydeps.get_db"}, "deps.get_db", {true}},
      {{"app.api.mydeps.get_db", "x.mydeps.get_db"}, "deps.get_db", {true, true}},
      {{"deps.get_db", "pdeps.get_db", "a.deps.get_db"}, "deps.get_db", {true, false, true}},
      {{"lib.other.get_db", "deps.get_db.x"}, "deps.get_db", {false, false}},
  };
  for (const auto& c : cases) {
    // The lambda projects each element to the string compared. Here the elements are already the
    // qualified names.
    const DottedDependency named(c.text, c.qualified, [](const std::string& q) -> std::string_view { return q; });
    for (std::size_t i = 0; i < c.qualified.size(); ++i) {
      EXPECT_EQ(named.names(c.qualified[i]), c.named[i]) << c.text << " / " << c.qualified[i];
    }
  }

  // app.api.mydeps is nearer to app.api.items, yet app.deps.get_db wins because it ends with
  // "deps.get_db" at a dot boundary. Once that entry is gone, the byte-suffix match becomes the
  // fallback.
  std::vector<Artifact> arts = {art("app.api.mydeps", "get_db", {"open"}), art("app.deps", "get_db", {"verify"})};
  const DependencyIndex both(arts);
  ASSERT_EQ(both.resolve("app.api.items", "deps.get_db"), std::optional<std::size_t>(1));
  arts.pop_back();
  const DependencyIndex fallback(arts);
  ASSERT_EQ(fallback.resolve("app.api.items", "deps.get_db"), std::optional<std::size_t>(0));
}

TEST(Dependencies, ChainsCyclesDepthAndUnresolvedTexts) {
  // A and B depend on each other, and E depends on A. E's walk goes A, then B, then back to A,
  // which is on the current path, so the chain is A, B.
  std::vector<Artifact> arts = {art("m", "A", {"B"}), art("m", "B", {"A"}), art("m", "E", {"A"})};
  // d0 through d29 form a line, and d29 depends on "d30", which no artifact defines.
  for (int i = 0; i < 30; ++i) arts.push_back(art("m", "d" + std::to_string(i), {"d" + std::to_string(i + 1)}));
  arts.push_back(art("m", "deep", {"d0"}));
  arts.push_back(art("m", "loose", {"x"}));
  qorra_atlas::parser::analyze_fastapi_dependencies(arts, {});
  EXPECT_EQ(arts[2].dependency_chain, (Texts{"A", "B"}));
  EXPECT_EQ(arts[arts.size() - 1].dependency_chain, (Texts{"x"}));
  const Texts& deep = arts[arts.size() - 2].dependency_chain;
  // The walk stops at 25 levels: d0 at depth 0 through d24 at depth 24.
  ASSERT_EQ(deep.size(), 25u);
  EXPECT_EQ(deep.front(), "d0");
  EXPECT_EQ(deep.back(), "d24");
}

// Pruned revisits must list exactly what the plain walk lists: random small
// graphs with cycles, duplicate qualified names, aliases that resolve to
// one entry, unresolvable texts and small depth limits.
TEST(Dependencies, ChainWalkMatchesThePlainWalkOnRandomGraphs) {
  // A fixed seed makes every round the same on each run, so a failing round number can be
  // reproduced.
  std::mt19937 rng(12345);
  const std::string modules[] = {"a", "a.b", "c"};
  const std::string symbols[] = {"f", "g", "h", "k"};
  auto pick = [&](auto& list) -> const std::string& { return list[rng() % std::size(list)]; };
  int compared = 0;
  for (int round = 0; round < 4000; ++round) {
    std::vector<Artifact> arts;
    const int n = 2 + static_cast<int>(rng() % 6);
    // 3 modules times 4 symbols for 2..7 artifacts, so duplicate qualified names come up often.
    for (int i = 0; i < n; ++i) arts.push_back(art(pick(modules), pick(symbols)));
    // Mixes dotted texts that can match "a.b.x" at a dot boundary, fully qualified texts,
    // Name(...) forms that resolve like their bare name, the unresolvable "zz", and bare names.
    auto random_text = [&]() -> std::string {
      const std::string& s = pick(symbols);
      switch (rng() % 5) {
        case 0: return "b." + s;
        case 1: return pick(modules) + "." + s;
        case 2: return "Name(id='" + s + "', ctx=Load())";
        case 3: return rng() % 3 == 0 ? "zz" : s;
        default: return s;
      }
    };
    for (Artifact& a : arts) {
      const int degree = static_cast<int>(rng() % 4);
      for (int d = 0; d < degree; ++d) a.direct_dependencies.push_back(random_text());
    }
    const DependencyIndex index(arts);
    const int depths[] = {1, 2, 3, 4, 6, 25};
    const int max_depth = depths[rng() % std::size(depths)];
    for (const Artifact& a : arts) {
      Texts start = a.direct_dependencies;
      // One extra random start text, so even artifacts with no dependencies get compared.
      start.push_back(random_text());
      const Texts expected = naive_chain(index, a.module_path, start, max_depth);
      ASSERT_EQ(qorra_atlas::parser::dependency_chain(index, a.module_path, start, max_depth), expected)
          << "round " << round;
      ++compared;
    }
  }
  // Each round compares every artifact, at least 2 per round, so the total shows the loop really
  // ran through its rounds.
  EXPECT_GT(compared, 10000);
}

TEST(Dependencies, LayeredDiamondsAreWalkedOncePerDepth) {
  // Layer i has two artifacts, La and Lb, and each depends on both artifacts of layer i + 1; the
  // last layer has no dependencies. The number of paths doubles with each layer.
  auto layered = [](int layers) {
    std::vector<Artifact> arts;
    for (int i = 0; i < layers; ++i) {
      const std::string next = std::to_string(i + 1);
      Texts deps = i + 1 < layers ? Texts{"L" + next + "a", "L" + next + "b"} : Texts{};
      arts.push_back(art("m", "L" + std::to_string(i) + "a", deps));
      arts.push_back(art("m", "L" + std::to_string(i) + "b", deps));
    }
    return arts;
  };
  const auto small = layered(12);
  const DependencyIndex small_index(small);
  EXPECT_EQ(qorra_atlas::parser::dependency_chain(small_index, "m", {"L0a", "L0b"}),
            naive_chain(small_index, "m", {"L0a", "L0b"}, 25));

  // 2^25 paths for the plain walk; the pruned walk lists the 50 reachable names.
  const auto big = layered(40);
  const DependencyIndex big_index(big);
  // 40 layers, but the walk stops at 25 levels. That lists layers 0..24, two names each: 50.
  EXPECT_EQ(qorra_atlas::parser::dependency_chain(big_index, "m", {"L0a", "L0b"}).size(), 50u);
}

TEST(Dependencies, AuthTagsFromSecurityAndRaisingDependencies) {
  std::vector<Artifact> arts = {
      art("app.deps", "get_user", {"verify_token"}),
      art("app.deps", "verify_token"),
      art("app.deps", "check", {}),
      art("app.api", "secure", {"get_user"}, ArtifactKind::Endpoint),
      art("app.api", "plain_fn", {"get_user"}),
      art("app.api", "sec", {"auth"}, ArtifactKind::Endpoint),
      art("app.api", "mine", {"check"}, ArtifactKind::Endpoint),
      art("app.api", "open", {}, ArtifactKind::Endpoint),
      art("app.deps", "auth"),
  };
  arts[5].security_dependencies = {"auth"};
  arts[3].tags = {"http_get", "auth_enforced"};
  const std::vector<CallEdge> calls = {
      {"app.deps.verify_token", "fastapi.HTTPException", "app/deps.py", 3, {}},
      {"app.deps.check", "MyHTTPException", "app/deps.py", 9, {}},
  };
  // Running the analysis twice checks that a second pass adds no duplicate chain entries or tags.
  for (int pass = 0; pass < 2; ++pass) qorra_atlas::parser::analyze_fastapi_dependencies(arts, calls);
  EXPECT_EQ(arts[3].dependency_chain, (Texts{"get_user", "verify_token"}));
  // secure reaches verify_token, whose call to fastapi.HTTPException earns the exception tags. The
  // auth_enforced tag it already had is not added again.
  EXPECT_EQ(arts[3].tags, (Texts{"http_get", "auth_enforced", "auth_http_exception", "auth_enforced_by:verify_token"}));
  EXPECT_EQ(arts[4].dependency_chain, (Texts{"get_user", "verify_token"}));
  // plain_fn gets the same chain but no tags, since it is not an endpoint.
  EXPECT_TRUE(arts[4].tags.empty());
  // security_dependencies alone earn auth_enforced and auth_security, with no raising call.
  EXPECT_EQ(arts[5].tags, (Texts{"auth_enforced", "auth_security"}));
  // check calls MyHTTPException, and that does not count as a raising dependency.
  EXPECT_TRUE(arts[6].tags.empty());
  EXPECT_TRUE(arts[7].tags.empty());
}

}  // namespace

// The scan keeps only names of most artifacts: an index filled one entry at
// a time and an analysis that changes only the subjects (artifacts with
// dependencies, and endpoints) must give what the analysis of the whole list
// gives, duplicates and raising dependencies included.
TEST(Dependencies, SubjectsOverAnIndexAgreeWithTheWholeList) {
  std::mt19937 rng(777);
  const std::string modules[] = {"app.api", "app.deps", "lib"};
  const std::string symbols[] = {"get_user", "get_db", "check", "auth", "route"};
  auto pick = [&](auto& list) -> const std::string& { return list[rng() % std::size(list)]; };
  for (int round = 0; round < 500; ++round) {
    std::vector<Artifact> whole;
    const int n = 3 + static_cast<int>(rng() % 10);
    for (int i = 0; i < n; ++i) {
      const ArtifactKind kind = rng() % 3 == 0 ? ArtifactKind::Endpoint : ArtifactKind::Function;
      Texts deps;
      for (int d = static_cast<int>(rng() % 3); d > 0; --d) deps.push_back(pick(symbols));
      whole.push_back(art(pick(modules), pick(symbols), deps, kind));
      if (kind == ArtifactKind::Endpoint && rng() % 4 == 0) whole.back().security_dependencies = {"auth"};
    }
    std::vector<CallEdge> calls;
    // Callers are random module.symbol pairs, so they may or may not match an artifact's qualified
    // name.
    for (int i = 0; i < 2; ++i) calls.push_back({pick(modules) + "." + pick(symbols), "HTTPException", "f.py", 1, {}});

    // Copied before analysis so both runs start from identical input.
    std::vector<Artifact> parts = whole;
    qorra_atlas::parser::analyze_fastapi_dependencies(whole, calls);

    DependencyIndex index;
    for (const Artifact& a : parts) index.add(a.symbol_name, a.qualified_name, a.module_path, a.direct_dependencies);
    // Entries go in one at a time with add, and finish is called before the analysis uses the
    // index.
    index.finish();
    std::vector<Artifact*> subjects;
    for (Artifact& a : parts) {
      if (!a.direct_dependencies.empty() || a.kind == ArtifactKind::Endpoint) subjects.push_back(&a);
    }
    qorra_atlas::parser::analyze_fastapi_dependencies(index, subjects, calls);
    // The whole vectors must match, so subjects get the same chains and tags while every other
    // artifact is left exactly as it was.
    ASSERT_EQ(parts, whole) << "round " << round;
  }
}
