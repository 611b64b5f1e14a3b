// Policy documents of many shapes, read and validated as the firewall does.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "qorra_firewall/policy.hpp"

using qorra_firewall::Policy;
using qorra_firewall::PolicyMode;
using qorra_firewall::Severity;

namespace {

// Read then validate: the firewall's acceptance of a policy file's text.
std::expected<Policy, qorra_firewall::FirewallError> accept(std::string_view text) {
  auto policy = qorra_firewall::parse_policy(text);
  if (!policy) return policy;
  // A failed parse returns here with its error unchanged, so parse problems show as "YAML parse
  // error" texts. Only a parsed policy reaches validate, and its failures show as "Policy error in
  // 'config'" texts.
  if (auto ok = policy->validate(); !ok) return std::unexpected(ok.error());
  return policy;
}

// One case that must both parse and validate. The name labels any failure, text is the YAML
// document, and check runs the case's own assertions on the resulting Policy.
struct Accepted {
  const char* name;
  const char* text;
  std::function<void(const Policy&)> check;
};

TEST(PolicyFile, AcceptedDocuments) {
  const Accepted cases[] = {
      {"only an allow list gets every default", "allowed_packages: [requests]\n",
       [](const Policy& p) {
         // Comparing the whole Policy with a default-constructed one that differs only in the
         // allow list shows every other field took its default. The checks after it pin down what
         // those defaults are.
         Policy expected;
         expected.allowed_packages = {"requests"};
         EXPECT_EQ(p, expected);
         EXPECT_EQ(p.version, "1.0");
         EXPECT_EQ(p.mode, PolicyMode::Strict);
         EXPECT_TRUE(p.typo_detection.enabled);
         EXPECT_EQ(p.typo_detection.max_edit_distance, 2u);
         EXPECT_EQ(p.atlas.db_path, "atlas.sqlite");
         EXPECT_EQ(p.atlas.cache_ttl, 300u);
         EXPECT_TRUE(p.atlas.fail_open);
       }},
      {"full document",
       "version: 2.0\n"
       "mode: audit_only\n"
       "allowed_packages:\n  - requests>=2.31\n  - ' numpy '\n"
       "blocked_patterns:\n"
       "  - pattern: crypt\n    reason: weak\n    severity: High\n    alternatives: [bcrypt]\n"
       "    is_prefix_match: true\n"
       "  - {pattern: md5, reason: broken}\n"
       "allowed_internal_patterns: ['app.*', 7]\n"
       "typo_detection:\n  enabled: false\n  max_edit_distance: 0\n"
       "  known_typos:\n    - actual: requests\n      typos: [reqeusts]\n"
       "atlas: {enabled: false, db_path: /srv/app/.qorra/atlas.sqlite, cache_ttl: 10, fail_open: false}\n"
       "internal_prefixes: [app.]\n",
       [](const Policy& p) {
         // The scalar 2.0 stays the text "2.0". It is not read as a number.
         EXPECT_EQ(p.version, "2.0");
         EXPECT_EQ(p.mode, PolicyMode::AuditOnly);
         // Entries are stored exactly as written, including the version specifier and the quoted
         // padding. Trimming happens only in normalize_package_name.
         EXPECT_EQ(p.allowed_packages, (std::vector<std::string>{"requests>=2.31", " numpy "}));
         ASSERT_EQ(p.blocked_patterns.size(), 2u);
         EXPECT_EQ(p.blocked_patterns[0].severity, Severity::High);
         EXPECT_TRUE(p.blocked_patterns[0].is_prefix_match);
         EXPECT_EQ(p.blocked_patterns[0].alternatives, std::vector<std::string>{"bcrypt"});
         // The flow-mapping entry leaves out severity and is_prefix_match, so it gets Medium and
         // false.
         EXPECT_EQ(p.blocked_patterns[1].severity, Severity::Medium);
         EXPECT_FALSE(p.blocked_patterns[1].is_prefix_match);
         // The unquoted 7 is accepted into a list of texts as "7".
         EXPECT_EQ(p.allowed_internal_patterns, (std::vector<std::string>{"app.*", "7"}));
         EXPECT_FALSE(p.typo_detection.enabled);
         EXPECT_EQ(p.typo_detection.max_edit_distance, 0u);
         ASSERT_EQ(p.typo_detection.known_typos.size(), 1u);
         EXPECT_EQ(p.typo_detection.known_typos[0].typos, std::vector<std::string>{"reqeusts"});
         EXPECT_FALSE(p.atlas.enabled);
         EXPECT_EQ(p.atlas.cache_ttl, 10u);
         EXPECT_FALSE(p.atlas.fail_open);
         EXPECT_EQ(p.internal_prefixes, std::vector<std::string>{"app."});
       }},
      {"audit mode may have no packages", "mode: audit_only\n",
       [](const Policy& p) { EXPECT_TRUE(p.allowed_packages.empty()); }},
      {"disabled mode with an empty list", "mode: disabled\nallowed_packages:\n",
       [](const Policy& p) { EXPECT_EQ(p.mode, PolicyMode::Disabled); }},
      {"records with no value take their defaults", "allowed_packages: [x]\ntypo_detection:\natlas:\n",
       [](const Policy& p) {
         // A record key with no value gives the same result as a default-constructed record. By
         // contrast, the "record given null" case in the rejected documents shows that an explicit
         // ~ is refused.
         EXPECT_EQ(p.typo_detection, qorra_firewall::TypoDetectionConfig{});
         EXPECT_EQ(p.atlas, qorra_firewall::policy::AtlasConfig{});
       }},
      {"unlisted keys are ignored at every level",
       "comment: hi\nallowed_packages: [x]\nblocked_patterns: [{pattern: a, reason: b, owner: me}]\n",
       [](const Policy& p) { EXPECT_EQ(p.blocked_patterns.size(), 1u); }},
      {"an entry that starts with a marker is kept whole", "allowed_packages: ['>=1.0']\n",
       [](const Policy& p) { EXPECT_EQ(qorra_firewall::normalize_package_name(p.allowed_packages[0]), ">=1.0"); }},
      {"aliases reuse a list", "allowed_packages: &pk [a, b]\ninternal_prefixes: *pk\n",
       [](const Policy& p) { EXPECT_EQ(p.internal_prefixes, (std::vector<std::string>{"a", "b"})); }},
  };
  for (const auto& c : cases) {
    auto policy = accept(c.text);
    // The case name and error text are streamed before SCOPED_TRACE is set up, so a document that
    // fails to parse or validate is still named. Because ASSERT_TRUE returns from the whole test,
    // no later cases run after the first such failure.
    ASSERT_TRUE(policy) << c.name << ": " << policy.error().to_string();
    // Adds the case name to any failure raised inside check.
    SCOPED_TRACE(c.name);
    c.check(*policy);
  }
}

struct Rejected {
  const char* name;
  const char* text;
  const char* display;  // the FirewallError display text, or a part of it when `partial`
  // Set to true only for cases whose message continues past the pinned part, such as a location or
  // extra detail.
  bool partial = false;
};

TEST(PolicyFile, RejectedDocuments) {
  // An empty file and an empty allow list both parse into defaults, so they fail only at
  // validation, in strict mode. A spaces-only entry is refused by validation even in audit_only
  // mode. Errors from the parser name the line and column of the offending value.
  const Rejected cases[] = {
      {"empty file", "", "Policy error in 'config': No allowed packages in strict mode"},
      {"strict with an empty list", "allowed_packages:\n",
       "Policy error in 'config': No allowed packages in strict mode"},
      {"entry of spaces only", "mode: audit_only\nallowed_packages: ['   ']\n",
       "Policy error in 'config': allowed_packages contains empty or invalid entries"},
      {"mode capitalised", "mode: Strict\nallowed_packages: [x]\n",
       "YAML parse error: unknown variant `Strict`, expected one of `strict`, `audit_only` or `disabled` at line 1 "
       "column 7"},
      {"severity in lower case", "allowed_packages: [x]\nblocked_patterns: [{pattern: a, reason: b, severity: high}]\n",
       "YAML parse error: unknown variant `high`, expected one of `Critical`, `High`, `Medium` or `Low` at line 2 "
       "column 54"},
      {"repeated mode", "mode: strict\nmode: audit_only\nallowed_packages: [x]\n",
       "YAML parse error: duplicate field `mode` at line 2 column 1"},
      {"pattern without reason", "allowed_packages: [x]\nblocked_patterns:\n  - pattern: a\n",
       "YAML parse error: missing field `reason` at line 3 column 5"},
      {"pattern missing both names pattern", "allowed_packages: [x]\nblocked_patterns:\n  - severity: Low\n",
       "YAML parse error: missing field `pattern` at line 3 column 5"},
      {"known typo without typos", "allowed_packages: [x]\ntypo_detection: {known_typos: [{actual: a}]}\n",
       "YAML parse error: missing field `typos` at line 2 column 32"},
      {"record given null", "allowed_packages: [x]\natlas: ~\n",
       "YAML parse error: invalid type: null, expected struct AtlasConfig at line 2 column 8"},
      {"typo settings as a list", "allowed_packages: [x]\ntypo_detection: []\n",
       "YAML parse error: invalid type: sequence, expected struct TypoDetectionConfig at line 2 column 17"},
      {"pattern as a bare text", "allowed_packages: [x]\nblocked_patterns: [pickle]\n",
       "YAML parse error: invalid type: string \"pickle\", expected struct BlockedPattern at line 2 column 20"},
      {"known typo as a text", "allowed_packages: [x]\ntypo_detection: {known_typos: [a]}\n",
       "YAML parse error: invalid type: string \"a\", expected struct KnownTypo at line 2 column 32"},
      {"root is a list", "- a\n", "YAML parse error: invalid type: sequence, expected struct Policy at line 1 column 1"},
      {"allow list as a text", "allowed_packages: requests\n",
       "YAML parse error: invalid type: string \"requests\", expected a sequence at line 1 column 19"},
      {"negative distance", "allowed_packages: [x]\ntypo_detection: {max_edit_distance: -1}\n",
       "YAML parse error: invalid value: integer `-1`, expected a non-negative integer at line 2 column 37"},
      {"syntax error", "allowed_packages: [x\n", "YAML parse error: did not find expected ',' or ']'", true},
      {"two documents", "allowed_packages: [x]\n---\nallowed_packages: [y]\n",
       "YAML parse error: deserializing from YAML containing more than one document is not supported"},
      {"deep nesting", nullptr, "YAML parse error: nesting deeper than 128 levels", true},
      {"billion laughs", nullptr, "YAML parse error: aliases expand to more than 10000 nodes", true},
  };
  for (const auto& c : cases) {
    // Cases with a null text build their document in the branches below.
    std::string text = c.text ? c.text : "";
    if (std::string_view(c.name) == "deep nesting") {
      // This nests 5000 flow sequences, far past the 128-level limit named in the expected
      // message.
      text = "allowed_packages: [x]\ninternal_prefixes: " + std::string(5000, '[') + std::string(5000, ']') + "\n";
    } else if (std::string_view(c.name) == "billion laughs") {
      // Each later anchor lists ten aliases of the previous one. So b expands to 100 scalars, c to
      // 1000 and e to 100000, already past the 10000-node budget long before i.
      text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
      for (char n = 'b'; n <= 'i'; ++n) {
        text += std::string(1, n) + ": &" + n + " [";
        // The first alias has no leading comma, and char(n - 1) names the previous anchor, for
        // example *a inside b.
        for (int k = 0; k < 10; ++k) text += std::string(k ? ", *" : "*") + char(n - 1);
        text += "]\n";
      }
      // Pointing allowed_packages at *i makes the full expansion part of the policy document.
      text += "allowed_packages: *i\n";
    }
    auto policy = accept(text);
    ASSERT_FALSE(policy) << c.name;
    const std::string shown = policy.error().to_string();
    if (c.partial) {
      // Only a prefix is compared, because the rest of the message, such as the location, is not
      // pinned.
      EXPECT_TRUE(shown.starts_with(c.display)) << c.name << ": " << shown;
    } else {
      EXPECT_EQ(shown, c.display) << c.name;
    }
  }
}

TEST(PolicyFile, NormalizePackageName) {
  // A name is cut at the first version marker or extras bracket, and surrounding whitespace is
  // trimmed, including non-breaking and ideographic spaces. For example, "name ~=1.0" becomes
  // "name" because the space before ~= is trimmed too. ">=1.0" is returned unchanged because no
  // name comes before the marker. Dots are kept.
  const std::pair<const char*, const char*> cases[] = {
      {"requests>=2.31", "requests"}, {"  numpy  ", "numpy"}, {"uvicorn[standard]", "uvicorn"},
      {"name ~=1.0", "name"},         {">=1.0", ">=1.0"},    {"a!=1", "a"},
      {"", ""},                       {" \t ", ""},          {"\u00a0pkg\u3000", "pkg"},
      {"os.path", "os.path"},
  };
  // Streaming in labels which input failed.
  for (const auto& [in, out] : cases) EXPECT_EQ(qorra_firewall::normalize_package_name(in), out) << in;
}

}  // namespace
