/*
 * Implements the shared helpers of the parser tests: a global gtest environment starts one
 * embedded interpreter before any test, run_python and eval_python execute code in the __main__
 * namespace, parse_source builds a fresh PythonParser per call, and expr_node and first_statement
 * make ast nodes by storing the text in the __main__ variable _src and calling ast.parse. Every
 * Python helper uses __main__'s dictionary, so names such as _src and _ast stay there between
 * calls and tests.
 */
#include "support.hpp"

namespace parser_test {

namespace {

class PythonEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!Py_IsInitialized()) Py_Initialize();
  }
};

[[maybe_unused]] const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

PyObject* main_dict() { return PyModule_GetDict(PyImport_AddModule("__main__")); }

}  // namespace

void run_python(const std::string& code) {
  // Using the same dictionary as globals and locals makes names the code defines land in __main__,
  // where later calls can read them.
  PyRef r = PyRef::steal(PyRun_String(code.c_str(), Py_file_input, main_dict(), main_dict()));
  if (!r) {
    // Printing also clears the exception, so it does not stay pending for the next call.
    PyErr_Print();
    FAIL() << "Python failed: " << code;
  }
}

PyRef eval_python(const std::string& expr) {
  return PyRef::steal(PyRun_String(expr.c_str(), Py_eval_input, main_dict(), main_dict()));
}

ParseOutcome parse_source(std::string_view source) {
  auto parser = qorra_atlas::parser::PythonParser::create();
  if (!parser) return std::unexpected(parser.error());
  return parser->parse_text("m.py", source);
}

ParseResult parse_ok(std::string_view source) {
  auto r = parse_source(source);
  if (!r) {
    ADD_FAILURE() << "parse failed: " << r.error().error.to_string();
    return {};
  }
  return std::move(*r);
}

SyntaxReader& reader() {
  // Created on the first call and shared by every later test.
  static auto r = SyntaxReader::create();
  return **r;
}

PyRef expr_node(const std::string& expr) {
  run_python("import ast as _ast");
  PyObject* d = main_dict();
  PyRef text = PyRef::steal(PyUnicode_FromString(expr.c_str()));
  // Passing the text through a variable instead of into the code means quotes and backslashes in
  // expr need no escaping.
  PyDict_SetItemString(d, "_src", text.get());
  return eval_python("_ast.parse(_src, mode='eval').body");
}

PyRef first_statement(const std::string& source) {
  run_python("import ast as _ast");
  PyRef text = PyRef::steal(PyUnicode_FromString(source.c_str()));
  PyDict_SetItemString(main_dict(), "_src", text.get());
  return eval_python("_ast.parse(_src).body[0]");
}

std::string dedent(std::string_view text) {
  if (text.starts_with('\n')) text.remove_prefix(1);
  const std::size_t indent = text.find_first_not_of(' ');
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // The cut is the smaller of the first line's indent and this line's leading spaces, and an
    // all-space line loses all of them; dedent("\n  a\n    b") gives "a\n  b\n", a newline being
    // added after the last line too.
    const std::size_t cut = std::min(indent, line.find_first_not_of(' ') == std::string_view::npos ? line.size() : line.find_first_not_of(' '));
    out.append(line.substr(cut));
    out.push_back('\n');
    pos = end + 1;
  }
  return out;
}

}  // namespace parser_test
