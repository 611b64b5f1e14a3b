// BLAKE3 of a file's content, read through a fixed-size buffer.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>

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

}  // namespace

std::expected<Digest32, int> blake3_file(const std::filesystem::path& path) noexcept {
  const auto& native = path.native();
  // The kernel would stop at the first NUL and open a different, shorter path.
  if (native.find('\0') != std::string::npos) return std::unexpected(EINVAL);

  int raw;
  do {
    raw = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(errno);
  const Fd fd(raw);

  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kReadBuffer]);
  if (!buffer) return std::unexpected(ENOMEM);

  Blake3 hasher;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.get(), kReadBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A directory opens fine and fails here with EISDIR.
      return std::unexpected(errno);
    }
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buffer.get(), static_cast<std::size_t>(n)));
  }
  return hasher.finalize();
}

}  // namespace qorra_core
