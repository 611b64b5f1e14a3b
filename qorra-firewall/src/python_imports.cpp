#include "qorra_firewall/python_imports.hpp"

#include <array>
#include <span>

#include "text.hpp"

namespace qorra_firewall {

namespace {

// What a byte means to the scanner outside strings and comments.
enum ByteClass : unsigned char {
  kOther,      // an operator or any other character: a token of its own
  kWord,       // ASCII letter, digit or '_'
  kHigh,       // a byte of a non-ASCII character: part of a word unless white space
  kSpace,      // white space between tokens
  kLineFeed,
  kReturn,     // a carriage return: part of "\r\n", or a line break of its own
  kHash,       // a comment up to the end of the line
  kQuote,      // a string literal (its prefix letters were read as a word)
  kBackslash,  // before a line break: the line continues
  kOpen,
  kClose,
  kSemicolon,
  kColon,
};

constexpr std::array<ByteClass, 256> make_classes() {
  std::array<ByteClass, 256> c{};
  for (int b = 'a'; b <= 'z'; ++b) c[b] = kWord;
  for (int b = 'A'; b <= 'Z'; ++b) c[b] = kWord;
  for (int b = '0'; b <= '9'; ++b) c[b] = kWord;
  c['_'] = kWord;
  for (int b = 0x80; b < 0x100; ++b) c[b] = kHigh;
  c[' '] = c['\t'] = c['\f'] = c['\v'] = kSpace;
  c['\n'] = kLineFeed;
  c['\r'] = kReturn;
  c['#'] = kHash;
  c['"'] = c['\''] = kQuote;
  c['\\'] = kBackslash;
  c['('] = c['['] = c['{'] = kOpen;
  c[')'] = c[']'] = c['}'] = kClose;
  c[';'] = kSemicolon;
  c[':'] = kColon;
  return c;
}

constexpr std::array<ByteClass, 256> kClasses = make_classes();

struct Token {
  std::string_view text;
  bool word = false;

  bool is_word(std::string_view w) const { return word && text == w; }
  bool is_op(char op) const { return !word && text.size() == 1 && text[0] == op; }
};

// The text of one comma-separated piece of an import: its tokens up to an
// "as" that follows the first one, joined; two words in a row keep one space
// between them, so a piece that is no dotted name does not pass for one.
std::string piece_text(std::span<const Token> piece) {
  std::string out;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (i > 0 && piece[i].is_word("as")) break;
    if (i > 0 && piece[i].word && piece[i - 1].word) out += ' ';
    out += piece[i].text;
  }
  return out;
}

// Calls f with each run of tokens between ',' tokens.
template <class F>
void for_each_piece(std::span<const Token> tokens, F&& f) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= tokens.size(); ++i) {
    if (i == tokens.size() || tokens[i].is_op(',')) {
      f(tokens.subspan(start, i - start));
      start = i + 1;
    }
  }
}

class Scanner {
 public:
  explicit Scanner(std::string_view source) : src_(source) {}

  std::vector<PythonImport> run() {
    while (pos_ < src_.size()) {
      const auto b = static_cast<unsigned char>(src_[pos_]);
      switch (kClasses[b]) {
        case kWord:
          word();
          break;
        case kHigh:
          if (const std::size_t w = text::leading_space_len(src_.substr(pos_))) {
            pos_ += w;
          } else {
            word();
          }
          break;
        case kSpace:
          ++pos_;
          break;
        case kLineFeed:
          ++pos_;
          new_line();
          if (depth_ == 0) end_statement();
          break;
        case kReturn:
          ++pos_;
          // "\r\n" breaks the line at its line feed; a lone "\r" ends the
          // statement (the interpreter reads it as a newline) but does not
          // start a numbered line.
          if (pos_ < src_.size() && src_[pos_] == '\n') break;
          if (depth_ == 0) end_statement();
          break;
        case kHash:
          while (pos_ < src_.size() && src_[pos_] != '\n' && src_[pos_] != '\r') ++pos_;
          break;
        case kQuote:
          string_literal();
          break;
        case kBackslash:
          backslash();
          break;
        case kOpen:
          ++depth_;
          other();
          break;
        case kClose:
          if (depth_ > 0) --depth_;
          other();
          break;
        case kSemicolon:
        case kColon:
          // Outside brackets both end a statement: ';' between simple
          // statements, ':' before the body of a compound one on the same line
          // (nothing else outside brackets can be followed by an import).
          if (depth_ == 0) {
            ++pos_;
            end_statement();
          } else {
            other();
          }
          break;
        case kOther:
          other();
          break;
      }
    }
    end_statement();
    return std::move(found_);
  }

 private:
  void new_line() {
    ++line_number_;
    line_begin_ = pos_;
  }

  void end_statement() {
    if (collecting_) emit();
    collecting_ = false;
    tokens_.clear();
    statement_start_ = true;
  }

  void push(std::size_t begin, bool is_word) {
    if (collecting_) tokens_.push_back(Token{src_.substr(begin, pos_ - begin), is_word});
  }

  void other() {
    const std::size_t begin = pos_++;
    statement_start_ = false;
    push(begin, false);
  }

  void word() {
    const std::size_t begin = pos_;
    while (pos_ < src_.size()) {
      const ByteClass c = kClasses[static_cast<unsigned char>(src_[pos_])];
      if (c == kWord) {
        ++pos_;
      } else if (c == kHigh && text::leading_space_len(src_.substr(pos_)) == 0) {
        ++pos_;
      } else {
        break;
      }
    }
    const bool at_start = statement_start_;
    statement_start_ = false;
    if (at_start) {
      const std::string_view w = src_.substr(begin, pos_ - begin);
      if (w == "import" || w == "from") {
        collecting_ = true;
        from_ = w == "from";
        statement_line_ = line_number_;
        statement_line_begin_ = line_begin_;
      }
      return;
    }
    push(begin, true);
  }

  // A backslash before a line break (or at the end of the text) joins the
  // lines; anywhere else it is a stray character.
  void backslash() {
    const std::size_t next = pos_ + 1;
    if (next == src_.size()) {
      pos_ = next;
    } else if (src_[next] == '\n') {
      pos_ = next + 1;
      new_line();
    } else if (src_[next] == '\r') {
      pos_ = next + 1;
      if (pos_ < src_.size() && src_[pos_] == '\n') {
        ++pos_;
        new_line();
      }
    } else {
      other();
    }
  }

  // Skips one string literal. Every kind ends the same way for the tokenizer:
  // a backslash takes the next character with it (raw strings too), a single
  // quoted literal ends at its quote or, unterminated, before the line break;
  // a triple quoted one at the first three quotes in a row. An f-string's
  // replacement fields can only hold the other kind of quote, so it ends there
  // too.
  void string_literal() {
    const std::size_t begin = pos_;
    const char quote = src_[pos_];
    const std::size_t n = src_.size();
    const bool triple = pos_ + 2 < n && src_[pos_ + 1] == quote && src_[pos_ + 2] == quote;
    pos_ += triple ? 3 : 1;
    while (pos_ < n) {
      const char c = src_[pos_];
      if (c == quote) {
        if (!triple) {
          ++pos_;
          break;
        }
        if (pos_ + 2 < n && src_[pos_ + 1] == quote && src_[pos_ + 2] == quote) {
          pos_ += 3;
          break;
        }
        ++pos_;
      } else if (c == '\\') {
        ++pos_;
        if (pos_ == n) break;
        if (src_[pos_] == '\r' && pos_ + 1 < n && src_[pos_ + 1] == '\n') ++pos_;
        if (src_[pos_++] == '\n') new_line();
      } else if (c == '\n') {
        if (!triple) break;
        ++pos_;
        new_line();
      } else if (c == '\r' && !triple) {
        break;
      } else {
        ++pos_;
      }
    }
    statement_start_ = false;
    push(begin, false);
  }

  std::string statement_line() const {
    std::string_view line = src_.substr(statement_line_begin_);
    line = line.substr(0, line.find('\n'));
    return std::string(text::trim(line));
  }

  void emit() {
    const std::span<const Token> tokens = tokens_;
    if (!from_) {
      std::string line;
      for_each_piece(tokens, [&](std::span<const Token> piece) {
        std::string module = piece_text(piece);
        if (module.empty()) return;
        if (line.empty()) line = statement_line();
        found_.push_back(PythonImport{std::move(module), {}, line, statement_line_, false});
      });
      return;
    }
    std::size_t keyword = 0;
    while (keyword < tokens.size() && !tokens[keyword].is_word("import")) ++keyword;
    if (keyword == tokens.size()) return;
    std::string module = piece_text(tokens.first(keyword));
    std::span<const Token> names = tokens.subspan(keyword + 1);
    if (module.empty() || names.empty()) return;
    while (!names.empty() && names.front().is_op('(')) names = names.subspan(1);
    while (!names.empty() && names.back().is_op(')')) names = names.first(names.size() - 1);
    while (!names.empty() && names.back().is_op(',')) names = names.first(names.size() - 1);
    std::vector<std::string> imported;
    for_each_piece(names, [&](std::span<const Token> piece) {
      std::string name = piece_text(piece);
      if (!name.empty()) imported.push_back(std::move(name));
    });
    found_.push_back(PythonImport{std::move(module), std::move(imported), statement_line(), statement_line_, true});
  }

  std::string_view src_;
  std::size_t pos_ = 0;
  std::uint32_t line_number_ = 1;
  std::size_t line_begin_ = 0;
  std::size_t depth_ = 0;  // open brackets
  bool statement_start_ = true;

  // The import statement being read, if any.
  bool collecting_ = false;
  bool from_ = false;
  std::uint32_t statement_line_ = 0;
  std::size_t statement_line_begin_ = 0;
  std::vector<Token> tokens_;

  std::vector<PythonImport> found_;
};

}  // namespace

std::vector<PythonImport> extract_python_imports(std::string_view source) {
  // The interpreter skips one leading UTF-8 byte-order mark; so must we, or an
  // import on a marked first line would run unchecked.
  if (source.starts_with("\xEF\xBB\xBF")) source.remove_prefix(3);
  return Scanner(source).run();
}

}  // namespace qorra_firewall
