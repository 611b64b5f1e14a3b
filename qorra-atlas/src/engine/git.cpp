/*
 * Finds a git executable on PATH that lies outside the project root, runs it with stdin and stderr
 * on /dev/null and stdout captured through a pipe, and returns the trimmed output of `rev-parse`
 * queries. git_query chains find_git_executable and run_process. A missing git, a spawn failure, a
 * nonzero or signal exit, or empty output each give an absent result.
 */
#include "qorra_atlas/git.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "qorra_core/utf8.hpp"

extern char** environ;

namespace qorra_atlas {
namespace fs = std::filesystem;

namespace {

// Compares the canonical paths one component at a time, not as strings: with root /a/b, the
// candidate /a/bc/git fails at "bc" versus "b", where a plain prefix test would accept it. A
// canonicalization error counts as outside.
bool lies_inside(const fs::path& candidate, const fs::path& root) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(candidate, ec);
  if (ec) return false;
  const fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) return false;
  auto r = real_root.begin();
  auto c = real.begin();
  for (; r != real_root.end(); ++r, ++c) {
    if (c == real.end() || *r != *c) return false;
  }
  return true;
}

std::optional<std::string> git_query(const fs::path& root, std::vector<std::string> args) {
  const auto git = find_git_executable(root);
  if (!git) return std::nullopt;
  const auto out = run_process(*git, args, root);
  if (!out || out->exit_status != 0) return std::nullopt;
  std::string text(qorra_core::trim_unicode_whitespace(qorra_core::utf8_lossy(out->stdout_text)));
  // Output that is only whitespace counts as no answer.
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<fs::path> find_git_executable(const fs::path& root) {
  const char* path_env = std::getenv("PATH");
  if (!path_env) return std::nullopt;
  std::string_view rest = path_env;
  // Splits PATH on colons. When no colon is left, find gives npos and substr takes the rest as the
  // last entry.
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    // A relative entry (".", "bin", or empty, which means the current
    // directory) would resolve inside the project: never trust it.
    if (!entry.empty() && entry.front() == '/') {
      fs::path candidate = fs::path(entry) / "git";
      struct stat st{};
      // The first entry in PATH order whose git is a regular, executable file outside the root
      // wins.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0 &&
          !lies_inside(candidate, root)) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<ProcessOutput> run_process(const fs::path& program, const std::vector<std::string>& args,
                                         const fs::path& cwd) {
  int pipe_fds[2];
  // O_CLOEXEC keeps the read end out of the child. The write end reaches the child only as its
  // stdout, through dup2.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  std::vector<std::string> argv_storage;
  argv_storage.reserve(args.size() + 1);
  // argv[0] is the program's file name, followed by the caller's arguments.
  argv_storage.push_back(program.filename().string());
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }

  ProcessOutput out;
  char buf[4096];
  while (true) {
    // Reads until end-of-file. A read error other than EINTR ends the capture, keeping what was
    // read so far.
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n > 0) {
      out.stdout_text.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(pipe_fds[0]);

  int status = 0;
  pid_t waited;
  // Retries on EINTR so that a signal does not leave the child unreaped.
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return std::nullopt;
  // A child ended by a signal gets -1, which git_query treats like any nonzero exit.
  out.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

std::optional<std::string> git_head_commit(const fs::path& root) { return git_query(root, {"rev-parse", "HEAD"}); }

std::optional<std::string> git_branch_name(const fs::path& root) {
  return git_query(root, {"rev-parse", "--abbrev-ref", "HEAD"});
}

}  // namespace qorra_atlas
