// The matching engine shared by the shell-style glob dialect and the
// gitignore dialect: both compile their text into a MatchProgram, a flat list
// of tokens run as a position-set automaton over the decoded text.
//
// Running a program costs O(text length x token count) at worst, whatever the
// pattern: there is no backtracking, so a hostile pattern such as
// "*a*a*a*a*b" cannot make matching exponential, and the run stops as soon as
// no position remains alive. Common shapes (a literal, "*suffix", "prefix*",
// "*") skip the automaton entirely.
//
// Private to the scanner library. Plain values; safe to share between threads
// once built.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorra_atlas::scanner::detail {

struct MatchToken {
  enum class Kind : std::uint8_t {
    Char,     // one given character
    Any,      // any one character
    Set,      // one character in (or, negated, not in) a list of ranges
    Star,     // any run of characters, possibly empty
    RecDirs,  // empty, or any run of characters that ends with '/' (entry state)
    RecDirsLoop,  // inside RecDirs: consumes anything, leaves after a '/'; always follows RecDirs
  };
  Kind kind = Kind::Char;
  // Any, Set, Star: whether '/' may be consumed. RecDirs always crosses.
  bool crosses_separator = true;
  bool negated = false;  // Set
  char32_t ch = 0;       // Char
  std::uint32_t ranges_begin = 0, ranges_end = 0;  // Set: slice of MatchProgram::ranges
};

class MatchProgram {
 public:
  MatchProgram() = default;

  void add_char(char32_t c);
  void add_any(bool crosses_separator);
  // Pairs of inclusive bounds; an empty list matches nothing (or, negated, anything).
  void add_set(const std::vector<std::pair<char32_t, char32_t>>& ranges, bool negated, bool crosses_separator);
  void add_star(bool crosses_separator);
  void add_rec_dirs();

  // Detects the shapes that need no automaton. Call once after the last add.
  void finish();

  // Whole-text match of already decoded code points.
  bool matches(std::u32string_view text) const;
  // Whole-text match of UTF-8 text; invalid sequences count as U+FFFD.
  bool matches_utf8(std::string_view text) const;

  bool empty() const { return tokens_.empty(); }

 private:
  enum class Shape : std::uint8_t { General, Literal, Suffix, Prefix, Contains, Everything };

  bool run_automaton(std::u32string_view text) const;
  // The fixed shapes on valid UTF-8 bytes: a UTF-8 needle can only be found
  // at character boundaries of valid UTF-8, so bytes and code points agree.
  bool matches_shape_bytes(std::string_view text) const;
  void encode_literal();

  std::vector<MatchToken> tokens_;
  std::vector<std::pair<char32_t, char32_t>> ranges_;
  Shape shape_ = Shape::General;
  bool shape_crosses_ = true;  // Suffix/Prefix/Everything: whether the star may eat '/'
  std::u32string literal_;     // Literal/Suffix/Prefix/Contains: the fixed part
  std::string literal_utf8_;   // the same, encoded
};

// Decodes UTF-8 into code points, each ill-formed subpart becoming U+FFFD the
// way qorra_core::utf8_lossy replaces it. Reuses `out`.
void decode_utf8(std::string_view text, std::u32string& out);

}  // namespace qorra_atlas::scanner::detail
