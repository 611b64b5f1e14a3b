// Bounded reads of source files: regular files only, never more than the
// size limit, so a FIFO, a device or a huge file can neither block nor
// exhaust memory. The text is the one the interpreter reads from the bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "qorra_atlas/parser/python_ast.hpp"
#include "qorra_core/python_source.hpp"

namespace qorra_atlas::parser {

using qorra_core::AtlasError;
using qorra_core::AtlasResult;

namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

AtlasError read_failure(const std::filesystem::path& path, std::string_view why) {
  return AtlasError::parse(path, "Failed to read file: " + std::string(why));
}

}  // namespace

AtlasResult<std::string> read_source_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (f.fd < 0) return std::unexpected(read_failure(path, qorra_core::os_error_text(errno)));
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(read_failure(path, qorra_core::os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(read_failure(path, "not a regular file"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) return std::unexpected(AtlasError::file_too_large(path, size, max_bytes));

  std::string data;
  data.resize(static_cast<std::size_t>(size));
  std::size_t have = 0;
  while (true) {
    if (have == data.size()) {
      // The file may have grown since fstat: read on, but never past the limit.
      if (have > max_bytes) return std::unexpected(AtlasError::file_too_large(path, have, max_bytes));
      data.resize(std::min<std::uint64_t>(have + 65536, max_bytes + 1));
      if (have == data.size()) return std::unexpected(AtlasError::file_too_large(path, have, max_bytes));
    }
    const ssize_t n = ::read(f.fd, data.data() + have, data.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(read_failure(path, qorra_core::os_error_text(errno)));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  data.resize(have);
  if (have > max_bytes) return std::unexpected(AtlasError::file_too_large(path, have, max_bytes));
  return data;
}

AtlasResult<void> decode_source_file(const std::filesystem::path& path, std::string& data) {
  if (auto decoded = qorra_core::decode_python_source(data); !decoded) {
    return std::unexpected(read_failure(path, decoded.error()));
  }
  return {};
}

}  // namespace qorra_atlas::parser
