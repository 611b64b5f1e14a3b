// What a walk of the project saw of the files a scan indexes, folded into one
// short text the index keeps beside its other staleness keys: the number of
// files and an order-free digest of each file's relative path, size,
// modification and status-change times (nanoseconds) and inode. A later walk
// that folds the same files into the same text found nothing added, removed,
// renamed or changed.
//
// A file whose times cannot vouch for it (times_can_vouch: its status changed
// about when the walk began) is folded in by a hash of its content instead,
// both when the summary is made and when it is checked, so such an edit is
// still seen.
//
// Plain values; no thread-safety of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qorra_atlas/scanner/walker.hpp"

namespace qorra_atlas {

// The wall clock in nanoseconds since the UNIX epoch.
std::int64_t wall_clock_ns();

class FileSummary {
 public:
  // `walk_start_ns`: the wall clock when the walk began (for a check, the one
  // of the summary it is checked against). `root`: the walked root, removed
  // from each path so a moved project keeps its summary. `may_read` says
  // whether a file's content may be opened (the access rules); one that may
  // not is folded in as unreadable. Absent: every file may be read.
  using MayRead = std::function<bool(const std::filesystem::path&)>;
  FileSummary(std::string root, std::int64_t walk_start_ns, MayRead may_read = {});

  // Folds in one walked file. May read the file (see above).
  void add(const scanner::WalkedFile& file);

  // Folds in the files another summary (same root and walk start) folded in:
  // parts of one walk summed on several threads.
  void merge(const FileSummary& other);

  std::uint64_t count() const { return count_; }
  // "1 <walk start ns> <count> <32 hex digits>".
  std::string text() const;

  // The walk start a stored summary text was made with; absent when the
  // text is not a summary this version writes.
  static std::optional<std::int64_t> walk_start_of(std::string_view text);

 private:
  std::string root_;
  std::int64_t walk_start_ns_;
  MayRead may_read_;
  std::uint64_t count_ = 0;
  std::uint64_t sum_[2] = {0, 0};
  std::string entry_;  // reused buffer
};

}  // namespace qorra_atlas
