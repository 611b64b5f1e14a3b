/*
 * Opens a path as a read-only descriptor only if it is a regular file both before and after
 * opening, and records size, device and inode from fstat. RegularFile owns that descriptor: moves
 * transfer it, destruction closes it and release hands it to the caller. read_all reads the whole
 * file within a byte limit and also catches a file that grew after the open.
 */
#include "qorra_atlas/scanner/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace qorra_atlas::scanner {

using qorra_core::AtlasError;

namespace {

// Directories report EISDIR, every other non-regular type EINVAL.
int not_regular_errno(mode_t mode) { return S_ISDIR(mode) ? EISDIR : EINVAL; }

}  // namespace

qorra_core::AtlasResult<RegularFile> RegularFile::open(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos) return std::unexpected(AtlasError::io_errno(EINVAL));
  // Judge the target before opening it: opening some devices has effects of its own.
  struct stat before{};
  if (::stat(native.c_str(), &before) != 0) return std::unexpected(AtlasError::io_errno(errno));
  if (!S_ISREG(before.st_mode)) return std::unexpected(AtlasError::io_errno(not_regular_errno(before.st_mode)));
  // O_NONBLOCK: should a FIFO be swapped in after the check, the open still returns at once.
  int fd;
  do {
    fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(AtlasError::io_errno(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(AtlasError::io_errno(err));
  }
  // Checked again on the descriptor, because the path may have come to name another file after the
  // stat above.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(AtlasError::io_errno(not_regular_errno(st.st_mode)));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // Restores blocking reads for read_all; if fcntl fails, the descriptor is left as it is.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return RegularFile(fd, static_cast<std::uint64_t>(st.st_size), st.st_dev, st.st_ino);
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), dev_(other.dev_), ino_(other.ino_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The caller owns the returned descriptor, which this object no longer closes.
int RegularFile::release() { return std::exchange(fd_, -1); }

qorra_core::AtlasResult<std::string> RegularFile::read_all(std::uint64_t max,
                                                           const std::filesystem::path& path_for_errors) {
  if (size_ > max) return std::unexpected(AtlasError::file_too_large(path_for_errors, size_, max));
  std::string out;
  out.resize(static_cast<std::size_t>(size_));
  std::size_t have = 0;
  while (true) {
    // One byte of room beyond the limit tells a file that grew past it.
    if (have == out.size()) {
      if (have > max) break;
      // Growth goes in chunks of at most 64 KiB and stops at max + 1 bytes. Example: max = 100 and
      // a 100-byte file: once 100 bytes are in, room is 1, and one more byte makes have = 101,
      // reported as too large.
      const std::uint64_t room = std::min<std::uint64_t>(max + 1 - have, 64 * 1024);
      out.resize(have + static_cast<std::size_t>(std::max<std::uint64_t>(room, 1)));
    }
    const ssize_t n = ::read(fd_, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(AtlasError::io_errno(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > max) return std::unexpected(AtlasError::file_too_large(path_for_errors, have, max));
  out.resize(have);
  return out;
}

qorra_core::AtlasResult<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max) {
  auto file = RegularFile::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return file->read_all(max, path);
}

}  // namespace qorra_atlas::scanner
