// The summary of walked files the staleness gate compares with: what it
// folds in, and how a file changed right before the walk is told apart by
// its content when its times cannot tell.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include <unistd.h>

#include "file_summary.hpp"

namespace qorra_atlas {
namespace {
namespace fs = std::filesystem;

constexpr std::int64_t kStart = 1'700'000'000LL * 1'000'000'000LL;  // the walk began here

scanner::WalkedFile file_at(const std::string& path, std::int64_t ctime_ns) {
  scanner::WalkedFile f;
  f.path = path;
  f.identity.size = 4;
  f.identity.mtime_ns = 1'600'000'000LL * 1'000'000'000LL + 5;
  f.identity.ctime_ns = ctime_ns;
  f.identity.inode = 77;
  f.links = 1;
  return f;
}

std::string summary_of(std::initializer_list<scanner::WalkedFile> files, const std::string& root = "/p") {
  FileSummary s(root, kStart);
  for (const auto& f : files) s.add(f);
  return s.text();
}

TEST(FileSummary, OrderOfTheWalkDoesNotMatterButEveryFieldDoes) {
  const auto a = file_at("/p/a.py", kStart - 10'000'000'000);
  const auto b = file_at("/p/sub/b.py", kStart - 10'000'000'000);
  const std::string base = summary_of({a, b});
  EXPECT_EQ(summary_of({b, a}), base);
  EXPECT_TRUE(base.starts_with("1 " + std::to_string(kStart) + " 2 ")) << base;
  // The same project found under another root keeps its summary.
  auto a2 = a, b2 = b;
  a2.path = "/moved/a.py";
  b2.path = "/moved/sub/b.py";
  EXPECT_EQ(summary_of({a2, b2}, "/moved/"), base);

  const std::function<void(scanner::WalkedFile&)> changes[] = {
      [](auto& f) { f.path = "/p/c.py"; },
      [](auto& f) { f.identity.size += 1; },
      [](auto& f) { f.identity.mtime_ns += 1'000'000'000; },
      [](auto& f) { f.identity.mtime_ns += 1; },
      [](auto& f) { f.identity.ctime_ns += 1; },
      [](auto& f) { f.identity.inode += 1; },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    auto changed = a;
    changes[i](changed);
    EXPECT_NE(summary_of({changed, b}), base) << i;
  }
  EXPECT_NE(summary_of({a}), base);
}

// Summaries are stored in the index and compared with by later builds: the
// text of these files must stay this one, or every index would look changed
// (times before the epoch, whole-second status times, an inode beyond the
// signed range, a file whose times cannot vouch and that cannot be read).
TEST(FileSummary, TheTextStaysTheSameAcrossBuilds) {
  constexpr std::int64_t kSec = 1'000'000'000;
  struct Entry {
    const char* path;
    std::uint64_t size;
    std::int64_t mtime_ns, ctime_ns;
    std::uint64_t inode;
  } entries[] = {
      {"/p/a.py", 4, 1'600'000'000 * kSec + 5, 1'600'000'100 * kSec + 7, 77},
      {"/p/sub/b.py", 123456, -3 * kSec + 999'999'999, 1'650'000'000 * kSec, 1ULL << 63},
      {"/p/c.py", 0, 0, -1 * kSec + 500, 1},
      {"/p/d.py", 9, kSec + 1, 1'700'000'000 * kSec + 1, 5},
  };
  FileSummary s("/p", kStart);
  for (const auto& e : entries) {
    scanner::WalkedFile f;
    f.path = e.path;
    f.identity = FileIdentity{e.size, e.mtime_ns, e.ctime_ns, e.inode};
    s.add(f);
  }
  EXPECT_EQ(s.text(), "1 1700000000000000000 4 c5efc81439e42dae8ce38b983b7d2899");
}

class FileSummaryContent : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qorra_file_summary_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "m.py").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const char* text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string summary_with(std::int64_t ctime_ns) {
    FileSummary s(dir_.string(), kStart);
    s.add(file_at(path_, ctime_ns));
    return s.text();
  }
  fs::path dir_;
  std::string path_;
};

TEST_F(FileSummaryContent, ContentCountsOnlyWhenTheTimesCannotVouch) {
  struct Case {
    const char* name;
    std::int64_t ctime_ns;
    bool content_counts;
  } cases[] = {
      {"changed as the walk began", kStart, true},
      {"changed during the walk", kStart + 3'000'000, true},
      {"a few ticks before", kStart - 15'000'000 + 1, true},
      {"long before", kStart - 1'000'000'000 + 1, false},
      // Whole seconds only (no fraction): a later edit can keep them for up to two seconds.
      {"whole seconds, one before", kStart - 1'000'000'000, true},
      {"whole seconds, three before", kStart - 3'000'000'000, false},
  };
  for (const auto& c : cases) {
    write("aaaa");
    const std::string before = summary_with(c.ctime_ns);
    write("bbbb");  // same size, same recorded times
    EXPECT_EQ(summary_with(c.ctime_ns) != before, c.content_counts) << c.name;
  }
}

TEST(FileSummary, WalkStartOfAStoredText) {
  EXPECT_EQ(FileSummary::walk_start_of("1 123 4 00ff"), std::optional<std::int64_t>(123));
  EXPECT_EQ(FileSummary::walk_start_of("1 -5 0 00"), std::optional<std::int64_t>(-5));
  for (const char* text : {"", "2 123 4 00ff", "1 12x 4 0", "1 123", "1  123 4 0", "123 4 00ff"}) {
    EXPECT_EQ(FileSummary::walk_start_of(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace qorra_atlas
