// The ordered checks of the staleness gate, driven with a fake probe walk so
// that times and file lists are exact.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "qorra_atlas/staleness.hpp"

namespace qorra_atlas {
namespace {
namespace fs = std::filesystem;

std::uint64_t now_secs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A walk over fixed (path, mtime) pairs.
ProbeWalk walk_over(std::vector<std::pair<std::string, std::int64_t>> files, std::size_t* visited = nullptr) {
  return [files = std::move(files), visited](const ProbeFileVisitor& visit) {
    for (const auto& [path, mtime] : files) {
      if (visited) ++*visited;
      if (!visit(path, mtime)) return;
    }
  };
}

// A directory that is no git work tree, so the git check has no answer.
fs::path no_repo() { return fs::temp_directory_path(); }

TEST(Staleness, AgeBoundaryIsStrict) {
  const ProbeWalk none = walk_over({});
  // The clock may tick between reading it here and inside the check; retry
  // until both reads fell in the same second.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint64_t before = now_secs();
    const StalenessVerdict exact = check_staleness({std::nullopt, before - 3600, 0}, no_repo(), 3600, none);
    const StalenessVerdict over = check_staleness({std::nullopt, before - 3601, 0}, no_repo(), 3600, none);
    if (now_secs() != before) continue;
    EXPECT_TRUE(std::holds_alternative<Fresh>(exact));
    ASSERT_TRUE(std::holds_alternative<MaxAgeExceeded>(over));
    EXPECT_EQ(std::get<MaxAgeExceeded>(over).age_secs, 3601u);
    EXPECT_EQ(std::get<MaxAgeExceeded>(over).max_secs, 3600u);
    return;
  }
  FAIL() << "clock kept ticking";
}

TEST(Staleness, ScanTimeInTheFutureIsFresh) {
  EXPECT_TRUE(std::holds_alternative<Fresh>(
      check_staleness({std::nullopt, now_secs() + 100000, 0}, no_repo(), 3600, walk_over({}))));
}

TEST(Staleness, ChecksRunInOrder) {
  const ProbeWalk newer = walk_over({{"a.py", 500}});
  // never scanned wins over everything
  EXPECT_TRUE(std::holds_alternative<NoPreviousScan>(check_staleness({"abc", 0, 100}, no_repo(), 3600, newer)));
  // a newer file is reported before an exceeded age
  EXPECT_TRUE(std::holds_alternative<FilesModified>(check_staleness({std::nullopt, 1, 100}, no_repo(), 3600, newer)));
  // a stored commit that git cannot confirm (no work tree) is no evidence
  EXPECT_TRUE(std::holds_alternative<Fresh>(
      check_staleness({"abc", now_secs(), 500}, no_repo(), 3600, newer)));
}

TEST(Staleness, ProbePassesOverTimesBeforeTheEpoch) {
  EXPECT_EQ(probe_files(walk_over({{"old.py", -5}, {"b.py", 10}}), 0).newer, std::optional<std::uint64_t>(10));
  EXPECT_EQ(probe_files(walk_over({{"old.py", -5}}), 0).newer, std::nullopt);
}

TEST(Staleness, SlowWalkStillReachesTheNewerFile) {
  std::size_t visited = 0;
  const ProbeWalk slow = [&](const ProbeFileVisitor& visit) {
    for (int i = 0; i < 3; ++i) {
      // Far more than the old 50 ms budget before the newer file.
      if (i == 1) std::this_thread::sleep_for(std::chrono::milliseconds(80));
      ++visited;
      if (!visit("f.py", i == 2 ? 1000 : 1)) return;
    }
  };
  EXPECT_EQ(probe_files(slow, 100).newer, std::optional<std::uint64_t>(1000));
  EXPECT_EQ(visited, 3u);
}

TEST(Staleness, SummaryDecidesAfterACompleteWalk) {
  const auto probe = [](bool quiet, bool matches, bool& walked) {
    FileProbe p;
    p.unchanged = [quiet] { return quiet; };
    p.walk = [&walked](const ProbeFileVisitor& visit) {
      walked = true;
      visit("a.py", 10);
    };
    p.matches_summary = [matches] { return matches; };
    return p;
  };
  const StalenessInputs inputs{std::nullopt, now_secs(), 100};
  bool walked = false;
  // Notifications vouch for the files: no walk, fresh.
  EXPECT_TRUE(std::holds_alternative<Fresh>(check_staleness(inputs, no_repo(), 3600, probe(true, false, walked))));
  EXPECT_FALSE(walked);
  // No older file is newer, yet the walked files differ from the summary.
  EXPECT_TRUE(
      std::holds_alternative<FilesModified>(check_staleness(inputs, no_repo(), 3600, probe(false, false, walked))));
  EXPECT_TRUE(walked);
  EXPECT_TRUE(std::holds_alternative<Fresh>(check_staleness(inputs, no_repo(), 3600, probe(false, true, walked))));
}

}  // namespace
}  // namespace qorra_atlas
