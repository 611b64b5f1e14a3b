#include "qorra_atlas/text_files.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "qorra_core/utf8.hpp"

namespace qorra_atlas {
namespace fs = std::filesystem;
using qorra_core::AtlasError;

LineReader::LineReader(LineReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      encoding_(std::move(other.encoding_)),
      pos_(other.pos_),
      len_(other.len_),
      eof_(other.eof_) {
  std::memcpy(buf_, other.buf_, len_);
}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool LineReader::refill(std::string& error) {
  ssize_t n;
  do {
    n = ::read(fd_, buf_, sizeof buf_);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    error = qorra_core::os_error_text(errno);
    return false;
  }
  pos_ = 0;
  len_ = static_cast<std::size_t>(n);
  eof_ = n == 0;
  return true;
}

LineReader::Status LineReader::next_raw(std::string& line, std::string& error) {
  line.clear();
  bool any = false;
  while (true) {
    if (pos_ == len_) {
      if (eof_) break;
      if (!refill(error)) return Status::Error;
      if (eof_) break;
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

bool LineReader::read_source_encoding(std::string& error) {
  if (pos_ == len_ && !eof_ && !refill(error)) return false;
  const std::string_view head(buf_ + pos_, len_ - pos_);
  auto found = qorra_core::find_source_encoding(head, eof_);
  if (!found) {
    // The first lines run past the buffer: read on from the start, beside
    // the buffer, so that lines are still read from where it ends.
    std::string more(head);
    while (!found) {
      const std::size_t have = more.size();
      const std::size_t want = std::max(sizeof buf_, have);  // doubling: a long line is scanned a few times only
      more.resize(have + want);
      ssize_t n;
      do {
        n = ::pread(fd_, more.data() + have, want, static_cast<off_t>(have));
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        error = qorra_core::os_error_text(errno);
        return false;
      }
      more.resize(have + static_cast<std::size_t>(n));
      found = qorra_core::find_source_encoding(more, n == 0);
    }
  }
  encoding_ = std::move(*found);
  return true;
}

LineReader::Status LineReader::next(std::string& line, std::string& error) {
  const Status s = next_raw(line, error);
  if (s != Status::Line) return s;
  if (encoding_.is_utf8()) {
    if (qorra_core::is_valid_utf8(line)) return s;
    error = "stream did not contain valid UTF-8";
    return Status::Error;
  }
  if (!encoding_.problem.empty()) {
    error = encoding_.problem;
    return Status::Error;
  }
  // One line at a time is the whole file's decoding wherever a line feed
  // byte is never part of another character, as in every codec that can
  // spell its own declaration in ASCII.
  auto decoded = qorra_core::decode_with_codec(line, encoding_.codec);
  if (!decoded) {
    error = std::move(decoded.error());
    return Status::Error;
  }
  line = std::move(*decoded);
  return s;
}

LineReader::Status LineReader::find_decoded_lines(std::string_view query, std::uint64_t cap,
                                                  std::vector<std::uint64_t>& lines, std::uint64_t& line,
                                                  std::string& error) {
  std::string text;
  for (;; ++line) {
    const Status s = next(text, error);
    if (s != Status::Line) return s;
    if (text.find(query) != std::string::npos) {
      lines.push_back(line);
      if (lines.size() >= cap) return Status::End;
    }
  }
}

namespace {

// The UTF-8 check of a run of whole lines: ASCII 32 bytes at a time, then
// the full check from the first chunk that is not plain ASCII (a character
// boundary, since all before it is ASCII).
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  for (; i + 32 <= text.size(); i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, text.data() + i, sizeof w);
    if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) break;
  }
  return qorra_core::is_valid_utf8(text.substr(i));
}

std::uint64_t count_lines(const char* from, const char* to) {
  return static_cast<std::uint64_t>(std::count(from, to, '\n'));
}

// A line as next() gives it: one carriage return before the line feed dropped.
std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// What a search for lines holding a query has found so far: the numbers of
// the lines found (at most `cap`), the number of the next line, the error.
struct LineSearch {
  enum class Step { More, Enough, Bad };

  std::string_view query;
  std::uint64_t cap;
  std::vector<std::uint64_t>& lines;
  std::uint64_t& line;
  std::string& error;

  // One line, checked and searched alone.
  Step one(std::string_view text) {
    if (!qorra_core::is_valid_utf8(text)) {
      error = "stream did not contain valid UTF-8";
      return Step::Bad;
    }
    if (text.find(query) != std::string_view::npos) {
      lines.push_back(line);
      if (lines.size() >= cap) return Step::Enough;
    }
    ++line;
    return Step::More;
  }

  // Complete lines [from, to), the last one ending in a line feed. Valid
  // text is searched as a whole: each place the query occurs names a line,
  // which is then tested alone (the query may hold a carriage return or a
  // line feed that the line itself does not); no line can hold the query
  // without the whole text holding it there.
  Step block(const char* from, const char* to) {
    if (!valid_utf8(std::string_view(from, static_cast<std::size_t>(to - from)))) return line_by_line(from, to);
    while (from < to) {
      const void* found = ::memmem(from, static_cast<std::size_t>(to - from), query.data(), query.size());
      if (found == nullptr) {
        line += count_lines(from, to);
        return Step::More;
      }
      const char* at = static_cast<const char*>(found);
      const void* before = ::memrchr(from, '\n', static_cast<std::size_t>(at - from));
      const char* start = before == nullptr ? from : static_cast<const char*>(before) + 1;
      line += count_lines(from, start);
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', static_cast<std::size_t>(to - start)));
      const std::string_view text = without_cr(std::string_view(start, static_cast<std::size_t>(nl - start)));
      if (text.find(query) != std::string_view::npos) {
        lines.push_back(line);
        if (lines.size() >= cap) return Step::Enough;
      }
      ++line;
      from = nl + 1;
    }
    return Step::More;
  }

  // Text that is not valid as a whole: line by line, each checked alone.
  Step line_by_line(const char* from, const char* to) {
    while (from < to) {
      const char* nl = static_cast<const char*>(std::memchr(from, '\n', static_cast<std::size_t>(to - from)));
      const Step step = one(without_cr(std::string_view(from, static_cast<std::size_t>(nl - from))));
      if (step != Step::More) return step;
      from = nl + 1;
    }
    return Step::More;
  }
};

}  // namespace

LineReader::Status LineReader::find_lines(std::string_view query, std::uint64_t cap,
                                          std::vector<std::uint64_t>& lines, std::uint64_t& line,
                                          std::string& error) {
  if (lines.size() >= cap) return Status::End;
  if (!encoding_.is_utf8()) return find_decoded_lines(query, cap, lines, line, error);
  using Step = LineSearch::Step;
  LineSearch search{query, cap, lines, line, error};

  std::string partial;  // the start of a line that runs past the buffer
  bool in_line = false;
  while (true) {
    if (pos_ == len_) {
      if (eof_) break;
      if (!refill(error)) return Status::Error;
      if (eof_) break;
    }
    const char* from = buf_ + pos_;
    const char* end = buf_ + len_;
    if (in_line) {
      const void* nl = std::memchr(from, '\n', static_cast<std::size_t>(end - from));
      if (nl == nullptr) {
        partial.append(from, end);
        pos_ = len_;
        continue;
      }
      const char* stop = static_cast<const char*>(nl);
      partial.append(from, stop);
      pos_ = static_cast<std::size_t>(stop + 1 - buf_);
      in_line = false;
      const Step step = search.one(without_cr(partial));
      partial.clear();
      if (step == Step::Bad) return Status::Error;
      if (step == Step::Enough) return Status::End;
      continue;
    }
    if (const void* last = ::memrchr(from, '\n', static_cast<std::size_t>(end - from))) {
      const char* stop = static_cast<const char*>(last) + 1;
      pos_ = static_cast<std::size_t>(stop - buf_);
      const Step step = search.block(from, stop);
      if (step == Step::Bad) return Status::Error;
      if (step == Step::Enough) return Status::End;
      from = stop;
    }
    if (from < end) {
      partial.assign(from, end);
      in_line = true;
      pos_ = len_;
    }
  }
  // A last line without a line feed keeps a trailing carriage return.
  if (in_line && search.one(partial) == Step::Bad) return Status::Error;
  return Status::End;
}

qorra_core::AtlasResult<std::string> read_span_text(LineReader& reader, const fs::path& path,
                                                    std::uint64_t line_start, std::uint64_t line_end,
                                                    std::uint64_t max_bytes) {
  std::string out, line, error;
  if (!reader.read_source_encoding(error)) {
    return std::unexpected(AtlasError::parse(path, fmt::format("Failed to read line 1: {}", error)));
  }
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
