// The import scanner and the name rule against the interpreter itself: the
// import statements that `ast` finds in small sources and in the whole
// standard library, and the characters that str.isidentifier accepts.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "qorra_firewall/python_imports.hpp"
#include "qorra_firewall/validator.hpp"

namespace {

class PythonEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!Py_IsInitialized()) Py_Initialize();
  }
};

[[maybe_unused]] const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

// (module, names, line); for a from-import the module is its leading dots and
// module name, as the scanner writes it.
using Record = std::tuple<std::string, std::vector<std::string>, std::uint32_t, bool>;

constexpr const char* kHelpers = R"py(
import ast, os, sysconfig, tokenize

def ast_imports(source):
    found = []
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Import):
            found += [((node.lineno, node.col_offset), (a.name, [], node.lineno, False)) for a in node.names]
        elif isinstance(node, ast.ImportFrom):
            module = "." * node.level + (node.module or "")
            found.append(((node.lineno, node.col_offset), (module, [a.name for a in node.names], node.lineno, True)))
    found.sort(key=lambda f: f[0])
    return [record for _, record in found]

def stdlib_sources():
    # Every .py file of the standard library that the interpreter accepts,
    # as (path, text as the interpreter decodes it, its imports).
    root = sysconfig.get_paths()["stdlib"]
    for directory, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in ("site-packages", "dist-packages", "__pycache__"))
        for name in sorted(files):
            if not name.endswith(".py"):
                continue
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                data = f.read()
            try:
                records = ast_imports(data)
                encoding, _ = tokenize.detect_encoding(iter(data.splitlines(True)).__next__)
                text = data.decode(encoding)
            except (SyntaxError, ValueError, UnicodeDecodeError, LookupError):
                continue
            yield path, text, records
)py";

PyObject* helpers() {
  static PyObject* globals = [] {
    PyObject* g = PyDict_New();
    PyDict_SetItemString(g, "__builtins__", PyEval_GetBuiltins());
    PyObject* r = PyRun_String(kHelpers, Py_file_input, g, g);
    if (!r) PyErr_Print();
    Py_XDECREF(r);
    return g;
  }();
  return globals;
}

std::string utf8(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

std::vector<Record> records_of(PyObject* list) {
  std::vector<Record> out;
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyObject* t = PyList_GetItem(list, i);
    std::vector<std::string> names;
    PyObject* py_names = PyTuple_GetItem(t, 1);
    for (Py_ssize_t k = 0; k < PyList_Size(py_names); ++k) names.push_back(utf8(PyList_GetItem(py_names, k)));
    out.emplace_back(utf8(PyTuple_GetItem(t, 0)), std::move(names),
                     static_cast<std::uint32_t>(PyLong_AsUnsignedLong(PyTuple_GetItem(t, 2))),
                     PyTuple_GetItem(t, 3) == Py_True);
  }
  return out;
}

std::vector<Record> scanned(std::string_view source) {
  std::vector<Record> out;
  for (const auto& imp : qorra_firewall::extract_python_imports(source)) {
    out.emplace_back(imp.module, imp.names, imp.line_number, imp.is_from_import);
  }
  return out;
}

std::string describe(const Record& r) {
  std::string out = std::get<0>(r) + " [";
  for (const auto& name : std::get<1>(r)) out += name + " ";
  return out + "] line " + std::to_string(std::get<2>(r));
}

// The interpreter's import statements of `source`; fails the test if it does
// not parse (every case must be valid Python). Given as bytes, as a file
// is, so a leading byte-order mark is read as the interpreter reads a file.
std::vector<Record> ast_records(const std::string& source) {
  PyObject* fn = PyDict_GetItemString(helpers(), "ast_imports");
  PyObject* result = PyObject_CallFunction(fn, "y#", source.data(), static_cast<Py_ssize_t>(source.size()));
  if (!result) {
    PyErr_Print();
    ADD_FAILURE() << "not valid Python: " << source;
    return {};
  }
  auto records = records_of(result);
  Py_DECREF(result);
  return records;
}

// Each cause of a wrong reading, in valid sources, judged by the interpreter.
TEST(PythonImportsAgainstAst, SmallSources) {
  const char* sources[] = {
      // comments
      "import os  # noqa\n",
      "import os, sys  # a, b\n",
      "from x import (a,  # first, second\n    b)  # last\n",
      "from x import a  # import b\n",
      // docstrings and strings of each kind
      "\"\"\"Example:\n\nimport shelve\nfrom os import system\n\"\"\"\nimport json\n",
      "def f():\n    '''\n    import pickle\n    '''\n    import json\n",
      "x = '''\nimport a\n'''; import b\n",
      "s = 'import a'; t = \"from b import c\"\nimport d\n",
      "s = r'\\'; import a'\nimport b\n",
      "s = b'\\\\'; import a\n",
      "s = 'a\\\nimport b'\nimport c\n",
      "s = Rb\"\"\"\\\"\"\"\nimport a\"\"\"\nimport b\n",
      "s = u'\\N{BULLET}'; import a\n",
      "s = \"\"\"a\"\"\"\"\"\"import b\"\"\"; import c\n",
      "s = '''a''' '''\nimport b'''\nimport c\n",
      // f-strings, quotes of the other kind nested in replacement fields
      "s = f\"{d['k']}; import a\"; import b\n",
      "s = f'{d[\"k\"]!r:>{w}}'; import a\n",
      "s = rf\"\"\"{x}\nimport a {y['\"']}\n\"\"\"\nimport b\n",
      "s = F'''{x:{'>'}10}\nimport a'''\nimport b\n",
      "s = f\"{{import a}}\"; import b\n",
      // ';'
      "import sys; import json\n",
      "x = 1; import os\n",
      "'doc'; from a import b; import c;\n",
      "import a; from . import b; from .. c import d as e, f\n",
      // backslash continuation
      "import a, \\\n    b\n",
      "from x \\\n  import y\n",
      "x = 1; \\\nimport os\n",
      "from \\\n . \\\n  import \\\n  z\n",
      "import os \\\n  . path\n",
      // parentheses and brackets
      "from x import (\n    a,\n    b as c,\n)\nimport d\n",
      "from x import (a,\n b); from y import (\n c)\n",
      "x = [\n  1, # import a\n  2]; import b\n",
      "def f(a,\n      b=(1,\n         2)):\n    import c\n",
      // compound statements on one line
      "if x: import y\n",
      "try: import a\nexcept ImportError: from b import a\nelse: pass; import c\n",
      "class A: from . import b\n",
      "d = {'k': lambda: 1}; x = a[1:2]\nimport os\n",
      "while (n := f()): import m\n",
      // line breaks and everything at once
      "import a\r\nimport b\r\n",
      "\xEF\xBB\xBFimport a\nfrom .b import (c,\n    d)\n",
      "async def f():\n    async with x: import y\n",
      // `from` that begins no import, non-ASCII words that end in a keyword
      "raise E from err; import os\n",
      "def g():\n    x = yield from h(); from a import b\n",
      "\u00e9import = 1; caf\u00e9 = 2\nimport os\n",
  };
  for (const char* source : sources) {
    EXPECT_EQ(scanned(source), ast_records(source)) << source;
  }
}

TEST(PythonImportsAgainstAst, StandardLibrary) {
  PyObject* files = PyObject_CallNoArgs(PyDict_GetItemString(helpers(), "stdlib_sources"));
  ASSERT_NE(files, nullptr);
  PyObject* list = PySequence_List(files);
  Py_DECREF(files);
  ASSERT_NE(list, nullptr) << (PyErr_Print(), "");
  std::size_t statements = 0;
  std::size_t mismatched = 0;
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyObject* item = PyList_GetItem(list, i);
    const std::string path = utf8(PyTuple_GetItem(item, 0));
    const auto expected = records_of(PyTuple_GetItem(item, 2));
    const auto got = scanned(utf8(PyTuple_GetItem(item, 1)));
    statements += expected.size();
    if (got != expected && ++mismatched <= 5) {
      std::size_t k = 0;
      while (k < got.size() && k < expected.size() && got[k] == expected[k]) ++k;
      ADD_FAILURE() << path << ": first difference at record " << k << " of " << expected.size() << ": got "
                    << (k < got.size() ? describe(got[k]) : "none") << ", expected "
                    << (k < expected.size() ? describe(expected[k]) : "none");
    }
  }
  EXPECT_GT(PyList_Size(list), 300);  // a system interpreter may come without its test suite
  EXPECT_GT(statements, 2000u);
  EXPECT_EQ(mismatched, 0u);
  Py_DECREF(list);
}

// Every character beyond ASCII, first in a name and after its first letter:
// the validator calls the name malformed exactly when str.isidentifier
// refuses it.
TEST(NameRuleAgainstInterpreter, EveryCharacter) {
  qorra_firewall::Policy policy;
  policy.typo_detection.enabled = false;
  const qorra_firewall::ImportValidator validator(policy);
  const auto malformed = [&](const std::string& name) {
    auto out = validator.validate(name);
    return out && out->error && out->error->kind == qorra_firewall::FirewallError::Kind::MalformedName;
  };
  std::size_t wrong = 0;
  for (std::uint32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // no UTF-8 text holds a surrogate
    PyObject* ch = PyUnicode_FromOrdinal(static_cast<int>(c));
    PyObject* continued = PyUnicode_FromFormat("a%U", ch);
    const std::string start = utf8(ch);
    const bool start_ok = PyUnicode_IsIdentifier(ch) == 1;
    const bool continue_ok = PyUnicode_IsIdentifier(continued) == 1;
    Py_DECREF(continued);
    Py_DECREF(ch);
    if (malformed(start) == start_ok || malformed("a" + start) == continue_ok) {
      if (++wrong <= 5) ADD_FAILURE() << "U+" << std::hex << c;
    }
  }
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
