// The line-based import extractor, one source line per case.
#include <gtest/gtest.h>

#include "qorra_firewall/python_imports.hpp"

using qorra_firewall::extract_python_imports;
using qorra_firewall::PythonImport;

namespace {

struct Expected {
  std::string module;
  std::vector<std::string> names;
  bool from;
};

struct LineCase {
  const char* line;
  std::vector<Expected> found;
};

TEST(PythonImports, OneLineAtATime) {
  const LineCase cases[] = {
      {"import os", {{"os", {}, false}}},
      {"import a, b as c, d", {{"a", {}, false}, {"b", {}, false}, {"d", {}, false}}},
      {"import os.path as p", {{"os.path", {}, false}}},
      {"import a as b as c", {{"a", {}, false}}},
      {"    import json", {{"json", {}, false}}},
      {"import os  # comment", {{"os  # comment", {}, false}}},
      {"import a, \\", {{"a", {}, false}, {"\\", {}, false}}},
      {"import a,,b,", {{"a", {}, false}, {"b", {}, false}}},
      {"from . import views", {{".", {"views"}, true}}},
      {"from ..pkg import x", {{"..pkg", {"x"}, true}}},
      {"from x import *", {{"x", {"*"}, true}}},
      {"from x import a as b, c", {{"x", {"a", "c"}, true}}},
      {"from x import (", {{"x", {}, true}}},
      {"from x import (a, b,)", {{"x", {"a", "b"}, true}}},
      {"from   x.y   import   a", {{"x.y", {"a"}, true}}},
      {"\tfrom os import system\r", {{"os", {"system"}, true}}},
      {"from x import", {}},
      {"from ximport a", {}},
      {"x = 1; import os", {}},
      {"importlib.reload(m)", {}},
      {"import\tos", {}},
      {"import", {}},
      {"# import os", {}},
      {"\"import os\"", {}},
      {"'import os'", {}},
      {"\xEF\xBB\xBFimport os", {{"os", {}, false}}},  // one leading byte-order mark, as the interpreter
      {"\xEF\xBB\xBF\xEF\xBB\xBFimport os", {}},       // a second mark is not white space
      {"a,", {}},
      {")", {}},
      {"\u3000import os\u00a0", {{"os", {}, false}}},  // Unicode white space is trimmed
  };
  for (const auto& c : cases) {
    const auto found = extract_python_imports(c.line);
    ASSERT_EQ(found.size(), c.found.size()) << c.line;
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].module, c.found[i].module) << c.line;
      EXPECT_EQ(found[i].names, c.found[i].names) << c.line;
      EXPECT_EQ(found[i].is_from_import, c.found[i].from) << c.line;
      EXPECT_EQ(found[i].line_number, 1u) << c.line;
    }
  }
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
      "from x import y";
  const auto found = extract_python_imports(source);
  const std::vector<PythonImport> expected = {
      {"os", {}, "import os, sys", 3, false},
      {"sys", {}, "import os, sys", 3, false},
      {"json", {}, "from json import (", 5, true},
      {"inside_docstring", {}, "import inside_docstring", 9, false},
      {"x", {"y"}, "from x import y", 11, true},
  };
  EXPECT_EQ(found, expected);

  EXPECT_TRUE(extract_python_imports("").empty());
  EXPECT_EQ(extract_python_imports("\n\nimport a\n").at(0).line_number, 3u);
}

}  // namespace
