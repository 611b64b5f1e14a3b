#include "scan_lock.hpp"

#include <Python.h>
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
#include "qorra_core/utf8.hpp"

namespace qorra_atlas {
namespace fs = std::filesystem;
using qorra_core::AtlasError;
using qorra_core::AtlasResult;

namespace {

constexpr const char* kTarget = "qorra_atlas";

// What sits at the lock path when it cannot serve as the lock file.
std::string describe_unusable(const fs::path& path, int err) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
  }
  return qorra_core::os_error_text(err);
}

// Opens (creating) the lock file without following a link: a planted link
// would have us create a file wherever it points. Non-blocking, so a FIFO in
// its place cannot stall the open. -1, with the reason in `why`, when the
// lock path holds no regular file that can be opened.
int open_lock_file(const fs::path& path, std::string& why) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(path.c_str(), flags | O_CREAT, 0644);
  // A read-only directory refuses to create, not to open what is there.
  if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    why = describe_unusable(path, errno);
    return -1;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "not a regular file";
    ::close(fd);
    return -1;
  }
  return fd;
}

// The descriptor a lock is taken on: the lock file, or, when the lock path
// holds something else (a repository can ship a directory, a link or a FIFO
// there), the directory that holds the index. No entry can replace that
// directory, so every process still locks one and the same object. The lock
// is a flock: SQLite's own locks on the index file are fcntl locks, which
// flock never meets. -1 when neither can be opened. `report`: log why the
// lock file is not used.
int open_lock_target(const fs::path& lock_path, bool report) {
  std::string why;
  if (const int fd = open_lock_file(lock_path, why); fd >= 0) return fd;
  const fs::path directory = lock_path.parent_path();
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  if (!report) return fd;
  if (fd >= 0) {
    QORRA_WARN(kTarget, "Scan lock file unusable, locking the index directory instead",
               {"path", qorra_core::path_display(lock_path)}, {"error", why});
  } else {
    QORRA_DEBUG(kTarget, "Scan lock file unavailable, scanning without it", {"path", qorra_core::path_display(lock_path)},
                {"error", qorra_core::os_error_text(errno)});
  }
  return fd;
}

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

// Sleeps with the interpreter lock released when this thread holds it, and
// then lets the interpreter run its signal handlers. False when one raised.
bool pause_and_check_signals(std::chrono::milliseconds pause) {
  const bool holds_interpreter = Py_IsInitialized() && PyGILState_Check();
  if (!holds_interpreter) {
    std::this_thread::sleep_for(pause);
    return true;
  }
  PyThreadState* state = PyEval_SaveThread();
  std::this_thread::sleep_for(pause);
  PyEval_RestoreThread(state);
  return PyErr_CheckSignals() == 0;
}

}  // namespace

fs::path scan_lock_path(const fs::path& db_path) {
  fs::path lock = db_path;
  lock += ".scan-lock";
  return lock;
}

ScanStamp ScanLock::stamp(const fs::path& lock_path) {
  // The object acquire() locks, opened the same way (creating the lock file
  // now, so that its creation by the next acquire is not taken for a
  // committed scan).
  const int fd = open_lock_target(lock_path, false);
  if (fd < 0) return {};
  struct stat st{};
  const bool known = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!known) return {};
  return ScanStamp{true, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

AtlasResult<ScanLock> ScanLock::acquire(const fs::path& lock_path, bool& waited, const ScanStamp* seen) {
  waited = false;
  const int fd = open_lock_target(lock_path, true);
  if (fd < 0) return ScanLock(-1, State::Unavailable);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return ScanLock(-1, State::Unavailable);
  }
  if (held_by_this_thread(st)) {
    ::close(fd);  // another descriptor of the file: closing it leaves the held lock alone
    return ScanLock(-1, State::Held);
  }
  ScanLock lock(fd, State::Held);
  const auto overtaken = [&] { return seen != nullptr && stamp(lock_path) != *seen; };
  // Polled rather than blocking in flock(): the wait must notice Ctrl-C,
  // which reaches the interpreter's handler and not this call, and a scan
  // that commits while another one is queued behind it.
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (overtaken()) return ScanLock(-1, State::Overtaken);  // `lock` closes and so releases
      std::lock_guard guard(g_held_mutex);
      g_held.push_back({st.st_dev, st.st_ino, std::this_thread::get_id()});
      lock.registered_ = true;
      return lock;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      QORRA_DEBUG(kTarget, "Scan lock unavailable, scanning without it",
                  {"path", qorra_core::path_display(lock_path)}, {"error", qorra_core::os_error_text(errno)});
      return ScanLock(-1, State::Unavailable);
    }
    if (overtaken()) return ScanLock(-1, State::Overtaken);
    if (!waited) {
      waited = true;
      QORRA_INFO(kTarget, "Another scan of the index is running, waiting for it",
                 {"lock", qorra_core::path_display(lock_path)});
    }
    if (!pause_and_check_signals(pause)) {
      return std::unexpected(AtlasError::io_other("interrupted while waiting for another scan of the index"));
    }
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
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

}  // namespace qorra_atlas
