/*
 * Checks how Python source bytes are given a text encoding and turned into UTF-8.
 * find_source_encoding reads a declaration only from comments within the first two lines,
 * normalises a few names, and reports a problem when a byte-order mark disagrees. When its second
 * argument is false, it treats the text as an incomplete head and may give no answer until enough
 * has been seen. decode_with_codec runs bytes through the embedded interpreter's codecs, and
 * decode_python_source combines both steps to rewrite a whole buffer in place or return an error
 * message.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include "qorra_core/python_source.hpp"

namespace {

using qorra_core::SourceEncoding;

// "utf-8", a codec name, or "problem: ..." for an encoding problem.
std::string shown(const SourceEncoding& e) {
  // Problems are checked first, so a result carrying a problem is never shown as a codec name.
  if (!e.problem.empty()) return "problem: " + e.problem;
  // Anything is_utf8 accepts is shown as utf-8; otherwise the stored codec name is shown.
  return e.is_utf8() ? "utf-8" : e.codec;
}

// The three-byte UTF-8 byte-order mark, placed in front of texts to test that a mark forces UTF-8.
const std::string kBom = "\xEF\xBB\xBF";

// Complete texts always get an answer. The table covers where a declaration may sit, which forms
// match, how names are normalised, and how a byte-order mark interacts with a declaration.
TEST(PythonSource, WhichLinesDeclareAndWhatNameTheyGive) {
  struct Case {
    const char* name;
    std::string text;
    const char* expected;
  };
  // The expected text is whatever shown prints, so a problem appears with the problem: prefix. For
  // example, Latin_1 lower-cases to latin_1, '_' becomes '-', and the result latin-1 is reported
  // as iso-8859-1.
  const Case cases[] = {
      {"no declaration", "import os\n", "utf-8"},
      {"empty file", "", "utf-8"},
      {"emacs style on line 1", "# -*- coding: latin-1 -*-\nx = 1\n", "iso-8859-1"},
      {"vim style with a form feed before the hash", "\f# vim: set fileencoding=koi8-r :\n", "koi8-r"},
      {"coding= form", "# coding=cp1252\n", "cp1252"},
      {"line 2 after a shebang", "#!/usr/bin/env python\n# coding: cp1252\n", "cp1252"},
      {"line 2 after a blank line", " \t\n# coding: koi8-r\n", "koi8-r"},
      {"line 2 after code does not count", "x = 1\n# coding: latin-1\n", "utf-8"},
      {"line 3 never counts", "#\n#\n# coding: latin-1\n", "utf-8"},
      {"code before the hash", "x = 1  # coding: latin-1\n", "utf-8"},
      {"upper-case CODING is no declaration", "# CODING: latin-1\n", "utf-8"},
      {"the first named declaration wins", "# coding: cp1252 coding: koi8-r\n", "cp1252"},
      {"a nameless coding: lets a later one on the line count", "# coding: , coding: koi8-r\n", "koi8-r"},
      {"a nameless line 1 lets line 2 declare", "# coding:\n# coding: koi8-r\n", "koi8-r"},
      {"the name stops at the first character outside [-\\w.]", "# coding: euc_jp; more\n", "euc_jp"},
      {"last line without a line break", "# coding: cp1252", "cp1252"},
      {"a lone carriage return ends line 1", "#\r# coding: cp1252\rx = 1\r", "cp1252"},
      {"carriage return and line feed end line 1", "#\r\n# coding: cp1252\r\n", "cp1252"},
      // Names as the interpreter normalises them: the first 12 characters,
      // lower case, '_' as '-'; other names stay as written.
      {"utf_8 is UTF-8", "# coding: UTF_8\n", "utf-8"},
      {"utf-8-anything is UTF-8", "# coding: utf-8-unix\n", "utf-8"},
      {"latin-1 spellings", "# coding: Latin_1\n", "iso-8859-1"},
      {"iso-8859-1 suffix", "# coding: iso_8859_1-dos\n", "iso-8859-1"},
      {"iso-latin-1", "# coding: ISO-LATIN-1\n", "iso-8859-1"},
      {"an alias of UTF-8 stays as written", "# coding: UTF8\n", "UTF8"},
      {"latin-1 with more than a suffix stays", "# coding: latin-1x\n", "latin-1x"},
      // A byte-order mark means UTF-8: a declaration must agree.
      {"BOM alone", kBom + "x = 1\n", "utf-8"},
      {"BOM with a utf-8 declaration", kBom + "# coding: utf_8-sig\n", "utf-8"},
      {"BOM with latin-1", kBom + "# coding: latin-1\n", "problem: encoding problem: iso-8859-1 with BOM"},
      {"BOM with a declaration on line 2", kBom + "#!python\n# coding: cp1252\n",
       "problem: encoding problem: cp1252 with BOM"},
      {"BOM with an alias of UTF-8", kBom + "# coding: utf8\n", "problem: encoding problem: utf8 with BOM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // true marks the text as the whole file, so the end of the text closes the last line and an
    // answer always comes back.
    const auto found = qorra_core::find_source_encoding(c.text, true);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(shown(*found), c.expected);
  }
}

TEST(PythonSource, AHeadThatEndsTooEarlyAsksForMore) {
  struct Case {
    const char* name;
    std::string head;
    const char* expected;  // null: undecided
  };
  // A trailing carriage return stays undecided because a following line feed would join it into
  // one break. Code on either of the first two lines settles on utf-8 at once, since no later line
  // can declare an encoding.
  const Case cases[] = {
      {"a comment still open", "# coding: lat", nullptr},
      {"blank so far", "   ", nullptr},
      {"line 2 still open", "#!/usr/bin/env python\n# cod", nullptr},
      {"a carriage return that a line feed may follow", "#\r", nullptr},
      {"empty", "", nullptr},
      {"code decides at once", "import os, sys", "utf-8"},
      {"code on line 2 decides", "#\nx = [1, 2,", "utf-8"},
      {"line 1 complete with a declaration", "# coding: cp1252\nx = (", "cp1252"},
      {"both lines complete", "#\n#\nx", "utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = qorra_core::find_source_encoding(c.head, false);
    if (c.expected == nullptr) {
      EXPECT_FALSE(found.has_value());
    } else {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(shown(*found), c.expected);
    }
  }
}

// The interpreter must be running before its codecs can be used, and Py_Initialize does nothing if
// it already is, so both tests call it. Output is always UTF-8, so a one-byte latin-1 character
// becomes a two-byte sequence.
TEST(PythonSource, DecodesThroughTheInterpretersCodecs) {
  Py_Initialize();
  EXPECT_EQ(qorra_core::decode_with_codec("caf\xE9", "iso-8859-1").value(), "caf\xC3\xA9");
  EXPECT_EQ(qorra_core::decode_with_codec("\x80", "cp1252").value(), "\xE2\x82\xAC");
  EXPECT_EQ(qorra_core::decode_with_codec("", "cp1252").value(), "");

  struct Failure {
    const char* name;
    std::string bytes;
    const char* codec;
    const char* contains;
  };
  // Each failure returns an error string naming its cause. rot13 is a known codec but not a
  // bytes-to-text one, so it is refused as well.
  const Failure failures[] = {
      {"unknown codec", "x", "no-such-codec", "no-such-codec"},
      {"unknown codec, even for no bytes", "", "no-such-codec", "no-such-codec"},
      {"bytes outside the codec", "caf\xE9", "ascii", "0xe9"},
      {"not a text encoding", "x", "rot13", "rot13"},
      {"a lone surrogate UTF-8 cannot hold", "\\ud800", "unicode_escape", "surrogate"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    const auto got = qorra_core::decode_with_codec(f.bytes, f.codec);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().find(f.contains), std::string::npos) << got.error();
    // A failed decode must leave no pending Python exception behind.
    EXPECT_EQ(PyErr_Occurred(), nullptr);
  }
}

// decode_python_source either leaves UTF-8 untouched or replaces the buffer's contents with
// decoded text, and the declaration line stays in the result.
TEST(PythonSource, AWholeFileIsCheckedOrDecodedInPlace) {
  Py_Initialize();
  std::string utf8 = kBom + "x = '\xC3\xA9'\n";
  const std::string before = utf8;
  ASSERT_TRUE(qorra_core::decode_python_source(utf8).has_value());
  EXPECT_EQ(utf8, before);  // UTF-8 stays byte for byte, its mark included

  std::string latin = "# coding: latin-1\nx = '\xE9'\n";
  ASSERT_TRUE(qorra_core::decode_python_source(latin).has_value());
  EXPECT_EQ(latin, "# coding: latin-1\nx = '\xC3\xA9'\n");

  // Declared latin-1 reads bytes that happen to be UTF-8 as latin-1 too.
  std::string looks_utf8 = "# coding: latin-1\nx = '\xC3\xA9'\n";
  ASSERT_TRUE(qorra_core::decode_python_source(looks_utf8).has_value());
  // Each byte of the two-byte sequence is read as its own latin-1 character and re-encoded, giving
  // four bytes. The declaration, not the content, decides the encoding.
  EXPECT_EQ(looks_utf8, "# coding: latin-1\nx = '\xC3\x83\xC2\xA9'\n");

  std::string undeclared = "x = '\xE9'\n";
  // Without a declaration, the text must already be valid UTF-8.
  EXPECT_EQ(qorra_core::decode_python_source(undeclared).error(), "stream did not contain valid UTF-8");
  std::string after_code = "x = 1\n# coding: latin-1\ny = '\xE9'\n";
  EXPECT_EQ(qorra_core::decode_python_source(after_code).error(), "stream did not contain valid UTF-8");
  std::string with_bom = kBom + "# coding: latin-1\n";
  // The BOM conflict found by find_source_encoding comes back unchanged as the error, naming the
  // normalised codec.
  EXPECT_EQ(qorra_core::decode_python_source(with_bom).error(), "encoding problem: iso-8859-1 with BOM");
}

}  // namespace
