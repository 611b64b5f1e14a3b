// Firewall throughput: the check-imports path over 100,000 import texts and
// file analysis over a generated 50,000-line module, under the production
// defaults; given a directory (the interpreter's standard library, say), the
// import scanner alone over every .py file under it, read into memory first.
// Prints one line per measurement with its target.
//
//   firewall_bench [rounds [directory]]    (best of `rounds`, default 5)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "qorra_firewall/firewall.hpp"
#include "qorra_firewall/python_imports.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A realistic mix: mostly allowed imports, some blocked, some unknown, some
// misspelled, some internal and relative.
std::vector<std::string> import_texts(std::size_t n) {
  const char* pool[] = {
      "os",          "os.path",         "json",          "typing",        "collections.abc", "requests",
      "requests.adapters", "fastapi",   "fastapi.routing", "pydantic",    "sqlalchemy.orm",  "numpy",
      "pandas",      "pickle",          "os.system",     "subprocess",    "xml.etree.ElementTree", "cryptography",
      "reqeusts",    "numpi",           "djangoo",       "app.models",    "src.services.user", ".models",
      "my_company_lib", "boto3",        "concurrent.futures", "tensorflow", "evaluate",      "urllib.parse",
  };
  // A fixed seed gives the same sequence of texts on every run, so results from different runs
  // compare.
  std::mt19937 rng(42);
  // The distribution's bounds are inclusive, so the upper bound is the last index of the pool.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pool) - 1);
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(pool[pick(rng)]);
  return out;
}

// Lines repeat in blocks of ten: an import at offset 0, a def at 1, body lines at 2 to 8 and a
// blank line at 9. For 50,000 lines that makes 5,000 import lines and 5,000 functions.
std::string module_source(std::size_t lines) {
  std::string s;
  // An estimate only: body lines run longer than 32 bytes, so the string can still grow.
  s.reserve(lines * 32);
  const char* imports[] = {"import os", "from typing import Any, Optional", "import requests as rq",
                           "from . import views", "import pickle", "from app.models import User",
                           "import numpi"};
  std::size_t i = 0;
  while (i < lines) {
    if (i % 10 == 0) {
      // The import advances once per block and cycles through the seven texts: i = 70 gives block
      // 7, and 7 % 7 = 0 picks "import os".
      s += imports[(i / 10) % std::size(imports)];
      s += '\n';
    } else if (i % 10 == 1) {
      s += "def handler_" + std::to_string(i) + "(request, *, limit: int = 10) -> dict:\n";
    } else if (i % 10 == 9) {
      s += "\n";
    } else {
      s += "    value = compute(request.items[" + std::to_string(i) + "], limit)  # work\n";
    }
    ++i;
  }
  return s;
}

// Calls f `rounds` times and returns the shortest wall time in seconds, so one slow round does not
// count.
template <class F>
double best_seconds(int rounds, F&& f) {
  // Larger than any real timing, so the first round always replaces it.
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    f();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (s < best) best = s;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi yields 0 for non-numeric text, and max raises that (or a negative) to at least one round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // A project directory that does not exist, so no project policy applies and the firewall keeps
  // its defaults.
  const qorra_firewall::Firewall fw("/nonexistent/bench-project");

  const auto texts = import_texts(100000);
  // Adds up the result sizes so the checks feed into the exit status: main exits with 1 when every
  // round returned nothing.
  std::size_t sink = 0;
  const double check_s = best_seconds(rounds, [&] {
    auto r = fw.check_imports(std::span<const std::string>(texts));
    sink += r ? r->size() : 0;
  });
  // Imports per second from the best round: 100,000 imports in 0.1 s gives 1,000,000/s, which
  // prints OK.
  const double rate = static_cast<double>(texts.size()) / check_s;
  std::printf("check_imports: %zu imports in %.2f ms = %.0f imports/s (target >= 500000) %s\n", texts.size(),
              check_s * 1e3, rate, rate >= 500000 ? "OK" : "SLOW");

  // The process id keeps the file name apart from other runs at the same time.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("qorra_fw_bench_" + std::to_string(::getpid()) + ".py");
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // analyze_file reads it.
  std::ofstream(file, std::ios::binary) << module_source(50000);
  std::size_t found = 0, violations = 0;
  const double file_s = best_seconds(rounds, [&] {
    auto a = fw.analyze_file(file.string());
    // A failed round leaves found and violations as an earlier round set them, or zero.
    if (a) {
      found = a->imports_found;
      violations = a->violations.size();
    }
  });
  std::filesystem::remove(file);
  std::printf("analyze_file: 50000 lines, %zu imports, %zu violations in %.2f ms (target <= 50 ms) %s\n", found,
              violations, file_s * 1e3, file_s <= 0.050 ? "OK" : "SLOW");

  // A hostile policy: a few 100,000-character package names. Building the
  // typo index and checking a long name must stay linear in name length.
  const std::filesystem::path project =
      std::filesystem::temp_directory_path() / ("qorra_fw_bench_long_" + std::to_string(::getpid()));
  // The policy goes where the firewall looks for it: <project>/.qorra/firewall.yaml.
  std::filesystem::create_directories(project / ".qorra");
  {
    // The enclosing block closes this stream, so the whole policy is written before any Firewall
    // reads it.
    std::ofstream policy(project / ".qorra" / "firewall.yaml", std::ios::binary);
    policy << "allowed_packages:\n";
    std::mt19937 rng(7);
    for (int i = 0; i < 5; ++i) {
      std::string name(100000, 'a');
      // Odd i gives random letters a to h. Even i keeps all 'a' but sets the last character to 'b'
      // + i ('b', 'd', 'f'), one substitution away from `near`.
      if (i % 2) {
        for (auto& c : name) c = static_cast<char>('a' + rng() % 8);
      } else {
        name.back() = static_cast<char>('b' + i);
      }
      policy << "  - " << name << "\n";
    }
  }
  const std::string near(100000, 'a');
  std::string status;
  const double long_s = best_seconds(rounds, [&] {
    // Built inside the timed lambda, so loading the policy and building the typo index count in
    // each round.
    const qorra_firewall::Firewall hostile(project.string());
    auto r = hostile.check_import(near);
    // `status` is copied into a std::string so it outlives `r`.
    status = r ? std::string(r->status) : "error";
  });
  std::filesystem::remove_all(project);
  std::printf("long names: load a policy of 5 names of 100000 characters and check one (%s) in %.2f ms "
              "(target <= 100 ms) %s\n",
              status.c_str(), long_s * 1e3, long_s <= 0.100 ? "OK" : "SLOW");

  if (argc > 2) {
    std::vector<std::string> sources;
    std::size_t bytes = 0;
    // With the error_code form, a failure ends the walk instead of throwing.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(argv[2], ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file() || it->path().extension() != ".py") continue;
      std::ifstream in(it->path(), std::ios::binary);
      // Each file is read whole before timing, so the timed loop measures scanning only.
      sources.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      bytes += sources.back().size();
    }
    std::size_t imports = 0;
    const double scan_s = best_seconds(rounds, [&] {
      // Reset each round, so the printed count is for one pass over the sources.
      imports = 0;
      for (const std::string& source : sources) imports += qorra_firewall::extract_python_imports(source).size();
    });
    // Decimal megabytes per second: 30,000,000 bytes in 0.1 s gives 300 MB/s.
    const double mb_s = static_cast<double>(bytes) / scan_s / 1e6;
    std::printf("import scanner: %zu files, %.1f MB, %zu imports in %.2f ms = %.0f MB/s (target >= 200 MB/s) %s\n",
                sources.size(), static_cast<double>(bytes) / 1e6, imports, scan_s * 1e3, mb_s,
                mb_s >= 200 ? "OK" : "SLOW");
  }
  return sink == 0;
}
