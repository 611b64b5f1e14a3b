/*
 * Checks and repairs UTF-8 and prepares text for display. valid_sequence applies the
 * well-formedness ranges of the Unicode standard and also reports how long an ill-formed stretch
 * is, so the validator and the lossy converter agree. The lossy form puts one U+FFFD in place of
 * each maximal invalid subpart. The other helpers trim White_Space code points from both ends and
 * write control characters as visible escapes.
 */
#include "qorra_core/utf8.hpp"

#include <cstdint>

namespace qorra_core {
namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0 when the bytes
// there are ill-formed. `bad_len` receives the length of the maximal invalid
// subpart so the caller can skip it as one replacement character.
std::size_t valid_sequence(std::string_view text, std::size_t i, std::size_t& bad_len) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  bad_len = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  // Narrowed second-byte ranges: E0 needs A0 or more (no overlong forms), ED allows at most 9F (no
  // surrogates), F0 needs at least 90 (no overlong forms) and F4 allows at most 8F (nothing past
  // U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= text.size()) return 0;
    const auto b = static_cast<unsigned char>(text[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // bad_len grows only after a byte passes. E2 82 at the very end gives 0 with bad_len 2 and
    // becomes one replacement, while E0 80 fails at once with bad_len 1, so each of its bytes is
    // replaced.
    bad_len = k + 1;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII fast path, eight bytes at a time.
    while (i + 8 <= text.size()) {
      std::uint64_t word;
      __builtin_memcpy(&word, text.data() + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= text.size()) break;
    std::size_t bad;
    const std::size_t n = valid_sequence(text, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  // Eight bytes of slack, because each replacement is three bytes and may stand for a single input
  // byte.
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad;
    const std::size_t n = valid_sequence(text, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

// Decodes the sequence at text[i] (valid UTF-8 expected; a truncated one
// counts as a single byte).
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // A sequence cut off by the end decodes as its lead byte alone.
  if (i + len > s.size()) len = 1;
  cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    const std::size_t len = decode_at(text, begin, cp);
    if (!is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    decode_at(text, start, cp);
    if (!is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

namespace {

// Bytes of the control character at text[i], or 0.
std::size_t control_len(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  // C0 controls and DEL take one byte; C1 controls U+0080 to U+009F take two.
  if (b < 0x20 || b == 0x7f) return 1;
  if (b == 0xC2 && i + 1 < text.size()) {
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    if (b1 >= 0x80 && b1 <= 0x9F) return 2;
  }
  return 0;
}

}  // namespace

bool has_control_characters(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (control_len(text, i) != 0) return true;
  }
  return false;
}

void append_escaping_controls(std::string& out, std::string_view text) {
  std::size_t plain = 0;  // start of the run not yet appended
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = control_len(text, i);
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(text.substr(plain, i - plain));
    const unsigned code = n == 1 ? static_cast<unsigned char>(text[i]) : static_cast<unsigned char>(text[i + 1]);
    switch (code) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u{";
        if (code >= 0x10) out += kHex[code >> 4];
        out += kHex[code & 0xF];
        out += '}';
      }
    }
    i += n;
    plain = i;
  }
  out.append(text.substr(plain));
}

std::string path_display(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace qorra_core
