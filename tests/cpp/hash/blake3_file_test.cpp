/*
 * Tests qorra_core::blake3_file by checking its digest against the in-memory blake3 of the same
 * bytes, and against the b3sum command when that is installed. The tests also check the errors it
 * reports. The fixture gives each test a fresh private directory: SetUp makes it with mkdtemp,
 * write() fills it with inputs, and TearDown removes it. The cases cover sizes at KiB and
 * read-buffer edges, errno values from failed opens, refusal of FIFOs and devices, a keep-going
 * callback that can stop hashing partway, and a file whose permission bits forbid reading.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "qorra_core/hash.hpp"

namespace fs = std::filesystem;
using qorra_core::FileHashError;
using qorra_core::to_hex;

namespace {

class Blake3File : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX suffix in place, so the template has to be a mutable std::string
  // buffer. If creation fails, the ASSERT ends the test and reports errno.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qorra_hash_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
    dir_ = tmpl;
  }
  // The error_code overloads keep TearDown from throwing when the "locked" file or the directory
  // does not exist. Owner permissions go back on "locked" before the directory tree is removed.
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_ / "locked", fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }

  // Writes content as raw bytes under dir_ and returns the path. The temporary ofstream closes at
  // the end of the statement, so the whole file is on disk before the path is returned.
  fs::path write(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    return p;
  }

  fs::path dir_;
};

// Random bytes, so a file's content differs from one chunk or buffer to the
// next and any misplaced or repeated piece changes the digest.
std::string random_bytes(std::size_t len, unsigned seed) {
  // Seeding with a fixed value makes the bytes the same on every run. Each char keeps the low 8
  // bits of one 32-bit generator output.
  std::mt19937 gen(seed);
  std::string s(len, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Digest from the reference tool, or "" when it is not installed.
std::string b3sum_of(const fs::path& p) {
  // std::system returns nonzero when the shell's "command -v" cannot find b3sum, and the empty
  // result then means "no reference".
  if (std::system("command -v b3sum >/dev/null 2>&1") != 0) return "";
  // Our own temporary path: it holds no single quote.
  const std::string cmd = "b3sum --no-names -- '" + p.string() + "'";
  // popen runs the command through the shell and gives its standard output for reading.
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return "";
  char buf[128] = {};
  // Reads at most 127 bytes, which is room for the 64 hex digits and a line ending. The result is
  // built from the count n, so the zero fill of buf is never read as data.
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, pipe);
  ::pclose(pipe);
  std::string out(buf, n);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST_F(Blake3File, MatchesInMemoryHashAndReferenceTool) {
  const struct {
    const char* name;
    std::size_t size;
  } cases[] = {
      {"empty", 0},
      {"kib_minus_one", 1023},
      {"kib", 1024},
      {"kib_plus_one", 1025},
      // Crosses the read buffer (64 KiB) boundary by one byte.
      {"buffer_plus_one", 2 * 64 * 1024 + 1},
      {"several_mib", 5 * 1024 * 1024 + 333},
  };
  // Goes false on any case without a reference. The skip is raised only after the loop, so every
  // case still gets its in-memory comparison.
  bool have_b3sum = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeding with the size gives each case its own fixed content.
    const std::string content = random_bytes(c.size, static_cast<unsigned>(c.size));
    const fs::path p = write(c.name, content);

    const auto got = qorra_core::blake3_file(p);
    // ASSERT rather than EXPECT, because dereferencing got below needs a value.
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, qorra_core::blake3(content));

    const std::string reference = b3sum_of(p);
    // b3sum_of also returns "" when popen fails, and that case is treated like a missing tool.
    if (reference.empty()) {
      have_b3sum = false;
      continue;
    }
    EXPECT_EQ(to_hex(*got), reference);
  }
  if (!have_b3sum) GTEST_SKIP() << "b3sum not installed: checked against the in-memory hash only";
}

TEST_F(Blake3File, FailuresReturnErrno) {
  fs::create_directory(dir_ / "subdir");
  // This text matches the existing file "real" up to the NUL. An EINVAL result therefore shows the
  // whole string was refused rather than cut at the NUL and opened.
  const std::string with_nul = (dir_ / "real").string() + std::string(1, '\0') + "ignored";
  write("real", "content");

  const struct {
    const char* name;
    fs::path path;
    int error;
  } cases[] = {
      {"missing file", dir_ / "missing", ENOENT},
      {"missing parent", dir_ / "missing" / "file", ENOENT},
      {"directory", dir_ / "subdir", EISDIR},
      {"file used as directory", dir_ / "real" / "x", ENOTDIR},
      {"embedded NUL", fs::path(with_nul), EINVAL},
      {"empty path", fs::path(), ENOENT},
  };
  for (const auto& c : cases) {
    const auto got = qorra_core::blake3_file(c.path);
    ASSERT_FALSE(got.has_value()) << c.name;
    // Every failure here must come back as Kind::Os, carrying the errno of the failed call.
    EXPECT_EQ(got.error().kind, FileHashError::Kind::Os) << c.name;
    EXPECT_EQ(got.error().os_errno, c.error) << c.name << ": " << got.error().text();
  }
}

TEST_F(Blake3File, RefusesWhatIsNotARegularFile) {
  // A FIFO without a writer would block the open and /dev/zero would never
  // end: both are refused at once.
  const fs::path fifo = dir_ / "fifo";
  // Mode 0600 and no writer: opening this FIFO for reading would wait for a writer.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // /dev/null would end at once with no bytes, yet it is refused like the others because it is a
  // device, not a regular file.
  for (const fs::path& p : {fifo, fs::path("/dev/zero"), fs::path("/dev/null")}) {
    const auto got = qorra_core::blake3_file(p);
    ASSERT_FALSE(got.has_value()) << p;
    EXPECT_EQ(got.error().kind, FileHashError::Kind::NotRegularFile) << p;
    EXPECT_EQ(got.error().text(), "not a regular file");
  }
}

TEST_F(Blake3File, KeepGoingIsAskedBetweenPiecesAndCanStop) {
  // 5 * 65536 + 7 = 327687 bytes: five full 64 KiB pieces and a 7-byte tail, so six pieces in all.
  const fs::path p = write("big", random_bytes(5 * 64 * 1024 + 7, 3));
  struct Count {
    int calls = 0;
    int stop_at = -1;
  };
  // Counts each call and returns false only on the call whose number equals stop_at. A stop_at of
  // -1 is never reached, so that run hashes the whole file.
  const auto ask = [](void* context) noexcept {
    auto& c = *static_cast<Count*>(context);
    return ++c.calls != c.stop_at;
  };
  Count all;
  const auto whole = qorra_core::blake3_file(p, ask, &all);
  ASSERT_TRUE(whole.has_value());
  // Asking between pieces must not change the digest; it is compared with the call made without a
  // callback.
  EXPECT_EQ(*whole, *qorra_core::blake3_file(p));
  EXPECT_EQ(all.calls, 6);  // once per piece of 64 KiB

  // The second call returns false. Hashing then ends with Kind::Stopped and no further calls, so
  // the count stays at 2.
  Count stop{.calls = 0, .stop_at = 2};
  const auto stopped = qorra_core::blake3_file(p, ask, &stop);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, FileHashError::Kind::Stopped);
  EXPECT_EQ(stop.calls, 2);
}

TEST_F(Blake3File, UnreadableFileReturnsEacces) {
  // Root can read the file whatever its mode bits, so the EACCES case cannot happen there.
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: permission bits do not stop reads";
  const fs::path p = write("locked", "secret");
  // Removes every permission bit, so a non-root owner's open fails. The fixture's TearDown gives
  // the bits back.
  fs::permissions(p, fs::perms::none);
  const auto got = qorra_core::blake3_file(p);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().os_errno, EACCES);
  // The expected text pairs the system message with the numeric errno.
  EXPECT_EQ(got.error().text(), "Permission denied (os error 13)");
}

}  // namespace
