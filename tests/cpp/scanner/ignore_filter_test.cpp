#include "qorra_atlas/scanner/ignore_filter.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace {

using qorra_atlas::scanner::IgnoreFilter;
using scanner_test::TempTree;

struct PathCase {
  const char* path;
  bool ignored;
};

TEST(IgnoreFilter, BuiltInNamesJudgeComponentsBelowTheRoot) {
  const auto filter = IgnoreFilter::create("/home/u/proj", {});
  ASSERT_TRUE(filter.has_value());
  const PathCase cases[] = {
      {"/home/u/proj/node_modules/a/x.py", true},
      {"/home/u/proj/src/__pycache__/y.py", true},
      {"/home/u/proj/.venv/lib/z.py", true},
      {"/home/u/proj/my_build/x.py", false},  // whole components only
      {"/home/u/proj/pkg.egg-info/x.py", true},
      {"/home/u/proj/qorra-2/x.py", true},
      {"/home/u/proj/qorra-x/x.py", false},
      {"/home/u/proj/src/app.py", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(filter->is_ignored(c.path), c.ignored);
  }
}

TEST(IgnoreFilter, ProjectKeptUnderAnIgnoredNameIsStillIndexed) {
  for (const char* root : {"/srv/build/proj", "/home/u/env", "/opt/site-packages/tool"}) {
    SCOPED_TRACE(root);
    const auto filter = IgnoreFilter::create(root, {});
    ASSERT_TRUE(filter.has_value());
    EXPECT_FALSE(filter->is_ignored(std::string(root) + "/pkg/mod.py"));
    EXPECT_TRUE(filter->is_ignored(std::string(root) + "/build/mod.py"));
  }
}

TEST(IgnoreFilter, PatternsFromQorraignoreAndConfiguration) {
  TempTree tree;
  // Lines are trimmed of Unicode white space (here NBSP and U+3000 around *.gen.py).
  tree.write(".qorraignore",
             "# generated code\n\n   *_pb2.py  \r\n[bad\ntests/*\n\xC2\xA0*.gen.py\xE3\x80\x80\n");
  const auto filter = IgnoreFilter::create(tree.root(), {" x.py", "*/vendor/*", "a**b"});
  ASSERT_TRUE(filter.has_value());
  // "*_pb2.py", "tests/*" and "*.gen.py" from the file, " x.py" and "*/vendor/*" from the configuration.
  EXPECT_EQ(filter->patterns().size(), 5u);
  const auto r = tree.root().string();
  const PathCase cases[] = {
      {"/pkg/api_pb2.py", true},       // through the file name
      {"/pkg/schema.gen.py", true},
      {"/tests/test_a.py", false},     // neither the absolute text nor the name matches "tests/*"
      {"/x.py", false},                // the configured blank is part of the pattern
      {"/lib/vendor/dep.py", true},    // '*' crosses separators
      {"/pkg/mod.py", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(filter->is_ignored(r + c.path), c.ignored);
  }
}

TEST(IgnoreFilter, UnreadableOrNonUtf8QorraignoreContributesNothing) {
  TempTree tree;
  tree.write(".qorraignore", "*.py\n\xff\n");
  const auto filter = IgnoreFilter::create(tree.root(), {});
  ASSERT_TRUE(filter.has_value());
  EXPECT_TRUE(filter->patterns().empty());
  TempTree fifo_tree;
  fifo_tree.mkdir(".qorraignore");  // a directory cannot be read as a file
  EXPECT_TRUE(IgnoreFilter::create(fifo_tree.root(), {})->patterns().empty());
}

}  // namespace
