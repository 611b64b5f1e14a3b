#include "file_watch.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// An event that can change which files a walk lists or what it sees of them.
bool is_relevant(std::uint32_t mask, std::string_view name) {
  if (mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF)) return true;
  if (name.empty()) return true;  // the watched directory itself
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
  close_queue();
  round_ok_ = false;
  settled_ = false;
  changed_ = false;
  outside_.clear();
  if (off_for_good_ || disabled_by_environment()) return;
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) {
    const int err = errno;
    give_up(qorra_core::os_error_text(err), err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOSYS);
    return;
  }
  owner_pid_ = static_cast<long>(::getpid());
  round_ok_ = true;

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
  if (::inotify_add_watch(fd_, dir.c_str(), kWatchMask) < 0) {
    const int err = errno;
    // Out of watches stays so; a directory that vanished meanwhile is a change the next walk sees.
    give_up(qorra_core::os_error_text(err), err == ENOSPC || err == ENOMEM);
    return;
  }
  // A repository inside the tree brings its own exclude file, kept in its
  // .git directory, which the walk never enters.
  struct stat st{};
  if (::lstat(join(dir, ".git").c_str(), &st) == 0) {
    if (auto exclude = scanner::repository_exclude_path(fs::path(dir))) {
      outside_.push_back(stamp_of(exclude->native(), true));
    }
  }
}

void FileWatch::note_file(const scanner::WalkedFile& file) {
  if (!round_ok_) return;
  // A change made through another name of the file (a link's target, another
  // hard link) is reported in that name's directory, which may not be watched.
  if (file.through_link || file.links > 1) give_up("a file is reached through a link", true);
}

void FileWatch::settle(std::string baseline) {
  if (!round_ok_ || fd_ < 0) return;
  settled_ = true;
  baseline_ = std::move(baseline);
}

void FileWatch::abandon() { settled_ = false; }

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
      if (is_relevant(event.mask, std::string_view(name, ::strnlen(name, event.len)))) return false;
      const std::size_t length = sizeof(inotify_event) + event.len;
      at += static_cast<ssize_t>(length);
    }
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
