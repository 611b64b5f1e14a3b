// A file's identity: what tells one version of a file from another without
// reading it (its size, its modification and status-change times and its
// inode), and the one rule for when those times can be trusted.
//
// Every part of the system that remembers a file to tell later whether it
// changed (the scan's records, the summary of a walk, the change watches)
// keeps this type and asks times_can_vouch. Plain values.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace qorra_atlas {

struct FileIdentity {
  static constexpr std::int64_t kNsPerSec = 1'000'000'000;

  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // modification time, nanoseconds since the UNIX epoch
  std::int64_t ctime_ns = 0;  // status change time, the same way
  std::uint64_t inode = 0;

  bool operator==(const FileIdentity&) const = default;

  static FileIdentity of(const struct stat& st) {
    return FileIdentity{
        static_cast<std::uint64_t>(st.st_size),
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNsPerSec + st.st_mtim.tv_nsec,
        static_cast<std::int64_t>(st.st_ctim.tv_sec) * kNsPerSec + st.st_ctim.tv_nsec,
        static_cast<std::uint64_t>(st.st_ino),
    };
  }

  // A time as the system gives it: whole seconds (rounded down) and the
  // nanoseconds after them.
  static std::int64_t seconds_of(std::int64_t ns) { return ns / kNsPerSec - (ns % kNsPerSec < 0 ? 1 : 0); }
  static std::int64_t nanoseconds_of(std::int64_t ns) { return ns - seconds_of(ns) * kNsPerSec; }
  std::int64_t mtime_secs() const { return seconds_of(mtime_ns); }
};

// Whether the times of `file`, looked at by a walk that began at
// `walk_start_ns` (the wall clock), can tell a later change of it. Not when
// its status changed so shortly before that a later change could still keep
// the same times: the file system's clock moves in ticks, a few milliseconds,
// or whole seconds on file systems that keep no fraction (then two seconds
// are allowed). Such a file is told by its content instead.
inline bool times_can_vouch(const FileIdentity& file, std::int64_t walk_start_ns) {
  constexpr std::int64_t kFineTickMarginNs = 20'000'000;
  constexpr std::int64_t kCoarseTickMarginNs = 2'000'000'000;
  const bool whole_seconds = FileIdentity::nanoseconds_of(file.ctime_ns) == 0;
  return file.ctime_ns < walk_start_ns - (whole_seconds ? kCoarseTickMarginNs : kFineTickMarginNs);
}

}  // namespace qorra_atlas
