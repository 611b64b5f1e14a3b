/*
 * Compiles glob-like patterns into a flat token list and matches whole texts against it. Callers
 * append tokens with the add_ methods, which keep Set ranges in one shared array, then call
 * finish, which classifies the list as a literal, prefix, suffix, substring or match-everything
 * shape where it can. matches and matches_utf8 answer those shapes with plain string tests and
 * send every other program to run_automaton, which tracks live token positions as a bit set, one
 * character at a time.
 */
#include "match_program.hpp"

#include <bit>

#include "qorra_core/utf8.hpp"

namespace qorra_atlas::scanner::detail {

namespace {

constexpr char32_t kSep = U'/';

// Decodes well-formed UTF-8 (checked by the caller).
void decode_valid(std::string_view text, std::u32string& out) {
  out.clear();
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // The lead byte alone gives the length, and continuation bytes are read without bounds checks
    // because the input is well-formed. Example: C3 A9 gives ((0xC3 & 0x1F) << 6) | (0xA9 & 0x3F)
    // = 0xC0 | 0x29 = 0xE9.
    const unsigned char b = *p;
    if (b < 0x80) {
      out.push_back(b);
      ++p;
    } else if (b < 0xE0) {
      out.push_back(static_cast<char32_t>(((b & 0x1F) << 6) | (p[1] & 0x3F)));
      p += 2;
    } else if (b < 0xF0) {
      out.push_back(static_cast<char32_t>(((b & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)));
      p += 3;
    } else {
      out.push_back(static_cast<char32_t>(((b & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) |
                                          (p[3] & 0x3F)));
      p += 4;
    }
  }
}

bool has_separator(std::u32string_view text) { return text.find(kSep) != std::u32string_view::npos; }

}  // namespace

void decode_utf8(std::string_view text, std::u32string& out) {
  // Pure ASCII is the common case: each byte is already its code point, so one scan decides
  // whether the widening copy below is enough.
  bool ascii = true;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    out.assign(text.begin(), text.end());
    return;
  }
  // Well-formed text is decoded directly; anything else first goes through utf8_lossy, whose
  // replaced output decode_valid then reads as well-formed.
  if (qorra_core::is_valid_utf8(text)) {
    decode_valid(text, out);
  } else {
    decode_valid(qorra_core::utf8_lossy(text), out);
  }
}

void MatchProgram::add_char(char32_t c) { tokens_.push_back(MatchToken{.kind = MatchToken::Kind::Char, .ch = c}); }

void MatchProgram::add_any(bool crosses_separator) {
  tokens_.push_back(MatchToken{.kind = MatchToken::Kind::Any, .crosses_separator = crosses_separator});
}

void MatchProgram::add_set(const std::vector<std::pair<char32_t, char32_t>>& ranges, bool negated,
                           bool crosses_separator) {
  MatchToken t{.kind = MatchToken::Kind::Set, .crosses_separator = crosses_separator, .negated = negated};
  // The token holds only the half-open slice [ranges_begin, ranges_end) of ranges_; an empty list
  // gives begin == end, so the range test in run_automaton never hits.
  t.ranges_begin = static_cast<std::uint32_t>(ranges_.size());
  ranges_.insert(ranges_.end(), ranges.begin(), ranges.end());
  t.ranges_end = static_cast<std::uint32_t>(ranges_.size());
  tokens_.push_back(t);
}

void MatchProgram::add_star(bool crosses_separator) {
  // Two stars in a row match what one does; keeping one keeps the automaton small.
  if (!tokens_.empty() && tokens_.back().kind == MatchToken::Kind::Star &&
      tokens_.back().crosses_separator == crosses_separator) {
    return;
  }
  tokens_.push_back(MatchToken{.kind = MatchToken::Kind::Star, .crosses_separator = crosses_separator});
}

void MatchProgram::add_rec_dirs() {
  // Two rec-dirs groups in a row accept the same texts as one, since a run ending in '/' followed
  // by another such run still ends in '/'.
  if (!tokens_.empty() && tokens_.back().kind == MatchToken::Kind::RecDirsLoop) return;
  tokens_.push_back(MatchToken{.kind = MatchToken::Kind::RecDirs});
  tokens_.push_back(MatchToken{.kind = MatchToken::Kind::RecDirsLoop});
}

void MatchProgram::finish() {
  shape_ = Shape::General;
  literal_.clear();
  const auto is_char = [](const MatchToken& t) { return t.kind == MatchToken::Kind::Char; };
  std::size_t stars = 0, chars = 0;
  for (const auto& t : tokens_) {
    if (t.kind == MatchToken::Kind::Star) ++stars;
    if (is_char(t)) ++chars;
  }
  // Only Char tokens, which includes the empty program: its literal is empty and matches only
  // empty text.
  if (chars == tokens_.size()) {
    shape_ = Shape::Literal;
    for (const auto& t : tokens_) literal_.push_back(t.ch);
    encode_literal();
    return;
  }
  // Exactly two stars, one at each end, both crossing '/', and at least one Char between; Star 'a'
  // 'b' Star gives the literal "ab". Two non-crossing stars fail here and stay General below.
  if (stars == 2 && chars + 2 == tokens_.size() && tokens_.size() > 2 &&
      tokens_.front().kind == MatchToken::Kind::Star && tokens_.back().kind == MatchToken::Kind::Star &&
      tokens_.front().crosses_separator && tokens_.back().crosses_separator) {
    // "*text*" with stars that may eat '/': a substring test.
    for (const auto& t : tokens_) {
      if (is_char(t)) literal_.push_back(t.ch);
    }
    shape_ = Shape::Contains;
    encode_literal();
    return;
  }
  // The remaining shapes need exactly one star and nothing but Chars; any Any, Set or RecDirs
  // token, or a second star, keeps General.
  if (stars != 1 || chars + 1 != tokens_.size()) return;
  const bool star_first = tokens_.front().kind == MatchToken::Kind::Star;
  const bool star_last = tokens_.back().kind == MatchToken::Kind::Star;
  if (!star_first && !star_last) return;
  shape_crosses_ = star_first ? tokens_.front().crosses_separator : tokens_.back().crosses_separator;
  for (const auto& t : tokens_) {
    if (is_char(t)) literal_.push_back(t.ch);
  }
  // A lone star is Everything with an empty literal; Star '.' 'p' 'y' gives Suffix ".py", and 'a'
  // 'b' Star gives Prefix "ab".
  shape_ = tokens_.size() == 1 ? Shape::Everything : (star_first ? Shape::Suffix : Shape::Prefix);
  encode_literal();
}

void MatchProgram::encode_literal() {
  // Encodes literal_ as UTF-8 for matches_shape_bytes, the inverse of decode_valid: 0xE9 becomes
  // 0xC0 | 0x03 = C3, then 0x80 | 0x29 = A9.
  literal_utf8_.clear();
  for (char32_t c : literal_) {
    if (c < 0x80) {
      literal_utf8_.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      literal_utf8_.push_back(static_cast<char>(0xC0 | (c >> 6)));
      literal_utf8_.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      literal_utf8_.push_back(static_cast<char>(0xE0 | (c >> 12)));
      literal_utf8_.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      literal_utf8_.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      literal_utf8_.push_back(static_cast<char>(0xF0 | (c >> 18)));
      literal_utf8_.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      literal_utf8_.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      literal_utf8_.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
}

bool MatchProgram::matches_shape_bytes(std::string_view text) const {
  const std::string_view lit = literal_utf8_;
  const auto no_sep = [](std::string_view t) { return t.find('/') == std::string_view::npos; };
  switch (shape_) {
    case Shape::Literal: return text == lit;
    case Shape::Everything: return shape_crosses_ || no_sep(text);
    case Shape::Suffix:
      // ends_with guarantees the literal fits before the head is cut off; when the star may not
      // cross, that head, which the star consumed, must hold no '/'. Testing bytes for '/' agrees
      // with code points, because 0x2F never occurs inside a multibyte sequence.
      return text.ends_with(lit) && (shape_crosses_ || no_sep(text.substr(0, text.size() - lit.size())));
    case Shape::Prefix: return text.starts_with(lit) && (shape_crosses_ || no_sep(text.substr(lit.size())));
    case Shape::Contains: return text.find(lit) != std::string_view::npos;
    case Shape::General: break;
  }
  return false;
}

bool MatchProgram::matches_utf8(std::string_view text) const {
  // The byte fast path needs valid UTF-8; invalid text is decoded with U+FFFD substitutions so it
  // is judged as its lossy decoding would be.
  if (shape_ != Shape::General && qorra_core::is_valid_utf8(text)) return matches_shape_bytes(text);
  // One buffer per thread, reused so decoding does not allocate on every call, and never shared by
  // concurrent callers.
  thread_local std::u32string decoded;
  decode_utf8(text, decoded);
  return matches(decoded);
}

bool MatchProgram::matches(std::u32string_view text) const {
  switch (shape_) {
    case Shape::Literal:
      return text == literal_;
    case Shape::Everything:
      return shape_crosses_ || !has_separator(text);
    case Shape::Suffix:
      return text.size() >= literal_.size() && text.ends_with(literal_) &&
             (shape_crosses_ || !has_separator(text.substr(0, text.size() - literal_.size())));
    case Shape::Prefix:
      return text.size() >= literal_.size() && text.starts_with(literal_) &&
             (shape_crosses_ || !has_separator(text.substr(literal_.size())));
    case Shape::Contains:
      return text.find(literal_) != std::u32string_view::npos;
    case Shape::General:
      break;
  }
  return run_automaton(text);
}

// State i means "token i is next to match"; state m (one past the last token)
// accepts. Star may be skipped (an epsilon step to i + 1) and loops on
// itself. RecDirs is an entry state with epsilon steps past its loop (i + 2,
// the empty match) and into it (i + 1); the loop consumes anything and leaves
// only after a '/'. Epsilon steps only go forward, so one ascending pass
// closes a set over them.
bool MatchProgram::run_automaton(std::u32string_view text) const {
  const std::size_t m = tokens_.size();
  // States 0..m need m + 1 bits: m = 3 fits one word, while m = 300 needs five, beyond the 256
  // bits kept on the stack.
  const std::size_t words = (m + 1 + 63) / 64;
  // Small programs (the usual case) stay on the stack.
  std::uint64_t small_cur[4] = {}, small_next[4] = {};
  std::vector<std::uint64_t> big_cur, big_next;
  std::uint64_t* cur = small_cur;
  std::uint64_t* next = small_next;
  if (words > 4) {
    big_cur.assign(words, 0);
    big_next.assign(words, 0);
    cur = big_cur.data();
    next = big_next.data();
  } else {
    for (std::size_t w = 0; w < words; ++w) small_cur[w] = small_next[w] = 0;
  }
  const auto set = [](std::uint64_t* bits, std::size_t i) { bits[i >> 6] |= std::uint64_t{1} << (i & 63); };
  const auto test = [](const std::uint64_t* bits, std::size_t i) {
    return (bits[i >> 6] >> (i & 63)) & std::uint64_t{1};
  };
  const auto close = [&](std::uint64_t* bits) {
    for (std::size_t i = 0; i < m; ++i) {
      if (!test(bits, i)) continue;
      const auto kind = tokens_[i].kind;
      if (kind == MatchToken::Kind::Star) {
        set(bits, i + 1);
      } else if (kind == MatchToken::Kind::RecDirs) {
        set(bits, i + 1);
        set(bits, i + 2);
      }
    }
  };

  set(cur, 0);
  // Closing the start set lets leading stars and rec-dirs be skipped, so a lone Star accepts the
  // empty text through state 1 = m.
  close(cur);
  for (const char32_t c : text) {
    bool alive = false;
    for (std::size_t w = 0; w < words; ++w) next[w] = 0;
    for (std::size_t w = 0; w < words; ++w) {
      std::uint64_t bits = cur[w];
      while (bits != 0) {
        // countr_zero picks the lowest live state and bits &= bits - 1 clears it, so each live
        // state is visited once.
        const std::size_t i = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
        bits &= bits - 1;
        if (i >= m) continue;
        const MatchToken& t = tokens_[i];
        switch (t.kind) {
          case MatchToken::Kind::Char:
            if (c == t.ch) set(next, i + 1), alive = true;
            break;
          case MatchToken::Kind::Any:
            if (t.crosses_separator || c != kSep) set(next, i + 1), alive = true;
            break;
          case MatchToken::Kind::Set: {
            // A Set that may not cross refuses '/' before its ranges are read, even when negated.
            if (!t.crosses_separator && c == kSep) break;
            bool in = false;
            for (std::uint32_t r = t.ranges_begin; r < t.ranges_end; ++r) {
              if (ranges_[r].first <= c && c <= ranges_[r].second) {
                in = true;
                break;
              }
            }
            // A plain set advances on a hit, a negated set on a miss.
            if (in != t.negated) set(next, i + 1), alive = true;
            break;
          }
          case MatchToken::Kind::Star:
            if (t.crosses_separator || c != kSep) set(next, i), alive = true;
            break;
          case MatchToken::Kind::RecDirs:
            break;  // consumes nothing itself; its epsilon steps were taken
          case MatchToken::Kind::RecDirsLoop:
            set(next, i), alive = true;
            // On '/' the loop both stays and advances, so the run can go on or the following
            // tokens can take over.
            if (c == kSep) set(next, i + 1);
            break;
        }
      }
    }
    // No live position left: no continuation of the text can match.
    if (!alive) return false;
    // Closing before the swap lets a star or rec-dirs just reached be skipped by the next
    // character. Example: tokens 'a' Any, Any not crossing: "ab" goes {0}, {1}, {2 = m} and
    // matches, while "a/" leaves no live state.
    close(next);
    std::swap(cur, next);
  }
  return test(cur, m) != 0;
}

}  // namespace qorra_atlas::scanner::detail
