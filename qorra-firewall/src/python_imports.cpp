// How a source is read: in one pass, in two modes.
//
// Between imports (most of any file) only what can hide an import or move the
// places where one may begin matters: string literals and comments are
// skipped whole, brackets are counted, and the scan stops at each 'i' or 'f'
// that follows white space, a line break, ';' or ':' (or begins the text).
// Bytes are classified 64 at a time into bit masks, so the text between such
// places costs a few bit operations, not a look at every byte.
//
// At the word `import` or `from` outside brackets, the statement is read
// token by token (words, operators, literals) up to its end: a line break
// outside brackets and not after a backslash, ';' or ':' outside brackets, or
// the end of the text. Its tokens give the records.
//
// Such a word is taken for the first word of a statement without looking
// back for one. In Python, `import` outside brackets begins an import
// statement (the `import` of a from-import is read with its statement), and
// a `from` that begins none (`raise E from e`, `yield from g`) gives a
// statement without `import`, which gives nothing and ends where the
// statement it stands in ends. A source the interpreter refuses ("x = 1
// import os") may so give an import it would never run.
#include "qorra_firewall/python_imports.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <span>

#include "text.hpp"

// SSE2 (every x86-64 processor has it) looks at 16 bytes at once; elsewhere,
// or built with QORRA_FIREWALL_SCALAR_SCAN (to test that path), the same
// masks and searches are made a byte at a time.
#if defined(__SSE2__) && !defined(QORRA_FIREWALL_SCALAR_SCAN)
#define QORRA_FIREWALL_SSE2 1
#include <emmintrin.h>
#endif

namespace qorra_firewall {

namespace {

// What a byte means inside an import statement, outside its literals.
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

// A byte after which a statement's first word may stand: white space, a line
// break, ';', ':', or a byte of a non-ASCII character (white space or not:
// that is checked where it matters).
constexpr bool is_break(unsigned char b) {
  const ByteClass c = kClasses[b];
  return c == kSpace || c == kLineFeed || c == kReturn || c == kSemicolon || c == kColon || c == kHigh;
}

// One bit per byte of a 64-byte chunk, lowest bit first.
struct ByteMasks {
  std::uint64_t literal = 0;    // '"', '\'', '#': a string or a comment begins
  std::uint64_t open = 0;       // ( [ {
  std::uint64_t close = 0;      // ) ] }
  std::uint64_t after_break = 0;  // the byte before is_break (the first from the byte before the chunk)
  std::uint64_t i_or_f = 0;
};

// The number of bits set; without a processor instruction for it a library
// call would cost more than this.
inline std::int64_t bit_count(std::uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555u);
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<std::int64_t>((x * 0x0101010101010101u) >> 56);
}

// The masks of the 64 bytes at `p`; `break_before` says whether the byte
// before them is_break.
ByteMasks classify(const char* p, bool break_before) {
  ByteMasks m;
  std::uint64_t breaks = 0;
#if defined(QORRA_FIREWALL_SSE2)
  const auto eq = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  const auto bits = [](__m128i v) { return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v))); };
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const int at = 16 * k;
    m.literal |= bits(_mm_or_si128(_mm_or_si128(eq(v, '"'), eq(v, '\'')), eq(v, '#'))) << at;
    m.open |= bits(_mm_or_si128(_mm_or_si128(eq(v, '('), eq(v, '[')), eq(v, '{'))) << at;
    m.close |= bits(_mm_or_si128(_mm_or_si128(eq(v, ')'), eq(v, ']')), eq(v, '}'))) << at;
    m.i_or_f |= bits(_mm_or_si128(eq(v, 'i'), eq(v, 'f'))) << at;
    // '\t' '\n' '\v' '\f' '\r' are 9 to 13; ':' ';' differ in their lowest
    // bit; a non-ASCII byte has its highest bit set.
    const __m128i control = _mm_sub_epi8(v, _mm_set1_epi8(9));
    const __m128i in_control = _mm_cmpeq_epi8(_mm_min_epu8(control, _mm_set1_epi8(4)), control);
    const __m128i colon = eq(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xFE))), ':');
    breaks |= (bits(_mm_or_si128(_mm_or_si128(in_control, colon), eq(v, ' '))) | bits(v)) << at;
  }
#else
  for (int i = 0; i < 64; ++i) {
    const auto b = static_cast<unsigned char>(p[i]);
    const ByteClass c = kClasses[b];
    m.literal |= static_cast<std::uint64_t>(c == kQuote || c == kHash) << i;
    m.open |= static_cast<std::uint64_t>(c == kOpen) << i;
    m.close |= static_cast<std::uint64_t>(c == kClose) << i;
    m.i_or_f |= static_cast<std::uint64_t>(b == 'i' || b == 'f') << i;
    breaks |= static_cast<std::uint64_t>(is_break(b)) << i;
  }
#endif
  m.after_break = (breaks << 1) | (break_before ? 1u : 0u);
  return m;
}

// The first position at or after `from` that holds a, b, c or d, or the
// size of `s`.
std::size_t find_any(std::string_view s, std::size_t from, char a, char b, char c, char d) {
  const std::size_t n = s.size();
#if defined(QORRA_FIREWALL_SSE2)
  for (; from + 16 <= n; from += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + from));
    const auto eq = [&v](char x) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(x)); };
    const __m128i hit = _mm_or_si128(_mm_or_si128(eq(a), eq(b)), _mm_or_si128(eq(c), eq(d)));
    if (const auto m = static_cast<unsigned>(_mm_movemask_epi8(hit))) {
      return from + static_cast<std::size_t>(std::countr_zero(m));
    }
  }
#endif
  for (; from < n; ++from) {
    const char x = s[from];
    if (x == a || x == b || x == c || x == d) return from;
  }
  return n;
}

std::size_t count_line_feeds(std::string_view s) {
  std::size_t count = 0;
  std::size_t at = 0;
#if defined(QORRA_FIREWALL_SSE2)
  for (; at + 16 <= s.size(); at += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
    const auto feeds = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
    count += static_cast<std::size_t>(bit_count(feeds));
  }
#endif
  for (; at < s.size(); ++at) count += s[at] == '\n';
  return count;
}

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
    load_chunk();
    while (pos_ < src_.size()) {
      if (reading_) {
        statement_token();
      } else {
        between_imports();
      }
    }
    end_statement();
    return std::move(found_);
  }

 private:
  // Moves to the next import statement, passing literals and comments and
  // counting brackets on the way, and starts reading it; or to the end.
  void between_imports() {
    const std::size_t n = src_.size();
    while (pos_ < n) {
      if (pos_ - chunk_ >= 64) load_chunk();
      const std::uint64_t ahead = ~std::uint64_t{0} << (pos_ - chunk_);
      const std::uint64_t stops = (masks_.literal | (masks_.i_or_f & masks_.after_break)) & ahead;
      const std::uint64_t passed = stops ? ahead & ((stops & (0 - stops)) - 1) : ahead;
      if (const std::uint64_t open = masks_.open & passed) depth_ += bit_count(open);
      if (const std::uint64_t close = masks_.close & passed) depth_ -= bit_count(close);
      if (!stops) {
        pos_ = std::min(chunk_ + 64, n);
        continue;
      }
      pos_ = chunk_ + static_cast<std::size_t>(std::countr_zero(stops));
      const char b = src_[pos_];
      if (b == '#') {
        comment();
      } else if (b == '"' || b == '\'') {
        string_literal();
      } else if (depth_ <= 0 && keyword_here()) {
        return;
      } else {
        ++pos_;  // the rest of the word holds no stop
      }
    }
  }

  // At an 'i' or 'f' after a break: if the word there is `import` or `from`
  // (and the break is white space where it is a non-ASCII character), starts
  // reading the statement after it.
  bool keyword_here() {
    const std::string_view rest = src_.substr(pos_);
    const std::size_t len = rest.starts_with("import") ? 6 : rest.starts_with("from") ? 4 : 0;
    if (len == 0 || word_continues(pos_ + len)) return false;
    if (pos_ > 0 && static_cast<unsigned char>(src_[pos_ - 1]) >= 0x80) {
      std::size_t lead = pos_ - 1;
      while (lead > 0 && pos_ - lead < 4 && (static_cast<unsigned char>(src_[lead]) & 0xC0) == 0x80) --lead;
      if (text::leading_space_len(src_.substr(lead, pos_ - lead)) != pos_ - lead) return false;
    }
    reading_ = true;
    from_ = len == 4;
    locate(pos_);
    statement_line_ = line_number_;
    statement_line_begin_ = line_begin_;
    pos_ += len;
    return true;
  }

  bool word_continues(std::size_t at) const {
    if (at >= src_.size()) return false;
    const ByteClass c = kClasses[static_cast<unsigned char>(src_[at])];
    return c == kWord || (c == kHigh && text::leading_space_len(src_.substr(at)) == 0);
  }

  // Classifies the 64-byte chunk that holds pos_ (the end of the text padded
  // with NULs, which are no stop, bracket or break). Chunks start at multiples
  // of 64, so a scan that jumps ahead within one keeps its masks.
  void load_chunk() {
    chunk_ = pos_ - pos_ % 64;
    const bool break_before = chunk_ == 0 || is_break(static_cast<unsigned char>(src_[chunk_ - 1]));
    if (src_.size() - chunk_ >= 64) {
      masks_ = classify(src_.data() + chunk_, break_before);
    } else {
      char padded[64] = {};
      if (src_.size() > chunk_) std::memcpy(padded, src_.data() + chunk_, src_.size() - chunk_);
      masks_ = classify(padded, break_before);
    }
  }

  // Reads one token of the import statement, or what ends it.
  void statement_token() {
    const std::size_t n = src_.size();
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
        if (depth_ <= 0) end_statement();
        break;
      case kReturn:
        ++pos_;
        // "\r\n" breaks the line at its line feed; a lone "\r" ends the
        // statement (the interpreter reads it as a newline) but does not
        // start a numbered line.
        if (pos_ < n && src_[pos_] == '\n') break;
        if (depth_ <= 0) end_statement();
        break;
      case kHash:
        comment();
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
        --depth_;
        other();
        break;
      case kSemicolon:
      case kColon:
        // Outside brackets both end a statement: ';' between simple
        // statements, ':' before the body of a compound one on the same line.
        if (depth_ <= 0) {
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

  // The number and start of the line holding `pos`. Lines are counted only
  // where an import begins, from where the last count stopped.
  void locate(std::size_t pos) {
    line_number_ += static_cast<std::uint32_t>(count_line_feeds(src_.substr(counted_, pos - counted_)));
    for (std::size_t at = pos; at > counted_; --at) {
      if (src_[at - 1] == '\n') {
        line_begin_ = at;
        break;
      }
    }
    counted_ = pos;
  }

  void end_statement() {
    if (reading_) emit();
    reading_ = false;
    tokens_.clear();
  }

  void push(std::size_t begin, bool is_word) {
    if (reading_) tokens_.push_back(Token{src_.substr(begin, pos_ - begin), is_word});
  }

  void other() {
    const std::size_t begin = pos_++;
    push(begin, false);
  }

  void word() {
    const std::size_t begin = pos_;
    while (++pos_ < src_.size() && word_continues(pos_)) {
    }
    push(begin, true);
  }

  // Up to the line break ("\r\n", "\n" or a lone "\r").
  void comment() { pos_ = find_any(src_, pos_, '\n', '\r', '\n', '\r'); }

  // A backslash before a line break (or at the end of the text) joins the
  // lines; anywhere else it is a stray character.
  void backslash() {
    const std::size_t next = pos_ + 1;
    if (next == src_.size()) {
      pos_ = next;
    } else if (src_[next] == '\n') {
      pos_ = next + 1;
    } else if (src_[next] == '\r') {
      pos_ = next + 1;
      if (pos_ < src_.size() && src_[pos_] == '\n') ++pos_;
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
    if (pos_ + 2 < n && src_[pos_ + 1] == quote && src_[pos_ + 2] == quote) {
      pos_ = triple_quoted_end(pos_ + 3, quote);
    } else {
      ++pos_;
      for (;;) {
        pos_ = find_any(src_, pos_, quote, '\\', '\n', '\r');
        if (pos_ == n) break;
        const char c = src_[pos_];
        if (c == quote) {
          ++pos_;
          break;
        }
        if (c != '\\') break;  // a line break: the literal is left open
        // The backslash takes the next character, a "\r\n" whole.
        pos_ += pos_ + 2 < n && src_[pos_ + 1] == '\r' && src_[pos_ + 2] == '\n' ? 3 : 2;
        if (pos_ >= n) {
          pos_ = n;
          break;
        }
      }
    }
    push(begin, false);
  }

  // Where a triple quoted literal whose text starts at `from` ends: after the
  // first three quotes in a row that no backslash escapes (a quote is escaped
  // when an odd run of backslashes comes right before it), or the end of the
  // text.
  std::size_t triple_quoted_end(std::size_t from, char quote) const {
    const char* const base = src_.data();
    const std::size_t n = src_.size();
    std::size_t at = from;
    while (at < n) {
      const void* q = std::memchr(base + at, quote, n - at);
      if (!q) return n;
      const auto p = static_cast<std::size_t>(static_cast<const char*>(q) - base);
      std::size_t backslashes = 0;
      while (p - backslashes > from && base[p - backslashes - 1] == '\\') ++backslashes;
      if (backslashes % 2 == 0 && p + 2 < n && base[p + 1] == quote && base[p + 2] == quote) return p + 3;
      at = p + 1;
    }
    return n;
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
  std::size_t chunk_ = 0;  // where masks_ begins
  ByteMasks masks_;
  std::size_t counted_ = 0;  // lines are counted up to here
  std::uint32_t line_number_ = 1;
  std::size_t line_begin_ = 0;
  // Open brackets less closed ones. A stray closer, in a source the
  // interpreter refuses, makes it negative: the text after it counts as
  // outside brackets until the count is positive again.
  std::int64_t depth_ = 0;

  // The import statement being read, if any.
  bool reading_ = false;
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
