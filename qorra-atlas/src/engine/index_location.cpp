#include "index_location.hpp"

#include <sys/stat.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "qorra_core/utf8.hpp"

namespace qorra_atlas {
namespace fs = std::filesystem;
using qorra_core::AtlasError;
using qorra_core::AtlasResult;

namespace {

constexpr const char* kLinkLeadsOutside = "refusing to open the index through a link that leads outside the project root: {}";
constexpr const char* kNotAFile = "refusing to open the index: a {} sits at {}, the name of its {}; remove it";

bool lies_inside(const fs::path& root, const fs::path& path) {
  const std::string& r = root.native();
  const std::string& p = path.native();
  if (r == "/") return p.size() > 1 && p.front() == '/';
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

bool is_link(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Where a link leads, following every link of the chain; the part that does
// not exist yet is taken as written (that is where SQLite would create it).
// Absent for a loop or a chain too long to follow.
std::optional<fs::path> link_destination(const fs::path& link) {
  fs::path at = link;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    fs::path target = fs::read_symlink(at, ec);
    if (ec) return std::nullopt;
    if (target.is_relative()) target = at.parent_path() / target;
    fs::path resolved = fs::weakly_canonical(target, ec);
    if (ec) return std::nullopt;
    // weakly_canonical stops at a dangling link: it names no existing file.
    if (!is_link(resolved)) return resolved;
    at = std::move(resolved);
  }
  return std::nullopt;
}

// What sits at a path, when it is something SQLite cannot use as a file.
std::optional<std::string_view> odd_entry(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return "directory";
  if (S_ISFIFO(st.st_mode)) return "named pipe";
  if (S_ISSOCK(st.st_mode)) return "socket";
  if (S_ISCHR(st.st_mode)) return "character device";
  if (S_ISBLK(st.st_mode)) return "block device";
  return "file of an unknown type";
}

AtlasResult<void> refuse_link(const fs::path& path) {
  return std::unexpected(AtlasError::database("open", fmt::format(kLinkLeadsOutside, qorra_core::path_display(path))));
}

// A path that is a symbolic link must lead to a place inside the root.
AtlasResult<void> check_entry(const fs::path& root, const fs::path& path) {
  if (!is_link(path)) return {};
  if (auto destination = link_destination(path); destination && lies_inside(root, *destination)) return {};
  return refuse_link(path);
}

}  // namespace

AtlasResult<void> check_index_location(const fs::path& root, const fs::path& db_path) {
  // Down from the root: `.qorra`, then any directory below it, then the file.
  fs::path at = root;
  for (const fs::path& part : db_path.lexically_relative(root)) {
    at /= part;
    if (auto r = check_entry(root, at); !r) return r;
  }
  // SQLite opens these beside the index with O_CREAT: a planted link would
  // have the journal written into whatever file it names. The log and its
  // shared memory are written in place while the index is open (the shared
  // memory is even mapped), so a link there is refused wherever it leads:
  // inside the project it would overwrite one of its files.
  // SQLite names them after the index's resolved path, so both places count.
  // Something other than a file there (a directory shipped by a cloned
  // repository, say) would fail every open with a bare "unable to open
  // database file" or "disk I/O error"; it is named instead, and left as it is.
  struct Companion {
    std::string_view suffix;
    std::string_view role;
  };
  static constexpr std::array<Companion, 3> kCompanions = {
      {{"-journal", "rollback journal"}, {"-wal", "write-ahead log"}, {"-shm", "log's shared memory"}}};
  std::error_code ec;
  fs::path resolved = is_link(db_path) ? link_destination(db_path).value_or(db_path) : fs::weakly_canonical(db_path, ec);
  if (ec) resolved = db_path;
  for (const fs::path& base : {db_path, resolved}) {
    for (const auto& [suffix, role] : kCompanions) {
      fs::path companion = base;
      companion += suffix;
      if (suffix != "-journal" && is_link(companion)) return refuse_link(companion);
      if (auto r = check_entry(root, companion); !r) return r;
      // A link (to a place inside the project) counts by what it leads to.
      struct stat st{};
      if (::stat(companion.c_str(), &st) != 0) continue;
      if (auto odd = odd_entry(st)) {
        return std::unexpected(AtlasError::database(
            "open", fmt::format(kNotAFile, *odd, qorra_core::path_display(companion), role)));
      }
    }
  }
  return {};
}

}  // namespace qorra_atlas
