// Shell-style glob patterns: the one matcher behind the ignore filter's
// patterns, the access check's denied_file_patterns and the path patterns of
// plain-text search and file glob.
//
// Dialect: '?' matches one character, '*' any run of characters including
// '/', '**' as a whole path component any run of components (also none),
// "[...]" / "[!...]" one character in / not in a set of characters and
// ranges ("[]...]" and "[!]...]" take ']' as the first member). Everything
// else matches itself. A pattern matches the whole text, case-sensitively; a
// leading '.' needs no explicit match. Characters are Unicode code points;
// text that is not valid UTF-8 is matched as if each bad sequence were U+FFFD.
//
// Matching never backtracks (see its cost bound in the implementation), so a
// pattern from configuration or from a caller cannot make it slow.
//
// A compiled GlobPattern is an immutable value; share it between threads freely.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace qorra_atlas::scanner {

namespace detail {
class MatchProgram;
}

// Why a pattern did not compile. `pos` counts characters (code points) from 0.
struct GlobError {
  std::size_t pos = 0;
  std::string_view msg;  // one of the kGlobError* texts

  // "Pattern syntax error near position {pos}: {msg}"
  std::string to_string() const;
};

inline constexpr std::string_view kGlobErrorWildcards = "wildcards are either regular `*` or recursive `**`";
inline constexpr std::string_view kGlobErrorRecursive = "recursive wildcards must form a single path component";
inline constexpr std::string_view kGlobErrorRange = "invalid range pattern";

class GlobPattern {
 public:
  static std::expected<GlobPattern, GlobError> compile(std::string_view pattern);

  // Whole-text match of UTF-8 text.
  bool matches(std::string_view text) const;

  const std::string& text() const { return text_; }

 private:
  GlobPattern() = default;
  std::string text_;
  std::shared_ptr<const detail::MatchProgram> program_;
};

}  // namespace qorra_atlas::scanner
