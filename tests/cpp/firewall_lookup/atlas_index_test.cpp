// The lookup over a real index of a small project, on its own and behind a
// project firewall.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "qorra_firewall/firewall.hpp"
#include "support.hpp"

namespace lookup_test {
namespace {

namespace fs = std::filesystem;
using Kind = ValidationOutcome::Kind;

// Each test gets a fresh project under `base_/project` holding a package `app.models.user` that
// defines class `User` and function `get_user`.
class AtlasIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    // The process id plus a per-process counter keep the directory distinct between tests and
    // between test processes running at once. `remove_all` clears any leftover from an earlier run
    // with the same name.
    base_ = fs::temp_directory_path() / ("qorra_lookup_" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
    fs::remove_all(base_);
    root_ = base_ / "project";
    write("app/__init__.py", "");
    write("app/models/__init__.py", "");
    write("app/models/user.py", "class User:\n    pass\n\n\ndef get_user():\n    return User()\n");
  }
  void TearDown() override { fs::remove_all(base_); }

  void write(const fs::path& rel, const std::string& text) {
    // Paths are relative to `root_`, and missing parent directories are created first.
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }

  fs::path base_;
  fs::path root_;
};

// Runs the rest of a scope in another directory.
class InDirectory {
 public:
  // The current directory is saved before the change and restored by the destructor, even if an
  // assertion ends the test early.
  explicit InDirectory(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST_F(AtlasIndexTest, DefaultSettingsSearchTheProjectNotTheWorkingDirectory) {
  const fs::path elsewhere = base_ / "elsewhere";
  fs::create_directories(elsewhere);
  InDirectory cwd(elsewhere);

  // With the default configuration, the index file is expected under `root_/.qorra/atlas.sqlite`,
  // whatever the working directory is.
  auto client = AtlasClient::for_project(root_, qorra_firewall::policy::AtlasConfig{});
  EXPECT_EQ(client->project_root(), root_);
  auto found_module = client->check_internal_import("app.models.user");
  ASSERT_TRUE(found_module) << found_module.error().to_string();
  EXPECT_EQ(found_module->kind, Kind::Allowed);
  EXPECT_TRUE(fs::exists(root_ / ".qorra" / "atlas.sqlite"));
  EXPECT_FALSE(fs::exists(elsewhere / ".qorra"));

  // A missing module is blocked, with the project's symbols named like its last segment.
  auto missing = client->check_internal_import("app.services.User");
  ASSERT_TRUE(missing);
  ASSERT_EQ(missing->kind, Kind::Blocked);
  EXPECT_EQ(missing->error->to_string(), "Internal import 'app.services.User' not found in codebase");
  // The search ignores case, so get_user is named too, after the exact name.
  EXPECT_EQ(missing->error->suggestions,
            (std::vector<std::string>{"app.models.user.User", "app.models.user.get_user"}));
}

TEST_F(AtlasIndexTest, DatabasePathNamesTheProjectByItsGrandparent) {
  struct Case {
    std::string db_path;
    fs::path project;
  };
  // A path whose grandparent directory exists names that directory as the project. A bare file
  // name such as "atlas.sqlite" gives back the root that was passed in.
  const Case cases[] = {
      {"atlas.sqlite", root_},
      {(root_ / ".qorra" / "other.sqlite").string(), root_},
      {"/srv/app/.qorra/atlas.sqlite", "/srv/app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db_path);
    qorra_firewall::policy::AtlasConfig atlas;
    atlas.db_path = c.db_path;
    EXPECT_EQ(AtlasClient::for_project(root_, atlas)->project_root(), c.project);
  }
}

TEST_F(AtlasIndexTest, FirewallRefersInternalImportsToTheIndex) {
  // Only "requests" is an allowed package, names starting with "app." go to the index, and
  // `fail_open` false turns index failures into errors.
  write(".qorra/firewall.yaml",
        "allowed_packages: [requests]\n"
        "internal_prefixes: ['app.']\n"
        "atlas:\n"
        "  fail_open: false\n");
  auto policy = qorra_firewall::load_policy_file(qorra_firewall::policy_path(root_.string()));
  ASSERT_TRUE(policy) << policy.error().to_string();
  const qorra_firewall::Firewall fw(root_.string(), AtlasClient::for_project(root_, policy->atlas));

  struct Case {
    const char* import_path;
    const char* status;
    const char* reason;
  };
  // "app.models" is allowed because it starts the module path "app.models.user". "requests" is
  // allowed without the index.
  const Case cases[] = {
      {"app.models.user", "allowed", "Import is allowed"},
      {"app.models", "allowed", "Import is allowed"},
      {"app.nothing", "blocked", "Internal import 'app.nothing' not found in codebase"},
      {"requests", "allowed", "Import is allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.import_path);
    auto check = fw.check_import(c.import_path);
    ASSERT_TRUE(check) << check.error().message;
    EXPECT_EQ(check->status, c.status);
    EXPECT_EQ(check->reason, c.reason);
  }
}

TEST_F(AtlasIndexTest, MissingProjectFailsToOpenWithTheFixedText) {
  qorra_firewall::policy::AtlasConfig atlas;
  atlas.fail_open = false;
  // The root does not exist, so opening the index fails. With `fail_open` false this becomes an
  // error result rather than a blocked outcome.
  auto client = AtlasClient::for_project(base_ / "no-such-project", atlas);
  auto r = client->check_internal_import("app.x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Policy error in 'atlas': Database error in initialize: Failed to initialize Atlas");
}

}  // namespace
}  // namespace lookup_test
