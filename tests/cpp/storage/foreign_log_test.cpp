// What lies at the names of an index's log and shared memory when it is
// opened: another index file's log (one moved away while a process still has
// it open, or whose frames a killed process left) is never read or joined,
// and the index goes on in the rollback journal; the index's own log (live,
// or a killed process's that must be recovered) and a leftover that holds
// nothing are always taken.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "storage_test_support.hpp"

namespace storage_test {
namespace {

// A process of its own with a plain connection on the database at a path,
// in the log, that writes a metadata row there; then, as asked, cuts its log
// back and keeps the database open until released, or dies at once as a
// killed process does, without closing anything.
class OtherProcess {
 public:
  enum class Then { KeepOpenWithLogCutBack, DieLeavingFrames };

  OtherProcess(const fs::path& db, const std::string& key, Then then) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      sqlite3* db_handle = nullptr;
      const std::string sql = "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; "
                              "INSERT INTO metadata (key, value) VALUES ('" + key + "', 'written');" +
                              (then == Then::KeepOpenWithLogCutBack ? "PRAGMA wal_checkpoint(TRUNCATE);" : "");
      const bool ok = sqlite3_open(db.c_str(), &db_handle) == SQLITE_OK &&
                      sqlite3_exec(db_handle, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
      const char byte = ok ? 'y' : 'n';
      (void)!::write(ready[1], &byte, 1);
      if (then == Then::KeepOpenWithLogCutBack) {
        char ignored;
        (void)!::read(release[0], &ignored, 1);
        sqlite3_close(db_handle);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char byte = 'n';
    const bool got = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!got || byte != 'y') throw std::runtime_error("the other process could not write");
    if (then == Then::DieLeavingFrames) wait();
  }
  ~OtherProcess() { wait(); }

  void wait() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

class ForeignLog : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // An index at rest with two artifacts, and a copy of it, as a backup.
    {
      auto repo = open_repo();
      std::vector<Artifact> two = {artifact("a", "m.a"), artifact("b", "m.b")};
      ASSERT_TRUE(repo.upsert_artifacts(two));
    }
    backup_ = dir_ / "backup.sqlite";
    fs::copy_file(db_path_, backup_);
  }

  std::string log() const { return db_path_.string() + "-wal"; }
  std::string shared_memory() const { return db_path_.string() + "-shm"; }

  // The index file renamed away (its log keeps its names at the path), and
  // the backup put in its place.
  void put_backup_in_place_of_the_index() {
    fs::rename(db_path_, dir_ / "moved.sqlite");
    fs::copy_file(backup_, db_path_);
  }

  // What an open of the backup at the path finds, and the files it leaves.
  struct Opened {
    bool uses_log;
    std::size_t artifacts;
    std::optional<std::string> marker;
  };
  Opened open_and_write(const std::string& marker_key) {
    auto repo = open_repo();
    Opened opened{repo.uses_write_ahead_log(), 0, std::nullopt};
    auto found = repo.search("", -1);
    EXPECT_TRUE(found);
    if (found) opened.artifacts = found->size();
    auto marker = repo.get_metadata(marker_key);
    EXPECT_TRUE(marker);
    if (marker) opened.marker = *marker;
    // It writes its own file.
    EXPECT_TRUE(repo.set_metadata("opened", "yes"));
    return opened;
  }

  fs::path backup_;
};

TEST_F(ForeignLog, ALogAnotherProcessKeepsOpenForAFileMovedAwayIsNeitherReadNorJoined) {
  OtherProcess other(db_path_, "other", OtherProcess::Then::KeepOpenWithLogCutBack);
  put_backup_in_place_of_the_index();
  const FileId log_before = file_id(log());
  const FileId shared_before = file_id(shared_memory());
  ASSERT_TRUE(log_before.exists && shared_before.exists);
  ASSERT_EQ(log_before.size, 0);  // nothing but the lock on the shared memory tells

  const Opened opened = open_and_write("other");
  EXPECT_FALSE(opened.uses_log);
  EXPECT_EQ(opened.artifacts, 2u);
  EXPECT_EQ(opened.marker, std::nullopt);
  EXPECT_EQ(file_id(log()), log_before);
  EXPECT_EQ(file_id(shared_memory()), shared_before);
  other.wait();
  Connection moved = *Connection::open((dir_ / "moved.sqlite").string(), SQLITE_OPEN_READWRITE);
  EXPECT_EQ(scalar(moved, "SELECT value FROM metadata WHERE key = 'other'"), "written");
  Connection at_path = raw();
  EXPECT_EQ(integrity(at_path), "ok");
  EXPECT_EQ(scalar(at_path, "SELECT value FROM metadata WHERE key = 'opened'"), "yes");
}

TEST_F(ForeignLog, ALogOfThisProcessForAFileMovedAwayIsNeitherReadNorJoined) {
  auto holder = open_repo();
  ASSERT_TRUE(holder.uses_write_ahead_log());
  ASSERT_TRUE(holder.set_metadata("holder", "written"));
  put_backup_in_place_of_the_index();
  const FileId log_before = file_id(log());
  const FileId shared_before = file_id(shared_memory());
  ASSERT_TRUE(log_before.exists && shared_before.exists);

  const Opened opened = open_and_write("holder");
  EXPECT_FALSE(opened.uses_log);
  EXPECT_EQ(opened.artifacts, 2u);
  EXPECT_EQ(opened.marker, std::nullopt);
  EXPECT_EQ(file_id(shared_memory()), shared_before);
  // The holder goes on with its own file and log.
  ASSERT_TRUE(holder.set_metadata("holder", "again"));
  auto held = holder.get_metadata("holder");
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, "again");
}

TEST_F(ForeignLog, FramesAKilledProcessLeftForAFileMovedAwayAreNotRead) {
  {
    OtherProcess killed(db_path_, "killed", OtherProcess::Then::DieLeavingFrames);
  }
  put_backup_in_place_of_the_index();
  const FileId log_before = file_id(log());
  ASSERT_GT(log_before.size, 32);

  const Opened opened = open_and_write("killed");
  EXPECT_FALSE(opened.uses_log);
  EXPECT_EQ(opened.artifacts, 2u);
  EXPECT_EQ(opened.marker, std::nullopt);
  EXPECT_EQ(file_id(log()), log_before);
}

TEST_F(ForeignLog, ARepositoryWhoseFileMovedAwayLeavesItsLogAtThePathWithoutFrames) {
  {
    auto holder = open_repo();
    // A large write's frames are copied on a thread; its log keeps its
    // size until the next write or the close.
    const std::string large(12 << 20, 'x');
    ASSERT_TRUE(holder.set_metadata("large", large));
    holder.wait_for_checkpoint();
    ASSERT_GT(file_id(log()).size, 0);
    ASSERT_TRUE(holder.set_metadata("large", large));  // the last one, in the log only until the close
    put_backup_in_place_of_the_index();
  }
  EXPECT_EQ(file_id(log()).size, 0);
  Connection moved = *Connection::open((dir_ / "moved.sqlite").string(), SQLITE_OPEN_READWRITE);
  EXPECT_EQ(scalar(moved, "SELECT length(value) FROM metadata WHERE key = 'large'"), std::to_string(12 << 20));
  // The restored copy takes what is left at the path as its own log.
  const Opened opened = open_and_write("large");
  EXPECT_TRUE(opened.uses_log);
  EXPECT_EQ(opened.artifacts, 2u);
  EXPECT_EQ(opened.marker, std::nullopt);
}

TEST_F(ForeignLog, TheIndexsOwnLogIsAlwaysTaken) {
  struct Case {
    const char* name;
    std::function<void(std::optional<Connection>&)> make;
    std::optional<std::string> marker;
  };
  const Case cases[] = {
      // A killed process's log of this very file: the next open recovers it.
      {"killed process's log",
       [this](std::optional<Connection>&) {
         OtherProcess killed(db_path_, "own", OtherProcess::Then::DieLeavingFrames);
       },
       "written"},
      // Another connection's live log, with frames not yet in the file.
      {"live log",
       [this](std::optional<Connection>& keep) {
         keep = raw();
         exec(*keep, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; "
                     "INSERT INTO metadata (key, value) VALUES ('own', 'written')");
       },
       "written"},
      // A leftover that holds nothing, beside the file at rest.
      {"empty leftover",
       [this](std::optional<Connection>&) {
         std::ofstream(log()).flush();
         std::ofstream(shared_memory()) << std::string(32768, '\x7f');
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(db_path_);
    fs::remove(log());
    fs::remove(shared_memory());
    fs::copy_file(backup_, db_path_);
    std::optional<Connection> keep;
    c.make(keep);
    const Opened opened = open_and_write("own");
    EXPECT_TRUE(opened.uses_log);
    EXPECT_EQ(opened.artifacts, 2u);
    EXPECT_EQ(opened.marker, c.marker);
    keep.reset();
    Connection check = raw();
    EXPECT_EQ(integrity(check), "ok");
    EXPECT_EQ(scalar(check, "SELECT value FROM metadata WHERE key = 'opened'"), "yes");
  }
}

}  // namespace
}  // namespace storage_test
