// Finding the import statements of Python source in one pass, without parsing.
//
// The text is read the way the interpreter's tokenizer splits it, as far as
// finding statements needs: comments and string literals (any quotes, any
// prefix, escapes and backslash-newlines inside them, f-strings as whole
// literals) are skipped; the word `import` or `from` outside brackets, after
// white space, a line break, ';' or ':' (or first in the text), begins a
// statement, which a line break outside brackets, ';' or ':' outside brackets
// ends, and a backslash before a line break or a line break inside brackets
// continues. So the names of a parenthesised or backslash-continued import are
// all found, a comment is no part of a name, and a line inside a docstring
// never counts. A lone carriage return ends a statement as the interpreter's
// newline translation makes it do, but lines are numbered by line feeds only.
// Nothing else of the grammar is checked: a statement the interpreter would
// refuse still gives its names as written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qorra_firewall {

struct PythonImport {
  // Plain import: one module path, alias removed. From-import: the text between
  // "from" and "import" (may be relative: ".", "..", ".models"). Either is the
  // statement's tokens joined without the white space, comments and line
  // continuations between them ("os . path" is "os.path").
  std::string module;
  // From-import: the imported names, aliases removed ("*" for a star import).
  std::vector<std::string> names;
  std::string line;  // the source line where the statement begins, trimmed
  std::uint32_t line_number = 0;  // 1-based, of the line where the statement begins
  bool is_from_import = false;

  bool operator==(const PythonImport&) const = default;
};

// Every import found, in statement order, and within a plain import in name
// order. One leading UTF-8 byte-order mark is skipped; lines are split at line
// feeds (a carriage return before one belongs to the line break). Keeps no
// state: safe to call from any thread, without the interpreter.
std::vector<PythonImport> extract_python_imports(std::string_view source);

}  // namespace qorra_firewall
