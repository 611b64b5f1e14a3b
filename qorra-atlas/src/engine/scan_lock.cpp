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

// Opens (creating) the lock file without following a link: a planted link
// would have us create a file wherever it points. Non-blocking, so a FIFO in
// its place cannot stall the open. -1 when there is no usable lock file.
int open_lock_file(const fs::path& path) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(path.c_str(), flags | O_CREAT, 0644);
  // A read-only directory refuses to create, not to open what is there.
  if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    QORRA_DEBUG(kTarget, "Scan lock file unavailable, scanning without it", {"path", qorra_core::path_display(path)},
                {"error", qorra_core::os_error_text(errno)});
    return -1;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    QORRA_DEBUG(kTarget, "Scan lock file unavailable, scanning without it", {"path", qorra_core::path_display(path)},
                {"error", "not a regular file"});
    ::close(fd);
    return -1;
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
  struct stat st{};
  if (::lstat(lock_path.c_str(), &st) != 0) {
    // Made now, so that its creation by the next acquire is not taken for
    // a committed scan.
    if (errno != ENOENT) return {};
    if (const int fd = open_lock_file(lock_path); fd >= 0) ::close(fd);
    if (::lstat(lock_path.c_str(), &st) != 0) return {};
  }
  return ScanStamp{true, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

AtlasResult<ScanLock> ScanLock::acquire(const fs::path& lock_path, bool& waited, const ScanStamp* seen) {
  waited = false;
  const int fd = open_lock_file(lock_path);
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
