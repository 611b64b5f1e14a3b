// Helpers for the logging and config tests: a fresh logging state per test,
// captured lines, and standard error redirected into a file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging_internal.hpp"

namespace qorra_test {

namespace ql = qorra_core::logging;
namespace qld = qorra_core::logging::detail;

inline std::string strip_ansi(const std::string& s) {
  static const std::regex kEscape("\x1b\\[[0-9;]*m");
  return std::regex_replace(s, kEscape, "");
}

// Replaces the leading timestamp by "<ts>" after checking its exact shape.
inline std::string mask_timestamp(const std::string& plain) {
  static const std::regex kTs(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)");
  EXPECT_TRUE(std::regex_search(plain, kTs)) << "no timestamp at start of: " << plain;
  return std::regex_replace(plain, kTs, "<ts>", std::regex_constants::format_first_only);
}

// Each test starts with nothing installed and QORRA_LOG unset, and leaves the
// same behind.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qld::reset_for_tests();
    ::unsetenv("QORRA_LOG");
  }
  void TearDown() override {
    qld::reset_for_tests();
    ::unsetenv("QORRA_LOG");
  }

  // Installs a subscriber whose lines are kept in `lines` (raw, with colours).
  void install(std::string_view filter_text) {
    auto filter = qld::parse_filter(filter_text, true);
    ASSERT_TRUE(filter) << filter_text;
    auto sub = std::make_unique<qld::Subscriber>();
    sub->filter = std::move(*filter);
    sub->writer = [this](std::string_view line) { lines.emplace_back(line); };
    ASSERT_TRUE(qld::install_global_subscriber(std::move(sub)));
  }

  // Replaces the installed subscriber, keeping the lines captured so far.
  void reinstall(std::string_view filter_text) {
    qld::reset_for_tests();
    install(filter_text);
  }

  // Lines without colours and with the timestamp masked, newline dropped.
  std::vector<std::string> plain_lines() const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      std::string p = mask_timestamp(strip_ansi(l));
      EXPECT_TRUE(!p.empty() && p.back() == '\n') << p;
      if (!p.empty() && p.back() == '\n') p.pop_back();
      out.push_back(p);
    }
    return out;
  }

  std::vector<std::string> lines;
};

// Points file descriptor 2 at a temporary file until `finish()`.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    char path[] = "/tmp/qorra_stderr_XXXXXX";
    fd_ = ::mkstemp(path);
    ::unlink(path);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string finish() {
    restore();
    std::string out;
    ::lseek(fd_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }
  int fd_ = -1;
  int saved_ = -1;
};

}  // namespace qorra_test
