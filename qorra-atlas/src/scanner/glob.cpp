/*
 * Compiles a glob into a match program and reports the first syntax error with its code-point
 * position. The pattern is decoded from UTF-8 and walked once, each piece adding one step: '?' and
 * '*' cross '/', "**" followed by '/' becomes a run of any directories, and brackets become
 * character sets. `matches` then runs the finished program over UTF-8 text.
 */
#include "qorra_atlas/scanner/glob.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "match_program.hpp"

namespace qorra_atlas::scanner {

namespace {

using Ranges = std::vector<std::pair<char32_t, char32_t>>;

// "a-z" is a range; a '-' first or last is a member like any other.
Ranges parse_set_members(std::u32string_view members) {
  // Example: "a-z0" gives (a,z),(0,0), and "a-" gives (a,a),(-,-).
  Ranges out;
  std::size_t k = 0;
  while (k < members.size()) {
    if (k + 3 <= members.size() && members[k + 1] == U'-') {
      out.emplace_back(members[k], members[k + 2]);
      k += 3;
    } else {
      out.emplace_back(members[k], members[k]);
      k += 1;
    }
  }
  return out;
}

}  // namespace

std::string GlobError::to_string() const { return fmt::format("Pattern syntax error near position {}: {}", pos, msg); }

std::expected<GlobPattern, GlobError> GlobPattern::compile(std::string_view pattern) {
  std::u32string chars;
  detail::decode_utf8(pattern, chars);
  const std::size_t n = chars.size();
  auto program = std::make_shared<detail::MatchProgram>();

  std::size_t i = 0;
  while (i < n) {
    const char32_t c = chars[i];
    if (c == U'?') {
      program->add_any(true);
      ++i;
    } else if (c == U'*') {
      const std::size_t old = i;
      while (i < n && chars[i] == U'*') ++i;
      const std::size_t count = i - old;
      // Three or more stars are rejected; "a***" reports position 3, the third star.
      if (count > 2) return std::unexpected(GlobError{old + 2, kGlobErrorWildcards});
      if (count == 1) {
        program->add_star(true);
        continue;
      }
      // "**" must be a whole component: at the start or after '/', and
      // followed by '/' or the end.
      if (old != 0 && chars[old - 1] != U'/') return std::unexpected(GlobError{old - 1, kGlobErrorRecursive});
      if (i < n && chars[i] == U'/') {
        ++i;  // the '/' belongs to the wildcard: "a/**/b" also matches "a/b"
        program->add_rec_dirs();
      } else if (i == n) {
        // A trailing "**" takes every remaining component; since '*' already
        // crosses '/', that is a plain star.
        program->add_star(true);
      } else {
        // For "**x", the error points at the 'x', position 2.
        return std::unexpected(GlobError{i, kGlobErrorRecursive});
      }
    } else if (c == U'[') {
      // A negated set needs at least "[!x]". The search for ']' starts one past the first member,
      // so "[!]]" holds ']'. For "[!a-c]": close is 5, j is 2, the members are "a-c", and i
      // advances by 6.
      if (i + 4 <= n && chars[i + 1] == U'!') {
        const auto close = std::find(chars.begin() + static_cast<std::ptrdiff_t>(i + 3), chars.end(), U']');
        if (close != chars.end()) {
          const auto j = static_cast<std::size_t>(close - chars.begin()) - (i + 3);
          program->add_set(parse_set_members(std::u32string_view(chars).substr(i + 2, j + 1)), true, true);
          i += j + 4;
          continue;
        }
      } else if (i + 3 <= n && chars[i + 1] != U'!') {
        const auto close = std::find(chars.begin() + static_cast<std::ptrdiff_t>(i + 2), chars.end(), U']');
        if (close != chars.end()) {
          const auto j = static_cast<std::size_t>(close - chars.begin()) - (i + 2);
          program->add_set(parse_set_members(std::u32string_view(chars).substr(i + 1, j + 1)), false, true);
          i += j + 3;
          continue;
        }
      }
      // Reached when there is no closing ']', or when the set is too short, as in "[a" or "[!]".
      return std::unexpected(GlobError{i, kGlobErrorRange});
    } else {
      program->add_char(c);
      ++i;
    }
  }
  program->finish();
  GlobPattern out;
  out.text_ = std::string(pattern);
  out.program_ = std::move(program);
  return out;
}

bool GlobPattern::matches(std::string_view text) const { return program_->matches_utf8(text); }

}  // namespace qorra_atlas::scanner
