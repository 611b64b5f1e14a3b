#include "scan_lock.hpp"

#include <Python.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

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
  if (::lstat(lock_path.c_str(), &st) != 0) return {};
  return ScanStamp{true, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

AtlasResult<ScanLock> ScanLock::acquire(const fs::path& lock_path, bool& waited, const ScanStamp* seen) {
  waited = false;
  const int fd = open_lock_file(lock_path);
  if (fd < 0) return ScanLock(-1, State::Unavailable);
  ScanLock lock(fd, State::Held);
  const auto overtaken = [&] { return seen != nullptr && stamp(lock_path) != *seen; };
  // Polled rather than blocking in flock(): the wait must notice Ctrl-C,
  // which reaches the interpreter's handler and not this call, and a scan
  // that commits while another one is queued behind it.
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (overtaken()) return ScanLock(-1, State::Overtaken);  // `lock` closes and so releases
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
    : fd_(std::exchange(other.fd_, -1)), state_(other.state_) {}

ScanLock& ScanLock::operator=(ScanLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    state_ = other.state_;
  }
  return *this;
}

ScanLock::~ScanLock() {
  // Closing the only descriptor of the open file releases its lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qorra_atlas
