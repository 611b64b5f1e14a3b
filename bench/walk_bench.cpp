// Times the project walk over a large real tree: the interpreter's standard
// library unless a directory is given.
//
//   walk_bench [root] [rounds]
//
// Prints the files found and the best and median wall time of the rounds
// (the first, cold round is reported apart), then a one-liner that times
// ast.parse over the same files for comparison.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qorra_atlas/scanner/walker.hpp"

namespace {

std::string stdlib_dir() {
  std::array<char, 4096> buf{};
  std::string out;
  FILE* p = ::popen("python3 -c \"import sysconfig;print(sysconfig.get_paths()['stdlib'])\"", "r");
  if (p == nullptr) return out;
  while (std::fgets(buf.data(), static_cast<int>(buf.size()), p) != nullptr) out += buf.data();
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  namespace scanner = qorra_atlas::scanner;
  const std::string root = argc > 1 ? argv[1] : stdlib_dir();
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  if (root.empty()) {
    std::fprintf(stderr, "no root given and python3 did not name its standard library\n");
    return 2;
  }

  std::vector<double> times;
  std::size_t files = 0;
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
    const auto result = scanner::walk_python_files(config);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().to_string().c_str());
      return 1;
    }
    files = result->size();
    if (i == 0) {
      fmt::print("cold walk: {:.2f} ms\n", ms);
    } else {
      times.push_back(ms);
    }
  }
  std::sort(times.begin(), times.end());
  fmt::print("root: {}\nfiles: {}\nwalk best: {:.2f} ms, median: {:.2f} ms over {} rounds\n", root, files,
             times.front(), times[times.size() / 2], times.size());
  fmt::print(
      "compare: python3 -c \"import ast,time,sys,pathlib;fs=[p for p in pathlib.Path(sys.argv[1]).rglob('*.py')];"
      "t=time.perf_counter();[ast.parse(p.read_bytes()) for p in fs];print(len(fs),'files ast.parse',"
      "round((time.perf_counter()-t)*1000,1),'ms')\" {}\n",
      root);
  return 0;
}
