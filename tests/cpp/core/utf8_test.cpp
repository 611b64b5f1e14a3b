/*
 * Checks the UTF-8 helpers with tables of inputs and expected outputs: validation alongside lossy
 * repair, Unicode white-space trimming, and control-character escaping. has_control_characters
 * must be true exactly when append_escaping_controls changes the text.
 */
#include <gtest/gtest.h>

#include "qorra_core/utf8.hpp"

namespace {

// One input, whether it is valid UTF-8, and its repaired form.
struct Utf8Case {
  const char* name;
  std::string input;
  bool valid;
  std::string lossy;
};

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Repair replaces maximal invalid subparts: a truncated but otherwise correct prefix becomes one
// replacement. Each byte that cannot extend a valid sequence, as after overlong or surrogate
// leads, becomes its own replacement.
TEST(Utf8, ValidityAndReplacementOfMaximalInvalidSubparts) {
  const Utf8Case cases[] = {
      {"empty", "", true, ""},
      {"ascii across the 8-byte fast path", "abcdefghijklmnop", true, "abcdefghijklmnop"},
      {"invalid byte after a long ascii run", "abcdefghij\xff", false, "abcdefghij" + R},
      {"two to four byte sequences", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"overlong two-byte", "\xC0\x80", false, R + R},
      {"overlong three-byte", "\xE0\x80\x80", false, R + R + R},
      {"surrogate", "a\xED\xA0\x80z", false, "a" + R + R + R + "z"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false, R + R + R + R},
      {"truncated sequence is one replacement", "\xE2\x82", false, R},
      {"truncated then ascii", "\xF0\x9F\x98z", false, R + "z"},
      {"lone continuation bytes", "\x80\xBF", false, R + R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qorra_core::is_valid_utf8(c.input), c.valid);
    EXPECT_EQ(qorra_core::utf8_lossy(c.input), c.lossy);
  }
}

// Trimming works on decoded code points, so multi-byte white space at either end is removed while
// inner spaces stay.
TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEnds) {
  const struct {
    const char* input;
    const char* trimmed;
  } cases[] = {
      {"  \t\nabc\r\n", "abc"},
      {"\xE3\x80\x80\xC2\xA0x y\xE2\x80\x83", "x y"},  // U+3000, NBSP ... U+2003
      {"\xC2\x85\xE2\x80\xA8", ""},                        // NEL, LINE SEPARATOR
      {"\x1C\x1Fx", "\x1C\x1Fx"},                           // information separators are not white space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                 // ZERO WIDTH SPACE is not either
      {"\xC3\xA9 ", "\xC3\xA9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(qorra_core::trim_unicode_whitespace(c.input), c.trimmed) << c.input;
}

TEST(Utf8, EscapesControlCharactersOnly) {
  const struct {
    std::string input;
    const char* escaped;
  } cases[] = {
      {"plain C:\\dir \"q\" \xC3\xA9 \xE2\x80\xA8", "plain C:\\dir \"q\" \xC3\xA9 \xE2\x80\xA8"},  // unchanged
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {std::string("x\0y", 3), "x\\0y"},
      {"\x1b[2J\x7f", "\\u{1b}[2J\\u{7f}"},
      {"\xC2\x85\xC2\x9F\xC2\xA0", "\\u{85}\\u{9f}\xC2\xA0"},  // C1 controls, then NBSP (no control)
      {"\xC2", "\xC2"},                                              // a truncated sequence is left alone
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string out = "<";
    qorra_core::append_escaping_controls(out, c.input);
    EXPECT_EQ(out, std::string("<") + c.escaped) << c.input;
    // Ties the predicate to the escaper: it must report controls exactly when escaping changed the
    // text.
    EXPECT_EQ(qorra_core::has_control_characters(c.input), out != "<" + c.input) << c.input;
  }
}

}  // namespace
