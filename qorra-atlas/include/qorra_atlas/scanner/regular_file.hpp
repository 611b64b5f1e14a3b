// Bounded reading of regular files only.
//
// A FIFO, socket or device (also behind a link, e.g. x.py -> /dev/zero) is
// refused before it is opened, so a read can neither block nor run forever,
// and no read goes past the caller's size limit even when the file grows
// while it is read.
//
// RegularFile owns its descriptor (closed on destruction); move-only; use
// from one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "qorra_core/error.hpp"

namespace qorra_atlas::scanner {

class RegularFile {
 public:
  // Opens `path` (links followed) for reading. Errors: AtlasError::Io with
  // the OS error (EISDIR for a directory, EINVAL for anything else that is
  // not a regular file or for a path holding a NUL character).
  static qorra_core::AtlasResult<RegularFile> open(const std::filesystem::path& path);

  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  int fd() const { return fd_; }
  // Hands the descriptor to the caller, who must close it.
  int release();

  std::uint64_t size() const { return size_; }  // at open time
  dev_t device() const { return dev_; }
  ino_t inode() const { return ino_; }

  // Reads from the current position to the end, at most `max` bytes.
  // AtlasError::FileTooLarge (path = `path_for_errors`) when there is more.
  qorra_core::AtlasResult<std::string> read_all(std::uint64_t max, const std::filesystem::path& path_for_errors);

 private:
  RegularFile(int fd, std::uint64_t size, dev_t dev, ino_t ino) : fd_(fd), size_(size), dev_(dev), ino_(ino) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// The whole content of a regular file of at most `max` bytes. Errors as
// RegularFile::open, and AtlasError::FileTooLarge {path, size, max}.
qorra_core::AtlasResult<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max);

}  // namespace qorra_atlas::scanner
