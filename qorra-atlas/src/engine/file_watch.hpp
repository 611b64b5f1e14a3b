// Change notifications for the directories a walk of the project entered and
// the files it folded into its summary, so that while an Atlas lives the
// staleness gate can tell "nothing changed" without walking the tree again.
//
// A walk calls begin(), then watch_directory() for each directory before it
// lists it and note_file() for each file it folds into the summary (which
// watches the file itself, or lists it to be watched later, see below), and
// settle() once it knows which summary the walked files match. quiet() then tells whether nothing that could change
// the walked files happened since: no relevant event in a watched directory
// (a Python file, an ignore file, a repository marker or a subdirectory
// created, changed, moved or removed; an overflowed queue counts as a
// change), none on a watched file (a write or a status change through any of
// its names, a new hard link included, wherever that name lives), and none of
// the ignore files read from outside the watched tree (above the root, git's
// exclude files) changed.
//
// The first walk on a queue that holds no watches yet (a process's first
// search, most often its only one) watches the directories only: each file
// it saw gets its own watch when quiet() is first asked, and is compared then
// with what the walk saw (a file whose times cannot vouch for it is watched
// at once). A change in between shows in its status-change time, or to its
// directory's watch. Later walks watch each file as they note it.
//
// Watches are only trusted where the kernel sees every change: on local file
// systems, for files that are not reached through a symbolic link.
// Otherwise (and when the watch limits are reached: directories and files
// count alike) quiet() answers false and the caller walks.
//
// Owned by one Atlas; one thread at a time. A forked child never reads its
// parent's queue: the watches belong to the process that set them up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "qorra_atlas/file_identity.hpp"
#include "qorra_atlas/scanner/walker.hpp"

namespace qorra_atlas {

class FileWatch {
 public:
  explicit FileWatch(std::filesystem::path root);
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;
  ~FileWatch();

  // Starts the watches of a new walk; what was reported before is dropped.
  void begin();
  // Watches a directory the walk is about to list.
  void watch_directory(const std::string& dir);
  // Watches a file the walk folded into its summary, or, on a new queue,
  // lists it to be watched when quiet() is first asked.
  void note_file(const scanner::WalkedFile& file);
  // The walk ended and its files match `baseline` (the stored summary and
  // threshold it was checked against).
  void settle(std::string baseline);
  // The walk failed, stopped or found a change: nothing is vouched for.
  void abandon();

  // Whether the files the last settled walk saw are unchanged and still
  // match `baseline`. The first call after a walk on a new queue makes the
  // watches of the files that walk listed.
  bool quiet(std::string_view baseline);

  // Internal test hook: with QORRA_STALENESS_NO_WATCH set (to anything but
  // an empty text) no watch is set up and every check walks, so the tests
  // can run the walk alone.
  static bool disabled_by_environment();

 private:
  struct Stamp {
    std::string path;
    bool exists = false;
    bool compare_times = true;  // repository markers: only whether they exist
    FileIdentity identity;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp stamp_of(std::string path, bool compare_times);
  void close_queue();
  void give_up(std::string_view reason, bool for_good);
  bool add_watch(const std::string& path, std::uint32_t mask);  // false: gave up
  bool watch_listed_files();  // false: gave up, or a listed file changed
  bool drain();  // false: a relevant change (or overflow) was read, or the queue cannot be read
  bool discard_pending();  // false: the queue cannot be read

  std::filesystem::path root_;
  int fd_ = -1;
  long owner_pid_ = 0;
  bool off_for_good_ = false;  // limits reached, remote file system, links: walk every time
  bool round_ok_ = false;      // every directory and file the current walk met so far is watched (or listed)
  bool settled_ = false;
  // A change was found since begin(): a relevant event read, a file no
  // longer as the walk saw it, an ignore file outside the tree changed.
  bool changed_ = false;
  std::string baseline_;
  std::vector<Stamp> outside_;  // ignore sources outside the watched tree
  // The queue outlives a walk. Its watches made (or made again) by the
  // current walk, and those left from earlier walks, dropped at settle()
  // unless made again.
  std::unordered_set<int> round_watches_;
  std::unordered_set<int> earlier_watches_;
  // The first walk on a queue: the files it saw, not watched yet.
  struct ListedFile {
    std::string path;
    FileIdentity identity;
  };
  bool list_files_ = false;
  std::int64_t walk_start_ns_ = 0;
  std::vector<ListedFile> listed_;
};

}  // namespace qorra_atlas
