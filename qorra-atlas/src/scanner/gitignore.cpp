#include "qorra_atlas/scanner/gitignore.hpp"

#include <array>
#include <optional>
#include <utility>

#include "match_program.hpp"

namespace qorra_atlas::scanner {

namespace {

using Ranges = std::vector<std::pair<char32_t, char32_t>>;

struct PosixClass {
  std::u32string_view name;
  Ranges ranges;
};

// ASCII members of the POSIX bracket classes git accepts ("[[:alpha:]]").
bool add_posix_class(std::u32string_view name, Ranges& out) {
  static const std::array<PosixClass, 12> kClasses = {{
      {U"alnum", {{U'0', U'9'}, {U'A', U'Z'}, {U'a', U'z'}}},
      {U"alpha", {{U'A', U'Z'}, {U'a', U'z'}}},
      {U"blank", {{U' ', U' '}, {U'\t', U'\t'}}},
      {U"cntrl", {{0, 0x1F}, {0x7F, 0x7F}}},
      {U"digit", {{U'0', U'9'}}},
      {U"graph", {{0x21, 0x7E}}},
      {U"lower", {{U'a', U'z'}}},
      {U"print", {{0x20, 0x7E}}},
      {U"punct", {{0x21, 0x2F}, {0x3A, 0x40}, {0x5B, 0x60}, {0x7B, 0x7E}}},
      {U"space", {{U' ', U' '}, {0x09, 0x0D}}},
      {U"upper", {{U'A', U'Z'}}},
      {U"xdigit", {{U'0', U'9'}, {U'A', U'F'}, {U'a', U'f'}}},
  }};
  for (const auto& c : kClasses) {
    if (c.name == name) {
      out.insert(out.end(), c.ranges.begin(), c.ranges.end());
      return true;
    }
  }
  return false;
}

// A run of '*', i at its first: a star that stays within a component, or,
// when "**" is a whole component, one that crosses them. i ends past the run,
// and past the '/' that belongs to a run of directories.
void compile_stars(std::u32string_view p, std::size_t& i, detail::MatchProgram& program) {
  const std::size_t n = p.size();
  const std::size_t start = i;
  while (i < n && p[i] == U'*') ++i;
  const bool whole_component = (i - start) >= 2 && (start == 0 || p[start - 1] == U'/') &&
                               (i == n || p[i] == U'/');
  if (!whole_component) {
    program.add_star(false);
  } else if (i == n) {
    program.add_star(true);  // "dir/**" and "**": everything below
  } else {
    ++i;  // "**/" leading or "/**/" inside: any run of directories, also none
    program.add_rec_dirs();
  }
}

// One character of a bracket class, k at it, taken as is when a '\'
// escapes it; k ends past it. Nothing when the escape ends the pattern.
std::optional<char32_t> read_class_char(std::u32string_view p, std::size_t& k) {
  if (p[k] != U'\\') return p[k++];
  if (k + 1 >= p.size()) return std::nullopt;
  k += 2;
  return p[k - 1];
}

// One member of a bracket class, k at it: a named class ("[:alpha:]"), a
// character or a range ("a-z"), whose ends may be escaped; a '-' before the
// closing ']' is a member of its own. k ends past it. Returns an empty reason
// on success.
std::string read_class_member(std::u32string_view p, std::size_t& k, Ranges& ranges) {
  const std::size_t n = p.size();
  if (p[k] == U'[' && k + 1 < n && p[k + 1] == U':') {
    const auto end = p.find(U":]", k + 2);
    if (end == std::u32string_view::npos) return "unclosed character class";
    if (!add_posix_class(p.substr(k + 2, end - (k + 2)), ranges)) return "unknown character class";
    k = end + 2;
    return {};
  }
  const auto lo = read_class_char(p, k);
  if (!lo) return "unclosed character class";
  char32_t hi = *lo;
  if (k + 1 < n && p[k] == U'-' && p[k + 1] != U']') {
    ++k;
    const auto bound = read_class_char(p, k);
    if (!bound) return "unclosed character class";
    hi = *bound;
  }
  ranges.emplace_back(*lo, hi);
  return {};
}

// A bracket class, i at its '[': a leading '!' or '^' negates it, and a ']'
// first among the members is one of them. The class never matches '/'. i
// ends past the closing ']'. Returns an empty reason on success.
std::string compile_class(std::u32string_view p, std::size_t& i, detail::MatchProgram& program) {
  const std::size_t n = p.size();
  std::size_t k = i + 1;
  bool negated = false;
  if (k < n && (p[k] == U'!' || p[k] == U'^')) {
    negated = true;
    ++k;
  }
  const std::size_t members = k;
  Ranges ranges;
  while (true) {
    if (k >= n) return "unclosed character class";
    if (p[k] == U']' && k != members) break;
    std::string reason = read_class_member(p, k, ranges);
    if (!reason.empty()) return reason;
  }
  program.add_set(ranges, negated, false);
  i = k + 1;
  return {};
}

// Compiles one pattern (already stripped of '!', anchoring '/' and trailing
// '/'). Returns an empty reason on success.
std::string compile_pattern(std::u32string_view p, detail::MatchProgram& program) {
  const std::size_t n = p.size();
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = p[i];
    if (c == U'\\') {
      if (i + 1 >= n) return "pattern ends with an unfinished escape";
      program.add_char(p[i + 1]);
      i += 2;
    } else if (c == U'?') {
      program.add_any(false);
      ++i;
    } else if (c == U'*') {
      compile_stars(p, i, program);
    } else if (c == U'[') {
      std::string reason = compile_class(p, i, program);
      if (!reason.empty()) return reason;
    } else {
      program.add_char(c);
      ++i;
    }
  }
  program.finish();
  return {};
}

// A line without its trailing blanks, unless the last one is escaped: an odd
// run of '\' before it.
std::string_view drop_trailing_blanks(std::string_view line) {
  while (!line.empty() && line.back() == ' ') {
    const std::size_t before = line.size() - 1;
    std::size_t slashes = 0;
    while (slashes < before && line[before - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 1) break;
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace

IgnoreFile IgnoreFile::parse(std::string_view text, std::vector<IgnoreLineError>* errors) {
  IgnoreFile out;
  std::u32string decoded;
  std::size_t line_no = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    const std::size_t next = end + 1;
    ++line_no;
    start = next;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') {
      if (end == text.size()) break;
      continue;
    }
    line = drop_trailing_blanks(line);
    IgnoreRule rule;
    rule.original = std::string(line);
    std::string_view pat = line;
    if (!pat.empty() && pat.front() == '!') {
      rule.negated = true;
      pat.remove_prefix(1);
    }
    if (!pat.empty() && pat.back() == '/') {
      rule.dir_only = true;
      pat.remove_suffix(1);
    }
    rule.basename_only = pat.find('/') == std::string_view::npos;
    if (!pat.empty() && pat.front() == '/') pat.remove_prefix(1);
    if (!pat.empty()) {
      detail::decode_utf8(pat, decoded);
      auto program = std::make_shared<detail::MatchProgram>();
      std::string reason = compile_pattern(decoded, *program);
      if (reason.empty()) {
        rule.program = std::move(program);
        out.rules_.push_back(std::move(rule));
      } else if (errors != nullptr) {
        errors->push_back(IgnoreLineError{line_no, rule.original, std::move(reason)});
      }
    }
    if (end == text.size()) break;
  }
  return out;
}

IgnoreMatch IgnoreFile::match(std::string_view relative, bool is_dir) const {
  if (rules_.empty()) return IgnoreMatch::None;
  thread_local std::u32string decoded;
  detail::decode_utf8(relative, decoded);
  const std::u32string_view whole(decoded);
  const auto slash = whole.rfind(U'/');
  const std::u32string_view base = slash == std::u32string_view::npos ? whole : whole.substr(slash + 1);
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (it->program->matches(it->basename_only ? base : whole)) {
      return it->negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
    }
  }
  return IgnoreMatch::None;
}

}  // namespace qorra_atlas::scanner
