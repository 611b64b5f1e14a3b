#include "read_text_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "qorra_core/error.hpp"
#include "qorra_core/utf8.hpp"

namespace qorra_firewall {

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  // The OS would silently stop at an embedded NUL and open a different file.
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(std::string("file name contained an unexpected NUL byte"));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(qorra_core::os_error_text(errno));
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
  }
  ::close(fd);
  if (!qorra_core::is_valid_utf8(data)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return data;
}

}  // namespace qorra_firewall
