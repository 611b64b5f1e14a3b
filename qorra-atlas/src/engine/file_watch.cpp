#include "file_watch.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "file_summary.hpp"
#include "qorra_atlas/scanner/git_excludes.hpp"
#include "qorra_core/error.hpp"
#include "qorra_core/logging.hpp"
#include "qorra_core/utf8.hpp"

namespace qorra_atlas {
namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "qorra_atlas::staleness";

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// A watch on the file itself hears of every write and status change made
// through any of its names, a new name included (the link count changes):
// a directory's watch only hears of those made through a name inside it.
constexpr std::uint32_t kFileWatchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DONT_FOLLOW;

// File systems whose changes all pass through this kernel (so it reports
// them). A network or FUSE file system can change behind its back.
bool is_local_file_system(long type) {
  switch (static_cast<unsigned long>(type)) {
    case 0xEF53:      // ext2/3/4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0x794C7630:  // overlayfs
    case 0xCA451A4E:  // bcachefs
    case 0x3153464A:  // jfs
    case 0x52654973:  // reiserfs
      return true;
    default:
      return false;
  }
}

// How many watches one walk may hold: a share of what the kernel grants the
// user, all programs together, so that an editor or another tool watching
// files of the same user still gets its own. A larger tree is walked.
std::size_t watch_budget() {
  static const std::size_t budget = [] {
    std::size_t limit = 8192;  // the kernel's smallest default
    if (FILE* f = std::fopen("/proc/sys/fs/inotify/max_user_watches", "re")) {
      unsigned long value = 0;
      if (std::fscanf(f, "%lu", &value) == 1 && value > 0) limit = value;
      std::fclose(f);
    }
    return limit / 4;
  }();
  return budget;
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// An event that can change which files a walk lists or what it sees of them.
bool is_relevant(std::uint32_t mask, std::string_view name) {
  if (mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF)) return true;
  if (name.empty()) return true;  // the watched directory or file itself
  if (mask & IN_ISDIR) return true;
  if (name.size() > 3 && name.ends_with(".py")) return true;
  return name == ".gitignore" || name == ".ignore" || name == ".qorraignore" || name == ".git" || name == ".jj";
}
}  // namespace

FileWatch::FileWatch(fs::path root) : root_(std::move(root)) {}

FileWatch::~FileWatch() { close_queue(); }

bool FileWatch::disabled_by_environment() {
  const char* value = std::getenv("QORRA_STALENESS_NO_WATCH");
  return value != nullptr && *value != '\0';
}

void FileWatch::close_queue() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  round_watches_.clear();
  earlier_watches_.clear();
}

void FileWatch::give_up(std::string_view reason, bool for_good) {
  QORRA_DEBUG(kTarget, "File change watch unavailable, walking instead", {"reason", reason});
  if (for_good) off_for_good_ = true;
  close_queue();
  round_ok_ = false;
  settled_ = false;
}

FileWatch::Stamp FileWatch::stamp_of(std::string path, bool compare_times) {
  Stamp stamp;
  stamp.path = std::move(path);
  stamp.compare_times = compare_times;
  struct stat st{};
  if (::stat(stamp.path.c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  if (compare_times) stamp.identity = FileIdentity::of(st);
  return stamp;
}

void FileWatch::begin() {
  round_ok_ = false;
  settled_ = false;
  changed_ = false;
  outside_.clear();
  listed_.clear();
  list_files_ = false;
  if (off_for_good_ || disabled_by_environment()) {
    close_queue();
    return;
  }
  // The queue of the last walk is kept: making a watch again on a name
  // that has one costs far less than a new one, and closing a queue costs
  // as much per watch. What it reported before this walk began, the walk
  // itself sees; a forked child starts its own queue.
  if (fd_ >= 0 && (static_cast<long>(::getpid()) != owner_pid_ || !discard_pending())) close_queue();
  if (fd_ < 0) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
      const int err = errno;
      give_up(qorra_core::os_error_text(err), err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOSYS);
      return;
    }
    owner_pid_ = static_cast<long>(::getpid());
  }
  earlier_watches_.merge(round_watches_);
  round_watches_.clear();
  round_ok_ = true;
  // Making a file's watch costs as much as a walk's look at it: on a new
  // queue it waits for a second search, which many processes never make.
  list_files_ = earlier_watches_.empty();
  walk_start_ns_ = wall_clock_ns();

  // The ignore sources the walk reads above the root, stamped before the
  // walk reads them: a change after this point is seen by quiet().
  const fs::path root = root_.lexically_normal();
  for (fs::path dir = root.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    const std::string text = dir.native();
    for (const char* name : {".qorraignore", ".ignore", ".gitignore"}) outside_.push_back(stamp_of(join(text, name), true));
    // Whether a repository starts here decides whether .gitignore files apply.
    for (const char* name : {".git", ".jj"}) outside_.push_back(stamp_of(join(text, name), false));
    if (auto exclude = scanner::repository_exclude_path(dir)) outside_.push_back(stamp_of(exclude->native(), true));
    if (!dir.has_relative_path()) break;
  }
  // The global excludes file, and the git configuration that names it.
  if (auto global = scanner::global_excludes_path()) outside_.push_back(stamp_of(global->native(), true));
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') outside_.push_back(stamp_of(join(xdg, "git/config"), true));
  if (home != nullptr && *home != '\0') {
    outside_.push_back(stamp_of(join(home, ".config/git/config"), true));
    outside_.push_back(stamp_of(join(home, ".gitconfig"), true));
  }
}

void FileWatch::watch_directory(const std::string& dir) {
  if (!round_ok_) return;
  struct statfs fsinfo{};
  if (::statfs(dir.c_str(), &fsinfo) == 0 && !is_local_file_system(static_cast<long>(fsinfo.f_type))) {
    give_up("not a local file system", true);
    return;
  }
  if (!add_watch(dir, kWatchMask)) return;
  // A repository inside the tree brings its own exclude file, kept in its
  // .git directory, which the walk never enters.
  struct stat st{};
  if (::lstat(join(dir, ".git").c_str(), &st) == 0) {
    if (auto exclude = scanner::repository_exclude_path(fs::path(dir))) {
      outside_.push_back(stamp_of(exclude->native(), true));
    }
  }
}

bool FileWatch::add_watch(const std::string& path, std::uint32_t mask) {
  if (round_watches_.size() >= watch_budget()) {
    give_up("more files and directories than the watch budget", true);
    return false;
  }
  const int wd = ::inotify_add_watch(fd_, path.c_str(), mask);
  if (wd < 0) {
    const int err = errno;
    // Out of watches stays so; an entry that vanished meanwhile is a change the next walk sees.
    give_up(qorra_core::os_error_text(err), err == ENOSPC || err == ENOMEM);
    return false;
  }
  round_watches_.insert(wd);
  return true;
}

void FileWatch::note_file(const scanner::WalkedFile& file) {
  if (!round_ok_) return;
  // What a symbolic link leads to can change without any event here (a
  // directory on its way re-pointed elsewhere).
  if (file.through_link) {
    give_up("a file is reached through a link", true);
    return;
  }
  const std::string& path = file.path.native();
  if (list_files_ && times_can_vouch(file.identity, walk_start_ns_)) {
    listed_.push_back(ListedFile{path, file.identity});
    return;
  }
  if (!add_watch(path, kFileWatchMask)) return;
  // The walk read the file's status before its watch existed. A file with
  // other names can have been written through one of them in between,
  // unheard by the directory's watch: compare once more, now that any later
  // write is reported.
  if (file.links > 1 && !changed_) {
    struct stat st{};
    const bool same = ::stat(path.c_str(), &st) == 0 && FileIdentity::of(st) == file.identity;
    if (!same) changed_ = true;
  }
}

void FileWatch::settle(std::string baseline) {
  if (!round_ok_ || fd_ < 0) return;
  // Watches of earlier walks on what this one no longer saw (removed,
  // renamed, now ignored) would only report changes that do not matter.
  for (const int wd : earlier_watches_) {
    if (!round_watches_.contains(wd)) (void)::inotify_rm_watch(fd_, wd);
  }
  earlier_watches_.clear();
  settled_ = true;
  baseline_ = std::move(baseline);
}

void FileWatch::abandon() { settled_ = false; }

bool FileWatch::watch_listed_files() {
  for (const ListedFile& file : listed_) {
    if (!add_watch(file.path, kFileWatchMask)) return false;
    // Now that a later change is reported, the file must still be as the
    // walk saw it: its times could vouch then, so any change since moved them.
    struct stat st{};
    if (::stat(file.path.c_str(), &st) != 0 || FileIdentity::of(st) != file.identity) {
      changed_ = true;
      listed_.clear();
      QORRA_DEBUG(kTarget, "File change reported since the last walk");
      return false;
    }
  }
  listed_.clear();
  return true;
}

bool FileWatch::drain() {
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;  // queue empty; any other failure: unknown
    }
    if (n == 0) return false;
    for (ssize_t at = 0; at < n;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof(inotify_event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      // A watch the last walk did not make (one it dropped, or its removal
      // being confirmed) tells nothing about the walked files.
      if (event.wd >= 0 && !round_watches_.contains(event.wd)) continue;
      if (is_relevant(event.mask, std::string_view(name, ::strnlen(name, event.len)))) return false;
    }
  }
}

bool FileWatch::discard_pending() {
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

bool FileWatch::quiet(std::string_view baseline) {
  if (disabled_by_environment() || off_for_good_ || !settled_ || fd_ < 0) return false;
  if (static_cast<long>(::getpid()) != owner_pid_) {
    // A forked child: the queue is shared with the parent, whose events it must not take.
    close_queue();
    settled_ = false;
    return false;
  }
  if (baseline != baseline_ || changed_) return false;
  if (!drain()) {
    changed_ = true;
    QORRA_DEBUG(kTarget, "File change reported since the last walk");
    return false;
  }
  if (!watch_listed_files()) return false;
  for (const Stamp& stamp : outside_) {
    if (stamp_of(stamp.path, stamp.compare_times) != stamp) {
      changed_ = true;
      QORRA_DEBUG(kTarget, "Ignore file outside the project changed", {"path", qorra_core::utf8_lossy(stamp.path)});
      return false;
    }
  }
  return true;
}

}  // namespace qorra_atlas
