/*
 * Tests PathAccessPolicy and the free functions that apply the same SecurityConfig rules.
 * is_allowed judges the path text alone, relative to the root or absolute. is_real_path_allowed
 * and check_real_path resolve links on disk before judging. read opens a file only when it passes
 * and otherwise returns an AtlasError. RealPathTest builds a project tree and a separate directory
 * outside it, joined by symlinks, plus a FIFO. read_regular_file is checked for its size limit and
 * for targets that are not regular files.
 */
#include "qorra_atlas/scanner/path_access.hpp"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "qorra_atlas/scanner/regular_file.hpp"

namespace {

using qorra_atlas::scanner::PathAccessPolicy;
using qorra_atlas::scanner::read_regular_file;
using qorra_core::AtlasError;
using qorra_core::SecurityConfig;
using scanner_test::TempTree;

struct AccessCase {
  std::string path;
  bool allowed;
};

// Each case is traced by its path, so a failure names the path it came from.
void expect_cases(const PathAccessPolicy& policy, std::initializer_list<AccessCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(policy.is_allowed(c.path), c.allowed);
  }
}

TEST(PathAccess, DefaultRules) {
  const PathAccessPolicy policy("/home/u/proj", SecurityConfig::defaults());
  // Denied directory names match any component, including the last. Extensions compare
  // case-sensitively. ".env" variants, password-like names and key files are denied by name.
  expect_cases(policy, {
                           {"pkg/mod.py", true},
                           {"/home/u/proj/pkg/mod.py", true},
                           {"secrets/x.py", false},
                           {"a/b/secrets/c.py", false},
                           {"pkg/secrets", false},  // a file named like a denied directory
                           {"a/.ssh/config", false},
                           {"server.pem", false},
                           {"SERVER.PEM", true},    // extensions compare case-sensitively
                           {"archive.tar.gz", true},
                           {".env", false},
                           {"deploy/.env.local", false},
                           {"settings_password_reset.py", false},
                           {"keys/id_rsa.pub", false},
                           {"notes.secret", false},
                       });
}

TEST(PathAccess, PathsOutsideTheRootAreDenied) {
  const PathAccessPolicy policy("/home/u/proj", SecurityConfig::defaults());
  // The explicit lengths keep the bytes after '\0'. Both texts are denied, whether ".pem" follows
  // the NUL or nothing does.
  expect_cases(policy, {
                           {"../x.py", false},
                           {"pkg/../../x.py", false},
                           {"pkg/../mod.py", false},  // any ".." is refused, even one that stays inside
                           {"/etc/passwd", false},
                           {"/home/u/projX/a.py", false},  // compared by component, not by prefix
                           {"/home/u", false},
                           {"./pkg//mod.py", true},
                           {std::string("pkg/mod.py\0.pem", 15), false},
                           {std::string("pkg/mod.py\0", 11), false},
                       });
}

TEST(PathAccess, StrictModeAllowsListedExtensionsOnly) {
  SecurityConfig strict = SecurityConfig::defaults();
  strict.strict_mode = true;
  // With the default allow-list, names with no extension or an empty one are denied.
  expect_cases(PathAccessPolicy("/p", strict), {
                                                   {"data.csv", false},
                                                   {"README.md", true},
                                                   {"pkg/mod.py", true},
                                                   {"Makefile", false},  // no extension
                                                   {"trailing.", false},  // empty extension
                                               });
  // An empty allow-list stops strict mode from filtering on extension at all.
  strict.allowed_extensions.clear();
  expect_cases(PathAccessPolicy("/p", strict), {{"data.csv", true}, {"Makefile", true}});
  // Listing "" admits extensionless names such as Makefile, while "csv" is still missing.
  strict.allowed_extensions = {"py", ""};
  expect_cases(PathAccessPolicy("/p", strict), {{"Makefile", true}, {"data.csv", false}});
}

TEST(PathAccess, InvalidPatternFailsClosedAfterEarlierPatterns) {
  SecurityConfig rules = SecurityConfig::defaults();
  // "[abc" does not compile. The earlier "*.secret" still applies, but the bad pattern causes
  // every path to be denied, even pkg/mod.py.
  rules.denied_file_patterns = {"*.secret", "[abc", "*.never"};
  expect_cases(PathAccessPolicy("/p", rules), {
                                                  {"pkg/mod.py", false},
                                                  {"x.secret", false},
                                                  {"secrets/a.py", false},
                                              });
}

TEST(PathAccess, OneShotFormsMatchThePolicy) {
  const auto rules = SecurityConfig::defaults();
  EXPECT_TRUE(qorra_atlas::scanner::is_path_allowed("/p", rules, "a/b.py"));
  EXPECT_FALSE(qorra_atlas::scanner::is_path_allowed("/p", rules, "a/.env"));
}

// Links are judged where they really lead, for every file that is opened.
class RealPathTest : public ::testing::Test {
 protected:
  // A separate TempTree, so its files really lie outside tree's root.
  TempTree outside;
  TempTree tree;
  void SetUp() override {
    outside.write("id_rsa", "PRIVATE KEY\n");
    outside.write("plain.py", "x = 1\n");
    tree.write("pkg/real.py", "print('hi')\n");
    tree.write("secrets/key.py", "token = 1\n");
    // Absolute links out of the project, relative links into the denied secrets directory and
    // within pkg, a link to a device, and a FIFO.
    tree.symlink((outside / "id_rsa").string(), "pkg/innocent.py");
    tree.symlink((outside / "plain.py").string(), "pkg/outside.py");
    tree.symlink("../secrets/key.py", "pkg/via_link.py");
    tree.symlink("real.py", "pkg/alias.py");
    tree.symlink("../secrets", "pkg/secretdir");
    tree.symlink("/dev/zero", "pkg/zero.py");
    tree.fifo("pkg/fifo.py");
  }
};

TEST_F(RealPathTest, ResolvedPathMustLieInsideAndPassTheRules) {
  const PathAccessPolicy policy(tree.root(), SecurityConfig::defaults());
  // textual is the expected is_allowed result on the text; real is the expected result after
  // resolving links.
  struct Case {
    const char* path;
    bool textual;
    bool real;
  };
  // Every path passes on its text, so only the real-path checks catch the links. missing.py fails
  // because nothing resolves.
  const Case cases[] = {
      {"pkg/real.py", true, true},
      {"pkg/alias.py", true, true},
      {"pkg/innocent.py", true, false},  // leads out of the project to a key
      {"pkg/outside.py", true, false},
      {"pkg/via_link.py", true, false},  // leads into a denied directory
      {"pkg/secretdir/key.py", true, false},
      {"pkg/missing.py", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(policy.is_allowed(c.path), c.textual);
    EXPECT_EQ(policy.is_real_path_allowed(c.path), c.real);
    EXPECT_EQ(qorra_atlas::scanner::check_real_path(tree.root(), SecurityConfig::defaults(), c.path), c.real);
  }
}

TEST_F(RealPathTest, OpenReadsAllowedFilesAndRefusesTheRest) {
  const PathAccessPolicy policy(tree.root(), SecurityConfig::defaults());
  EXPECT_EQ(policy.read("pkg/alias.py", 1000).value(), "print('hi')\n");
  // tree / ... gives an absolute path, so read accepts both forms; 1000 is well above the content
  // size.
  EXPECT_EQ(policy.read(tree / "pkg/real.py", 1000).value(), "print('hi')\n");

  // A link to a device lies outside the project: denied before anything is opened.
  for (const char* denied : {"pkg/innocent.py", "pkg/via_link.py", "pkg/secretdir/key.py", "secrets/key.py",
                             "../x.py", "pkg/zero.py"}) {
    SCOPED_TRACE(denied);
    const auto r = policy.read(denied, 1000);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, AtlasError::Kind::Unavailable);
    // The message names the root joined with the path as given, not the link's target.
    EXPECT_EQ(r.error().message,
              "Access to '" + (tree.root() / denied).string() + "' is denied by security configuration");
  }
  // Not a regular file: refused without blocking.
  const auto fifo = policy.read("pkg/fifo.py", 1000);
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().kind, AtlasError::Kind::Io);
  // A FIFO is reported as EINVAL under Io rather than as a denial.
  EXPECT_EQ(fifo.error().os_code, EINVAL);
  const auto missing = policy.read("pkg/missing.py", 1000);
  ASSERT_FALSE(missing.has_value());
  // A missing file surfaces its OS error ENOENT.
  EXPECT_EQ(missing.error().os_code, ENOENT);
  // A limit of 5 is below the 12-byte content, so the read fails with FileTooLarge.
  const auto big = policy.read("pkg/real.py", 5);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind, AtlasError::Kind::FileTooLarge);
}

// The limit is inclusive: 10 bytes read under a limit of 10 but fail under 9, with size and max
// recorded. An empty file reads under a limit of 0.
TEST(RegularFile, ReadsNeverPassTheLimit) {
  TempTree tree;
  const auto exact = tree.write("ten.py", "0123456789");
  EXPECT_EQ(read_regular_file(exact, 10).value(), "0123456789");
  const auto over = read_regular_file(exact, 9);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, AtlasError::Kind::FileTooLarge);
  EXPECT_EQ(over.error().size, 10u);
  EXPECT_EQ(over.error().max, 9u);
  EXPECT_EQ(read_regular_file(tree.write("empty.py", ""), 0).value(), "");

  // A directory gives EISDIR and a FIFO gives EINVAL. A path with an embedded NUL also gives
  // EINVAL instead of opening "ten.py".
  const auto dir = read_regular_file(tree.mkdir("d"), 10);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().os_code, EISDIR);
  const auto fifo = read_regular_file(tree.fifo("f.py"), 10);
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().os_code, EINVAL);
  const auto nul = read_regular_file(std::string("ten.py\0x", 8), 10);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().os_code, EINVAL);
}

}  // namespace
