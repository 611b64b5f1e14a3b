#include "qorra_atlas/text_files.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "qorra_core/utf8.hpp"

namespace qorra_atlas {
namespace fs = std::filesystem;
using qorra_core::AtlasError;

LineReader::LineReader(LineReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pos_(other.pos_), len_(other.len_), eof_(other.eof_) {
  std::memcpy(buf_, other.buf_, len_);
}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

LineReader::Status LineReader::next_raw(std::string& line, std::string& error) {
  line.clear();
  bool any = false;
  while (true) {
    if (pos_ == len_) {
      if (eof_) break;
      ssize_t n;
      do {
        n = ::read(fd_, buf_, sizeof buf_);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        error = qorra_core::os_error_text(errno);
        return Status::Error;
      }
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      if (n == 0) {
        eof_ = true;
        break;
      }
    }
    any = true;
    const char* start = buf_ + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    if (nl) {
      const std::size_t take = static_cast<const char*>(nl) - start;
      line.append(start, take);
      pos_ += take + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return Status::Line;
    }
    line.append(start, len_ - pos_);
    pos_ = len_;
  }
  // A last line without a line feed keeps a trailing carriage return.
  return any ? Status::Line : Status::End;
}

LineReader::Status LineReader::next(std::string& line, std::string& error) {
  const Status s = next_raw(line, error);
  if (s == Status::Line && !qorra_core::is_valid_utf8(line)) {
    error = "stream did not contain valid UTF-8";
    return Status::Error;
  }
  return s;
}

qorra_core::AtlasResult<std::string> read_span_text(LineReader& reader, const fs::path& path,
                                                    std::uint64_t line_start, std::uint64_t line_end,
                                                    std::uint64_t max_bytes) {
  std::string out, line, error;
  std::uint64_t total = 0;
  for (std::uint64_t n = 1;; ++n) {
    if (n < line_start) {
      // Lines before the range are not decoded, so their encoding does not
      // matter; an OS read error still ends the read (retrying it could spin).
      const auto s = reader.next_raw(line, error);
      if (s == LineReader::Status::End) break;
      if (s == LineReader::Status::Error) {
        return std::unexpected(AtlasError::parse(path, fmt::format("Failed to read line {}: {}", n, error)));
      }
      continue;
    }
    if (n > line_end) break;
    const auto s = reader.next(line, error);
    if (s == LineReader::Status::End) break;
    if (s == LineReader::Status::Error) {
      return std::unexpected(AtlasError::parse(path, fmt::format("Failed to read line {}: {}", n, error)));
    }
    total += line.size() + 1;
    if (total > max_bytes) break;
    out += line;
    out += '\n';
  }
  if (out.empty()) {
    return std::unexpected(AtlasError::parse(
        path, fmt::format("Requested span {}-{} produced no content (file may be shorter)", line_start, line_end)));
  }
  return out;
}

}  // namespace qorra_atlas
