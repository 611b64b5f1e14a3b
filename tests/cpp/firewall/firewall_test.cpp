// The answers of one project's firewall, as the Python class returns them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "qorra_firewall/firewall.hpp"

namespace fs = std::filesystem;
using qorra_firewall::Firewall;
using qorra_firewall::FirewallError;

namespace {

// Creates a unique directory from a mkdtemp template and removes it on destruction. The error_code
// overload of remove_all keeps the destructor from throwing.
class TempProject {
 public:
  TempProject() {
    std::string tmpl = (fs::temp_directory_path() / "qorra_fw_XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
  }
  ~TempProject() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  // Writes text in binary mode below the root, creating parent directories first, and returns the
  // full path.
  fs::path write(const fs::path& rel, std::string_view text) const {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // The firewall reads its policy from .qorra/firewall.yaml under the project root.
  void write_policy(std::string_view text) const { write(".qorra/firewall.yaml", text); }

 private:
  fs::path root_;
};

TEST(FirewallError, DisplayAndDebugTexts) {
  struct Case {
    FirewallError error;
    const char* display;
    const char* debug;
  };
  // Each error kind has a display text and a debug text that prints the kind's name followed by
  // its fields. The io case turns errno 2 into the system message with an os error suffix.
  const Case cases[] = {
      {FirewallError::blocked_pattern("os.system.x", "os.system", "why"),
       "Package 'os.system.x' blocked by pattern 'os.system': why",
       "BlockedPattern { package: \"os.system.x\", pattern: \"os.system\", reason: \"why\" }"},
      {FirewallError::typosquat("reqeusts", "requests", 0),
       "Possible typosquatting: 'reqeusts' looks like 'requests' (distance: 0)",
       "Typosquat { package: \"reqeusts\", intended: \"requests\", distance: 0 }"},
      {FirewallError::internal_not_found("app.x", {"app.y", "app.z"}), "Internal import 'app.x' not found in codebase",
       "InternalNotFound { module: \"app.x\", suggestions: [\"app.y\", \"app.z\"] }"},
      {FirewallError::policy_error("config", "No allowed packages in strict mode"),
       "Policy error in 'config': No allowed packages in strict mode",
       "PolicyError { config_path: \"config\", reason: \"No allowed packages in strict mode\" }"},
      {FirewallError::analysis_error("a.py", "bad"), "Analysis error in 'a.py': bad",
       "AnalysisError { file: \"a.py\", reason: \"bad\" }"},
      {FirewallError::rules_not_found("/r"), "Rules file not found: /r", "RulesNotFound { path: \"/r\" }"},
      {FirewallError::invalid_rule("n", "r"), "Invalid rule 'n': r", "InvalidRule { name: \"n\", reason: \"r\" }"},
      {FirewallError::yaml_parse({"duplicate field `mode`", {2, 1}}),
       "YAML parse error: duplicate field `mode` at line 2 column 1",
       "YamlParse(Error { message: \"duplicate field `mode`\", line: 2, column: 1 })"},
      {FirewallError::io(2), "Firewall I/O error: No such file or directory (os error 2)",
       "Io(Error { code: 2, message: \"No such file or directory (os error 2)\" })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(Firewall, MissingPolicyFileFallsBackToDefaults) {
  TempProject project;
  // The root is an empty temporary directory, so no policy file exists.
  const Firewall fw(project.root().string());
  ASSERT_TRUE(fw.load_error());
  // The load error is kept for reporting while the firewall runs on defaults. It names the full
  // policy path and the OS error.
  const std::string shown = fw.load_error()->to_string();
  EXPECT_TRUE(shown.starts_with("Policy error in '" + (project.root() / ".qorra/firewall.yaml").string() + "': "))
      << shown;
  EXPECT_TRUE(shown.ends_with("No such file or directory (os error 2)")) << shown;
  EXPECT_EQ(fw.policy(), qorra_firewall::Policy::production_defaults());

  const auto rules = fw.list_rules();
  // With no file at all, config_path is empty, whereas a rejected file keeps its path, as the next
  // test shows.
  EXPECT_EQ(rules.config_source, "production_defaults");
  EXPECT_EQ(rules.config_path, "");
  EXPECT_EQ(rules.allowed_packages.size(), 120u);
  ASSERT_EQ(rules.blocked_patterns.size(), 27u);
  // The default pattern at index 6 is compile, with High severity.
  EXPECT_EQ(rules.blocked_patterns[6].pattern, "compile");
  EXPECT_EQ(rules.blocked_patterns[6].severity, "High");
  EXPECT_EQ(rules.internal_prefixes.size(), 3u);
  // list_rules reports the mode as strict, while policy_info below reports the same mode as
  // Strict.
  EXPECT_EQ(rules.policy_mode, "strict");
  EXPECT_EQ(rules.version, "2.0");

  const auto info = fw.policy_info();
  EXPECT_EQ(info.version, "2.0");
  EXPECT_EQ(info.mode, "Strict");
  EXPECT_EQ(info.allowed_packages_count, 120u);
  EXPECT_EQ(info.blocked_patterns_count, 27u);
  EXPECT_EQ(info.internal_prefixes_count, 3u);
  EXPECT_TRUE(info.typo_detection_enabled);
  EXPECT_TRUE(info.atlas_enabled);
  EXPECT_EQ(info.config_source, "production_defaults");

  // repr shows the root exactly as given, together with the mode in lower case.
  EXPECT_EQ(Firewall("/tmp/p").repr(), "Firewall(project_root='/tmp/p', mode='strict')");
}

TEST(Firewall, PolicyFileUsedOrRejected) {
  TempProject project;
  const std::string policy_path = (project.root() / ".qorra/firewall.yaml").string();

  // Allowed packages keep version specifiers and duplicates as written, and the second pattern
  // sets its own reason and severity.
  project.write_policy(
      "mode: audit_only\nallowed_packages: [requests>=2, requests]\n"
      "blocked_patterns: [{pattern: a, reason: b}, {pattern: a, reason: c, severity: Low}]\n");
  const Firewall used(project.root().string());
  EXPECT_FALSE(used.load_error());
  EXPECT_EQ(used.policy_mode(), "audit_only");
  EXPECT_EQ(used.allowed_packages(), (std::vector<std::string>{"requests>=2", "requests"}));
  const auto patterns = used.blocked_patterns();  // a repeated pattern is listed once per entry
  ASSERT_EQ(patterns.size(), 2u);
  EXPECT_EQ(patterns[1].reason, "c");
  EXPECT_EQ(patterns[1].severity, "Low");
  const auto info = used.policy_info();
  // A file without a version reports 1.0, where the defaults report 2.0.
  EXPECT_EQ(info.version, "1.0");
  EXPECT_EQ(info.mode, "AuditOnly");
  EXPECT_EQ(info.allowed_packages_count, 2u);
  EXPECT_EQ(info.config_source, "file");
  EXPECT_EQ(info.config_path, policy_path);

  // Rejected files fall back: the defaults are reported as the source, the file's path stays.
  const std::pair<const char*, const char*> rejected[] = {
      {"allowed_packages: []\n", "Policy error in 'config': No allowed packages in strict mode"},
      {"mode: [\n", "YAML parse error: "},
      {"allowed_packages: [x]\n\xff\n", "stream did not contain valid UTF-8"},
  };
  // A file with no mode is strict, so an empty allowed list is refused with a message naming
  // 'config' rather than the path. Broken YAML and a non-UTF-8 byte are refused too.
  for (const auto& [text, error] : rejected) {
    project.write_policy(text);
    const Firewall fw(project.root().string());
    ASSERT_TRUE(fw.load_error()) << text;
    EXPECT_NE(fw.load_error()->to_string().find(error), std::string::npos) << fw.load_error()->to_string();
    EXPECT_EQ(fw.policy(), qorra_firewall::Policy::production_defaults());
    EXPECT_EQ(fw.list_rules().config_source, "production_defaults");
    // The rejected file's path is still reported even though the defaults are in force.
    EXPECT_EQ(fw.list_rules().config_path, policy_path);
    EXPECT_EQ(fw.policy_info().config_source, "production_defaults");
  }

  // A directory where the file should be.
  fs::remove(project.root() / ".qorra/firewall.yaml");
  // Reading a directory fails with EISDIR, shown as os error 21, and the firewall falls back to
  // defaults as it does for an absent file.
  fs::create_directory(project.root() / ".qorra/firewall.yaml");
  const Firewall dir(project.root().string());
  ASSERT_TRUE(dir.load_error());
  EXPECT_EQ(dir.load_error()->to_string(), "Policy error in '" + policy_path + "': Is a directory (os error 21)");
  EXPECT_EQ(dir.policy_info().config_source, "production_defaults");
  EXPECT_EQ(dir.policy_info().config_path, policy_path);

  // A root with an embedded NUL never reads a policy from the truncated path.
  project.write_policy("mode: audit_only\n");
  // The part of the root before the NUL is the real project, which holds an audit_only policy.
  // Staying strict shows that path was never read.
  const Firewall nul(project.root().string() + std::string(1, '\0') + "x");
  ASSERT_TRUE(nul.load_error());
  EXPECT_EQ(nul.policy_mode(), "strict");
  EXPECT_EQ(nul.list_rules().config_source, "production_defaults");
}

TEST(Firewall, CheckImportAndCheckImports) {
  // No policy exists at this root, so every check uses the production defaults.
  const Firewall fw("/nonexistent/project");
  struct Case {
    const char* text;
    bool allowed;
    const char* status;
    const char* reason;
    const char* suggestion;
    const char* short_reason;
  };
  // Each row gives the single-import answer and the shorter reason that check_imports returns for
  // the same import.
  const Case cases[] = {
      {"os", true, "allowed", "Import is allowed", "", "Import is allowed"},
      {"os.system", false, "blocked",
       "Package 'os.system' blocked by pattern 'os.system': Shell injection vulnerability, command execution", "",
       "Package 'os.system' blocked by pattern 'os.system': Shell injection vulnerability, command execution"},
      {"reqeusts", false, "typosquat", "Possible typosquat of 'requests' (distance: 0)", "requests",
       "Possible typosquat of 'requests'"},
      {"app.models", false, "unknown", "Unknown package - not in allowed list", "", "Unknown package"},
  };
  std::vector<std::string> texts;
  for (const auto& c : cases) {
    auto r = fw.check_import(c.text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->allowed, c.allowed) << c.text;
    EXPECT_EQ(r->status, c.status) << c.text;
    EXPECT_EQ(r->reason, c.reason) << c.text;
    EXPECT_EQ(r->suggestion, c.suggestion) << c.text;
    texts.emplace_back(c.text);
  }
  // The batch keeps input order and names each import, but reports the short reason instead of the
  // full one.
  auto list = fw.check_imports(std::span<const std::string>(texts));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), std::size(cases));
  for (std::size_t i = 0; i < list->size(); ++i) {
    EXPECT_EQ((*list)[i].import_path, cases[i].text);
    EXPECT_EQ((*list)[i].allowed, cases[i].allowed);
    EXPECT_EQ((*list)[i].status, cases[i].status);
    EXPECT_EQ((*list)[i].reason, cases[i].short_reason);
  }
  // An empty batch succeeds with an empty list.
  EXPECT_TRUE(fw.check_imports(std::span<const std::string>())->empty());
}

// A lookup that refuses every internal import, used to check that lookup errors come back as call
// errors rather than as verdicts.
class FailingLookup : public qorra_firewall::InternalImportLookup {
 public:
  std::expected<qorra_firewall::ValidationOutcome, FirewallError> check_internal_import(std::string_view) override {
    return std::unexpected(FirewallError::policy_error("atlas", "Atlas circuit breaker open"));
  }
};

TEST(Firewall, LookupErrorsBecomeCallErrors) {
  TempProject project;
  // The app. prefix sends app.db to the lookup, while x is an allowed package.
  project.write_policy("allowed_packages: [x]\ninternal_prefixes: [app.]\n");
  project.write("src.py", "import x\nimport app.db\n");
  const Firewall fw(project.root().string(), std::make_shared<FailingLookup>());
  const std::string expected = "Policy error in 'atlas': Atlas circuit breaker open";
  EXPECT_EQ(fw.check_import("app.db").error().message, expected);
  const std::vector<std::string> texts = {"x", "app.db"};
  // One failing import fails the whole batch, even though x alone would pass.
  EXPECT_EQ(fw.check_imports(std::span<const std::string>(texts)).error().message, expected);
  // analyze_file also stops with the lookup's error, because the file imports app.db.
  EXPECT_EQ(fw.analyze_file((project.root() / "src.py").string()).error().message, expected);
}

TEST(Firewall, AnalyzeFile) {
  TempProject project;
  const Firewall fw(project.root().string());
  // Six imports: the comma line counts as two, each other import line as one, and the blank line
  // as none.
  const fs::path file = project.write("m.py",
                                      "import os, yaml\n"
                                      "from os import system\n"
                                      "import pickle\n"
                                      "\n"
                                      "from . import views\n"
                                      "import numpi as np\n");
  auto a = fw.analyze_file(file.string());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->file_path, file.string());
  EXPECT_EQ(a->imports_found, 6u);
  EXPECT_FALSE(a->passed);
  // There are three violations, in file order. os and yaml pass, and from os import system is not
  // flagged, so the check uses the module os and not os.system.
  ASSERT_EQ(a->violations.size(), 3u);
  EXPECT_EQ(a->violations[0].import_path, "pickle");
  // Line numbers are 1-based and count the blank line.
  EXPECT_EQ(a->violations[0].line, 3u);
  EXPECT_EQ(a->violations[0].status, "blocked");
  // A blocked import carries no suggestion, unlike a typosquat.
  EXPECT_EQ(a->violations[0].suggestion, std::nullopt);
  // A relative import is recorded as "." and, not being a listed package, is unknown.
  EXPECT_EQ(a->violations[1].import_path, ".");
  EXPECT_EQ(a->violations[1].line, 5u);
  EXPECT_EQ(a->violations[1].status, "unknown");
  EXPECT_EQ(a->violations[1].reason, "Unknown package - not in allowed list");
  EXPECT_EQ(a->violations[2].import_path, "numpi");
  EXPECT_EQ(a->violations[2].status, "typosquat");
  // The typosquat reason gives the edit distance, 1 for numpi against numpy.
  EXPECT_EQ(a->violations[2].reason, "Possible typosquat of 'numpy' (distance: 1)");
  EXPECT_EQ(a->violations[2].suggestion, std::optional<std::string>("numpy"));

  // A file without imports passes with no violations.
  const fs::path clean = project.write("clean.py", "x = 1\n");
  auto c = fw.analyze_file(clean.string());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->imports_found, 0u);
  EXPECT_TRUE(c->violations.empty());
  EXPECT_TRUE(c->passed);

  auto missing = fw.analyze_file((project.root() / "nope.py").string());
  ASSERT_FALSE(missing);
  // An absent file is an error, not an analysis with zero imports.
  EXPECT_EQ(missing.error().message, "Failed to parse file: Cannot read file: No such file or directory (os error 2)");

  // An embedded NUL must not quietly name a shorter path (here an existing file).
  auto nul = fw.analyze_file(file.string() + std::string(1, '\0') + ".txt");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message, "Failed to parse file: Cannot read file: file name contained an unexpected NUL byte");

  // The second line holds invalid UTF-8 after a valid import, and the whole file is refused rather
  // than the first import being reported.
  const fs::path binary = project.write("bin.py", "import os\n\xc3\x28\n");
  auto bad = fw.analyze_file(binary.string());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("Failed to parse file: Cannot read file: ")) << bad.error().message;
}

TEST(Firewall, PopularityTyposquatCheck) {
  struct Case {
    const char* lowered;
    bool hit;
    const char* intended;
    double similarity;
  };
  // The hit similarities equal one minus one over the longer name's length: 1 - 1/5 = 0.8 for
  // numpi, 1 - 1/8 = 0.875 for requets, and 1 - 1/7 for djangoo. reqeusts is no hit here, although
  // check_import above reports it as a typosquat. Empty and dotted names never hit.
  const Case cases[] = {
      {"requests", false, "", 0.0},  // an exact match stops the search
      {"numpi", true, "numpy", 0.8},
      {"requets", true, "requests", 0.875},
      {"reqeusts", false, "", 0.0},
      {"flsk", true, "flask", 0.8},
      {".numpy", false, "", 0.0},
      {"", false, "", 0.0},
      {"djangoo", true, "django", 1.0 - 1.0 / 7.0},
      {"totally-different", false, "", 0.0},
  };
  for (const auto& c : cases) {
    const auto r = qorra_firewall::check_typosquat(c.lowered);
    EXPECT_EQ(r.is_typosquat, c.hit) << c.lowered;
    EXPECT_EQ(r.intended_package, c.intended) << c.lowered;
    EXPECT_DOUBLE_EQ(r.similarity, c.similarity) << c.lowered;
  }
  // The popular list has 26 entries in a fixed order.
  EXPECT_EQ(qorra_firewall::popular_packages().size(), 26u);
  EXPECT_EQ(qorra_firewall::popular_packages()[7], "pytorch");
}

}  // namespace
