// The lookup's answers over a scripted index: what is searched and when, the
// cache, suggestions, the circuit breaker and both failure policies.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support.hpp"

namespace lookup_test {
namespace {

using Kind = ValidationOutcome::Kind;

// The index knows exactly these artifacts; a search returns those whose
// qualified name or module path contains the query, like the real one.
void index_holds(IndexScript& script, std::vector<Artifact> artifacts) {
  script.answer = [artifacts](const Search& s) {
    std::vector<Artifact> out;
    for (const Artifact& a : artifacts) {
      if (out.size() < s.limit &&
          (a.qualified_name.find(s.query) != std::string::npos || a.module_path.find(s.query) != std::string::npos)) {
        out.push_back(a);
      }
    }
    return found(std::move(out));
  };
}

std::vector<std::string> suggestions_of(const std::expected<ValidationOutcome, FirewallError>& r) {
  EXPECT_TRUE(r && r->kind == Kind::Blocked && r->error) << "not a blocked outcome";
  if (!r || !r->error) return {};
  return r->error->suggestions;
}

TEST(LookupCache, AnswerIsReusedWithinTtlAndReplacedAfterIt) {
  ClientRig rig(/*fail_open=*/false);
  index_holds(*rig.script, {artifact("app.models.user.User", "app.models.user")});

  EXPECT_EQ(rig.client->check_internal_import("app.models.user")->kind, Kind::Allowed);
  rig.clock->advance(kTtl - std::chrono::seconds(1));
  EXPECT_EQ(rig.client->check_internal_import("app.models.user")->kind, Kind::Allowed);
  EXPECT_EQ(rig.script->searches, (std::vector<Search>{{"app.models.user", 1}}));

  // Exactly the time to live is stale: the module is searched again, and the
  // new answer (the module is gone) replaces the old one.
  index_holds(*rig.script, {});
  rig.clock->advance(std::chrono::seconds(1));
  auto gone = rig.client->check_internal_import("app.models.user");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->kind, Kind::Blocked);
  EXPECT_EQ(gone->error->to_string(), "Internal import 'app.models.user' not found in codebase");
  EXPECT_EQ(rig.script->searches,
            (std::vector<Search>{{"app.models.user", 1}, {"app.models.user", 1}, {"user", 5}}));
}

TEST(LookupCache, ExistenceNeedsTheModuleAtTheStartOfAQualifiedNameOrModulePath) {
  struct Case {
    const char* module;
    Artifact returned;
    Kind expected;
  };
  const Case cases[] = {
      {"app.models", artifact("app.models.user.User", "app.models.user"), Kind::Allowed},
      {"app.models.user.User", artifact("app.models.user.User", "app.models.user"), Kind::Allowed},
      {"app.models.user.Us", artifact("app.models.user.User", "app.models.user"), Kind::Allowed},
      // Found by the search (it contains the text) but not at the start.
      {"app.models", artifact("lib.app.models.User", "lib.app.models"), Kind::Blocked},
      // Byte-wise and case-sensitive.
      {"App.models", artifact("app.models.user.User", "app.models.user"), Kind::Blocked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    ClientRig rig(false);
    rig.script->answer = [&](const Search&) { return found({c.returned}); };
    auto r = rig.client->check_internal_import(c.module);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, c.expected);
  }
}

TEST(LookupSuggestions, SearchedOnTheLastSegmentAndKeptWithTheAnswer) {
  struct Case {
    const char* module;
    const char* suggestion_query;
  };
  const Case cases[] = {{"app.models.user", "user"}, {"app", "app"}, {"app.models.", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    ClientRig rig(false);
    rig.script->answer = [](const Search& s) {
      if (s.limit == 1) return found({});
      return found({artifact("app.a.User", "app.a"), artifact("app.b.user_id", "app.b")});
    };
    auto first = rig.client->check_internal_import(c.module);
    EXPECT_EQ(suggestions_of(first), (std::vector<std::string>{"app.a.User", "app.b.user_id"}));
    EXPECT_EQ(first->error->debug_string(),
              fmt::format("InternalNotFound {{ module: \"{}\", suggestions: [\"app.a.User\", \"app.b.user_id\"] }}",
                          c.module));
    // Within the time to live neither the module nor its suggestions are searched again.
    auto again = rig.client->check_internal_import(c.module);
    EXPECT_EQ(suggestions_of(again), suggestions_of(first));
    EXPECT_EQ(rig.script->searches, (std::vector<Search>{{c.module, 1}, {c.suggestion_query, 5}}));
  }
}

TEST(LookupSuggestions, EmptySuggestionsAreSearchedAgainAndFailuresNeverFailTheLookup) {
  ClientRig rig(false, /*failure_threshold=*/3);
  rig.script->answer = [](const Search& s) { return s.limit == 1 ? found({}) : search_error(); };

  // Each failed suggestion search leaves the list empty and counts against the index.
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(suggestions_of(rig.client->check_internal_import("app.x")), std::vector<std::string>{});
    EXPECT_EQ(rig.client->failure_count(), static_cast<std::uint64_t>(i));
  }
  EXPECT_EQ(rig.script->searches, (std::vector<Search>{{"app.x", 1}, {"x", 5}, {"x", 5}}));

  // The third failure opens the breaker; then suggestions are not even tried.
  EXPECT_EQ(suggestions_of(rig.client->check_internal_import("app.x")), std::vector<std::string>{});
  EXPECT_EQ(rig.client->circuit_state(), CircuitState::Open);
  EXPECT_EQ(suggestions_of(rig.client->check_internal_import("app.x")), std::vector<std::string>{});
  EXPECT_EQ(rig.script->searches.size(), 4u);
}

TEST(LookupBreaker, OpensAtTheThresholdAndATrialAfterRecoveryClosesOrReopensIt) {
  ClientRig rig(/*fail_open=*/false, /*failure_threshold=*/3);
  rig.script->answer = [](const Search&) { return search_error(); };

  for (const char* module : {"app.a", "app.b", "app.c"}) {
    auto r = rig.client->check_internal_import(module);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Policy error in 'atlas': Database error in search: disk I/O error");
  }
  EXPECT_EQ(rig.client->circuit_state(), CircuitState::Open);
  EXPECT_EQ(rig.client->failure_count(), 3u);

  // Open: no search until the recovery time has passed.
  rig.clock->advance(kRecovery - std::chrono::seconds(1));
  auto short_circuited = rig.client->check_internal_import("app.d");
  ASSERT_FALSE(short_circuited);
  EXPECT_EQ(short_circuited.error().to_string(), "Policy error in 'atlas': Atlas circuit breaker open");
  EXPECT_EQ(rig.script->searches.size(), 3u);

  // A failed trial reopens it at once, with a new time of failure.
  rig.clock->advance(std::chrono::seconds(1));
  EXPECT_FALSE(rig.client->check_internal_import("app.e"));
  EXPECT_EQ(rig.script->searches.size(), 4u);
  EXPECT_EQ(rig.client->circuit_state(), CircuitState::Open);
  rig.clock->advance(kRecovery - std::chrono::seconds(1));
  EXPECT_FALSE(rig.client->check_internal_import("app.f"));
  EXPECT_EQ(rig.script->searches.size(), 4u);

  // A successful trial closes it and clears the count.
  rig.clock->advance(std::chrono::seconds(1));
  index_holds(*rig.script, {artifact("app.g.G", "app.g")});
  EXPECT_EQ(rig.client->check_internal_import("app.g")->kind, Kind::Allowed);
  EXPECT_EQ(rig.client->circuit_state(), CircuitState::Closed);
  EXPECT_EQ(rig.client->failure_count(), 0u);
}

TEST(LookupBreaker, SuccessesBetweenFailuresResetTheCount) {
  ClientRig rig(false, 2);
  bool fail = true;
  rig.script->answer = [&](const Search&) { return fail ? search_error() : found({artifact("app.ok.X", "app.ok")}); };
  EXPECT_FALSE(rig.client->check_internal_import("app.a"));
  fail = false;
  EXPECT_TRUE(rig.client->check_internal_import("app.ok"));
  fail = true;
  EXPECT_FALSE(rig.client->check_internal_import("app.b"));
  EXPECT_EQ(rig.client->circuit_state(), CircuitState::Closed);
  EXPECT_EQ(rig.client->failure_count(), 1u);
}

TEST(LookupFailurePolicy, OpenBreakerAllowsAndCachesWhenFailingOpen) {
  ClientRig rig(/*fail_open=*/true, /*failure_threshold=*/1);
  rig.script->answer = [](const Search&) { return search_error(); };
  LogCapture log;
  log.start();
  auto first = rig.client->check_internal_import("app.a");  // fails, opens the breaker
  auto second = rig.client->check_internal_import("app.b");  // short-circuited
  const std::string out = log.finish();

  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, Kind::Allowed);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, Kind::Allowed);
  EXPECT_NE(out.find("ERROR qorra_firewall::atlas: Atlas query failed for app.a: PolicyError { config_path: "
                     "\"atlas\", reason: \"Database error in search: disk I/O error\" }"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("WARN qorra_firewall::atlas: Atlas circuit breaker open, allowing app.b"), std::string::npos)
      << out;

  // app.a's failure was not cached (searched again once the breaker lets it),
  // app.b was cached as existing although the breaker has recovered by then.
  rig.clock->advance(kRecovery);
  EXPECT_EQ(rig.client->check_internal_import("app.b")->kind, Kind::Allowed);
  EXPECT_EQ(rig.script->searches.size(), 1u);
  EXPECT_EQ(rig.client->check_internal_import("app.a")->kind, Kind::Allowed);
  EXPECT_EQ(rig.script->searches, (std::vector<Search>{{"app.a", 1}, {"app.a", 1}}));
}

TEST(LookupFailurePolicy, OpenBreakerIsAnErrorAndNothingIsCachedWhenFailingClosed) {
  ClientRig rig(/*fail_open=*/false, /*failure_threshold=*/1);
  rig.script->answer = [](const Search&) { return search_error(); };
  ASSERT_FALSE(rig.client->check_internal_import("app.a"));

  LogCapture log;
  log.start();
  auto r = rig.client->check_internal_import("app.b");
  const std::string out = log.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FirewallError::Kind::PolicyError);
  EXPECT_EQ(r.error().config_path, "atlas");
  EXPECT_NE(out.find("WARN qorra_firewall::atlas: Atlas circuit breaker open, treating app.b as unavailable"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("ERROR qorra_firewall::atlas: Atlas query failed for app.b: PolicyError { config_path: "
                     "\"atlas\", reason: \"Atlas circuit breaker open\" }"),
            std::string::npos)
      << out;

  // Nothing was cached for app.b: after recovery it is searched.
  rig.clock->advance(kRecovery);
  index_holds(*rig.script, {artifact("app.b.B", "app.b")});
  EXPECT_EQ(rig.client->check_internal_import("app.b")->kind, Kind::Allowed);
  EXPECT_EQ(rig.script->searches.back(), (Search{"app.b", 1}));
}

TEST(LookupIndex, FailedOpenShowsOneFixedTextAndIsRetriedThenKept) {
  ClientRig rig(false, 10);
  rig.script->fail_open = true;
  for (int i = 0; i < 2; ++i) {
    auto r = rig.client->check_internal_import("app.a");
    ASSERT_FALSE(r);
    // The engine's own reason (a missing root here) is not shown.
    EXPECT_EQ(r.error().to_string(), "Policy error in 'atlas': Database error in initialize: Failed to initialize Atlas");
  }
  EXPECT_EQ(rig.script->opens, 2);
  EXPECT_EQ(rig.client->failure_count(), 2u);

  rig.script->fail_open = false;
  index_holds(*rig.script, {artifact("app.a.A", "app.a")});
  EXPECT_EQ(rig.client->check_internal_import("app.a")->kind, Kind::Allowed);
  EXPECT_EQ(rig.client->check_internal_import("app.b")->kind, Kind::Blocked);
  EXPECT_EQ(rig.script->opens, 3);
  EXPECT_EQ(rig.client->failure_count(), 0u);
}

}  // namespace
}  // namespace lookup_test
