/*
 * Tests reading Python source text through LineReader. It covers line spans cut by a byte budget
 * and the handling of CRLF, invalid UTF-8 and lines longer than the read buffer. It also covers
 * decoding by a declared source encoding and line searches over the decoded text. Each case writes
 * a file into a per-process temporary directory, opens it as a regular file, hands the handle to
 * LineReader, and reads a span or searches lines.
 */
#include <Python.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "qorra_atlas/scanner/regular_file.hpp"
#include "qorra_atlas/text_files.hpp"

namespace qorra_atlas {
namespace {
namespace fs = std::filesystem;

// Opens the path through RegularFile and hands its released handle to LineReader, which then owns
// it. An open failure is passed on unchanged.
qorra_core::AtlasResult<LineReader> open_reader(const fs::path& p) {
  auto file = scanner::RegularFile::open(p);
  if (!file) return std::unexpected(file.error());
  return LineReader::adopt(file->release());
}

class TextFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes out of each other's directory.
    dir_ = fs::temp_directory_path() / ("qorra_text_files_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  qorra_core::AtlasResult<std::string> span(const fs::path& p, std::uint64_t s, std::uint64_t e, std::uint64_t max) {
    auto reader = open_reader(p);
    if (!reader) return std::unexpected(reader.error());
    return read_span_text(*reader, p, s, e, max);
  }
  fs::path dir_;
};

TEST_F(TextFiles, SpanReadsCases) {
  const fs::path six = write("six.py", "l1\nl2\nl3\nl4\nl5\nl6\n");
  const fs::path four = write("four.py", "aaaa\nbbbb\ncccc\ndddd");
  const fs::path crlf = write("crlf.py", "a\r\nb\r\n");
  struct Case {
    const char* name;
    fs::path path;
    std::uint64_t start, end, max;
    const char* text;   // expected text, or null for an error
    const char* error;  // expected error text suffix
  };
  const std::string shorter = "produced no content (file may be shorter)";
  // Budgets count bytes including the newline. aaaa and bbbb with their newlines take 10, so a
  // budget of 9 stops after the first line. A budget of 4 cannot hold even that line, which is
  // reported like an empty span. A last line without a newline gets one added.
  const Case cases[] = {
      {"middle lines", six, 3, 5, 8192, "l3\nl4\nl5\n", nullptr},
      {"past the end", four, 5, 9, 8192, nullptr, "Requested span 5-9 produced no content (file may be shorter)"},
      {"runs past the end", four, 3, 9, 8192, "cccc\ndddd\n", nullptr},
      {"budget fits exactly", four, 1, 2, 10, "aaaa\nbbbb\n", nullptr},
      {"budget stops before a line", four, 1, 2, 9, "aaaa\n", nullptr},
      {"first line over budget", four, 1, 2, 4, nullptr, "Requested span 1-2 produced no content (file may be shorter)"},
      {"carriage returns dropped", crlf, 1, 2, 8192, "a\nb\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = span(c.path, c.start, c.end, c.max);
    if (c.text) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, c.text);
    } else {
      ASSERT_FALSE(got.has_value());
      // Only the end of the message is fixed, so any prefix the error carries is allowed.
      EXPECT_TRUE(got.error().to_string().ends_with(c.error)) << got.error().to_string();
    }
  }
}

TEST_F(TextFiles, InvalidUtf8InRangeFailsButNotBeforeIt) {
  const fs::path p = write("bad.py", "ok\n\xff\xfe\nfine\n");
  auto in_range = span(p, 1, 3, 8192);
  ASSERT_FALSE(in_range.has_value());
  EXPECT_NE(in_range.error().to_string().find("Failed to read line 2: "), std::string::npos);
  auto after = span(p, 3, 3, 8192);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, "fine\n");
}

TEST_F(TextFiles, LongLinesCrossTheBuffer) {
  // The 20000-byte line is longer than the reader's buffer, so next() has to join several reads
  // into one line.
  const std::string long_line(20000, 'x');
  const fs::path p = write("long.py", long_line + "\nend\n");
  auto reader = open_reader(p);
  ASSERT_TRUE(reader.has_value());
  std::string line, error;
  // next() returns lines without their newline, unlike read_span_text.
  ASSERT_EQ(reader->next(line, error), LineReader::Status::Line);
  EXPECT_EQ(line, long_line);
  ASSERT_EQ(reader->next(line, error), LineReader::Status::Line);
  EXPECT_EQ(line, "end");
  // After a final newline the reader reports End, not an empty line.
  EXPECT_EQ(reader->next(line, error), LineReader::Status::End);
}

// Lines of a file that declares its encoding come decoded by that codec.
TEST_F(TextFiles, DeclaredEncodingsDecodeEachLine) {
  // Python is started first; the expected error texts are those of Python's codecs.
  Py_Initialize();
  const fs::path latin = write("latin.py", "# -*- coding: latin-1 -*-\nx = 'caf\xE9'\n# \xE9t\xE9\n");
  const fs::path koi = write("koi.py", "#!/usr/bin/env python\r\n# coding: koi8-r\r\n\xD0\xD2\xC9\xD7\xC5\xD4 = 1\r\n");
  const fs::path ascii = write("ascii.py", "# coding: ascii\nx = '\xE9'\ny = 2\n");
  // A UTF-8 byte order mark next to a latin-1 declaration is refused rather than decoded.
  const fs::path bom = write("bom.py", "\xEF\xBB\xBF# coding: latin-1\nx = 1\n");
  // The first line runs past the reader's buffer: the declaration at its end still counts.
  const fs::path long_first = write("long.py", "# " + std::string(9000, '-') + " coding: latin-1\nx = '\xE9'\n");
  struct Case {
    const char* name;
    fs::path path;
    std::uint64_t start, end;
    const char* text;
    const char* error;
  };
  // Expected texts are UTF-8, because a declared file's lines are decoded and re-encoded before
  // they are returned. Errors are matched anywhere in the message.
  const Case cases[] = {
      {"latin-1", latin, 2, 3, "x = 'caf\xC3\xA9'\n# \xC3\xA9t\xC3\xA9\n", nullptr},
      {"koi8-r after a shebang, CRLF", koi, 3, 3, "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 = 1\n", nullptr},
      {"an undecodable line in range", ascii, 1, 3, nullptr, "Failed to read line 2: 'ascii' codec can't decode byte 0xe9"},
      {"an undecodable line before the range is not decoded", ascii, 3, 3, "y = 2\n", nullptr},
      {"BOM beside another codec", bom, 2, 2, nullptr, "Failed to read line 2: encoding problem: iso-8859-1 with BOM"},
      {"declaration beyond the first buffer", long_first, 2, 2, "x = '\xC3\xA9'\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = span(c.path, c.start, c.end, 8192);
    if (c.text) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, c.text);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().message.find(c.error), std::string::npos) << got.error().to_string();
    }
  }
}

TEST_F(TextFiles, FindLinesSearchesTheDecodedText) {
  Py_Initialize();
  // Declared latin-1, the bytes of "é" as UTF-8 read as two latin-1 characters.
  const fs::path p = write("m.py", "# coding: latin-1\na = '\xE9'\nb = '\xC3\xA9'\nc = '\xE9'\n");
  const auto find = [&](std::string_view query, std::uint64_t cap) {
    auto reader = open_reader(p);
    EXPECT_TRUE(reader.has_value());
    std::string error;
    EXPECT_TRUE(reader->read_source_encoding(error)) << error;
    EXPECT_EQ(reader->encoding().codec, "iso-8859-1");
    std::vector<std::uint64_t> lines;
    std::uint64_t line = 1;
    EXPECT_EQ(reader->find_lines(query, cap, lines, line, error), LineReader::Status::End) << error;
    return lines;
  };
  EXPECT_EQ(find("\xC3\xA9", 10), (std::vector<std::uint64_t>{2, 4}));
  EXPECT_EQ(find("\xC3\x83\xC2\xA9", 10), (std::vector<std::uint64_t>{3}));
  // A cap of 1 stops after the first hit.
  EXPECT_EQ(find("\xC3\xA9", 1), (std::vector<std::uint64_t>{2}));

  // An undecodable line ends the search at its number, after the hits before it.
  const fs::path bad = write("bad.py", "# coding: ascii\nhit = 1\nx = '\xE9'\nhit = 2\n");
  auto reader = open_reader(bad);
  ASSERT_TRUE(reader.has_value());
  std::string error;
  ASSERT_TRUE(reader->read_source_encoding(error));
  std::vector<std::uint64_t> lines;
  std::uint64_t line = 1;
  EXPECT_EQ(reader->find_lines("hit", 10, lines, line, error), LineReader::Status::Error);
  EXPECT_EQ(lines, (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(line, 3u);
  EXPECT_NE(error.find("0xe9"), std::string::npos) << error;
}

// Files without a declaration keep the plain UTF-8 reading, however long
// their first line.
TEST_F(TextFiles, UndeclaredFilesStayUtf8) {
  // Both files have a first line of over 20000 bytes and no declaration. The comment file checks
  // that a long comment line does not switch the reader off UTF-8.
  const fs::path code = write("code.py", "x = [" + std::string(20000, '1') + "]\n");
  const fs::path comment = write("comment.py", "# " + std::string(20000, '-') + "\nx = 1\n");
  for (const fs::path& p : {code, comment}) {
    auto reader = open_reader(p);
    ASSERT_TRUE(reader.has_value());
    std::string error;
    ASSERT_TRUE(reader->read_source_encoding(error));
    EXPECT_TRUE(reader->encoding().is_utf8());
  }
  EXPECT_EQ(span(comment, 2, 2, 8192).value(), "x = 1\n");
}

}  // namespace
}  // namespace qorra_atlas
