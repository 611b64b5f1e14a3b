#include "scan_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qorra_core/logging.hpp"
#include "qorra_core/signal_wait.hpp"
#include "qorra_core/utf8.hpp"

namespace qorra_atlas {
namespace fs = std::filesystem;
using qorra_core::AtlasError;
using qorra_core::AtlasResult;

namespace {

constexpr const char* kTarget = "qorra_atlas";

// What the lock logs and returns, side by side.
constexpr const char* kLockingDirectoryText = "Scan lock file unusable, locking the index directory instead";
constexpr const char* kNoLockText = "Scan lock unavailable, scanning without it";
constexpr const char* kWaitingText = "Another scan of the index is running, waiting for it";
constexpr const char* kNoCloseTurnText = "Closing the index without a turn among its closers";
constexpr const char* kNoCreationTurnText = "Opening a new index without a turn among its creators";
constexpr const char* kCloseTurnElsewhereText = "Scan lock file unusable, closing in turn on the project directory";
constexpr const char* kInterruptedText = "interrupted while waiting for another scan of the index";
// What sits at the lock path when it cannot serve as the lock file.
constexpr const char* kSymbolicLinkText = "a symbolic link";
constexpr const char* kDirectoryText = "a directory";
constexpr const char* kNotRegularText = "not a regular file";
constexpr const char* kManyLinksText = "a file with more than one link";
constexpr const char* kCannotLockText = "cannot be locked: ";

// What sits at the lock path, when opening it failed with `err`.
std::string describe_unusable(const fs::path& path, int err) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return kSymbolicLinkText;
    if (S_ISDIR(st.st_mode)) return kDirectoryText;
    if (!S_ISREG(st.st_mode)) return kNotRegularText;
  }
  return qorra_core::os_error_text(err);
}

// Whether the opened entry at the lock path may be the lock file: null when
// it may, else what it is. Only a regular file with no other name: a hard
// link to a file elsewhere (a repository can ship one) is that file, and
// every committed scan would set its modification time.
const char* judge_lock_file(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return kNotRegularText;
  if (st.st_nlink > 1) return kManyLinksText;
  return nullptr;
}

// Opens (creating) the lock file without following a link: a planted link
// would have us create a file wherever it points. Non-blocking, so a FIFO in
// its place cannot stall the open. -1, with the reason in `why`, when the
// lock path holds no lock file that can be opened.
int open_lock_file(const fs::path& path, std::string& why, int access = O_RDONLY) {
  const int flags = access | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(path.c_str(), flags | O_CREAT, 0644);
  // A read-only directory refuses to create, not to open what is there.
  if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    why = describe_unusable(path, errno);
    return -1;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    why = qorra_core::os_error_text(errno);
  } else if (const char* unusable = judge_lock_file(st)) {
    why = unusable;
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
}

// A directory, opened for a flock. -1, with the reason in `why`, when it
// cannot be opened.
int open_directory(const fs::path& directory, std::string& why) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) why = qorra_core::os_error_text(errno);
  return fd;
}

// The directory that holds the index, in place of the lock file.
int open_index_directory(const fs::path& lock_path, std::string& why) {
  return open_directory(lock_path.parent_path(), why);
}

// What a lock is taken on: the lock file, or, when the lock path holds
// something else (a repository can ship a directory, a link, a hard link of
// a file elsewhere or a FIFO there) or the file cannot be locked, the
// directory that holds the index. No entry can replace that directory, so
// every process still locks one and the same object. The lock is a flock:
// SQLite's own locks on the index file are fcntl locks, which flock never
// meets. `fd` is -1 when neither can be opened; the errors say
// why each one is not used.
struct LockTarget {
  int fd = -1;
  bool on_directory = false;
  std::string file_error;
  std::string directory_error;
};

LockTarget open_lock_target(const fs::path& lock_path) {
  LockTarget target;
  target.fd = open_lock_file(lock_path, target.file_error);
  if (target.fd >= 0) return target;
  target.on_directory = true;
  target.fd = open_index_directory(lock_path, target.directory_error);
  return target;
}

void report_locking_directory(const fs::path& lock_path, const LockTarget& target) {
  QORRA_WARN(kTarget, kLockingDirectoryText, {"path", qorra_core::path_display(lock_path)},
             {"error", target.file_error});
}

void report_no_lock(const fs::path& lock_path, const LockTarget& target) {
  QORRA_WARN(kTarget, kNoLockText, {"path", qorra_core::path_display(lock_path)}, {"error", target.file_error},
             {"directory_error", target.directory_error});
}

std::string cannot_lock(int err) { return kCannotLockText + qorra_core::os_error_text(err); }

// The lock files this process holds, and on which thread. A scan started on
// the thread that already holds the lock (Python code run from inside a
// scan, such as a replaced `ast.parse`, scanning the same project) would
// otherwise wait for itself forever; it goes ahead as it did before there
// was a lock. Another thread of the process waits like another process.
struct HeldLock {
  dev_t device;
  ino_t inode;
  std::thread::id thread;
};
std::mutex g_held_mutex;
std::vector<HeldLock> g_held;

bool held_by_this_thread(const struct stat& st) {
  std::lock_guard guard(g_held_mutex);
  for (const HeldLock& h : g_held) {
    if (h.device == st.st_dev && h.inode == st.st_ino && h.thread == std::this_thread::get_id()) return true;
  }
  return false;
}

}  // namespace

fs::path scan_lock_path(const fs::path& db_path) {
  fs::path lock = db_path;
  lock += ".scan-lock";
  return lock;
}

ScanStamp ScanLock::stamp(const fs::path& lock_path) {
  // The object acquire() locks, judged and opened by the same rules
  // (creating the lock file now, so that its creation by the next acquire
  // is not taken for a committed scan).
  const LockTarget target = open_lock_target(lock_path);
  if (target.fd < 0) return {};
  struct stat st{};
  const bool known = ::fstat(target.fd, &st) == 0;
  ::close(target.fd);
  if (!known) return {};
  return ScanStamp{true, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

AtlasResult<ScanLock> ScanLock::acquire(const fs::path& lock_path, bool& waited, const ScanStamp* seen) {
  waited = false;
  LockTarget target = open_lock_target(lock_path);
  const auto overtaken = [&] { return seen != nullptr && stamp(lock_path) != *seen; };
  // The lock file, else the directory, else nothing: what cannot be locked
  // gives way to the next. Each acquire logs once which one it settled on,
  // when that is not the lock file.
  for (;;) {
    if (target.fd < 0) {
      report_no_lock(lock_path, target);
      return ScanLock(-1, State::Unavailable);
    }
    ScanLock lock(std::exchange(target.fd, -1), State::Held);
    struct stat st{};
    int failure = ::fstat(lock.fd_, &st) == 0 ? 0 : errno;
    if (failure == 0 && held_by_this_thread(st)) {
      // `lock` closes another descriptor of the file, which leaves the held lock alone.
      return ScanLock(-1, State::Held);
    }
    bool reported = !target.on_directory;
    // Polled rather than blocking in flock(): the wait must notice Ctrl-C,
    // which reaches the interpreter's handler and not this call, and a scan
    // that commits while another one is queued behind it.
    auto pause = std::chrono::milliseconds(2);
    while (failure == 0) {
      const bool locked = ::flock(lock.fd_, LOCK_EX | LOCK_NB) == 0;
      if (!locked && errno == EINTR) continue;
      if (!locked && errno != EWOULDBLOCK) {
        failure = errno;
        break;
      }
      // Locked, or held by another: this object serves as the lock.
      if (!std::exchange(reported, true)) report_locking_directory(lock_path, target);
      if (overtaken()) return ScanLock(-1, State::Overtaken);  // `lock` closes and so releases
      if (locked) {
        std::lock_guard guard(g_held_mutex);
        g_held.push_back({st.st_dev, st.st_ino, std::this_thread::get_id()});
        lock.registered_ = true;
        return lock;
      }
      if (!waited) {
        waited = true;
        QORRA_INFO(kTarget, kWaitingText, {"lock", qorra_core::path_display(lock_path)});
      }
      if (!qorra_core::pause_for_signals(pause)) return std::unexpected(AtlasError::io_other(kInterruptedText));
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    if (target.on_directory) {
      target.directory_error = cannot_lock(failure);
    } else {
      target.file_error = cannot_lock(failure);
      target.on_directory = true;
      target.fd = open_index_directory(lock_path, target.directory_error);
    }
  }
}

void ScanLock::mark_committed() {
  // A new modification time is the whole message; a failure only makes the
  // waiters wait for the lock itself.
  if (fd_ >= 0) (void)::futimens(fd_, nullptr);
}

ScanLock::ScanLock(ScanLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), state_(other.state_), registered_(std::exchange(other.registered_, false)) {}

ScanLock& ScanLock::operator=(ScanLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    state_ = other.state_;
    registered_ = std::exchange(other.registered_, false);
  }
  return *this;
}

ScanLock::~ScanLock() { release(); }

void ScanLock::release() {
  if (registered_) {
    struct stat st{};
    const bool known = ::fstat(fd_, &st) == 0;
    std::lock_guard guard(g_held_mutex);
    std::erase_if(g_held, [&](const HeldLock& h) {
      return known && h.device == st.st_dev && h.inode == st.st_ino && h.thread == std::this_thread::get_id();
    });
    registered_ = false;
  }
  // Closing the only descriptor of the open file releases its lock.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// Closing the descriptor releases the turn.
struct TurnFile {
  int fd;
  ~TurnFile() { ::close(fd); }
};

// Polls `try_lock` until it succeeds (the turn on `fd`), fails otherwise than
// by another holder (empty), or kTurnBudget has passed (empty). Closes `fd`
// unless it became the turn.
std::shared_ptr<void> wait_for_turn(int fd, const fs::path& path, const char* text, int (*try_lock)(int)) {
  const auto deadline = std::chrono::steady_clock::now() + kTurnBudget;
  for (;;) {
    if (try_lock(fd) == 0) return std::make_shared<TurnFile>(fd);
    const int err = errno;
    if (err == EINTR) continue;
    const bool held = err == EAGAIN || err == EACCES || err == EWOULDBLOCK;
    if (!held || std::chrono::steady_clock::now() >= deadline) {
      QORRA_DEBUG(kTarget, text, {"path", qorra_core::path_display(path)},
                  {"error", held ? std::string("another holder kept its turn") : cannot_lock(err)});
      ::close(fd);
      return nullptr;
    }
    // Holders ahead keep their turn for a few milliseconds.
    qorra_core::sleep_released(std::chrono::milliseconds(1));
  }
}

// A flock on the directory that holds the index's directory. Not the
// index's directory itself: a scan locks that one when its lock file is
// unusable, for as long as it scans. `text` says what goes ahead without it.
std::shared_ptr<void> take_project_directory_turn(const fs::path& lock_path, const char* text) {
  const fs::path directory = lock_path.parent_path().parent_path();
  std::string why;
  const int fd = open_directory(directory, why);
  if (fd < 0) {
    QORRA_DEBUG(kTarget, text, {"path", qorra_core::path_display(directory)}, {"error", why});
    return nullptr;
  }
  return wait_for_turn(fd, directory, text, [](int d) { return ::flock(d, LOCK_EX | LOCK_NB); });
}

}  // namespace

std::shared_ptr<void> take_creation_turn(const fs::path& lock_path) {
  return take_project_directory_turn(lock_path, kNoCreationTurnText);
}

std::shared_ptr<void> take_close_turn(const fs::path& lock_path) {
  std::string why;
  // Writable: an exclusive fcntl lock needs a descriptor open for writing.
  const int fd = open_lock_file(lock_path, why, O_RDWR);
  if (fd < 0) {
    QORRA_DEBUG(kTarget, kCloseTurnElsewhereText, {"path", qorra_core::path_display(lock_path)}, {"error", why});
    return take_project_directory_turn(lock_path, kNoCloseTurnText);
  }
  return wait_for_turn(fd, lock_path, kNoCloseTurnText, [](int d) {
    struct flock turn{};
    turn.l_type = F_WRLCK;
    turn.l_whence = SEEK_SET;
    turn.l_start = 0;
    turn.l_len = 1;
    return ::fcntl(d, F_OFD_SETLK, &turn);
  });
}

}  // namespace qorra_atlas
