// Parses every .py file of the interpreter's standard library through the
// parser (read, hash, ast.parse, extraction, artifacts, dependency pass) and
// times it beside plain ast.parse of the same files (read, decode, parse),
// in the same run. Prints both and their ratio; best of a few rounds each.
//
//   parser_bench [rounds] [root]
#include <Python.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "qorra_atlas/parser/artifact.hpp"
#include "qorra_atlas/parser/fastapi_dependencies.hpp"
#include "qorra_atlas/parser/python_ast.hpp"
#include "qorra_core/py_ref.hpp"

namespace fs = std::filesystem;
using qorra_core::PyRef;
using Clock = std::chrono::steady_clock;

namespace {

// Asks the running interpreter's sysconfig for its standard-library directory, so Py_Initialize
// must come first. The dictionary lookup returns a borrowed reference, which is why it is not held
// in a PyRef.
std::string stdlib_root() {
  PyRef sysconfig = PyRef::steal(PyImport_ImportModule("sysconfig"));
  PyRef paths = PyRef::steal(PyObject_CallMethod(sysconfig.get(), "get_paths", nullptr));
  PyObject* stdlib = PyDict_GetItemString(paths.get(), "stdlib");
  return PyUnicode_AsUTF8(stdlib);
}

// The counts and wall time of one pass over the files.
struct Totals {
  double seconds = 0;
  std::size_t ok = 0, failed = 0, definitions = 0, calls = 0, artifacts = 0;
};

// Times the whole pass, including parser creation, artifact building, the dependency pass and
// freeing the artifacts.
Totals run_parser(const fs::path& root, const std::vector<fs::path>& files) {
  Totals t;
  const auto start = Clock::now();
  // A 1 GiB size limit, so no file is skipped for its size.
  auto parser = qorra_atlas::parser::PythonParser::create({.max_file_size = 1u << 30});
  if (!parser) std::abort();
  std::vector<qorra_atlas::Artifact> artifacts;
  for (const fs::path& f : files) {
    auto r = parser->parse_file(f);
    if (!r) {
      // An interrupt aborts the bench rather than counting as a failed file.
      if (r.error().interrupted) std::abort();
      ++t.failed;
      continue;
    }
    ++t.ok;
    t.definitions += r->definitions.size();
    t.calls += r->calls.size();
    auto built = qorra_atlas::parser::build_artifacts(root, std::move(*r), f);
    // Every file's artifacts go into one vector, so the dependency pass sees the whole tree at
    // once.
    std::move(built.begin(), built.end(), std::back_inserter(artifacts));
  }
  qorra_atlas::parser::analyze_fastapi_dependencies(artifacts, {});
  t.artifacts = artifacts.size();
  // Cleared inside the timed region, so freeing the artifacts counts in the pass.
  artifacts.clear();
  t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return t;
}

// The baseline pass: the same read and decode steps the parser uses, then one ast.parse call per
// file.
Totals run_ast_parse(const std::vector<fs::path>& files) {
  Totals t;
  const auto start = Clock::now();
  PyRef ast = PyRef::steal(PyImport_ImportModule("ast"));
  PyRef parse = PyRef::steal(PyObject_GetAttrString(ast.get(), "parse"));
  for (const fs::path& f : files) {
    auto data = qorra_atlas::parser::read_source_file(f, 1u << 30);
    if (!data || !qorra_atlas::parser::decode_source_file(f, *data)) {
      ++t.failed;
      continue;
    }
    // Strict decoding: invalid UTF-8 leaves `text` empty, which skips the parse and counts the
    // file as failed.
    PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(data->data(), static_cast<Py_ssize_t>(data->size()), "strict"));
    PyRef tree = text ? PyRef::steal(PyObject_CallOneArg(parse.get(), text.get())) : PyRef();
    if (!tree) {
      // Clears the pending exception so the next file's calls start without one.
      PyErr_Clear();
      ++t.failed;
      continue;
    }
    ++t.ok;
  }
  t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  Py_Initialize();
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path root = argc > 2 ? fs::path(argv[2]) : fs::path(stdlib_root());
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
    if (e.is_regular_file() && e.path().extension() == ".py") files.push_back(e.path());
  }
  // Sorted so both passes see the files in the same order on every run.
  std::sort(files.begin(), files.end());
  std::printf("%zu .py files under %s\n", files.size(), root.c_str());

  Totals best_parser, best_ast;
  best_parser.seconds = best_ast.seconds = 1e300;
  for (int i = 0; i < rounds; ++i) {
    // Each round runs ast.parse first and then the parser, and each keeps its own best.
    Totals a = run_ast_parse(files);
    if (a.seconds < best_ast.seconds) best_ast = a;
    Totals p = run_parser(root, files);
    if (p.seconds < best_parser.seconds) best_parser = p;
  }
  std::printf("ast.parse only : %8.3f s  (%zu parsed, %zu failed)\n", best_ast.seconds, best_ast.ok, best_ast.failed);
  std::printf("parser         : %8.3f s  (%zu parsed, %zu failed; %zu definitions, %zu calls, %zu artifacts)\n",
              best_parser.seconds, best_parser.ok, best_parser.failed, best_parser.definitions, best_parser.calls,
              best_parser.artifacts);
  // Above 1 means the parser is slower than ast.parse: 2.4 s against 1.2 s prints 2.000.
  std::printf("ratio          : %8.3f x ast.parse (best of %d rounds each)\n", best_parser.seconds / best_ast.seconds,
              rounds);
  return 0;
}
