/*
 * Checks which paths the Python-file walker reports and in what order, how its ignore sources
 * combine, and how it reports failures, stops early and hands out file metadata. The ignore
 * sources are built-in directory names, extra patterns, .qorraignore, .ignore, and git's
 * .gitignore, info/exclude and global excludes file. The WalkTest fixture makes a private HOME and
 * unsets XDG_CONFIG_HOME before it creates the project tree, so global git settings come only from
 * what a test writes into `home`. config_for pairs a root with an IgnoreFilter built for that same
 * root. walk_rel runs the walk and reduces it to a set of root-relative paths, so most checks
 * ignore order; one test checks order on its own.
 */
#include "qorra_atlas/scanner/walker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;
using qorra_atlas::scanner::IgnoreFilter;
using qorra_atlas::scanner::walk_python_files;
using qorra_atlas::scanner::walk_python_files_each;
using qorra_atlas::scanner::WalkCallbacks;
using qorra_atlas::scanner::WalkControl;
using qorra_atlas::scanner::WalkedFile;
using qorra_atlas::scanner::WalkerConfig;
using qorra_atlas::scanner::WalkOutcome;
using qorra_core::AtlasError;
using scanner_test::ScopedEnv;
using scanner_test::TempTree;

// Every walk test runs with a private HOME and XDG_CONFIG_HOME, so the
// user's own git configuration never leaks in.
class WalkTest : public ::testing::Test {
 protected:
  TempTree home;
  // Declared after `home` because members are initialised in declaration order and this one reads
  // home.root().
  ScopedEnv home_env{"HOME", home.root().string()};
  ScopedEnv xdg_env = ScopedEnv::unset("XDG_CONFIG_HOME");
  TempTree tree;

  WalkerConfig config_for(const fs::path& root, std::vector<std::string> patterns = {}) {
    WalkerConfig config;
    config.root = root;
    // The extra patterns act as more ignore rules: a test below drops skipped_by_pattern.py with
    // "skipped_*". value() assumes the filter builds.
    config.filter = IgnoreFilter::create(root, patterns).value();
    return config;
  }

  // The walk's result as sorted paths relative to `root`.
  std::set<std::string> walk_rel(const fs::path& root, std::uint64_t max_size = 1000000) {
    auto config = config_for(root);
    // The default limit of 1000000 bytes is far above any file these tests write, so only the size
    // test is affected by it.
    config.max_file_size = max_size;
    const auto files = walk_python_files(config);
    // The ternary reads error() only when the walk failed.
    EXPECT_TRUE(files.has_value()) << (files ? "" : files.error().to_string());
    std::set<std::string> out;
    if (!files) return out;
    // For example root/pkg/mod.py becomes "pkg/mod.py".
    for (const auto& f : *files) out.insert(f.lexically_relative(root).string());
    return out;
  }
  std::set<std::string> walk_rel() { return walk_rel(tree.root()); }
};

using Files = std::set<std::string>;

TEST_F(WalkTest, EmptyProjectYieldsNothing) { EXPECT_EQ(walk_rel(), Files{}); }

TEST_F(WalkTest, ListsRegularPythonFilesOnly) {
  tree.write("app.py");
  tree.write("pkg/mod.py");
  tree.write("pkg/a.PY");
  tree.write(".py");
  tree.write("..py");
  tree.write("notes.txt");
  tree.write("x.py/inner.py");  // a directory named x.py is walked, not listed
  tree.write(".hidden/h.py");
  tree.write("pkg/.x.py");
  tree.symlink("app.py", "link.py");
  tree.write("other/target.py");
  tree.symlink("other", "linkdir");  // links to directories are not followed
  tree.fifo("fifo.py");
  tree.symlink("/dev/zero", "zero.py");
  tree.symlink("missing.py", "broken.py");
  // Left out are a.PY (the suffix must be lower-case), ".py" and "..py", notes.txt, everything
  // under .hidden, pkg/.x.py, the contents of linkdir, the FIFO, the link to a device and the
  // dangling link. link.py is kept under its own name, and other/target.py is listed directly
  // rather than through linkdir.
  EXPECT_EQ(walk_rel(), (Files{"app.py", "pkg/mod.py", "x.py/inner.py", "link.py", "other/target.py"}));
}

TEST_F(WalkTest, SizeLimitKeepsFilesOfExactlyTheLimit) {
  tree.write("exact.py", std::string(100, 'a'));
  tree.write("over.py", std::string(101, 'a'));
  // The limit is inclusive: the 100-byte file stays and the 101-byte one is dropped.
  EXPECT_EQ(walk_rel(tree.root(), 100), Files{"exact.py"});
}

TEST_F(WalkTest, BuiltInDirectoriesAndPatternsJudgeFilesOnly) {
  tree.write("node_modules/a/x.py");
  tree.write("src/__pycache__/y.py");
  tree.write("my_build/x.py");
  tree.write("pkg.egg-info/x.py");
  tree.write("qorra-2/x.py");
  tree.write("qorra-x/x.py");
  tree.write("pkg/api_pb2.py");
  tree.write(".qorraignore", "*_pb2.py\n");
  // node_modules, __pycache__, the .egg-info directory and qorra-2 are pruned, and api_pb2.py
  // falls to the .qorraignore pattern. my_build and qorra-x survive, so a directory name is not
  // matched as a substring.
  EXPECT_EQ(walk_rel(), (Files{"my_build/x.py", "qorra-x/x.py"}));
}

TEST_F(WalkTest, RootNamedLikeAnIgnoredDirectoryIsWalked) {
  for (const char* name : {"build", "env", ".venv", "node_modules"}) {
    SCOPED_TRACE(name);
    tree.write(std::string(name) + "/pkg/mod.py");
    // These names are pruned when they are met below a root, but when one is the root itself the
    // walk still enters it; paths come back relative to that root.
    EXPECT_EQ(walk_rel(tree / name), Files{"pkg/mod.py"});
  }
}

TEST_F(WalkTest, OrderIsDepthFirstWithEachDirectoryContiguous) {
  // Six directories with two files each, plus top.py, give the 13 files asserted below.
  for (const char* d : {"a", "a/b", "a/b/c", "d", "d/e", "f"}) {
    tree.write(std::string(d) + "/one.py");
    tree.write(std::string(d) + "/two.py");
  }
  tree.write("top.py");
  const auto files = walk_python_files(config_for(tree.root())).value();
  ASSERT_EQ(files.size(), 13u);
  // Every directory's files and subtrees form one run: once the walk has
  // left a directory it never comes back to it.
  std::vector<std::string> dirs;
  for (const auto& f : files) dirs.push_back(f.parent_path().lexically_relative(tree.root()).string());
  // `left` collects directories the walk has already finished. A later file in one of them, or
  // below one, would mean that directory's run was split.
  std::set<std::string> left;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    // Climbs from the file's directory through its ancestors. top.py's directory is "." relative
    // to the root, so the loop body never runs for it.
    for (fs::path p = dirs[i]; !p.empty() && p != "."; p = p.parent_path()) EXPECT_FALSE(left.count(p.string())) << p;
    if (i + 1 < dirs.size()) {
      // Directories of dirs[i] that dirs[i+1] is not inside are left now.
      for (fs::path p = dirs[i]; !p.empty() && p != "."; p = p.parent_path()) {
        const std::string s = p.string();
        // A directory stays open only if the next file lies in it or under it. Going from "a/b/c"
        // to "d" closes a/b/c, a/b and a, while going from "a/b/c" to "a/b" closes only a/b/c.
        if (!(dirs[i + 1] == s || dirs[i + 1].starts_with(s + "/"))) left.insert(s);
      }
    }
  }
}

TEST_F(WalkTest, IgnoreFilesOutsideAGitRepository) {
  tree.write("gen/a.py");
  tree.write("gen2/b.py");
  tree.write("tests/t.py");
  tree.write("keep/k.py");
  tree.write("keep/sub/skip.py");
  tree.write(".gitignore", "gen/\n");       // no repository: not applied
  tree.write(".ignore", "gen2/\n");
  tree.write(".qorraignore", "tests/*\n");  // gitignore rules here: prunes the tests directory
  tree.write("keep/.ignore", "sub/\n");
  // gen/ survives because .gitignore needs a repository, gen2 falls to .ignore and tests to
  // .qorraignore. keep/.ignore's "sub/" is read relative to keep, so it prunes only keep/sub.
  EXPECT_EQ(walk_rel(), (Files{"gen/a.py", "keep/k.py"}));
}

TEST_F(WalkTest, GitSourcesApplyInsideARepository) {
  tree.git_init();
  tree.write("gen/a.py");
  tree.write("local/b.py");
  tree.write("global/c.py");
  tree.write("kept.py");
  tree.write(".gitignore", "gen/\n");
  tree.write(".git/info/exclude", "local/\n");
  // With XDG_CONFIG_HOME unset, the default global excludes file is HOME/.config/git/ignore, which
  // the fixture's private HOME lets the test supply.
  home.write(".config/git/ignore", "global/\n");
  // All three git sources apply together, leaving only kept.py.
  EXPECT_EQ(walk_rel(), Files{"kept.py"});
}

TEST_F(WalkTest, GlobalExcludesFollowGitConfig) {
  tree.git_init();
  tree.write("one/a.py");
  tree.write("two/b.py");
  tree.write("three/c.py");
  {
    // XDG_CONFIG_HOME moves the default file.
    TempTree xdg;
    // ScopedEnv restores the previous state when the block ends, and the xdg tree goes away with
    // it.
    ScopedEnv env("XDG_CONFIG_HOME", xdg.root().string());
    xdg.write("git/ignore", "one/\n");
    home.write(".config/git/ignore", "two/\n");  // not the default any more
    // Only "one/" from XDG_CONFIG_HOME/git/ignore applies; the file under HOME is passed over.
    EXPECT_EQ(walk_rel(), (Files{"two/b.py", "three/c.py"}));
  }
  // core.excludesFile in ~/.gitconfig, with "~/" meaning HOME.
  home.write(".gitconfig", "[core]\n\texcludesFile = ~/my-excludes\n");
  home.write("my-excludes", "three/\n");
  // core.excludesFile replaces the default file, so the "two/" rule in HOME/.config/git/ignore no
  // longer applies and only three/ is pruned.
  EXPECT_EQ(walk_rel(), (Files{"one/a.py", "two/b.py"}));
}

TEST_F(WalkTest, PrecedenceBetweenKindsAndLevels) {
  tree.git_init();
  // .ignore decides before .gitignore.
  tree.write(".gitignore", "*.gen.py\nx.py\n");
  tree.write(".ignore", "!keep.gen.py\n");
  tree.write("drop.gen.py");
  tree.write("keep.gen.py");
  // A deeper .gitignore decides before a shallower one.
  tree.write("sub/.gitignore", "!x.py\n");
  tree.write("sub/x.py");
  tree.write("x.py");
  // .qorraignore decides before .ignore.
  tree.write("q/.ignore", "a.py\n");
  tree.write("q/.qorraignore", "!a.py\n");
  tree.write("q/a.py");
  // The exclude file yields to .gitignore; the global file to the exclude file.
  tree.write(".git/info/exclude", "ex/\n!glob/\n");
  home.write(".config/git/ignore", "glob/\nex2/\n");
  tree.write("ex/e.py");
  tree.write("glob/g.py");
  tree.write("ex2/e.py");
  // drop.gen.py and the top-level x.py fall to .gitignore. keep.gen.py is rescued by .ignore,
  // sub/x.py by the deeper .gitignore, and q/a.py by .qorraignore over q/.ignore. glob/ is rescued
  // by the exclude file's negation over the global file, while ex/ and ex2/ stay pruned.
  EXPECT_EQ(walk_rel(), (Files{"keep.gen.py", "sub/x.py", "q/a.py", "glob/g.py"}));
}

TEST_F(WalkTest, NegationReincludesHiddenEntries) {
  tree.write(".tools/t.py");
  tree.write(".other/o.py");
  tree.write(".x.py");
  tree.write(".ignore", "!.tools/\n!.x.py\n");
  // Without a negation, hidden entries stay out, as .other/o.py shows.
  EXPECT_EQ(walk_rel(), (Files{".tools/t.py", ".x.py"}));
}

TEST_F(WalkTest, AncestorIgnoreFilesApply) {
  const fs::path root = tree.mkdir("outer/proj");
  tree.write("outer/proj/skip/a.py");
  tree.write("outer/proj/gen/b.py");
  tree.write("outer/proj/keep.py");
  // An ancestor .ignore is read relative to its own directory, hence "proj/skip/" rather than
  // "skip/".
  tree.write("outer/.ignore", "proj/skip/\n");
  tree.write("outer/.gitignore", "gen/\n");  // no repository yet: not applied
  EXPECT_EQ(walk_rel(root), (Files{"gen/b.py", "keep.py"}));
  tree.git_init("outer");  // now the root lies in a repository that starts above it
  // Once outer is a repository, outer/.gitignore covers the root and gen/ is pruned too.
  EXPECT_EQ(walk_rel(root), Files{"keep.py"});
}

TEST_F(WalkTest, GitignoreAboveTheRepositoryTopIsNotApplied) {
  const fs::path root = tree.mkdir("outer/proj");
  tree.git_init("outer/proj");
  tree.write("outer/.gitignore", "gen/\n");
  tree.write("outer/proj/gen/b.py");
  // The repository begins at proj, so a .gitignore in outer lies above its top and gen/b.py stays.
  EXPECT_EQ(walk_rel(root), Files{"gen/b.py"});
}

TEST_F(WalkTest, NestedRepositoryStartsAfresh) {
  tree.git_init();
  tree.write(".gitignore", "*.gen.py\n");
  tree.write("top.gen.py");
  // inner gets its own .git, which makes it a separate repository.
  tree.git_init("inner");
  tree.write("inner/x.gen.py");
  tree.write("inner/.gitignore", "y.py\n");
  tree.write("inner/y.py");
  // The outer "*.gen.py" rule drops top.gen.py but does not reach inner/x.gen.py, while inner's
  // own .gitignore drops y.py.
  EXPECT_EQ(walk_rel(), Files{"inner/x.gen.py"});
}

TEST_F(WalkTest, FaultyAncestorIgnoreFileFailsTheWalk) {
  const fs::path root = tree.mkdir("outer/proj");
  tree.write("outer/proj/a.py");
  tree.write("outer/.ignore", "ok/\n[unclosed\n");
  const auto r = walk_python_files(config_for(root));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, AtlasError::Kind::Walk);
  EXPECT_EQ(r.error().path, root);
  EXPECT_NE(r.error().message.find("line 2"), std::string::npos) << r.error().message;
  // The same line at or below the root is only dropped.
  tree.write("outer/.ignore", "");
  tree.write("outer/proj/.ignore", "[unclosed\n");
  // Emptying the ancestor file removes the failure. The bad pattern inside the root costs only
  // that line, so a.py is still listed.
  EXPECT_EQ(walk_rel(root), Files{"a.py"});
}

TEST_F(WalkTest, UnlistableDirectoryFailsTheWalkNamingTheRoot) {
  tree.write("a.py");
  tree.write("sub/b.py");
  // Remove the directory after the root was listed but before it is entered
  // (works whatever the privileges of the test).
  WalkCallbacks callbacks;
  // Returning false keeps the walk going into the now-missing sub. The error_code overload keeps
  // remove_all from throwing on later calls, once sub is already gone.
  callbacks.should_stop = [&] {
    std::error_code ec;
    fs::remove_all(tree / "sub", ec);
    return false;
  };
  const auto r = walk_python_files_each(config_for(tree.root()), callbacks);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, AtlasError::Kind::Walk);
  // The error names the root even though sub is the directory that could not be listed.
  EXPECT_EQ(r.error().path, tree.root());
  EXPECT_TRUE(r.error().to_string().starts_with("Failed to walk directory '" + tree.root().string() + "'"))
      << r.error().to_string();

  // A process running as root ignores directory permissions, so the locked-directory case runs
  // only for other users.
  if (::geteuid() != 0) {
    tree.write("locked/c.py");
    // perms::none removes read and search rights, so locked cannot be listed.
    fs::permissions(tree / "locked", fs::perms::none);
    const auto locked = walk_python_files(config_for(tree.root()));
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().kind, AtlasError::Kind::Walk);
  }
}

TEST_F(WalkTest, FollowedLinkLoopIsReported) {
  tree.write("a/x.py");
  // a/up points back at the root, so following links would enter the root again without end.
  tree.symlink("..", "a/up");
  auto config = config_for(tree.root());
  config.follow_links = true;
  const auto r = walk_python_files(config);
  ASSERT_FALSE(r.has_value());
  // With follow_links set, the cycle ends the walk with a Walk error instead of looping.
  EXPECT_EQ(r.error().kind, AtlasError::Kind::Walk);
  // Not followed by default: no loop, one file.
  EXPECT_EQ(walk_rel(), Files{"a/x.py"});
}

TEST_F(WalkTest, CallbacksStopTheWalkAndCarryMetadata) {
  tree.write("a.py", "12345");
  tree.write("b.py");
  tree.write("c.py");
  // UTIME_OMIT leaves the access time alone. The modification time becomes exactly 1700000000
  // seconds with 0 nanoseconds.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tree / "a.py").c_str(), times, 0), 0);

  std::map<std::string, WalkedFile> seen;
  WalkCallbacks callbacks;
  callbacks.on_file = [&](const WalkedFile& f) {
    seen[f.path.filename().string()] = f;
    return WalkControl::Continue;
  };
  EXPECT_EQ(walk_python_files_each(config_for(tree.root()), callbacks).value(), WalkOutcome::Completed);
  ASSERT_EQ(seen.size(), 3u);
  // Size 5 is the byte length of "12345".
  EXPECT_EQ(seen["a.py"].identity.size, 5u);
  EXPECT_EQ(seen["a.py"].identity.mtime_secs(), 1700000000);
  // mtime_ns holds the same instant in nanoseconds: 1700000000 × 1000000000.
  EXPECT_EQ(seen["a.py"].identity.mtime_ns, 1700000000LL * 1'000'000'000LL);

  int calls = 0;
  // Returning Stop on the second file ends the walk there, so on_file runs exactly twice and the
  // outcome is Stopped.
  callbacks.on_file = [&](const WalkedFile&) { return ++calls == 2 ? WalkControl::Stop : WalkControl::Continue; };
  EXPECT_EQ(walk_python_files_each(config_for(tree.root()), callbacks).value(), WalkOutcome::Stopped);
  EXPECT_EQ(calls, 2);

  // Once should_stop answers true, the walk stops before any file is handed out, so on_file is
  // never called.
  callbacks.should_stop = [] { return true; };
  calls = 0;
  EXPECT_EQ(walk_python_files_each(config_for(tree.root()), callbacks).value(), WalkOutcome::Stopped);
  EXPECT_EQ(calls, 0);
}

// Files handed to on_file, by path relative to the root.
std::map<std::string, std::int64_t> walk_times(const WalkerConfig& config, const WalkCallbacks& base) {
  std::map<std::string, std::int64_t> seen;
  // Copies base so its newer_than and should_stop settings carry over, while on_file is replaced
  // by the recorder.
  WalkCallbacks callbacks = base;
  callbacks.on_file = [&](const WalkedFile& f) {
    // Records the modification time in whole seconds, the same unit as the newer_than bound used
    // below.
    seen[f.path.lexically_relative(config.root).string()] = f.identity.mtime_secs();
    return WalkControl::Continue;
  };
  EXPECT_EQ(walk_python_files_each(config, callbacks).value(), WalkOutcome::Completed);
  return seen;
}

TEST_F(WalkTest, NewerThanHandsOverExactlyTheNewerListedFiles) {
  // flags lets the caller pass AT_SYMLINK_NOFOLLOW, which dates a link itself rather than its
  // target.
  const auto set_time = [](const fs::path& p, std::int64_t secs, int flags = 0) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(secs), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, flags), 0) << p;
  };
  constexpr std::int64_t kBound = 1700000000;
  set_time(tree.write("old.py"), kBound - 1);
  set_time(tree.write("at_bound.py"), kBound);
  set_time(tree.write("new.py"), kBound + 1);
  set_time(tree.write("pkg/deep/new.py"), kBound + 5);
  set_time(tree.write("pkg/deep/old.py"), kBound - 5);
  set_time(tree.write("node_modules/new.py"), kBound + 1);  // ignored directory
  // 64 bytes exceeds the 32-byte limit set below.
  set_time(tree.write("big.py", std::string(64, 'x')), kBound + 1);  // over the size limit below
  set_time(tree.write(".hidden/new.py"), kBound + 1);
  set_time(tree.write("skipped_by_pattern.py"), kBound + 1);
  // A link counts with its target's time, not its own.
  const auto target = tree.write("data/target.txt");
  set_time(target, kBound + 9);
  // The link itself is dated kBound - 100 while its target is dated kBound + 9; the walk reports
  // the target's time.
  set_time(tree.symlink(target.string(), "link_new.py"), kBound - 100, AT_SYMLINK_NOFOLLOW);
  // The FIFO is newer than the bound but is not a regular file.
  tree.fifo("pipe.py");
  set_time(tree / "pipe.py", kBound + 1);

  // "skipped_*" is passed as an extra pattern and drops skipped_by_pattern.py.
  auto config = config_for(tree.root(), {"skipped_*"});
  config.max_file_size = 32;
  const auto all = walk_times(config, {});
  std::map<std::string, std::int64_t> expected;
  for (const auto& [path, mtime] : all) {
    // The comparison is strict: at_bound.py, dated exactly kBound, is left out.
    if (mtime > kBound) expected[path] = mtime;
  }
  // Only three listed files are newer. The hidden, ignored, oversized, pattern-matched and FIFO
  // entries never reach on_file at all.
  EXPECT_EQ(expected, (std::map<std::string, std::int64_t>{
                          {"new.py", kBound + 1}, {"pkg/deep/new.py", kBound + 5}, {"link_new.py", kBound + 9}}));
  WalkCallbacks newer;
  newer.newer_than = kBound;
  // newer_than must yield exactly the newer subset of the full walk, with nothing added and
  // nothing missing.
  EXPECT_EQ(walk_times(config, newer), expected);
}

TEST_F(WalkTest, DeepTreesAreWalkedWithoutKeepingDescriptors) {
  std::string rel;
  // 80 nested "d" directories; the descriptor counts below must match after the walk, so no
  // directory descriptor may outlive it.
  for (int depth = 0; depth < 80; ++depth) rel += "d/";
  tree.write(rel + "deep.py");
  tree.write("d/shallow.py");
  const auto open_descriptors = [] {
    std::size_t n = 0;
    // Counts the entries of /proc/self/fd, which is Linux-specific. The iterator's own descriptor
    // is included in both counts alike.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const std::size_t before = open_descriptors();
  EXPECT_EQ(walk_rel(), (Files{rel + "deep.py", "d/shallow.py"}));
  EXPECT_EQ(open_descriptors(), before);

  // A walk stopped halfway closes what it opened too.
  WalkCallbacks callbacks;
  callbacks.on_file = [](const WalkedFile&) { return WalkControl::Stop; };
  EXPECT_EQ(walk_python_files_each(config_for(tree.root()), callbacks).value(), WalkOutcome::Stopped);
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(WalkTest, ConfigFromTheAtlasSettings) {
  tree.write("a.py", std::string(50, 'a'));
  tree.write("b.py", std::string(10, 'b'));
  tree.write("gen/c_pb2.py");
  auto atlas = qorra_core::AtlasConfig::defaults();
  atlas.max_file_size = 20;
  atlas.ignore_patterns = {"*_pb2.py"};
  const auto config = qorra_atlas::scanner::walker_config_for(tree.root(), atlas);
  ASSERT_TRUE(config.has_value());
  // The atlas defaults leave link following and hidden entries off.
  EXPECT_FALSE(config->follow_links);
  EXPECT_FALSE(config->include_hidden);
  // a.py (50 bytes) exceeds max_file_size 20 and gen/c_pb2.py matches the pattern, which leaves
  // b.py at 10 bytes. The root is absolute, so the result is too.
  EXPECT_EQ(walk_python_files(*config).value(), std::vector<fs::path>{tree / "b.py"});
}

TEST_F(WalkTest, RelativeRootYieldsPathsJoinedToIt) {
  tree.write("pkg/mod.py");
  const fs::path old = fs::current_path();
  // The working directory is restored before any assertion, because a failing ASSERT returns early
  // and would leave it changed for later tests.
  fs::current_path(tree.root());
  const auto files = walk_python_files(config_for("pkg"));
  fs::current_path(old);
  ASSERT_TRUE(files.has_value());
  // Results keep the relative form the root was given in.
  EXPECT_EQ(*files, std::vector<fs::path>{"pkg/mod.py"});
}

}  // namespace
