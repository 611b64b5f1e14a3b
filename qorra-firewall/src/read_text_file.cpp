#include "read_text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "qorra_core/error.hpp"
#include "qorra_core/utf8.hpp"

namespace qorra_firewall {

namespace {

std::string too_large(std::uint64_t size, std::uint64_t max_size) {
  return fmt::format("the file is {} bytes, more than the {} bytes allowed", size, max_size);
}

}  // namespace

std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path, std::uint64_t max_size) {
  // The OS would silently stop at an embedded NUL and open a different file.
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(std::string("file name contained an unexpected NUL byte"));
  }
  // Non-blocking so that opening a FIFO cannot hang; anything but a regular
  // file or a directory (which fails on read as before) is refused: a FIFO or
  // a device could block or never end.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(qorra_core::os_error_text(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(qorra_core::os_error_text(err));
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_size) {
    ::close(fd);
    return std::unexpected(too_large(static_cast<std::uint64_t>(st.st_size), max_size));
  }
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(qorra_core::os_error_text(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > max_size) {  // grew while being read
      ::close(fd);
      return std::unexpected(too_large(data.size(), max_size));
    }
  }
  ::close(fd);
  return data;
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path, std::uint64_t max_size) {
  auto data = read_file_bytes(path, max_size);
  if (data && !qorra_core::is_valid_utf8(*data)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return data;
}


}  // namespace qorra_firewall
