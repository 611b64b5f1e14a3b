#include "toml_depth.hpp"

#include <algorithm>
#include <vector>

namespace qorra_core {
namespace {

class DepthScanner {
 public:
  DepthScanner(std::string_view text, std::size_t limit) : s_(text), limit_(limit) {}

  std::size_t run() {
    std::size_t header = 0;  // depth of the table the following keys go into
    while (!eof() && max_ <= limit_) {
      const std::size_t start = i_;
      skip_blanks();
      if (eof()) break;
      const char c = s_[i_];
      if (c == '\n' || c == '\r') {
        ++i_;
      } else if (c == '#') {
        skip_comment();
      } else if (c == '[') {
        i_ += peek(1) == '[' ? 2 : 1;
        header = 2 * key_parts();
        note(header);
        skip_line();
      } else {
        const std::size_t parts = key_parts();
        note(header + parts);
        skip_blanks();
        if (peek() == '=') {
          ++i_;
          value(header + parts);
        } else {
          skip_line();
        }
      }
      if (i_ == start) ++i_;  // text the reader will refuse; keep moving
    }
    return std::min(max_, limit_ + 1);
  }

 private:
  struct Open {
    bool inline_table;
    std::size_t key_parts;  // of the key whose value is being read (inline tables)
  };

  bool eof() const { return i_ >= s_.size(); }
  char peek(std::size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
  void note(std::size_t depth) { max_ = std::max(max_, depth); }
  void skip_blanks() {
    while (!eof() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  void skip_comment() {
    while (!eof() && s_[i_] != '\n') ++i_;
  }
  void skip_line() { skip_comment(); }

  // A basic or literal string, one-line or multi-line; i_ at the opening quote.
  void skip_string() {
    const char q = s_[i_];
    const bool escapes = q == '"';
    if (peek(1) == q && peek(2) == q) {
      i_ += 3;
      while (!eof()) {
        if (escapes && s_[i_] == '\\') {
          i_ += 2;
          continue;
        }
        if (s_[i_] == q && peek(1) == q && peek(2) == q) {
          i_ += 3;
          // Up to two more quotes still belong to the string.
          for (int extra = 0; extra < 2 && peek() == q; ++extra) ++i_;
          return;
        }
        ++i_;
      }
      return;
    }
    ++i_;
    while (!eof() && s_[i_] != '\n') {
      if (escapes && s_[i_] == '\\') {
        i_ += 2;
        continue;
      }
      if (s_[i_++] == q) return;
    }
  }

  static bool ends_bare_key(char c) {
    switch (c) {
      case ' ': case '\t': case '\n': case '\r': case '.': case '=': case '[': case ']':
      case '{': case '}': case ',': case '#': case '"': case '\'':
        return true;
      default:
        return false;
    }
  }

  // Reads a (dotted) key and returns its number of parts (at least 1).
  std::size_t key_parts() {
    std::size_t parts = 0;
    for (;;) {
      skip_blanks();
      const std::size_t start = i_;
      if (peek() == '"' || peek() == '\'') {
        skip_string();
      } else {
        while (!eof() && !ends_bare_key(s_[i_])) ++i_;
      }
      if (i_ == start) break;
      ++parts;
      if (parts > limit_) break;  // already too deep; the caller notes it
      skip_blanks();
      if (peek() != '.') break;
      ++i_;
    }
    return std::max<std::size_t>(parts, 1);
  }

  // The value of a key-value pair at `base` depth, up to the end of its
  // statement: arrays and inline tables (with their own dotted keys) nest.
  void value(std::size_t base) {
    std::size_t depth = base;
    note(depth);
    open_.clear();
    bool expect_key = false;
    while (!eof() && max_ <= limit_) {
      skip_blanks();
      if (eof()) return;
      const char c = s_[i_];
      if (c == '#') {
        skip_comment();
      } else if (c == '\n' || c == '\r') {
        if (open_.empty()) return;
        ++i_;
      } else if (expect_key) {
        if (!inline_key(depth)) return;
        expect_key = false;
      } else if (!value_piece(c, depth, expect_key)) {
        return;
      }
    }
  }

  // Where an inline table's key is due: its closing brace, or a (dotted) key
  // and its '=', whose parts count until the entry ends. False when neither
  // follows, which ends the statement.
  bool inline_key(std::size_t& depth) {
    if (peek() == '}') {
      depth -= 1;
      open_.pop_back();
      ++i_;
      return true;
    }
    const std::size_t parts = key_parts();
    depth += parts;
    note(depth);
    open_.back().key_parts = parts;
    skip_blanks();
    if (peek() != '=') return false;
    ++i_;
    return true;
  }

  // One piece of a value, `c` at i_: a string, a bracket or brace, a comma or
  // a bare scalar. An opening brace makes a key due next. False where the
  // statement ends.
  bool value_piece(char c, std::size_t& depth, bool& expect_key) {
    switch (c) {
      case '"':
      case '\'':
        skip_string();
        return true;
      case '[':
      case '{':
        open_.push_back(Open{c == '{', 0});
        depth += 1;
        note(depth);
        expect_key = c == '{';
        ++i_;
        return true;
      case ']':
      case '}':
        return close(c == '}', depth);
      case ',':
        return comma(depth, expect_key);
      default:
        skip_bare_value();
        return true;
    }
  }

  // A closing bracket (`brace` false) or brace: it leaves the innermost open
  // one, with the parts of its current key. False if that is not what is open.
  bool close(bool brace, std::size_t& depth) {
    if (open_.empty() || open_.back().inline_table != brace) return false;
    depth -= 1 + open_.back().key_parts;
    open_.pop_back();
    ++i_;
    return true;
  }

  // A comma: in an inline table it ends the entry, so its key's parts stop
  // counting and the next key is due. False outside any bracket.
  bool comma(std::size_t& depth, bool& expect_key) {
    if (open_.empty()) return false;
    if (open_.back().inline_table) {
      depth -= open_.back().key_parts;
      open_.back().key_parts = 0;
      expect_key = true;
    }
    ++i_;
    return true;
  }

  // What ends a bare scalar: a blank, a line break, a comma, a closing
  // bracket or brace, or a comment.
  static bool ends_bare_value(char c) {
    switch (c) {
      case ' ': case '\t': case '\n': case '\r': case ',': case ']': case '}': case '#':
        return true;
      default:
        return false;
    }
  }

  // A number, boolean or date-time: up to the next delimiter.
  void skip_bare_value() {
    while (!eof() && !ends_bare_value(s_[i_])) ++i_;
  }

  std::string_view s_;
  std::size_t limit_;
  std::size_t i_ = 0;
  std::size_t max_ = 0;
  std::vector<Open> open_;
};

}  // namespace

std::size_t toml_depth_bound(std::string_view text, std::size_t limit) { return DepthScanner(text, limit).run(); }

}  // namespace qorra_core
