// The project's git state: current commit and branch.
//
// git is the only outside program the engine starts. It is run by an absolute
// path found on PATH (relative PATH entries, and any git inside the project
// itself, are ignored), in the project root, with empty standard input and
// standard error discarded. Any failure only makes the answer absent.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qorra_atlas {

// "git rev-parse HEAD", trimmed; absent when git is missing, fails or prints nothing.
std::optional<std::string> git_head_commit(const std::filesystem::path& root);
// "git rev-parse --abbrev-ref HEAD", trimmed.
std::optional<std::string> git_branch_name(const std::filesystem::path& root);

// The git executable to run for `root`: the first absolute PATH entry holding
// an executable regular file named "git" that does not lie inside `root`.
std::optional<std::filesystem::path> find_git_executable(const std::filesystem::path& root);

struct ProcessOutput {
  int exit_status = -1;  // -1 when the program did not exit normally
  std::string stdout_text;
};

// Runs `program` (an absolute path) with `args` in `cwd`; stdin is /dev/null,
// stderr is discarded, stdout is captured. Absent when it cannot be started.
std::optional<ProcessOutput> run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                         const std::filesystem::path& cwd);

}  // namespace qorra_atlas
