// BLAKE3 of a file's content, read through a fixed-size buffer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>

#include "qorra_core/error.hpp"
#include "qorra_core/hash.hpp"

namespace qorra_core {
namespace {

// Large enough to keep system calls rare, small enough to be irrelevant
// beside the process's other memory.
constexpr std::size_t kReadBuffer = 64 * 1024;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::unexpected<FileHashError> os_failure(int err) {
  return std::unexpected(FileHashError{FileHashError::Kind::Os, err});
}

}  // namespace

std::string FileHashError::text() const {
  switch (kind) {
    case Kind::Os: return os_error_text(os_errno);
    case Kind::NotRegularFile: return "not a regular file";
    case Kind::Stopped: return "stopped";
  }
  return "unknown error";
}

std::expected<Digest32, FileHashError> blake3_file(const std::filesystem::path& path, KeepGoing keep_going,
                                                    void* context) noexcept {
  const auto& native = path.native();
  // The kernel would stop at the first NUL and open a different, shorter path.
  if (native.find('\0') != std::string::npos) return os_failure(EINVAL);

  // Non-blocking, so that opening a FIFO without a writer returns at once;
  // O_NOCTTY, so that a terminal device is not made ours by looking at it.
  int raw;
  do {
    raw = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return os_failure(errno);
  const Fd fd(raw);

  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return os_failure(errno);
  // A directory keeps its own error (EISDIR from the read below); anything
  // else but a regular file (FIFO, /dev/zero, a socket) could block or never
  // end, so it is refused before the first read.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return std::unexpected(FileHashError{FileHashError::Kind::NotRegularFile, 0});
  }
  if (const int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);

  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kReadBuffer]);
  if (!buffer) return os_failure(ENOMEM);

  Blake3 hasher;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.get(), kReadBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A directory opens fine and fails here with EISDIR.
      return os_failure(errno);
    }
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buffer.get(), static_cast<std::size_t>(n)));
    if (keep_going != nullptr && !keep_going(context)) {
      return std::unexpected(FileHashError{FileHashError::Kind::Stopped, 0});
    }
  }
  return hasher.finalize();
}

}  // namespace qorra_core
