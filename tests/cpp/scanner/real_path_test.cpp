#include "qorra_atlas/scanner/real_path.hpp"

#include <climits>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace fs = std::filesystem;

namespace {

using qorra_atlas::scanner::RealPathCache;
using qorra_atlas::scanner::system_real_path;
using scanner_test::TempTree;

// Asks one cache about every path, in order, and compares each answer with
// realpath(3) asked at the same moment.
void expect_same_as_realpath(const std::vector<std::string>& paths) {
  RealPathCache cache;
  for (int pass = 0; pass < 2; ++pass) {  // the second pass answers from what the first remembered
    for (const auto& path : paths) {
      SCOPED_TRACE(path);
      EXPECT_EQ(cache.resolve(path), system_real_path(path));
    }
  }
}

TEST(RealPathCache, AnswersAsRealpathDoes) {
  TempTree t;
  t.write("pkg/mod.py");
  t.write("pkg/sub/deep.py");
  t.write("outside/secret.py");
  t.write("pkg/data.txt");
  t.symlink("../outside", "pkg/linked_dir");
  t.symlink("../outside/secret.py", "pkg/linked_file.py");
  t.symlink("sub", "pkg/same_dir");
  t.symlink("missing.py", "pkg/dangling.py");
  t.symlink("loop_b", "pkg/loop_a");
  t.symlink("loop_a", "pkg/loop_b");
  const std::string r = t.root().native();
  expect_same_as_realpath({
      r + "/pkg/mod.py",
      r + "/pkg/sub/deep.py",
      r + "/pkg/linked_dir/secret.py",   // a linked directory on the way
      r + "/pkg/linked_file.py",         // the file itself a link
      r + "/pkg/same_dir/deep.py",
      r + "/pkg/dangling.py",            // fails
      r + "/pkg/loop_a/x.py",            // fails (ELOOP)
      r + "/pkg/missing.py",             // fails
      r + "/pkg/mod.py/x.py",            // a file as a directory: fails
      r + "/pkg/data.txt",
      r + "/pkg/sub",                    // a directory itself
      r + "/pkg/./mod.py",               // texts left to realpath(3)
      r + "/pkg/sub/../mod.py",
      r + "//pkg//mod.py",
      r + "/pkg/sub/",
      "relative/x.py",
      "/",
  });
}

TEST(RealPathCache, RootReachedThroughALink) {
  TempTree t;
  t.write("real/pkg/mod.py");
  t.symlink("real", "alias");
  const std::string r = t.root().native();
  expect_same_as_realpath({r + "/alias/pkg/mod.py", r + "/alias/pkg", r + "/real/pkg/mod.py"});
}

TEST(RealPathCache, PathsPastTheSystemLimitFailAsRealpathDoes) {
  // Nested deep enough that the deepest files lie past PATH_MAX.
  TempTree t;
  std::string rel;
  std::vector<std::string> paths;
  const std::string name(200, 'd');
  while (t.root().native().size() + rel.size() < PATH_MAX + 400) {
    rel += "/" + name;
    paths.push_back(t.root().native() + rel + "/m.py");
  }
  // Built a step at a time from inside, as no full path of the deepest reaches it.
  std::error_code ec;
  const fs::path cwd = fs::current_path();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    fs::current_path(i == 0 ? t.root() : fs::path(name), ec);
    ASSERT_FALSE(ec);
    fs::create_directory(name, ec);
    ASSERT_FALSE(ec);
    std::FILE* f = std::fopen((name + "/m.py").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  fs::current_path(cwd);
  EXPECT_FALSE(system_real_path(paths.back()).has_value());
  expect_same_as_realpath(paths);

  // Too deep for removal by full path: go down and remove bottom up.
  fs::current_path(t.root());
  for (std::size_t i = 0; i < paths.size(); ++i) fs::current_path(name, ec);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    fs::remove("m.py", ec);
    fs::current_path("..", ec);
    fs::remove(name, ec);
  }
  fs::current_path(cwd);
}

}  // namespace
