#include "qorra_atlas/scanner/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "qorra_atlas/scanner/git_excludes.hpp"
#include "qorra_atlas/scanner/gitignore.hpp"
#include "qorra_atlas/scanner/regular_file.hpp"
#include "qorra_core/logging.hpp"
#include "qorra_core/utf8.hpp"

namespace qorra_atlas::scanner {

namespace fs = std::filesystem;
using qorra_core::AtlasError;
using qorra_core::AtlasResult;

namespace {

constexpr std::string_view kTarget = "qorra_atlas::scanner::walker";
// An ignore file is a list of patterns; one this big is not worth reading.
constexpr std::uint64_t kMaxIgnoreFileBytes = 16 * 1024 * 1024;

constexpr std::string_view kQorraIgnore = ".qorraignore";
constexpr std::string_view kIgnore = ".ignore";
constexpr std::string_view kGitIgnore = ".gitignore";

std::string join(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// A Python file: "py" after the last '.', with something before that '.'.
bool is_python_name(std::string_view name) {
  return name.size() > 3 && name.ends_with(".py");
}

struct DirEntry {
  std::string name;
  unsigned char type;  // DT_* value
};

struct Level {
  std::string dir;  // directory text, no trailing '/' except for "/"
  std::shared_ptr<const IgnoreFile> qorra, ignore, git;
  int scope = -1;  // repository this directory lies in, -1 for none
};

struct Scope {
  std::size_t top_level = 0;  // index of the level of the working tree's top directory
  IgnoreFile exclude;
};

// An open directory descriptor, closed when dropped.
class DirFd {
 public:
  DirFd() = default;
  explicit DirFd(int fd) : fd_(fd) {}
  DirFd(DirFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirFd& operator=(DirFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  ~DirFd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Directories deeper than this are not kept open while their entries are
// looked at: their entries are reached by full path instead, so a very deep
// tree never runs out of descriptors.
constexpr std::size_t kMaxOpenDirs = 64;

struct Frame {
  std::vector<DirEntry> entries;
  std::size_t next = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  // The directory itself while its entries are processed (or -1): metadata
  // reads and opens of its entries go through it instead of resolving the
  // whole path again for every entry.
  DirFd fd;
};

enum class ReadStatus { Absent, Read, Failed };

// Reads an ignore file. Missing or not a regular file counts as absent; a
// FIFO or device is never opened.
ReadStatus read_ignore_text(const std::string& path, std::string& out, int& err) {
  auto text = read_regular_file(path, kMaxIgnoreFileBytes);
  if (text) {
    out = std::move(*text);
    return ReadStatus::Read;
  }
  const auto& e = text.error();
  if (e.kind == AtlasError::Kind::Io && (e.os_code == ENOENT || e.os_code == ENOTDIR || e.os_code == EISDIR ||
                                          e.os_code == EINVAL)) {
    return ReadStatus::Absent;
  }
  err = e.kind == AtlasError::Kind::Io ? e.os_code : EFBIG;
  return ReadStatus::Failed;
}

class Walk {
 public:
  Walk(const WalkerConfig& config, const WalkCallbacks& callbacks) : config_(config), callbacks_(callbacks) {}

  AtlasResult<WalkOutcome> run();

 private:
  AtlasError fail(std::string message) const { return AtlasError::walk(config_.root, std::move(message)); }

  // An entry of the directory being walked, as the walk learns about it.
  struct Entry {
    DirEntry listed;
    std::string path;
    int dir_fd;                          // its directory, when open (else -1)
    unsigned char type;                  // DT_* value, looked up when the listing had none
    std::optional<struct stat> target;   // metadata through links, once looked up
    // Metadata of the entry, through its directory when that is open.
    bool status(struct stat& st, bool follow) const;
    // Looks the target up unless it is known; whether it is.
    bool look_through();
  };
  AtlasResult<WalkControl> visit_entry(Frame& frame);
  AtlasResult<void> enter_directory(const Entry& entry);
  WalkControl visit_python_file(Entry& entry);

  AtlasResult<void> setup_ancestors();
  // Loads an ignore file of a directory above the root; faults there are reported.
  AtlasResult<std::shared_ptr<const IgnoreFile>> load_ancestor_file(const std::string& dir, std::string_view name);
  // Loads an ignore file at or below the root; faults there only drop lines.
  std::shared_ptr<const IgnoreFile> load_tree_file(const std::string& dir, std::string_view name) const;

  // Lists `dir`; below the root `parent_fd` (or -1) and `name` open it
  // relative to its parent. Keeps the directory open in the frame when
  // `keep_open`.
  AtlasResult<void> list_dir(const std::string& dir, bool is_root, Frame& frame, int parent_fd = -1,
                             std::string_view name = {}, bool keep_open = false) const;
  // Builds the level of a directory from its listing.
  void push_level(const std::string& dir, const Frame& frame);
  int start_scope(std::size_t top_level);

  IgnoreMatch match_ignores(const std::string& path, bool is_dir) const;
  std::string_view relative_to(std::size_t level, const std::string& path) const;
  std::string output_path(const std::string& internal) const;

  const WalkerConfig& config_;
  const WalkCallbacks& callbacks_;

  std::string abs_root_;   // internal texts are built on this
  std::string out_root_;   // the root as given, for the paths handed out
  std::vector<Level> levels_;
  std::vector<Scope> scopes_;
  std::vector<Frame> frames_;
  std::optional<IgnoreFile> global_;
  bool global_loaded_ = false;
  std::optional<std::size_t> repo_top_level_;  // ancestor-or-root level holding the root's repository
};

std::string normalize_dir(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

AtlasResult<WalkOutcome> Walk::run() {
  out_root_ = normalize_dir(config_.root.native());
  std::error_code ec;
  fs::path abs = fs::absolute(config_.root, ec);
  if (ec) abs = config_.root;
  abs_root_ = normalize_dir(abs.lexically_normal().native());
  if (abs_root_.empty()) abs_root_ = out_root_;

  if (auto r = setup_ancestors(); !r) return std::unexpected(std::move(r.error()));

  Frame root_frame;
  if (callbacks_.on_directory) callbacks_.on_directory(abs_root_);
  if (auto r = list_dir(abs_root_, true, root_frame, -1, {}, true); !r) return std::unexpected(std::move(r.error()));
  push_level(abs_root_, root_frame);
  frames_.push_back(std::move(root_frame));

  while (!frames_.empty()) {
    Frame& frame = frames_.back();
    if (frame.next == frame.entries.size()) {
      frames_.pop_back();
      levels_.pop_back();
      continue;
    }
    if (callbacks_.should_stop && callbacks_.should_stop()) return WalkOutcome::Stopped;
    auto visited = visit_entry(frame);
    if (!visited) return std::unexpected(std::move(visited.error()));
    if (*visited == WalkControl::Stop) return WalkOutcome::Stopped;
  }
  return WalkOutcome::Completed;
}

bool Walk::Entry::status(struct stat& st, bool follow) const {
  if (dir_fd >= 0) return ::fstatat(dir_fd, listed.name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
  return (follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
}

bool Walk::Entry::look_through() {
  if (!target) {
    struct stat st{};
    if (status(st, true)) target = st;
  }
  return target.has_value();
}

// The next entry of the directory listed last: entered, handed out as a
// Python file, or passed over.
AtlasResult<WalkControl> Walk::visit_entry(Frame& frame) {
  Entry entry{std::move(frame.entries[frame.next++]), {}, frame.fd.get(), DT_UNKNOWN, std::nullopt};
  entry.path = join(levels_.back().dir, entry.listed.name);
  entry.type = entry.listed.type;
  if (entry.type == DT_UNKNOWN) {
    struct stat lst{};
    if (entry.status(lst, false)) {
      entry.type = S_ISDIR(lst.st_mode) ? DT_DIR : S_ISLNK(lst.st_mode) ? DT_LNK : S_ISREG(lst.st_mode) ? DT_REG : DT_UNKNOWN;
    }
  }
  // Links are judged by the ignore rules as what they are, not what they point to.
  bool descend = entry.type == DT_DIR;
  if (entry.type == DT_LNK && entry.look_through() && config_.follow_links && S_ISDIR(entry.target->st_mode)) {
    descend = true;
  }

  const IgnoreMatch verdict = match_ignores(entry.path, entry.type == DT_DIR);
  if (verdict == IgnoreMatch::Ignore) return WalkControl::Continue;
  if (verdict == IgnoreMatch::None && !config_.include_hidden && entry.listed.name.front() == '.') {
    return WalkControl::Continue;
  }
  if (descend) {
    if (auto r = enter_directory(entry); !r) return std::unexpected(std::move(r.error()));
    return WalkControl::Continue;
  }
  // A link to a directory that is not followed is neither walked nor listed.
  if (entry.type == DT_LNK && entry.target && S_ISDIR(entry.target->st_mode)) return WalkControl::Continue;
  if (!is_python_name(entry.listed.name)) return WalkControl::Continue;
  return visit_python_file(entry);
}

// Lists a directory the walk goes into and makes it the current one.
AtlasResult<void> Walk::enter_directory(const Entry& entry) {
  Frame child;
  const bool keep_open = frames_.size() < kMaxOpenDirs;
  if (callbacks_.on_directory) callbacks_.on_directory(entry.path);
  if (auto r = list_dir(entry.path, false, child, entry.dir_fd, entry.listed.name, keep_open); !r) return r;
  if (config_.follow_links) {
    for (const auto& open : frames_) {
      if (open.dev == child.dev && open.ino == child.ino) {
        return std::unexpected(
            fail(fmt::format("File system loop found: {} points to an ancestor", qorra_core::utf8_lossy(entry.path))));
      }
    }
  }
  push_level(entry.path, child);
  frames_.push_back(std::move(child));
  return {};
}

// A file named like a Python file: handed out when the filter, its type and
// its size allow.
WalkControl Walk::visit_python_file(Entry& entry) {
  if (callbacks_.newer_than && entry.look_through() &&
      static_cast<std::int64_t>(entry.target->st_mtim.tv_sec) <= *callbacks_.newer_than) {
    return WalkControl::Continue;
  }
  const std::string out = output_path(entry.path);
  const fs::path out_path(out);
  QORRA_DEBUG(kTarget, "Discovered candidate Python file", {"path", qorra_core::utf8_lossy(out)});
  if (!callbacks_.caller_applies_filter && config_.filter.is_ignored(out_path)) {
    QORRA_DEBUG(kTarget, "Skipping Python file ignored by filter", {"path", qorra_core::utf8_lossy(out)});
    return WalkControl::Continue;
  }
  // Only regular files are listed: a FIFO would hang a reader, a device
  // (/dev/zero behind a link) would never end, a broken link cannot be read.
  if (!entry.look_through() || !S_ISREG(entry.target->st_mode)) {
    QORRA_DEBUG(kTarget, "Skipping non-regular file", {"path", qorra_core::utf8_lossy(out)});
    return WalkControl::Continue;
  }
  const auto size = static_cast<std::uint64_t>(entry.target->st_size);
  if (size > config_.max_file_size) {
    QORRA_DEBUG(kTarget, "Skipping large file", {"path", qorra_core::utf8_lossy(out)}, {"size", size},
                {"max", config_.max_file_size});
    return WalkControl::Continue;
  }
  QORRA_DEBUG(kTarget, "Including Python file in scan set", {"path", qorra_core::utf8_lossy(out)});
  if (!callbacks_.on_file) return WalkControl::Continue;
  const WalkedFile file{out_path, FileIdentity::of(*entry.target), static_cast<std::uint64_t>(entry.target->st_nlink),
                        entry.type == DT_LNK};
  return callbacks_.on_file(file);
}

AtlasResult<void> Walk::setup_ancestors() {
  // The directories above the root, outermost first.
  std::vector<std::string> ancestors;
  {
    fs::path p = fs::path(abs_root_);
    if (p.has_relative_path()) {
      for (fs::path a = p.parent_path();; a = a.parent_path()) {
        ancestors.push_back(normalize_dir(a.native()));
        if (!a.has_relative_path()) break;
      }
    }
    std::reverse(ancestors.begin(), ancestors.end());
  }
  // The innermost repository holding the root, if any.
  std::optional<std::size_t> top;  // index into ancestors, or ancestors.size() for the root itself
  {
    const auto is_repo = [](const std::string& dir) {
      struct stat st{};
      return ::lstat(join(dir, ".git").c_str(), &st) == 0 || ::lstat(join(dir, ".jj").c_str(), &st) == 0;
    };
    if (is_repo(abs_root_)) {
      top = ancestors.size();
    } else {
      for (std::size_t i = ancestors.size(); i-- > 0;) {
        if (is_repo(ancestors[i])) {
          top = i;
          break;
        }
      }
    }
  }
  for (std::size_t i = 0; i < ancestors.size(); ++i) {
    Level level;
    level.dir = ancestors[i];
    auto qorra = load_ancestor_file(level.dir, kQorraIgnore);
    if (!qorra) return std::unexpected(std::move(qorra.error()));
    auto ignore = load_ancestor_file(level.dir, kIgnore);
    if (!ignore) return std::unexpected(std::move(ignore.error()));
    level.qorra = std::move(*qorra);
    level.ignore = std::move(*ignore);
    levels_.push_back(std::move(level));
    if (top && i == *top) levels_.back().scope = start_scope(i);
    else if (top && i > *top) levels_.back().scope = levels_[i - 1].scope;
    if (top && i >= *top) {
      auto git = load_ancestor_file(levels_.back().dir, kGitIgnore);
      if (!git) return std::unexpected(std::move(git.error()));
      levels_.back().git = std::move(*git);
    }
  }
  return {};
}

AtlasResult<std::shared_ptr<const IgnoreFile>> Walk::load_ancestor_file(const std::string& dir, std::string_view name) {
  const std::string path = join(dir, name);
  std::string text;
  int err = 0;
  switch (read_ignore_text(path, text, err)) {
    case ReadStatus::Absent:
      return nullptr;
    case ReadStatus::Failed:
      return std::unexpected(fail(fmt::format("{}: {}", qorra_core::utf8_lossy(path), qorra_core::os_error_text(err))));
    case ReadStatus::Read:
      break;
  }
  std::vector<IgnoreLineError> errors;
  auto file = IgnoreFile::parse(text, &errors);
  if (!errors.empty()) {
    const auto& e = errors.front();
    return std::unexpected(fail(fmt::format("{}: line {}: {}: {}", qorra_core::utf8_lossy(path), e.line, e.reason,
                                            qorra_core::utf8_lossy(e.text))));
  }
  if (file.empty()) return nullptr;
  return std::make_shared<const IgnoreFile>(std::move(file));
}

std::shared_ptr<const IgnoreFile> Walk::load_tree_file(const std::string& dir, std::string_view name) const {
  std::string text;
  int err = 0;
  if (read_ignore_text(join(dir, name), text, err) != ReadStatus::Read) return nullptr;
  auto file = IgnoreFile::parse(text);
  if (file.empty()) return nullptr;
  return std::make_shared<const IgnoreFile>(std::move(file));
}

AtlasResult<void> Walk::list_dir(const std::string& dir, bool is_root, Frame& frame, int parent_fd,
                                 std::string_view name, bool keep_open) const {
  // Below the root, a directory is entered only as what the listing said it
  // was; O_NOFOLLOW keeps a link swapped in meanwhile from being entered.
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (!is_root && !config_.follow_links) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = (parent_fd >= 0 && !name.empty()) ? ::openat(parent_fd, std::string(name).c_str(), flags)
                                           : ::open(dir.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (keep_open && fd >= 0) {
    // The listing consumes its own descriptor; the frame keeps a second one.
    const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (kept >= 0) frame.fd = DirFd(kept);
  }
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(fail(fmt::format("{}: {}", qorra_core::utf8_lossy(dir), qorra_core::os_error_text(err))));
  }
  if (config_.follow_links) {
    struct stat st{};
    if (::fstat(fd, &st) == 0) {
      frame.dev = st.st_dev;
      frame.ino = st.st_ino;
    }
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(fail(fmt::format("{}: {}", qorra_core::utf8_lossy(dir), qorra_core::os_error_text(err))));
  }
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) {
        return std::unexpected(
            fail(fmt::format("{}: {}", qorra_core::utf8_lossy(dir), qorra_core::os_error_text(err))));
      }
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    frame.entries.push_back(DirEntry{std::string(name), e->d_type});
  }
  return {};
}

void Walk::push_level(const std::string& dir, const Frame& frame) {
  bool has_qorra = false, has_ignore = false, has_git_ignore = false, is_repo_top = false;
  for (const auto& e : frame.entries) {
    if (e.name == kQorraIgnore) has_qorra = true;
    else if (e.name == kIgnore) has_ignore = true;
    else if (e.name == kGitIgnore) has_git_ignore = true;
    else if (e.name == ".git" || e.name == ".jj") is_repo_top = true;
  }
  Level level;
  level.dir = dir;
  if (has_qorra) level.qorra = load_tree_file(dir, kQorraIgnore);
  if (has_ignore) level.ignore = load_tree_file(dir, kIgnore);
  levels_.push_back(std::move(level));
  const std::size_t index = levels_.size() - 1;
  if (is_repo_top) {
    // A repository inside the walk starts its own scope: the enclosing one's
    // .gitignore files do not apply inside it.
    levels_[index].scope = start_scope(index);
  } else if (index > 0) {
    levels_[index].scope = levels_[index - 1].scope;
  }
  if (levels_[index].scope >= 0 && has_git_ignore) levels_[index].git = load_tree_file(dir, kGitIgnore);
}

int Walk::start_scope(std::size_t top_level) {
  Scope scope;
  scope.top_level = top_level;
  if (auto exclude = repository_exclude_path(fs::path(levels_[top_level].dir))) {
    std::string text;
    int err = 0;
    if (read_ignore_text(exclude->native(), text, err) == ReadStatus::Read) scope.exclude = IgnoreFile::parse(text);
  }
  if (!global_loaded_) {
    global_loaded_ = true;
    if (auto path = global_excludes_path()) {
      std::string text;
      int err = 0;
      if (read_ignore_text(path->native(), text, err) == ReadStatus::Read) global_ = IgnoreFile::parse(text);
    }
  }
  scopes_.push_back(std::move(scope));
  return static_cast<int>(scopes_.size() - 1);
}

std::string_view Walk::relative_to(std::size_t level, const std::string& path) const {
  const std::string& dir = levels_[level].dir;
  const std::size_t skip = (dir == "/") ? 1 : dir.size() + 1;
  return skip >= path.size() ? std::string_view{} : std::string_view(path).substr(skip);
}

IgnoreMatch Walk::match_ignores(const std::string& path, bool is_dir) const {
  // The entry lies in the directory of the last level.
  for (const auto member : {&Level::qorra, &Level::ignore}) {
    for (std::size_t i = levels_.size(); i-- > 0;) {
      const auto& file = levels_[i].*member;
      if (!file) continue;
      if (const auto m = file->match(relative_to(i, path), is_dir); m != IgnoreMatch::None) return m;
    }
  }
  const int scope = levels_.back().scope;
  if (scope < 0) return IgnoreMatch::None;
  const std::size_t top = scopes_[static_cast<std::size_t>(scope)].top_level;
  for (std::size_t i = levels_.size(); i-- > top;) {
    const auto& file = levels_[i].git;
    if (!file) continue;
    if (const auto m = file->match(relative_to(i, path), is_dir); m != IgnoreMatch::None) return m;
  }
  const std::string_view from_top = relative_to(top, path);
  if (const auto m = scopes_[static_cast<std::size_t>(scope)].exclude.match(from_top, is_dir); m != IgnoreMatch::None) {
    return m;
  }
  if (global_) return global_->match(from_top, is_dir);
  return IgnoreMatch::None;
}

std::string Walk::output_path(const std::string& internal) const {
  if (out_root_ == abs_root_) return internal;
  std::string out = out_root_;
  const std::string_view rest = std::string_view(internal).substr(abs_root_.size());
  if (!out.empty() && out.back() == '/' && rest.starts_with('/')) out.append(rest.substr(1));
  else out.append(rest);
  return out;
}

}  // namespace

AtlasResult<WalkerConfig> walker_config_for(const fs::path& root, const qorra_core::AtlasConfig& atlas) {
  auto filter = IgnoreFilter::create(root, atlas.ignore_patterns);
  if (!filter) return std::unexpected(std::move(filter.error()));
  WalkerConfig config;
  config.root = root;
  config.filter = std::move(*filter);
  config.max_file_size = atlas.max_file_size;
  config.parallel_workers = atlas.parallel_workers;
  config.follow_links = false;
  config.include_hidden = false;
  return config;
}

AtlasResult<WalkOutcome> walk_python_files_each(const WalkerConfig& config, const WalkCallbacks& callbacks) {
  if (!callbacks.report_found) {
    Walk walk(config, callbacks);
    return walk.run();
  }
  std::uint64_t count = 0;
  WalkCallbacks counting = callbacks;
  counting.on_file = [&](const WalkedFile& file) {
    ++count;
    return callbacks.on_file ? callbacks.on_file(file) : WalkControl::Continue;
  };
  Walk walk(config, counting);
  auto outcome = walk.run();
  if (outcome && *outcome == WalkOutcome::Completed) QORRA_DEBUG(kTarget, "Found Python files", {"count", count});
  return outcome;
}

AtlasResult<std::vector<fs::path>> walk_python_files(const WalkerConfig& config) {
  std::vector<fs::path> out;
  WalkCallbacks callbacks;
  callbacks.on_file = [&out](const WalkedFile& file) {
    out.push_back(file.path);
    return WalkControl::Continue;
  };
  if (auto r = walk_python_files_each(config, callbacks); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace qorra_atlas::scanner
