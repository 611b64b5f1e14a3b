#include "index_location.hpp"

#include <sys/stat.h>

#include <array>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "qorra_core/utf8.hpp"

namespace qorra_atlas {
namespace fs = std::filesystem;
using qorra_core::AtlasError;
using qorra_core::AtlasResult;

namespace {

constexpr const char* kLinkLeadsOutside = "refusing to open the index through a link that leads outside the project root: {}";

bool lies_inside(const fs::path& root, const fs::path& path) {
  const std::string& r = root.native();
  const std::string& p = path.native();
  if (r == "/") return p.size() > 1 && p.front() == '/';
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

// A path that is a symbolic link must resolve (every link of the chain) to a
// place inside the root; a dangling link may lead anywhere once created.
AtlasResult<void> check_entry(const fs::path& root, const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (!ec && lies_inside(root, resolved)) return {};
  return std::unexpected(AtlasError::database("open", fmt::format(kLinkLeadsOutside, qorra_core::path_display(path))));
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
  // have the journal written into whatever file it names.
  // SQLite names them after the index's resolved path, so both places count.
  static constexpr std::array<const char*, 3> kCompanions = {"-journal", "-wal", "-shm"};
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(db_path, ec);
  if (ec) resolved = db_path;
  for (const fs::path& base : {db_path, resolved}) {
    for (const char* suffix : kCompanions) {
      fs::path companion = base;
      companion += suffix;
      if (auto r = check_entry(root, companion); !r) return r;
    }
  }
  return {};
}

}  // namespace qorra_atlas
