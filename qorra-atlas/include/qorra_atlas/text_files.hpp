// Line-by-line reading of project files: plain-text search and span reads.
//
// Files are never read whole: a buffered reader with an 8192-byte buffer
// yields one line at a time (without its line feed and a carriage return
// directly before it), and reading stops as soon as the caller has what it
// needs. Every line must be valid UTF-8, or decode by the codec the file's
// coding declaration names (read_source_encoding).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qorra_core/error.hpp"
#include "qorra_core/python_source.hpp"

namespace qorra_atlas {

// Reads lines from an open file descriptor. Owns the descriptor.
class LineReader {
 public:
  // Takes over a descriptor already opened (and checked) by the caller: the
  // access policy opens project files, regular files only.
  static LineReader adopt(int fd) { return LineReader(fd); }
  LineReader(LineReader&& other) noexcept;
  LineReader& operator=(LineReader&&) = delete;
  ~LineReader();

  enum class Status { Line, End, Error };

  // Reads the start of the file (before any line is read) and takes the
  // encoding it declares (qorra_core::find_source_encoding): from then on
  // next() and find_lines() give each line decoded from it as UTF-8. False
  // on a read error, with `error` its OS error text.
  bool read_source_encoding(std::string& error);
  // UTF-8 unless read_source_encoding found a declaration of another codec.
  const qorra_core::SourceEncoding& encoding() const { return encoding_; }

  // On Line, `line` holds the next line. On Error, `error` holds a
  // description (an OS error text, "stream did not contain valid UTF-8", or
  // why the line does not decode as the file declares). Decoding runs the
  // interpreter's codec: on a file whose encoding() is not UTF-8, call this
  // and find_lines() only where the interpreter lock may be taken.
  Status next(std::string& line, std::string& error);
  // Reads the next line without checking its encoding.
  Status next_raw(std::string& line, std::string& error);

  // Reads on to the end of the file, appending to `lines` the number of
  // each line that contains `query` (a byte-exact substring test), until
  // `lines` holds `cap` numbers. Lines are numbered on from `line` (the
  // number the next line has) and follow the rules of next(), each checked
  // as UTF-8 in turn; but whole buffers of complete lines are checked and
  // searched at once, without copying them out. End when the file is done
  // or the cap reached; on Error, `line` is the number of the line that
  // could not be read and `error` says why.
  Status find_lines(std::string_view query, std::uint64_t cap, std::vector<std::uint64_t>& lines,
                    std::uint64_t& line, std::string& error);

 private:
  explicit LineReader(int fd) : fd_(fd) {}
  // Reads the next buffer (EINTR retried); at the end of the file, sets eof_
  // with an empty buffer. False with `error` set when the read fails.
  bool refill(std::string& error);
  // find_lines() on a file that declares another codec: line by line.
  Status find_decoded_lines(std::string_view query, std::uint64_t cap, std::vector<std::uint64_t>& lines,
                            std::uint64_t& line, std::string& error);

  int fd_ = -1;
  qorra_core::SourceEncoding encoding_;
  char buf_[8192];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
};

// The lines line_start..line_end of the file, each followed by a line feed,
// at most max_bytes bytes in all, decoded as the file declares (reads the
// encoding first; the reader must be fresh). `path` is used in error texts.
qorra_core::AtlasResult<std::string> read_span_text(LineReader& reader, const std::filesystem::path& path,
                                                    std::uint64_t line_start, std::uint64_t line_end,
                                                    std::uint64_t max_bytes);

}  // namespace qorra_atlas
