#include "qorra_atlas/scanner/gitignore.hpp"

#include <array>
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
    } else if (c == U'[') {
      std::size_t k = i + 1;
      bool negated = false;
      if (k < n && (p[k] == U'!' || p[k] == U'^')) {
        negated = true;
        ++k;
      }
      Ranges ranges;
      bool first = true;
      bool closed = false;
      while (k < n) {
        char32_t lo = p[k];
        if (lo == U']' && !first) {
          closed = true;
          ++k;
          break;
        }
        first = false;
        if (lo == U'[' && k + 1 < n && p[k + 1] == U':') {
          const auto end = p.find(U":]", k + 2);
          if (end == std::u32string_view::npos) return "unclosed character class";
          if (!add_posix_class(p.substr(k + 2, end - (k + 2)), ranges)) return "unknown character class";
          k = end + 2;
          continue;
        }
        if (lo == U'\\') {
          if (k + 1 >= n) return "unclosed character class";
          lo = p[++k];
        }
        ++k;
        char32_t hi = lo;
        if (k + 1 < n && p[k] == U'-' && p[k + 1] != U']') {
          hi = p[k + 1];
          k += 2;
          if (hi == U'\\') {
            if (k >= n) return "unclosed character class";
            hi = p[k++];
          }
        }
        ranges.emplace_back(lo, hi);
      }
      if (!closed) return "unclosed character class";
      program.add_set(ranges, negated, false);
      i = k;
    } else {
      program.add_char(c);
      ++i;
    }
  }
  program.finish();
  return {};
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
    // Trailing blanks go, unless the last one is escaped.
    while (!line.empty() && line.back() == ' ') {
      const std::size_t before = line.size() - 1;
      std::size_t slashes = 0;
      while (slashes < before && line[before - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 1) break;
      line.remove_suffix(1);
    }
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
