/*
 * Decides whether a path below a canonical root may be read under a SecurityConfig, and opens it
 * when it may. Paths are cut into components below the root: textually in is_allowed, and after
 * link resolution against the resolved root in the real-path checks. rules_allow then applies
 * denied directories, extensions, the strict allow-list and the compiled glob patterns. open runs
 * both checks, opens the resolved path and confirms through the descriptor that the file opened is
 * the one judged.
 */
#include "qorra_atlas/scanner/path_access.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "path_text.hpp"
#include "qorra_atlas/scanner/real_path.hpp"
#include "qorra_core/logging.hpp"
#include "qorra_core/utf8.hpp"

namespace qorra_atlas::scanner {

namespace fs = std::filesystem;
using qorra_core::AtlasError;

namespace {

constexpr std::string_view kTarget = "qorra_atlas";

bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

std::optional<std::string> real_path_of(const std::string& path) { return system_real_path(path); }

// The components below `root`, or nullopt when `full` does not lie inside it
// or climbs with "..". "." components say nothing and are dropped.
std::optional<std::vector<std::string_view>> components_below(std::string_view full, std::string_view root) {
  auto components = detail::split_components(full);
  const auto root_components = detail::split_components(root);
  // Compared by whole components, so "/srv/ab/x" is not below "/srv/a".
  if (!detail::has_prefix(components, root_components)) return std::nullopt;
  std::vector<std::string_view> relative;
  relative.reserve(components.size() - root_components.size());
  for (std::size_t i = root_components.size(); i < components.size(); ++i) {
    // Any "..", even one that stays inside as in "a/../b", denies the path, since the text alone
    // cannot show where it leads.
    if (components[i] == "..") return std::nullopt;
    if (components[i] == ".") continue;
    relative.push_back(components[i]);
  }
  return relative;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  for (const auto& entry : list) {
    if (entry == value) return true;
  }
  return false;
}

}  // namespace

AtlasError access_denied_error(const fs::path& path) {
  return AtlasError::unavailable(
      fmt::format("Access to '{}' is denied by security configuration", qorra_core::path_display(path)), false);
}

PathAccessPolicy::PathAccessPolicy(fs::path canonical_root, qorra_core::SecurityConfig security)
    : root_(std::move(canonical_root)), security_(std::move(security)) {
  // When the root cannot be resolved, its lexically normal text is used instead, so real-path
  // checks still have a root to compare against.
  real_root_ = real_path_of(root_.native()).value_or(root_.lexically_normal().native());
  patterns_.reserve(security_.denied_file_patterns.size());
  for (const auto& text : security_.denied_file_patterns) {
    CompiledPattern p{.text = text, .glob = std::nullopt, .error = {}};
    if (auto compiled = GlobPattern::compile(text)) {
      p.glob = std::move(*compiled);
    } else {
      // An invalid pattern is kept together with its error text, and rules_allow then denies every
      // path.
      p.error = compiled.error().to_string();
    }
    patterns_.push_back(std::move(p));
  }
}

fs::path PathAccessPolicy::full_path(const fs::path& path) const { return path.is_absolute() ? path : root_ / path; }

bool PathAccessPolicy::rules_allow(const std::vector<std::string_view>& relative) const {
  std::string relative_text;
  for (std::size_t i = 0; i < relative.size(); ++i) {
    const std::string text = qorra_core::utf8_lossy(relative[i]);
    // A denied directory name denies the path wherever the component sits, the last one included.
    if (contains(security_.denied_directories, text)) return false;
    if (i > 0) relative_text.push_back('/');
    relative_text.append(text);
  }
  // A last component that is not valid UTF-8 has neither a file name nor an
  // extension the rules could name.
  std::string_view file_name;
  if (!relative.empty() && qorra_core::is_valid_utf8(relative.back())) file_name = relative.back();
  std::string_view extension;
  // The extension follows the last dot; a leading dot gives none, so ".env" has an empty extension
  // while "a.tar.gz" gives "gz".
  if (const auto dot = file_name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    extension = file_name.substr(dot + 1);
  }

  if (contains(security_.denied_extensions, extension)) return false;
  // In strict mode a non-empty allow-list denies every other extension, the empty one included
  // unless it is listed.
  if (security_.strict_mode && !security_.allowed_extensions.empty() &&
      !contains(security_.allowed_extensions, extension)) {
    return false;
  }
  for (const auto& pattern : patterns_) {
    if (!pattern.glob) {
      QORRA_WARN(kTarget, "Invalid denied_file_pattern; failing closed", {"pattern", pattern.text},
                 {"error", pattern.error});
      return false;
    }
    // Each pattern is tried on the '/'-joined relative path and on the bare file name, so a
    // pattern matching the name alone denies that file in any directory.
    if (pattern.glob->matches(relative_text) || pattern.glob->matches(file_name)) return false;
  }
  return true;
}

bool PathAccessPolicy::is_allowed(const fs::path& path) const {
  // The OS would stop reading a path at its NUL and open another file than the one judged.
  if (has_nul(path)) return false;
  const fs::path full = full_path(path);  // the components below are views into it
  // Purely textual: links along the path are not resolved here.
  const auto relative = components_below(full.native(), root_.native());
  if (!relative) return false;
  return rules_allow(*relative);
}

bool PathAccessPolicy::is_real_path_allowed(const fs::path& path) const {
  if (has_nul(path)) return false;
  return real_rules_allow(real_path_of(full_path(path).native()));
}

bool PathAccessPolicy::is_real_path_allowed(const fs::path& path, RealPathCache& cache) const {
  if (has_nul(path)) return false;
  return real_rules_allow(cache.resolve(full_path(path).native()));
}

bool PathAccessPolicy::real_rules_allow(const std::optional<std::string>& real) const {
  // A path that cannot be resolved, such as a missing file, is denied.
  if (!real) return false;
  const auto relative = components_below(*real, real_root_);
  if (!relative) return false;
  return rules_allow(*relative);
}

qorra_core::AtlasResult<RegularFile> PathAccessPolicy::open(const fs::path& path) const {
  const fs::path full = full_path(path);
  // The text is checked first, then the resolved path against the resolved root, so a link leading
  // out of the root or to a denied name is refused.
  if (!is_allowed(path)) return std::unexpected(access_denied_error(full));
  const auto real = real_path_of(full.native());
  // A resolution failure is reported as an I/O error with errno rather than as a denial.
  if (!real) return std::unexpected(AtlasError::io_errno(errno));
  const auto relative = components_below(*real, real_root_);
  if (!relative || !rules_allow(*relative)) return std::unexpected(access_denied_error(full));

  auto file = RegularFile::open(fs::path(*real));
  if (!file) return std::unexpected(std::move(file.error()));
  // A directory on the way may have been swapped for a link since the check:
  // make sure the descriptor is the file that was judged.
  char proc_path[64];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", file->fd());
  char buf[PATH_MAX + 1];
  // The descriptor's /proc link names the file the kernel actually opened; readlink adds no
  // terminator, so only n bytes are compared.
  const ssize_t n = ::readlink(proc_path, buf, PATH_MAX);
  if (n >= 0) {
    if (std::string_view(buf, static_cast<std::size_t>(n)) != *real) return std::unexpected(access_denied_error(full));
  } else {
    // Without /proc, the path is resolved again, and its device and inode must equal those of the
    // open descriptor.
    const auto again = real_path_of(*real);
    struct stat st{};
    if (!again || *again != *real || ::stat(real->c_str(), &st) != 0 || st.st_dev != file->device() ||
        st.st_ino != file->inode()) {
      return std::unexpected(access_denied_error(full));
    }
  }
  return file;
}

qorra_core::AtlasResult<std::string> PathAccessPolicy::read(const fs::path& path, std::uint64_t max) const {
  auto file = open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return file->read_all(max, full_path(path));
}

bool is_path_allowed(const fs::path& canonical_root, const qorra_core::SecurityConfig& security, const fs::path& path) {
  // Builds a policy for this one call, compiling every pattern each time.
  return PathAccessPolicy(canonical_root, security).is_allowed(path);
}

bool check_real_path(const fs::path& canonical_root, const qorra_core::SecurityConfig& security, const fs::path& path) {
  return PathAccessPolicy(canonical_root, security).is_real_path_allowed(path);
}

}  // namespace qorra_atlas::scanner
