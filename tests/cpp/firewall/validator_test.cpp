// The production defaults and the validator's decision order.
#include <gtest/gtest.h>

#include <map>

#include "qorra_firewall/validator.hpp"

using qorra_firewall::FirewallError;
using qorra_firewall::ImportValidator;
using qorra_firewall::Policy;
using qorra_firewall::PolicyMode;
using qorra_firewall::Severity;
using qorra_firewall::ValidationOutcome;
using Kind = ValidationOutcome::Kind;

namespace {

TEST(ProductionDefaults, CountsOrderAndValues) {
  const Policy p = Policy::production_defaults();
  // Two separate calls must compare equal, so the defaults are rebuilt the same way each time and
  // Policy equality covers every field checked below.
  EXPECT_EQ(p, Policy::production_defaults());
  EXPECT_EQ(p.version, "2.0");
  EXPECT_EQ(p.mode, PolicyMode::Strict);
  ASSERT_EQ(p.allowed_packages.size(), 120u);
  EXPECT_EQ(p.allowed_packages.front(), "abc");
  EXPECT_EQ(p.allowed_packages[21], "os.path");
  EXPECT_EQ(p.allowed_packages[40], "urllib.parse");
  EXPECT_EQ(p.allowed_packages[45], "zlib");
  EXPECT_EQ(p.allowed_packages[46], "fastapi");
  EXPECT_EQ(p.allowed_packages.back(), "toolz");
  // Each allowed entry is already in its normalized form; an entry written in another form would
  // come back changed and fail here.
  for (const auto& name : p.allowed_packages) EXPECT_EQ(qorra_firewall::normalize_package_name(name), name);

  // The severity counts below add up to this total (10 + 8 + 8 + 1 = 27), so every default pattern
  // has one of those four severities.
  ASSERT_EQ(p.blocked_patterns.size(), 27u);
  std::map<Severity, int> by_severity;
  int prefix = 0;
  for (const auto& b : p.blocked_patterns) {
    ++by_severity[b.severity];
    prefix += b.is_prefix_match ? 1 : 0;
  }
  // So 15 of the 27 patterns match by prefix and the other 12 only as the exact text.
  EXPECT_EQ(prefix, 15);
  EXPECT_EQ(by_severity[Severity::Critical], 10);
  EXPECT_EQ(by_severity[Severity::High], 8);
  EXPECT_EQ(by_severity[Severity::Medium], 8);
  EXPECT_EQ(by_severity[Severity::Low], 1);
  EXPECT_EQ(p.blocked_patterns[0].pattern, "pickle");
  EXPECT_EQ(p.blocked_patterns[0].alternatives, (std::vector<std::string>{"json", "orjson", "msgpack"}));
  EXPECT_EQ(p.blocked_patterns[8].pattern, "os.system");
  EXPECT_EQ(p.blocked_patterns[8].reason, "Shell injection vulnerability, command execution");
  EXPECT_EQ(p.blocked_patterns[26].pattern, "assert");
  EXPECT_EQ(p.blocked_patterns[26].severity, Severity::Low);

  // The allowed internal patterns end in ".*" while the internal prefixes end in a bare dot, and
  // "tests." appears only in the first list.
  EXPECT_EQ(p.allowed_internal_patterns, (std::vector<std::string>{"app.*", "src.*", "lib.*", "tests.*"}));
  EXPECT_EQ(p.internal_prefixes, (std::vector<std::string>{"app.", "src.", "lib."}));
  ASSERT_EQ(p.typo_detection.known_typos.size(), 8u);
  std::size_t typos = 0;
  for (const auto& g : p.typo_detection.known_typos) typos += g.typos.size();
  // These are 26 misspellings spread over the 8 groups.
  EXPECT_EQ(typos, 26u);
  EXPECT_EQ(p.typo_detection.known_typos[5].actual, "tensorflow");
  EXPECT_EQ(p.atlas, qorra_firewall::policy::AtlasConfig{});
  // Besides the fixed values, the defaults must pass the policy's own validation.
  EXPECT_TRUE(p.validate());
}

// detail is checked only for Blocked (the pattern) and Typosquat (the intended package), and
// distance only for Typosquat.
struct Case {
  const char* text;
  Kind kind;
  const char* detail;  // blocking pattern, or intended package
  std::size_t distance = 0;
};

// Every case must yield an outcome rather than an error; the ASSERT stops at the first one that
// does not.
void expect_cases(const ImportValidator& v, std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    auto out = v.validate(c.text);
    ASSERT_TRUE(out) << c.text;
    // Comparing the kinds as ints lets gtest print both values when they differ.
    EXPECT_EQ(static_cast<int>(out->kind), static_cast<int>(c.kind)) << "'" << c.text << "'";
    if (c.kind == Kind::Blocked) {
      ASSERT_TRUE(out->error) << c.text;
      EXPECT_EQ(out->error->pattern, c.detail) << c.text;
      // The error names the whole imported text, so "pickle.loads" reports "pickle.loads" and not
      // "pickle".
      EXPECT_EQ(out->error->package, c.text);  // the whole text, not its first segment
    } else if (c.kind == Kind::Typosquat) {
      EXPECT_EQ(out->intended, c.detail) << c.text;
      EXPECT_EQ(out->distance, c.distance) << c.text;
    }
  }
}

// A distance of 0 marks a name listed among the known misspellings, and a nonzero one comes from
// the edit-distance search. For example, "Requests" is one substitution from "requests", because
// case is kept.
TEST(ImportValidator, DecisionsUnderProductionDefaults) {
  const ImportValidator v(Policy::production_defaults());
  expect_cases(v, {
                      // Blocked patterns come first, even for standard-library names.
                      {"pickle", Kind::Blocked, "pickle"},
                      {"pickle.loads", Kind::Blocked, "pickle"},
                      {"os.spawnv", Kind::Blocked, "os.spawn"},
                      {"cryptography", Kind::Blocked, "crypt"},
                      {"os.system", Kind::Blocked, "os.system"},
                      {"xml.etree.ElementTree", Kind::Blocked, "xml.etree"},
                      {"evaluate", Kind::Unknown, nullptr},
                      // Standard library by top-level name.
                      {"os", Kind::Allowed, nullptr},
                      {"os.path", Kind::Allowed, nullptr},
                      {"concurrent.futures", Kind::Allowed, nullptr},
                      {"xml.parsers.expat", Kind::Allowed, nullptr},
                      {"subprocess", Kind::Allowed, nullptr},
                      // Allow list by top-level name.
                      {"requests", Kind::Allowed, nullptr},
                      {"requests.adapters", Kind::Allowed, nullptr},
                      {"fastapi.routing", Kind::Allowed, nullptr},
                      // Internal prefixes without a lookup.
                      {"app.models", Kind::Unknown, nullptr},
                      {"lib.util", Kind::Unknown, nullptr},
                      {"tests.unit", Kind::Unknown, nullptr},
                      // Typosquats of the top-level name.
                      {"reqeusts", Kind::Typosquat, "requests", 0},
                      {"reqests.auth", Kind::Typosquat, "requests", 0},
                      {"requestz", Kind::Typosquat, "requests", 1},
                      {"tenserflow", Kind::Typosquat, "tensorflow", 0},
                      {"numpyy", Kind::Typosquat, "numpy", 1},
                      // A known package is not a typosquat of itself.
                      {"tensorflow", Kind::Unknown, nullptr},
                      {"tensorflow.keras", Kind::Unknown, nullptr},
                      // Relative imports and the empty text are never searched.
                      {".models", Kind::Unknown, nullptr},
                      {".", Kind::Unknown, nullptr},
                      {"..io", Kind::Unknown, nullptr},
                      {"", Kind::Unknown, nullptr},
                      // Exact, case-sensitive, untrimmed.
                      {"Requests", Kind::Typosquat, "requests", 1},
                      {"zzzzzzzzzz", Kind::Unknown, nullptr},
                  });
}

// Only the allow list is replaced; every other field keeps Policy's own defaults, not the
// production ones.
Policy policy_with(std::vector<std::string> allowed) {
  Policy p;
  p.allowed_packages = std::move(allowed);
  return p;
}

// "requests>=2.0" allows "requests", so a version specifier is dropped. "google.cloud" covers
// itself and names below it at a dot, but not "google" or "google.cloudy".
TEST(ImportValidator, DottedAndVersionedAllowEntries) {
  Policy p = policy_with({"requests>=2.0", "google.cloud", "urllib.parse"});
  p.typo_detection.enabled = false;
  const ImportValidator v(p);
  expect_cases(v, {
                      {"requests", Kind::Allowed, nullptr},
                      {"requests.adapters", Kind::Allowed, nullptr},
                      {"google.cloud", Kind::Allowed, nullptr},
                      {"google.cloud.storage", Kind::Allowed, nullptr},
                      {"google", Kind::Unknown, nullptr},
                      {"google.auth", Kind::Unknown, nullptr},
                      {"google.cloudy", Kind::Unknown, nullptr},
                      {"urllib.parse.quote", Kind::Allowed, nullptr},
                      {"urllib.request", Kind::Allowed, nullptr},  // standard library anyway
                      {"reqests", Kind::Unknown, nullptr},        // typo detection off
                  });
}

// Here "reqests" is not listed, so it is found by search: one inserted "u" gives distance 1.
// "nunby" is one edit from the listed "numby", and it reports that group's package "numpy" with
// distance 1, although "numpy" itself is two edits away.
TEST(ImportValidator, TypoSettings) {
  Policy p = policy_with({"requests"});
  p.typo_detection.known_typos = {{"requests", {"reqeusts", ""}}, {"numpy", {"numby"}}};
  expect_cases(ImportValidator(p), {
                                       {"reqests.auth", Kind::Typosquat, "requests", 1},
                                       {"reqeusts", Kind::Typosquat, "requests", 0},
                                       {"numby", Kind::Typosquat, "numpy", 0},
                                       {"numpy", Kind::Unknown, nullptr},
                                       {"nunby", Kind::Typosquat, "numpy", 1},
                                   });
  // A zero distance turns off the search, leaving only exact listed misspellings.
  p.typo_detection.max_edit_distance = 0;
  expect_cases(ImportValidator(p), {
                                       {"reqeusts", Kind::Typosquat, "requests", 0},
                                       {"reqests", Kind::Unknown, nullptr},
                                   });
  // A later group claiming the same misspelling wins.
  p.typo_detection.known_typos.push_back({"numpy2", {"numby"}});
  // The group pushed last reuses "numby", and its package replaces "numpy".
  expect_cases(ImportValidator(p), {{"numby", Kind::Typosquat, "numpy2", 0}});
}

TEST(ImportValidator, HugeEditDistanceIsSearchedUpToTheCap) {
  // Any name is "within" an absurd distance; the search goes as far as 64
  // edits, which covers every pair of names up to 64 characters long.
  Policy p = policy_with({"requests"});
  // Worked distances to "requests": "x" costs 1 substitution plus 7 insertions, which is 8. Sixty
  // z's cost 8 substitutions plus 52 deletions, which is 60, within the cap.
  p.typo_detection.max_edit_distance = UINT64_MAX;
  const std::string far(60, 'z');
  // This text shares no letter with "requests", so its distance equals its length, one more than
  // the cap allows, and nothing is reported.
  const std::string too_far(8 + ImportValidator::kMaxTypoDistance + 1, 'z');
  expect_cases(ImportValidator(p), {
                                       {"x", Kind::Typosquat, "requests", 8},
                                       {far.c_str(), Kind::Typosquat, "requests", 60},
                                       {too_far.c_str(), Kind::Unknown, nullptr},
                                   });
}

TEST(ImportValidator, AKnownPackageCanStillMisspellAnother) {
  // Only the match with itself is passed over: "bar" is named a misspelling of
  // "foo", and "boto" is one edit from the allowed "boto3".
  Policy p = policy_with({"boto3"});
  // "bar" is both a misspelling of "foo" and the package of its own group. "boto" is one insertion
  // from "boto3", while "foo" is never a typosquat of itself.
  p.typo_detection.known_typos = {{"foo", {"bar"}}, {"bar", {"baz"}}, {"boto", {"bot0"}}};
  expect_cases(ImportValidator(p), {
                                       {"bar", Kind::Typosquat, "foo", 0},
                                       {"baz", Kind::Typosquat, "bar", 0},
                                       {"boto", Kind::Typosquat, "boto3", 1},
                                       {"foo", Kind::Unknown, nullptr},
                                   });
}

TEST(ImportValidator, LaterPatternWithSameTextWins) {
  Policy p = policy_with({"x"});
  // The fields are, in order, pattern, reason, severity, alternatives and prefix flag. The second
  // "ev" is a prefix pattern, which is why "evil" is blocked at all.
  p.blocked_patterns = {{"ev", "first", Severity::High, {}, false}, {"ev", "second", Severity::Low, {}, true}};
  const ImportValidator v(p);
  auto out = v.validate("evil");
  ASSERT_TRUE(out);
  ASSERT_EQ(out->kind, Kind::Blocked);
  // The message carries the later entry's reason, so its whole entry replaced the first.
  EXPECT_EQ(out->error->to_string(), "Package 'evil' blocked by pattern 'ev': second");
}

// A scripted internal lookup that records what it was asked.
class FakeLookup : public qorra_firewall::InternalImportLookup {
 public:
  // Each module handed to the lookup is recorded in call order, so the test can prove which names
  // never reached it.
  std::vector<std::string> asked;
  // Flipped after construction, this flag still takes effect, because the validator holds the same
  // shared object.
  bool fail = false;
  std::expected<ValidationOutcome, FirewallError> check_internal_import(std::string_view module) override {
    asked.emplace_back(module);
    // The lookup's error is returned as an error, not as a blocked outcome, and validate passes it
    // on unchanged.
    if (fail) return std::unexpected(FirewallError::policy_error("atlas", "Atlas circuit breaker open"));
    if (module == "app.models") return ValidationOutcome::allowed();
    // Each name except "app.models" is reported missing, with "app.user" as its suggestion.
    return ValidationOutcome::blocked(FirewallError::internal_not_found(std::string(module), {"app.user"}));
  }
};

TEST(ImportValidator, InternalPrefixesGoToTheLookup) {
  Policy p = policy_with({"requests"});
  p.internal_prefixes = {"app."};
  auto lookup = std::make_shared<FakeLookup>();
  const ImportValidator v(p, lookup);
  EXPECT_EQ(v.validate("app.models")->kind, Kind::Allowed);
  auto missing = v.validate("app.nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind, Kind::Blocked);
  EXPECT_EQ(missing->error->to_string(), "Internal import 'app.nothing' not found in codebase");
  // "app" lacks the trailing dot, so it is not under the prefix and the lookup is never asked.
  EXPECT_EQ(v.validate("app")->kind, Kind::Unknown);     // not under the prefix "app."
  EXPECT_EQ(v.validate("requests")->kind, Kind::Allowed);  // decided before the prefixes
  // Only the two prefixed names were asked; "app" and "requests" were settled without the lookup.
  EXPECT_EQ(lookup->asked, (std::vector<std::string>{"app.models", "app.nothing"}));

  lookup->fail = true;
  auto failed = v.validate("app.models");
  ASSERT_FALSE(failed);
  // With the lookup failing, validate itself returns no value, and the test checks that error's
  // message.
  EXPECT_EQ(failed.error().to_string(), "Policy error in 'atlas': Atlas circuit breaker open");
}

TEST(InternalLookupSettings, DatabaseLivesInTheProject) {
  qorra_firewall::policy::AtlasConfig atlas;
  auto s = qorra_firewall::internal_lookup_settings("/srv/app", atlas);
  // With a default configuration the root is exactly the path given.
  EXPECT_EQ(s.project_root, "/srv/app");  // never the process's working directory
  EXPECT_EQ(s.cache_ttl, std::chrono::seconds(300));
  EXPECT_TRUE(s.fail_open);

  // A database path inside a ".qorra" directory moves the project root to that directory's parent:
  // "/data/other/.qorra/atlas.sqlite" gives "/data/other".
  atlas.db_path = "/data/other/.qorra/atlas.sqlite";
  // cache_ttl is a plain count that becomes that many seconds.
  atlas.cache_ttl = 5;
  atlas.fail_open = false;
  s = qorra_firewall::internal_lookup_settings("/srv/app", atlas);
  EXPECT_EQ(s.project_root, "/data/other");
  EXPECT_EQ(s.cache_ttl, std::chrono::seconds(5));
  EXPECT_FALSE(s.fail_open);
}

}  // namespace
