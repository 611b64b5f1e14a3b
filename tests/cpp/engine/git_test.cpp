/*
 * Checks how git is found on PATH and how its output is read. Each test writes shell scripts named
 * git that print fixed text, then points PATH at chosen directories. Only an absolute PATH entry
 * outside the project may supply git. Answers are trimmed of blanks, and a failing or blank run
 * gives no answer.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "qorra_atlas/git.hpp"

namespace qorra_atlas {
namespace {
namespace fs = std::filesystem;

// Sets PATH for its lifetime and puts back the earlier value when destroyed; a PATH that was unset
// comes back as empty.
class EnvPath {
 public:
  explicit EnvPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~EnvPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// Writes an executable /bin/sh script with the given body.
void write_script(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  ::chmod(p.c_str(), 0755);
}

class Git : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qorra_git_" + std::to_string(::getpid()));
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "outside");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

// The working directory is the project, so the entries ".", "bin" and the empty one would all
// resolve into it, like the project's absolute bin. Only the outside entry is used, and its
// script's output becomes the head commit.
TEST_F(Git, NeverRunsAGitFromRelativeOrProjectPathEntries) {
  const fs::path project = root_ / "project";
  fs::create_directories(project / "bin");
  write_script(project / "bin" / "git", "echo evil\n");
  write_script(project / "git", "echo evil\n");
  write_script(root_ / "outside" / "git", "echo 0123abc\n");
  ::chdir(project.c_str());
  EnvPath path(".:bin::" + (project / "bin").string() + ":" + (root_ / "outside").string());
  auto git = find_git_executable(project);
  ASSERT_TRUE(git.has_value());
  EXPECT_EQ(*git, root_ / "outside" / "git");
  EXPECT_EQ(git_head_commit(project), std::optional<std::string>("0123abc"));
  ::chdir("/");
}

// A nonzero exit status or output that is all blanks gives no answer. Text on stderr never enters
// the answer.
TEST_F(Git, AnswersAreTrimmedAndFailuresAreAbsent) {
  struct Case {
    const char* name;
    const char* script;
    std::optional<std::string> answer;
  } cases[] = {
      {"trailing newline", "printf 'abc\\n\\n'\n", "abc"},
      {"surrounding blanks", "printf '  main \\t\\n'\n", "main"},
      {"failure status", "echo abc; exit 1\n", std::nullopt},
      {"only blanks", "printf ' \\n'\n", std::nullopt},
      {"stderr ignored", "echo noise >&2; echo ok\n", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_script(root_ / "outside" / "git", c.script);
    EnvPath path((root_ / "outside").string());
    EXPECT_EQ(git_branch_name(root_ / "bin"), c.answer);
  }
  // PATH now names only a directory without git, so no git runs and there is no commit.
  EnvPath empty((root_ / "bin").string());  // no git at all
  EXPECT_EQ(git_head_commit(root_), std::nullopt);
}

}  // namespace
}  // namespace qorra_atlas
