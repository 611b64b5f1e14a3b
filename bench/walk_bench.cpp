// Times the project walk over a large real tree, the interpreter's standard
// library unless a directory is given, beside ast.parse over exactly the
// files the walk yields (the walk is judged by that ratio).
//
//   walk_bench [root] [rounds]
//
// Prints the files found, the cold first round, the best and median of the
// other rounds, the time python3's ast.parse needs for those files (read
// before timing; files that do not parse count with their failed attempt),
// and the ratio of the median walk to it.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "qorra_atlas/scanner/walker.hpp"

namespace {

std::string run_capture(const std::string& command) {
  std::array<char, 4096> buf{};
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  while (std::fgets(buf.data(), static_cast<int>(buf.size()), p) != nullptr) out += buf.data();
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

constexpr const char* kAstTimer = R"(import ast, sys, time
paths = [line.rstrip('\n') for line in open(sys.argv[1], encoding='utf-8', errors='surrogateescape')]
sources = [open(p, 'rb').read() for p in paths]
best = None
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    for s in sources:
        try:
            ast.parse(s)
        except (SyntaxError, ValueError):
            pass
    t = time.perf_counter() - start
    best = t if best is None else min(best, t)
print(f'{best * 1000:.1f}')
)";

}  // namespace

int main(int argc, char** argv) {
  namespace scanner = qorra_atlas::scanner;
  std::string root = argc > 1 ? argv[1] : "";
  if (root.empty()) root = run_capture("python3 -c \"import sysconfig;print(sysconfig.get_paths()['stdlib'])\"");
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  if (root.empty()) {
    std::fprintf(stderr, "no root given and python3 did not name its standard library\n");
    return 2;
  }

  std::vector<double> times;
  std::vector<std::filesystem::path> files;
  for (int i = 0; i <= rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    scanner::WalkerConfig config;
    config.root = root;
    auto filter = scanner::IgnoreFilter::create(config.root, {});
    if (!filter) {
      std::fprintf(stderr, "%s\n", filter.error().to_string().c_str());
      return 1;
    }
    config.filter = std::move(*filter);
    auto result = scanner::walk_python_files(config);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().to_string().c_str());
      return 1;
    }
    files = std::move(*result);
    if (i == 0) {
      fmt::print("cold walk: {:.2f} ms\n", ms);
    } else {
      times.push_back(ms);
    }
  }
  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2];
  fmt::print("root: {}\nfiles: {}\nwalk best: {:.2f} ms, median: {:.2f} ms over {} rounds\n", root, files.size(),
             times.front(), median, times.size());

  // ast.parse over the same files, best of three.
  const auto dir = std::filesystem::temp_directory_path();
  const auto list_path = dir / fmt::format("walk_bench_{}.txt", ::getpid());
  const auto script_path = dir / fmt::format("walk_bench_{}.py", ::getpid());
  {
    FILE* out = std::fopen(list_path.c_str(), "w");
    FILE* script = std::fopen(script_path.c_str(), "w");
    if (out == nullptr || script == nullptr) {
      std::fprintf(stderr, "cannot write in %s\n", dir.c_str());
      return 1;
    }
    for (const auto& p : files) std::fprintf(out, "%s\n", p.c_str());
    std::fputs(kAstTimer, script);
    std::fclose(out);
    std::fclose(script);
  }
  const std::string parsed =
      run_capture(fmt::format("python3 '{}' '{}' 3", script_path.string(), list_path.string()));
  std::filesystem::remove(list_path);
  std::filesystem::remove(script_path);
  const double ast_ms = std::atof(parsed.c_str());
  if (ast_ms <= 0) {
    std::fprintf(stderr, "python3 did not report an ast.parse time\n");
    return 1;
  }
  fmt::print("ast.parse: {:.1f} ms\nwalk / ast.parse: {:.1f}%\n", ast_ms, 100.0 * median / ast_ms);
  return 0;
}
