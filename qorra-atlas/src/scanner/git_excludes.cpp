#include "qorra_atlas/scanner/git_excludes.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>

#include "qorra_atlas/scanner/regular_file.hpp"

namespace qorra_atlas::scanner {

namespace fs = std::filesystem;

namespace {

// Config and pointer files are small; anything bigger is not one.
constexpr std::uint64_t kMaxConfigBytes = 4 * 1024 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<std::string> read_small(const fs::path& path) {
  auto text = read_regular_file(path, kMaxConfigBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

void skip_to_line_end(std::string_view text, std::size_t& i) {
  while (i < text.size() && text[i] != '\n') ++i;
}

// A backslash escape of a value, the backslash at i: its character added,
// i past it. A backslash before a line break joins the lines.
void read_escape(std::string_view text, std::size_t& i, std::string& value) {
  const char e = text[i + 1];
  i += 2;
  switch (e) {
    case 'n': value.push_back('\n'); break;
    case 't': value.push_back('\t'); break;
    case 'b': if (!value.empty()) value.pop_back(); break;
    case '\n': break;
    case '\r':
      if (i < text.size() && text[i] == '\n') ++i;
      break;
    default: value.push_back(e); break;
  }
}

// The value after a key's '=', i just past it: up to the end of the line
// (a comment or a line break outside quotes), quotes taken away, escapes
// replaced, blanks kept inside quotes or between other characters.
std::string read_value(std::string_view text, std::size_t& i) {
  const std::size_t n = text.size();
  std::string value;
  bool quoted = false;
  std::size_t pending_blanks = 0;  // blanks kept only when something follows them
  bool started = false;
  while (i < n) {
    const char v = text[i];
    if (v == '\n' && !quoted) break;
    if (v == '\r' && i + 1 < n && text[i + 1] == '\n' && !quoted) {
      ++i;
      continue;
    }
    if (!quoted && (v == '#' || v == ';')) {
      skip_to_line_end(text, i);
      break;
    }
    if (v == ' ' || v == '\t') {
      if (started) ++pending_blanks;
      ++i;
      if (quoted) {
        value.push_back(v);
        pending_blanks = 0;
      }
      continue;
    }
    if (pending_blanks > 0) {
      value.append(pending_blanks, ' ');
      pending_blanks = 0;
    }
    started = true;
    if (v == '"') {
      quoted = !quoted;
      ++i;
    } else if (v == '\\' && i + 1 < n) {
      read_escape(text, i, value);
    } else {
      value.push_back(v);
      ++i;
    }
  }
  return value;
}

}  // namespace

std::optional<std::string> git_config_value(std::string_view text, std::string_view section, std::string_view key) {
  std::optional<std::string> found;
  bool in_section = false;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // Skip blanks at the start of a line.
    while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
    if (i >= n) break;
    const char c = text[i];
    if (c == '\n') {
      ++i;
      continue;
    }
    if (c == '#' || c == ';') {
      skip_to_line_end(text, i);
      continue;
    }
    if (c == '[') {
      const std::size_t close = text.find(']', i);
      if (close == std::string_view::npos) break;
      const std::string_view header = trim(text.substr(i + 1, close - i - 1));
      // "[core]" and the old "[core.sub]" form; a quoted subsection never matches.
      in_section = iequals(header, section);
      i = close + 1;
      continue;  // the rest of the line may hold a key
    }
    // A key, then optionally '=' and a value running to the end of the line;
    // a key without one is true.
    const std::size_t key_start = i;
    while (i < n && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '-')) ++i;
    const std::string_view name = text.substr(key_start, i - key_start);
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::string value = "true";
    if (i < n && text[i] == '=') {
      ++i;
      value = read_value(text, i);
    } else {
      skip_to_line_end(text, i);
    }
    if (in_section && !name.empty() && iequals(name, key)) found = std::move(value);
  }
  return found;
}

std::optional<fs::path> global_excludes_path() {
  const char* home = env("HOME");
  const char* xdg = env("XDG_CONFIG_HOME");
  std::optional<fs::path> xdg_dir;
  if (xdg != nullptr) {
    xdg_dir = fs::path(xdg) / "git";
  } else if (home != nullptr) {
    xdg_dir = fs::path(home) / ".config" / "git";
  }
  std::optional<std::string> configured;
  if (xdg_dir) {
    if (auto text = read_small(*xdg_dir / "config")) {
      if (auto v = git_config_value(*text, "core", "excludesfile")) configured = std::move(v);
    }
  }
  if (home != nullptr) {
    if (auto text = read_small(fs::path(home) / ".gitconfig")) {
      if (auto v = git_config_value(*text, "core", "excludesfile")) configured = std::move(v);
    }
  }
  if (configured && !configured->empty()) {
    if (configured->starts_with("~/")) {
      if (home == nullptr) return std::nullopt;
      return fs::path(home) / configured->substr(2);
    }
    return fs::path(*configured);
  }
  if (xdg_dir) return *xdg_dir / "ignore";
  return std::nullopt;
}

std::optional<fs::path> repository_exclude_path(const fs::path& top) {
  const fs::path dot_git = top / ".git";
  struct stat st{};
  if (::stat(dot_git.c_str(), &st) != 0) return std::nullopt;
  fs::path git_dir = dot_git;
  if (!S_ISDIR(st.st_mode)) {
    auto text = read_small(dot_git);
    if (!text) return std::nullopt;
    const std::string_view line = trim(*text);
    if (!line.starts_with("gitdir:")) return std::nullopt;
    const fs::path target(std::string(trim(line.substr(7))));
    git_dir = target.is_absolute() ? target : top / target;
  }
  // A linked worktree keeps info/exclude in the main repository's directory.
  if (auto common = read_small(git_dir / "commondir")) {
    const fs::path target(std::string(trim(*common)));
    git_dir = target.is_absolute() ? target : git_dir / target;
  }
  return git_dir / "info" / "exclude";
}

}  // namespace qorra_atlas::scanner
