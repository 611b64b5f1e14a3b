// Finding the import statements of Python source line by line, without parsing.
//
// Only a line that itself begins with "import " or "from " is read; continuation
// lines and strings are not tracked, so a triple-quoted line beginning with
// "import " counts and a trailing comment stays part of the last plain-import
// name. This is deliberately cheap: one pass, first bytes compared before any
// other work.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qorra_firewall {

struct PythonImport {
  // Plain import: one module path, alias removed. From-import: the text between
  // "from" and "import" (may be relative: ".", "..", ".models").
  std::string module;
  // From-import: the imported names, aliases removed ("*" for a star import).
  std::vector<std::string> names;
  std::string line;  // the source line, trimmed
  std::uint32_t line_number = 0;  // 1-based
  bool is_from_import = false;

  bool operator==(const PythonImport&) const = default;
};

// Every import found, in line order, and within a plain import line in name order.
std::vector<PythonImport> extract_python_imports(std::string_view source);

// The names of a from-import out of the pieces of its comma-split name list:
// each trimmed, cut at its first " as ", trimmed again; empty results skipped.
std::vector<std::string> split_import_names(std::string_view names_text);

}  // namespace qorra_firewall
