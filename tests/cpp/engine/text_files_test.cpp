#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "qorra_atlas/scanner/regular_file.hpp"
#include "qorra_atlas/text_files.hpp"

namespace qorra_atlas {
namespace {
namespace fs = std::filesystem;

qorra_core::AtlasResult<LineReader> open_reader(const fs::path& p) {
  auto file = scanner::RegularFile::open(p);
  if (!file) return std::unexpected(file.error());
  return LineReader::adopt(file->release());
}

class TextFiles : public ::testing::Test {
 protected:
  void SetUp() override {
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
  const std::string long_line(20000, 'x');
  const fs::path p = write("long.py", long_line + "\nend\n");
  auto reader = open_reader(p);
  ASSERT_TRUE(reader.has_value());
  std::string line, error;
  ASSERT_EQ(reader->next(line, error), LineReader::Status::Line);
  EXPECT_EQ(line, long_line);
  ASSERT_EQ(reader->next(line, error), LineReader::Status::Line);
  EXPECT_EQ(line, "end");
  EXPECT_EQ(reader->next(line, error), LineReader::Status::End);
}

}  // namespace
}  // namespace qorra_atlas
