/*
 * Decides whether a scanned path should be skipped. `create` gathers glob patterns from the root's
 * ".qorraignore" file and from the caller, and compiles the default directory names that contain
 * '*'. `is_ignored` first compares each path component below the root with the default names and
 * globs. It then tests the gathered patterns against the whole path and its file name.
 */
#include "qorra_atlas/scanner/ignore_filter.hpp"

#include "path_text.hpp"
#include "qorra_atlas/scanner/regular_file.hpp"
#include "qorra_core/logging.hpp"
#include "qorra_core/utf8.hpp"

namespace qorra_atlas::scanner {

namespace {

constexpr std::string_view kTarget = "qorra_atlas::scanner::filter";

// A pattern list this big is not one; a FIFO or device is never opened.
constexpr std::uint64_t kMaxIgnoreFileBytes = 16 * 1024 * 1024;

// When the read gives nothing, this returns false and leaves out unchanged.
bool read_whole(const std::filesystem::path& path, std::string& out) {
  auto text = read_regular_file(path, kMaxIgnoreFileBytes);
  if (!text) return false;
  out = std::move(*text);
  return true;
}

}  // namespace

qorra_core::AtlasResult<IgnoreFilter> IgnoreFilter::create(const std::filesystem::path& root,
                                                           const std::vector<std::string>& custom_patterns) {
  IgnoreFilter filter;
  filter.root_ = root;

  std::string text;
  // A missing or oversized file, or one that is not valid UTF-8, adds no patterns and raises no
  // error.
  if (read_whole(root / ".qorraignore", text) && qorra_core::is_valid_utf8(text)) {
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string_view line = qorra_core::trim_unicode_whitespace(std::string_view(text).substr(start, end - start));
      // On the last line, which has no '\n', end is the size, so start passes it and the loop
      // stops.
      start = end + 1;
      if (line.empty() || line.front() == '#') continue;
      // A pattern that fails to compile is dropped silently, both here and for the caller's
      // patterns.
      if (auto compiled = GlobPattern::compile(line)) filter.patterns_.push_back(std::move(*compiled));
    }
  }
  for (const auto& pattern : custom_patterns) {
    if (auto compiled = GlobPattern::compile(pattern)) filter.patterns_.push_back(std::move(*compiled));
  }
  // Names without '*' are compared literally in `is_ignored`, so only the others are compiled.
  for (const auto name : kDefaultIgnoredDirs) {
    if (name.find('*') == std::string_view::npos) continue;
    if (auto compiled = GlobPattern::compile(name)) filter.default_globs_.push_back(std::move(*compiled));
  }

  QORRA_DEBUG(kTarget, "Initialized ignore filter", {"default_dirs", kDefaultIgnoredDirs.size()},
              {"custom_patterns", filter.patterns_.size()});
  return filter;
}

bool IgnoreFilter::is_ignored(const std::filesystem::path& path) const {
  const std::string& full = path.native();
  const auto components = detail::split_components(full);
  const auto root_components = detail::split_components(root_.native());
  // Only what lies below the root is the project's own layout.
  std::size_t first = 0;
  // When the path is not below the root, every component is checked, the root's own ones included.
  if (detail::has_prefix(components, root_components)) first = root_components.size();

  for (std::size_t i = first; i < components.size(); ++i) {
    const std::string_view raw = components[i];
    if (raw == "." || raw == "..") continue;
    std::string lossy;
    std::string_view name = raw;
    // A component that is not valid UTF-8 is compared through its lossy conversion.
    if (!qorra_core::is_valid_utf8(raw)) {
      lossy = qorra_core::utf8_lossy(raw);
      name = lossy;
    }
    for (const auto dir : kDefaultIgnoredDirs) {
      if (name == dir) return true;
    }
    for (const auto& glob : default_globs_) {
      if (glob.matches(name)) return true;
    }
  }

  if (patterns_.empty()) return false;
  const std::string_view file_name = components.empty() ? std::string_view{} : components.back();
  // A path ending in '/' or ".." has no file name.
  const bool has_file_name = !components.empty() && !full.ends_with('/') && file_name != "..";
  for (const auto& pattern : patterns_) {
    // The path is tested as given, not made relative to the root. The file-name test catches a
    // pattern like "cache" that matches a last component but not the whole path.
    if (pattern.matches(full)) return true;
    if (has_file_name && pattern.matches(file_name)) return true;
  }
  return false;
}

}  // namespace qorra_atlas::scanner
