#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "scan_lock.hpp"

namespace qorra_atlas {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CloseTurnTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "close-turn-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directory(dir_ / ".qorra");
    lock_path_ = scan_lock_path(dir_ / ".qorra" / "atlas.sqlite");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  fs::path lock_path_;
};

// Closers take turns on the lock file, creators on the project's directory.
class TurnTest : public CloseTurnTest, public testing::WithParamInterface<bool> {
 protected:
  std::shared_ptr<void> take() { return GetParam() ? take_creation_turn(lock_path_) : take_close_turn(lock_path_); }
};

TEST_P(TurnTest, ASecondTakerWaitsUntilTheFirstHasReleasedItsTurn) {
  auto first = take();
  ASSERT_TRUE(first);
  // The closers' lock file is made when missing; a creator makes nothing.
  EXPECT_EQ(fs::exists(lock_path_), !GetParam());
  auto second = std::async(std::launch::async, [&] { return take(); });
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  first.reset();
  ASSERT_EQ(second.wait_for(kTurnBudget), std::future_status::ready);
  EXPECT_TRUE(second.get());
}

TEST_P(TurnTest, NoTurnWhereTheProjectDirectoryIsGone) {
  const fs::path gone = dir_ / "gone" / ".qorra" / "atlas.sqlite.scan-lock";
  EXPECT_FALSE(GetParam() ? take_creation_turn(gone) : take_close_turn(gone));
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

// A scan whose lock file is unusable locks the index's directory for as long
// as it scans: no turn waits for it (a wait would end without a turn).
TEST_P(TurnTest, AScanLockingTheIndexDirectoryDoesNotKeepATurnFromBeingTaken) {
  fs::create_directory(lock_path_);  // unusable: the closers' turn moves to the project directory too
  const int scan = ::open(lock_path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(scan, 0);
  ASSERT_EQ(::flock(scan, LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(take());
  ::close(scan);
}

INSTANTIATE_TEST_SUITE_P(CloseAndCreation, TurnTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "creating" : "closing";
                         });

TEST_F(CloseTurnTest, AScanHoldingTheLockFileDoesNotDelayATurn) {
  const int scan = ::open(lock_path_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(scan, 0);
  ASSERT_EQ(::flock(scan, LOCK_EX | LOCK_NB), 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(take_close_turn(lock_path_));
  EXPECT_LT(std::chrono::steady_clock::now() - started, kTurnBudget / 2);
  ::close(scan);
}

// Another name of a file elsewhere, or a link, is never written or locked:
// closers then take their turn where creators take theirs, and so wait for
// each other there.
TEST_F(CloseTurnTest, WhereTheLockPathHoldsAnotherFileClosersTakeTheCreatorsTurn) {
  const fs::path outside = dir_ / "outside.txt";
  std::ofstream(outside) << "someone's file";
  for (bool hard : {false, true}) {
    fs::remove(lock_path_);
    if (hard) {
      fs::create_hard_link(outside, lock_path_);
    } else {
      fs::create_symlink(outside, lock_path_);
    }
    auto turn = take_close_turn(lock_path_);
    EXPECT_TRUE(turn) << (hard ? "hard link" : "symbolic link");
    auto creator = std::async(std::launch::async, [&] { return take_creation_turn(lock_path_); });
    EXPECT_EQ(creator.wait_for(100ms), std::future_status::timeout);
    turn.reset();
    EXPECT_TRUE(creator.get());
    // Nobody holds a lock on the outside file.
    const int fd = ::open(outside.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock probe{};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_len = 1;
    ASSERT_EQ(::fcntl(fd, F_OFD_GETLK, &probe), 0);
    EXPECT_EQ(probe.l_type, F_UNLCK);
    ::close(fd);
  }
  std::ifstream in(outside);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "someone's file");
}

}  // namespace
}  // namespace qorra_atlas
