// Ignore files with gitignore rules (.gitignore, .ignore, .qorraignore, git's
// exclude and global excludes files).
//
// One IgnoreFile holds the rules of one file; paths are matched relative to
// the directory the rules belong to, with '/' separators. Rules, as git reads
// them: '#' starts a comment; trailing blanks are dropped unless escaped with
// '\'; '!' re-includes; a trailing '/' matches directories only; a pattern
// with a '/' at its start or in its middle is anchored to the file's
// directory, any other pattern matches the last component at any depth; '*',
// '?' and "[...]" never match '/'; "**/" leading, "/**/" inside and "/**"
// trailing match any run of directories; '\' escapes the next character.
// Within a file the last matching rule decides.
//
// Immutable after parse; share between threads freely.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qorra_atlas::scanner {

namespace detail {
class MatchProgram;
}

enum class IgnoreMatch : unsigned char { None, Ignore, Whitelist };

struct IgnoreRule {
  std::string original;      // the line as written, for diagnostics
  bool negated = false;      // "!" rule: re-includes
  bool dir_only = false;     // trailing '/'
  bool basename_only = false;  // no '/' except a trailing one: match the last component
  std::shared_ptr<const detail::MatchProgram> program;
};

// A line that could not be compiled, with its 1-based number.
struct IgnoreLineError {
  std::size_t line = 0;
  std::string text;
  std::string reason;
};

class IgnoreFile {
 public:
  IgnoreFile() = default;

  // Compiles every line of `text`. Lines that do not compile are left out and
  // listed in `errors` (when given); the rest still apply.
  static IgnoreFile parse(std::string_view text, std::vector<IgnoreLineError>* errors = nullptr);

  // `relative` has no leading '/', components joined by '/'.
  IgnoreMatch match(std::string_view relative, bool is_dir) const;

  bool empty() const { return rules_.empty(); }
  std::size_t size() const { return rules_.size(); }

 private:
  std::vector<IgnoreRule> rules_;
};

}  // namespace qorra_atlas::scanner
