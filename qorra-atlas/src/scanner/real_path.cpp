#include "qorra_atlas/scanner/real_path.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

namespace qorra_atlas::scanner {

namespace {

// An absolute path without empty, "." or ".." components and without a
// trailing '/': its ancestors are found by cutting at the last '/'. Any
// other text is left to realpath(3).
bool is_plain_absolute(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string_view parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

// `real_dir` joined with `name`; nullopt where the kernel would refuse the
// text (realpath(3) fails the same way on it).
std::optional<std::string> join_real(const std::string& real_dir, std::string_view name) {
  std::string out;
  out.reserve(real_dir.size() + 1 + name.size());
  out.append(real_dir);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  if (out.size() >= PATH_MAX) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> system_real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

std::optional<std::string> RealPathCache::resolve_dir(std::string_view dir) {
  // The nearest ancestor (or `dir` itself) already known; "/" is its own real path.
  std::vector<std::string_view> missing;  // outermost last
  std::string_view known = dir;
  std::optional<std::string> real;
  while (true) {
    if (known == "/") {
      real = std::string("/");
      break;
    }
    if (auto it = dirs_.find(std::string(known)); it != dirs_.end()) {
      real = it->second;
      break;
    }
    missing.push_back(known);
    known = parent_of(known);
  }
  // Down again, one lstat per directory not seen before.
  for (std::size_t i = missing.size(); i-- > 0;) {
    const std::string text(missing[i]);
    std::optional<std::string> next;
    if (real) {
      struct stat st{};
      if (::lstat(text.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
        next = system_real_path(text);
      } else if (S_ISDIR(st.st_mode)) {
        next = join_real(*real, std::string_view(text).substr(text.rfind('/') + 1));
      }
      // Anything else is no directory: nothing below it resolves.
    }
    dirs_.emplace(text, next);
    real = std::move(next);
  }
  return real;
}

std::optional<std::string> RealPathCache::resolve(const std::string& path) {
  if (!is_plain_absolute(path)) return system_real_path(path);
  const std::optional<std::string> real_dir = resolve_dir(parent_of(path));
  if (!real_dir) return std::nullopt;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return system_real_path(path);
  return join_real(*real_dir, std::string_view(path).substr(path.rfind('/') + 1));
}

}  // namespace qorra_atlas::scanner
