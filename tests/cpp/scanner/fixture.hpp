// Throw-away directory trees for the scanner tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace scanner_test {

namespace fs = std::filesystem;

// A fresh directory under the system temp dir, removed with everything in it.
class TempTree {
 public:
  TempTree() {
    std::string tmpl = (fs::temp_directory_path() / "scanner-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = fs::canonical(made);
  }
  ~TempTree() {
    std::error_code ec;
    // Restore permissions a test may have taken away, so removal works.
    for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const fs::path& root() const { return root_; }
  fs::path operator/(std::string_view rel) const { return root_ / rel; }

  // Writes `content` to root/rel, creating the directories on the way.
  fs::path write(std::string_view rel, std::string_view content = "x = 1\n") const {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
    return p;
  }
  fs::path mkdir(std::string_view rel) const {
    const fs::path p = root_ / rel;
    fs::create_directories(p);
    return p;
  }
  fs::path symlink(std::string_view target, std::string_view rel) const {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    fs::create_symlink(fs::path(target), p);
    return p;
  }
  fs::path fifo(std::string_view rel) const {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    if (::mkfifo(p.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    return p;
  }
  // Runs `git init -q` in root/rel (quietly; the test fails if git fails).
  void git_init(std::string_view rel = "") const {
    const fs::path dir = rel.empty() ? root_ : root_ / rel;
    fs::create_directories(dir);
    const std::string cmd = "git init -q '" + dir.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

 private:
  fs::path root_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    had_ = std::getenv(name) != nullptr;
    ::setenv(name, value.c_str(), 1);
  }
  static ScopedEnv unset(const char* name) {
    ScopedEnv e(name, "");
    ::unsetenv(name);
    return e;
  }
  ScopedEnv(ScopedEnv&& o) noexcept : name_(o.name_), old_(std::move(o.old_)), had_(o.had_) { o.name_ = nullptr; }
  ~ScopedEnv() {
    if (name_ == nullptr) return;
    if (had_) ::setenv(name_, old_.c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

}  // namespace scanner_test
