// The import scanner: statements as the tokenizer splits them, one source per
// case. What the interpreter's own parser says about valid sources is checked
// in python_imports_ast_test.cpp; these are the cases it cannot judge (line
// texts, line numbering, sources it would refuse).
#include <gtest/gtest.h>

#include "qorra_firewall/python_imports.hpp"

using qorra_firewall::extract_python_imports;
using qorra_firewall::PythonImport;

namespace {

struct Expected {
  std::string module;
  std::vector<std::string> names;
  bool from;
  std::uint32_t line = 1;
};

struct SourceCase {
  const char* source;
  std::vector<Expected> found;
};

void expect_cases(std::initializer_list<SourceCase> cases) {
  for (const auto& c : cases) {
    const auto found = extract_python_imports(c.source);
    ASSERT_EQ(found.size(), c.found.size()) << c.source;
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].module, c.found[i].module) << c.source;
      EXPECT_EQ(found[i].names, c.found[i].names) << c.source;
      EXPECT_EQ(found[i].is_from_import, c.found[i].from) << c.source;
      EXPECT_EQ(found[i].line_number, c.found[i].line) << c.source;
    }
  }
}

TEST(PythonImports, NamesAndAliases) {
  expect_cases({
      {"import os", {{"os", {}, false}}},
      {"import a, b as c, d", {{"a", {}, false}, {"b", {}, false}, {"d", {}, false}}},
      {"import os.path as p", {{"os.path", {}, false}}},
      {"import a as b as c", {{"a", {}, false}}},
      {"    import json", {{"json", {}, false}}},
      {"import a,,b,", {{"a", {}, false}, {"b", {}, false}}},
      {"from . import views", {{".", {"views"}, true}}},
      {"from ..pkg import x", {{"..pkg", {"x"}, true}}},
      {"from x import *", {{"x", {"*"}, true}}},
      {"from x import a as b, c", {{"x", {"a", "c"}, true}}},
      {"from x import (a, b,)", {{"x", {"a", "b"}, true}}},
      {"from   x.y   import   a", {{"x.y", {"a"}, true}}},
      {"\tfrom os import system\r", {{"os", {"system"}, true}}},
      {"from.models import User", {{".models", {"User"}, true}}},
      {"import\tos", {{"os", {}, false}}},
      {"import os . path", {{"os.path", {}, false}}},
  });
}

TEST(PythonImports, TextsThatAreNoImport) {
  expect_cases({
      {"from x import", {}},
      {"from ximport a", {}},
      {"from import a", {}},
      {"importlib.reload(m)", {}},
      {"imported = 1", {}},
      {"import", {}},
      {"x.import_module('os')", {}},
      {"raise E from err", {}},
      {"y = yield from g", {}},
      {"a,", {}},
      {")", {}},
      {"# import os", {}},
      {"\"import os\"", {}},
      {"'import os'", {}},
      {"f(x,\nimport_=1)", {}},
  });
}

// Each way the old line reading went wrong on real code.
TEST(PythonImports, CommentsStringsAndStatementBoundaries) {
  expect_cases({
      // A comment is never part of a name, nor split at its commas.
      {"import os  # noqa", {{"os", {}, false}}},
      {"import os  # see a, b", {{"os", {}, false}}},
      {"from x import (a,  # first\n    b)  # last", {{"x", {"a", "b"}, true}}},
      // Text inside string literals of every kind is not code.
      {"\"\"\"\nimport shelve\nfrom os import system\n\"\"\"", {}},
      {"x = '''\nimport a\n'''\nimport b", {{"b", {}, false, 4}}},
      {"s = r'\\'; import a'\nimport b", {{"b", {}, false, 2}}},
      {"s = 'a\\\nimport b'\nimport c", {{"c", {}, false, 3}}},
      {"s = rb\"\"\"\\\"\"\"\nimport a\"\"\"\nimport b", {{"b", {}, false, 3}}},
      {"s = f\"{d['k']}; import a\"; import b", {{"b", {}, false}}},
      {"s = F'''{x!r:>{w}}\nimport a'''\nimport b", {{"b", {}, false, 3}}},
      {"s = \"\"\"a\"\"\"\"\"\"import b\"\"\"; import c", {{"c", {}, false}}},
      // ';' separates statements, each read on its own.
      {"import sys; import json", {{"sys", {}, false}, {"json", {}, false}}},
      {"x = 1; import os", {{"os", {}, false}}},
      {"'doc'; from a import b; import c", {{"a", {"b"}, true}, {"c", {}, false}}},
      // A backslash before the line break continues the statement.
      {"import a, \\\n    b", {{"a", {}, false}, {"b", {}, false}}},
      {"from x \\\r\n  import y", {{"x", {"y"}, true}}},
      {"import a, \\", {{"a", {}, false}}},
      {"x = 1; \\\nimport os", {{"os", {}, false, 2}}},
      // Inside brackets a line break continues the statement.
      {"from x import (\n    a,\n    b as c,\n)\nimport d", {{"x", {"a", "b"}, true}, {"d", {}, false, 5}}},
      {"from x import (", {{"x", {}, true}}},
      // After a compound statement's colon on the same line.
      {"if x: import y", {{"y", {}, false}}},
      {"try: import a\nexcept ImportError: from b import a", {{"a", {}, false}, {"b", {"a"}, true, 2}}},
      {"d = {'k': 1}; x = a[1:2]; import os", {{"os", {}, false}}},
      // A lone carriage return ends a statement but starts no numbered line.
      {"x = 1\rimport os\nimport sys", {{"os", {}, false}, {"sys", {}, false, 2}}},
      // An unterminated single-quoted literal ends at its line.
      {"s = 'open\nimport os", {{"os", {}, false, 2}}},
  });
}

TEST(PythonImports, WhiteSpaceAndByteOrderMark) {
  expect_cases({
      {"\xEF\xBB\xBFimport os", {{"os", {}, false}}},  // one leading byte-order mark, as the interpreter
      {"\xEF\xBB\xBF\xEF\xBB\xBFimport os", {}},       // a second mark is not white space
      {"\u3000import os\u00a0", {{"os", {}, false}}},  // Unicode white space separates tokens
      {"import os\u00a0system", {{"os system", {}, false}}},
      {"import caf\u00e9, \u0394", {{"caf\u00e9", {}, false}, {"\u0394", {}, false}}},
  });
}

TEST(PythonImports, LineNumbersAndTrimmedLines) {
  const char* source =
      "#!/usr/bin/env python\r\n"
      "\r\n"
      "import os, sys\r\n"
      "def f():\r\n"
      "    from json import (\r\n"
      "        loads,\r\n"
      "    )\r\n"
      "\"\"\"\r\n"
      "import inside_docstring\r\n"
      "\"\"\"\r\n"
      "x = 1;   import a  # note\r\n"
      "import b, \\\r\n"
      "    c\r\n"
      "from x import y";
  const auto found = extract_python_imports(source);
  const std::vector<PythonImport> expected = {
      {"os", {}, "import os, sys", 3, false},
      {"sys", {}, "import os, sys", 3, false},
      {"json", {"loads"}, "from json import (", 5, true},
      {"a", {}, "x = 1;   import a  # note", 11, false},
      {"b", {}, "import b, \\", 12, false},
      {"c", {}, "import b, \\", 12, false},
      {"x", {"y"}, "from x import y", 14, true},
  };
  EXPECT_EQ(found, expected);

  EXPECT_TRUE(extract_python_imports("").empty());
  EXPECT_TRUE(extract_python_imports(std::string_view()).empty());
  EXPECT_EQ(extract_python_imports("\n\nimport a\n").at(0).line_number, 3u);
  EXPECT_EQ(extract_python_imports("\xEF\xBB\xBF  import a  \n").at(0).line, "import a");
}

// Sources the interpreter refuses still end: unbalanced brackets and quotes,
// stray backslashes, a literal left open at the end of the text.
TEST(PythonImports, BrokenSourcesEnd) {
  expect_cases({
      {"))) \nimport a", {{"a", {}, false, 2}}},
      {"import a \\ b", {{"a\\b", {}, false}}},
      {"import \"os\"", {{"\"os\"", {}, false}}},
      {"x = '''\nimport a", {}},
      {"s = 'a\\", {}},
      {"import a\\", {{"a", {}, false}}},
      {"foo(\nimport a", {}},
      // An import keyword outside brackets is read wherever it stands.
      {"x = 1 import os", {{"os", {}, false}}},
  });
}

// The scan classifies 64 bytes at a time: every place where a chunk can end
// (inside a literal, a comment, brackets, before a keyword) gives the same.
TEST(PythonImports, ChunkBoundaries) {
  for (std::size_t k = 0; k < 200; ++k) {
    const std::string pad(k, 'a');
    const std::string spaces(k, ' ');
    const std::pair<std::string, std::vector<Expected>> cases[] = {
        {pad + " = 1\nimport os", {{"os", {}, false, 2}}},
        {spaces + "import os", {{"os", {}, false}}},
        {"x = 1;" + spaces + "import os", {{"os", {}, false}}},
        {"# " + pad + " import no\nimport os", {{"os", {}, false, 2}}},
        {"s = '" + pad + "'; import os", {{"os", {}, false}}},
        {"s = '''" + pad + "\nimport no\n" + pad + "'''\nimport os", {{"os", {}, false, 4}}},
        {"s = '\\'" + pad + "\\\nimport no'\nimport os", {{"os", {}, false, 3}}},
        {"x = [" + pad + ",\n import_no, " + pad + "]\nimport os", {{"os", {}, false, 3}}},
        {"f(" + pad + ",\n" + spaces + "g())\nfrom m" + pad + " import (\n" + spaces + "b)",
         {{"m" + pad, {"b"}, true, 3}}},
        {"x = (\n" + pad + ")\n" + pad + "import_no = 1\nif x: import os", {{"os", {}, false, 4}}},
    };
    for (const auto& [source, expected] : cases) {
      const auto found = extract_python_imports(source);
      ASSERT_EQ(found.size(), expected.size()) << source;
      for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].module, expected[i].module) << source;
        EXPECT_EQ(found[i].names, expected[i].names) << source;
        EXPECT_EQ(found[i].line_number, expected[i].line) << source;
      }
    }
  }
}

}  // namespace
