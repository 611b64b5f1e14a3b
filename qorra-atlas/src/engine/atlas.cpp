// The Atlas object: construction and the access check.
#include "qorra_atlas/atlas.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include <fmt/format.h>

#include "index_location.hpp"
#include "scan_lock.hpp"
#include "qorra_core/logging.hpp"
#include "qorra_core/utf8.hpp"

namespace qorra_atlas {
namespace fs = std::filesystem;
using qorra_core::AtlasError;
using qorra_core::AtlasResult;

namespace {

constexpr const char* kTarget = "qorra_atlas";
constexpr const char* kDefaultDbFilename = "atlas.sqlite";

// A configured database name must stay a plain file inside .qorra: a cloned
// project's config must not make us create directories or write into any
// SQLite file the user can reach.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The other files of .qorra: the database must never be opened over one of
// them (it would turn the configuration or a policy into an index). Compared
// without ASCII case, for file systems that ignore it.
bool is_own_file_name(std::string_view name) {
  constexpr std::string_view kOwnFiles[] = {"config.toml", "firewall.yaml", "fastapi_scaling.yaml"};
  const auto same = [name](std::string_view own) {
    return std::ranges::equal(name, own, [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
  };
  return std::ranges::any_of(kOwnFiles, same);
}

bool is_usable_db_filename(std::string_view name) { return is_plain_file_name(name) && !is_own_file_name(name); }

std::string effective_db_filename(const qorra_core::Config& config) {
  return is_usable_db_filename(config.atlas.db_filename) ? config.atlas.db_filename : kDefaultDbFilename;
}

// Opens made in a row when the index keeps being moved while one opens it.
constexpr int kOpenAttempts = 3;

// The index at `db_path` checked, its directory made, opened.
AtlasResult<storage::Repository> open_index(const fs::path& root, const fs::path& db_path, const fs::path& lock_path) {
  if (auto location = check_index_location(root, db_path); !location) {
    return std::unexpected(std::move(location.error()));
  }
  std::error_code ec;
  fs::create_directories(db_path.parent_path(), ec);
  if (ec) {
    return std::unexpected(AtlasError::database(
        "create_dir", fmt::format("Failed to create .qorra directory: {}", qorra_core::os_error_text(ec.value()))));
  }
  return storage::Repository::open(
      db_path, {.creating = [lock_path] { return take_creation_turn(lock_path); },
                .closing = [lock_path] { return take_close_turn(lock_path); }});
}

}  // namespace

void ScanStats::count_kind(ArtifactKind kind) {
  ++artifacts_found;
  ++artifacts_by_kind[std::string(artifact_kind_text(kind))];
}

std::string relative_path_text(const fs::path& root, const fs::path& path) {
  const std::string& p = path.native();
  const std::string& r = root.native();
  if (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && (r.ends_with('/') || p[r.size()] == '/')) {
    return qorra_core::utf8_lossy(std::string_view(p).substr(r.size() + (r.ends_with('/') ? 0 : 1)));
  }
  return qorra_core::utf8_lossy(p);
}

Atlas::Atlas(fs::path root, qorra_core::Config config, storage::Repository repository)
    : root_(std::move(root)),
      config_(std::move(config)),
      access_(root_, config_.security),
      repository_(std::move(repository)) {}

AtlasResult<Atlas> Atlas::create(const fs::path& project_root) {
  qorra_core::logging::Span span(kTarget, "new", {{"project", qorra_core::path_display(project_root)}});

  std::error_code ec;
  fs::path root = fs::canonical(project_root, ec);
  if (ec) {
    return std::unexpected(AtlasError::walk(
        project_root, fmt::format("Failed to resolve project root: {}", qorra_core::os_error_text(ec.value()))));
  }

  qorra_core::Config config = qorra_core::Config::load(root);
  if (!is_usable_db_filename(config.atlas.db_filename)) {
    QORRA_WARN(kTarget, "db_filename must be a plain file name; using the default",
               {"db_filename", config.atlas.db_filename}, {"default", kDefaultDbFilename});
  }
  const fs::path db_path = root / ".qorra" / effective_db_filename(config);

  const fs::path lock_path = scan_lock_path(db_path);
  // An index moved away while it is being opened leaves its path to
  // whatever is there now (another index, or nothing): opened again, that
  // one answers.
  auto repository = open_index(root, db_path, lock_path);
  for (int attempt = 1;
       !repository && attempt < kOpenAttempts && storage::Repository::moved_while_opening(repository.error());
       ++attempt) {
    QORRA_DEBUG(kTarget, "Index moved while it was opened, opening the path again", {"attempt", attempt});
    repository = open_index(root, db_path, lock_path);
  }
  if (!repository) return std::unexpected(std::move(repository.error()));

  QORRA_INFO(kTarget, "Atlas initialized", {"db_path", qorra_core::path_display(db_path)});
  return Atlas(std::move(root), std::move(config), std::move(*repository));
}

fs::path Atlas::db_path() const { return root_ / ".qorra" / effective_db_filename(config_); }

bool Atlas::is_path_allowed(const fs::path& path) const { return access_.is_allowed(path); }

bool Atlas::may_open(const fs::path& path) const {
  return access_.is_allowed(path) && access_.is_real_path_allowed(path);
}

}  // namespace qorra_atlas
