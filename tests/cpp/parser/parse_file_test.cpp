// Parsing whole files: reading, hashing, the cache, syntax errors, imports,
// interrupts and the nesting bound.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "qorra_core/hash.hpp"
#include "support.hpp"

namespace parser_test {
namespace {

namespace fs = std::filesystem;
using qorra_atlas::parser::ParsedImport;
using qorra_atlas::parser::PythonParser;
using qorra_core::AtlasError;

// Creates a unique directory under the system temporary path and removes it with all its contents
// on destruction, so each test writes files no other test sees.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "parser_test_XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX inside the buffer itself, which is why the template is
    // held in a mutable string.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  // Writes the bytes unchanged in binary mode, truncating any earlier file of that name, and
  // returns the full path.
  fs::path write(const std::string& name, std::string_view bytes) const {
    const fs::path p = path_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// What the running interpreter says when ast.parse refuses `source`, as
// "<exception class>: <text>" (empty when it parses). Messages are asked for,
// not written down: their class and wording differ between 3.11 releases.
std::string interpreter_error_text(std::string_view source) {
  // The explicit length keeps an embedded NUL in the text, which the NUL case below relies on.
  PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(source.data(), static_cast<Py_ssize_t>(source.size())));
  // PyDict_SetItemString takes its own reference, so text still releases only its own at scope
  // end.
  if (!text || PyDict_SetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), "_source", text.get()) != 0) {
    ADD_FAILURE() << "cannot hand the source to the interpreter";
    PyErr_Clear();
    return {};
  }
  // The text is built as the exception's qualified class name, a colon and its message, the same
  // shape the parser's syntax errors are compared against.
  run_python(
      "import ast as _ast\n"
      "try:\n"
      "    _ast.parse(_source)\n"
      "    _error_text = ''\n"
      "except Exception as e:\n"
      "    _error_text = f'{type(e).__qualname__}: {e}'\n");
  PyRef result = eval_python("_error_text");
  // The UTF-8 buffer belongs to result; it is copied into the returned string before result is
  // released.
  const char* utf8 = result ? PyUnicode_AsUTF8(result.get()) : nullptr;
  if (utf8 == nullptr) {
    ADD_FAILURE() << "no error text from the interpreter";
    PyErr_Clear();
    return {};
  }
  return utf8;
}

TEST(ParseFile, LineCountAndSyntaxErrorLineRules) {
  // count_lines counts line breaks plus a final unterminated line. So "a\nb" and "a\nb\n" are both
  // 2, CRLF counts once, and "\n\n" is 2.
  EXPECT_EQ(qorra_atlas::parser::count_lines(""), 0u);
  EXPECT_EQ(qorra_atlas::parser::count_lines("a\nb"), 2u);
  EXPECT_EQ(qorra_atlas::parser::count_lines("a\nb\n"), 2u);
  EXPECT_EQ(qorra_atlas::parser::count_lines("a\r\nb\r\n"), 2u);
  EXPECT_EQ(qorra_atlas::parser::count_lines("\n\n"), 2u);

  struct Case {
    const char* message;
    std::uint64_t line;
  };
  // syntax_error_line reads digits only after the first "line " and needs ")" right after them.
  // Any other shape, non-digits, or a value past 64 bits gives 0.
  const Case cases[] = {
      {"SyntaxError: '(' was never closed (<unknown>, line 1)", 1},
      {"SyntaxError: bad (<unknown>, line 1234)", 1234},
      {"unexpected character after line continuation character (<unknown>, line 3)", 0},  // first "line " wins
      {"no number here", 0},
      {"ends at line 12", 0},  // the digits run to the end of the text
      {"line 99999999999999999999999)", 0},  // does not fit 64 bits
      {"line x)", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(qorra_atlas::parser::syntax_error_line(c.message), c.line) << c.message;
}

TEST(ParseFile, EmptyFileHasNoRecordsAndTheHashOfNoBytes) {
  ParseResult r = parse_ok("");
  EXPECT_TRUE(r.definitions.empty());
  EXPECT_TRUE(r.imports.empty());
  EXPECT_TRUE(r.calls.empty());
  EXPECT_EQ(r.line_count, 0u);
  EXPECT_EQ(r.hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // This first parse of the text is not served from the cache.
  EXPECT_FALSE(r.from_cache);
}

TEST(ParseFile, SyntaxErrorsCarryTheExceptionTextAndLine) {
  auto r = parse_source("x = 1\ny = (\n");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().interrupted);
  const AtlasError& e = r.error().error;
  EXPECT_EQ(e.kind, AtlasError::Kind::Syntax);
  EXPECT_EQ(e.path, "m.py");
  EXPECT_EQ(e.line, 2u);
  EXPECT_EQ(e.message, interpreter_error_text("x = 1\ny = (\n"));
  EXPECT_TRUE(e.message.starts_with("SyntaxError: ")) << e.message;
  // A syntax error leaves no Python exception pending, unlike the interrupt cases below.
  EXPECT_FALSE(PyErr_Occurred());

  // Any exception of ast.parse counts; one without a line gives 0. A NUL in
  // the source is one (a ValueError in early 3.11 releases, a SyntaxError in
  // later ones).
  const std::string_view with_nul("x = 1\0", 6);
  auto nul = parse_source(with_nul);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().error.kind, AtlasError::Kind::Syntax);
  EXPECT_EQ(nul.error().error.line, 0u);
  const std::string nul_text = interpreter_error_text(with_nul);
  EXPECT_FALSE(nul_text.empty());
  EXPECT_EQ(nul.error().error.message, nul_text);
}

// The interpreter accepts a file that starts with a UTF-8 byte-order mark;
// so does the parser, while the hash stays that of the file's bytes. Only
// one leading mark is dropped, as the interpreter does.
TEST(ParseFile, LeadingByteOrderMarkIsAcceptedAsTheInterpreterDoes) {
  const std::string_view bom = "\xEF\xBB\xBF";
  const std::string source = std::string(bom) + "import os\n\ndef f():\n    return 1\n";
  ParseResult r = parse_ok(source);
  ASSERT_EQ(r.definitions.size(), 1u);
  EXPECT_EQ(r.definitions[0].name, "f");
  EXPECT_EQ(r.definitions[0].line_start, 3);
  ASSERT_EQ(r.imports.size(), 1u);
  EXPECT_EQ(r.imports[0].module, "os");
  EXPECT_EQ(r.line_count, 4u);
  // The hash covers the raw bytes, mark included.
  EXPECT_EQ(r.hash, qorra_core::to_hex(qorra_core::sha256(source)));

  // Only one mark is dropped, so the second reaches ast.parse as a character and fails as a syntax
  // error.
  auto twice = parse_source(std::string(bom) + std::string(bom) + "x = 1\n");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().error.kind, AtlasError::Kind::Syntax);
}

TEST(ParseFile, ReadFailuresNameTheFileAndTheReason) {
  TempDir dir;
  // max_file_size is 64 bytes here, so the 65- and 64-byte files below sit on either side of the
  // limit.
  auto parser = PythonParser::create({.max_file_size = 64});
  ASSERT_TRUE(parser);

  // The 0xff byte is not valid UTF-8, and no coding declaration says otherwise.
  auto bad = parser->parse_file(dir.write("bad.py", "x = '\xff'\n"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().error.to_string(),
            "Failed to parse Python file '" + (dir.path() / "bad.py").string() +
                "': Failed to read file: stream did not contain valid UTF-8");

  auto missing = parser->parse_file(dir.path() / "missing.py");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error.message, "Failed to read file: No such file or directory (os error 2)");

  // Only regular files are read: a FIFO would block, a directory is no source.
  const fs::path fifo = dir.path() / "pipe.py";
  // Both the FIFO and the directory exist, so their failure comes from the regular-file check, not
  // from a missing path.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& p : {fifo, dir.path()}) {
    auto r = parser->parse_file(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error.message, "Failed to read file: not a regular file");
  }

  auto big = parser->parse_file(dir.write("big.py", std::string(65, '#')));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().error.kind, AtlasError::Kind::FileTooLarge);
  EXPECT_EQ(big.error().error.size, 65u);
  EXPECT_EQ(big.error().error.max, 64u);
  // A file of exactly the limit is accepted.
  EXPECT_TRUE(parser->parse_file(dir.write("fits.py", std::string(64, '#'))));
  // Only the one successful parse is cached; none of the failures add an entry.
  EXPECT_EQ(parser->cache_size(), 1u);
}

// A file in the codec its coding declaration names is parsed from its
// decoded text; the hash stays that of its bytes.
TEST(ParseFile, DeclaredEncodingsAreDecodedBeforeParsing) {
  TempDir dir;
  auto parser = PythonParser::create();
  ASSERT_TRUE(parser);
  // The declaration on the second line, after the shebang, still counts. The two non-ASCII bytes
  // in the name decode through it to the UTF-8 sequence expected below.
  const std::string bytes = "#!/usr/bin/env python\n# -*- coding: cp1252 -*-\nimport os\n\ndef gr\xFC\xDF" "e():\n"
                            "    return '\x80'\n";
  auto r = parser->parse_file(dir.write("cp.py", bytes));
  ASSERT_TRUE(r) << r.error().error.to_string();
  ASSERT_EQ(r->definitions.size(), 1u);
  EXPECT_EQ(r->definitions[0].name, "gr\xC3\xBC\xC3\x9F" "e");
  EXPECT_EQ(r->definitions[0].line_start, 5);
  ASSERT_EQ(r->imports.size(), 1u);
  EXPECT_EQ(r->imports[0].line, 3);
  // Decoding changes no line numbers: six lines, def on 5, import on 3.
  EXPECT_EQ(r->line_count, 6u);
  EXPECT_EQ(r->hash, qorra_core::to_hex(qorra_core::sha256(bytes)));

  struct Failure {
    const char* name;
    std::string bytes;
    const char* message;  // the start of the message
  };
  // Each failure is a Parse error raised while reading, not a Syntax error. A declaration after a
  // code line is ignored, so the bytes must be UTF-8. A mark beside a non-UTF-8 codec is refused,
  // and unknown codecs or undecodable bytes fail too.
  const Failure failures[] = {
      {"declared after a line of code", "x = 1\n# coding: latin-1\ny = '\xE9'\n",
       "Failed to read file: stream did not contain valid UTF-8"},
      {"byte-order mark beside latin-1", "\xEF\xBB\xBF# coding: latin-1\n",
       "Failed to read file: encoding problem: iso-8859-1 with BOM"},
      {"unknown codec", "# coding: no-such-codec\n", "Failed to read file: "},
      {"bytes the codec refuses", "# coding: ascii\nx = '\xE9'\n", "Failed to read file: "},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    // Every case reuses f.py; failed parses leave no cache entry behind.
    auto failed = parser->parse_file(dir.write("f.py", f.bytes));
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().interrupted);
    EXPECT_EQ(failed.error().error.kind, AtlasError::Kind::Parse);
    EXPECT_TRUE(failed.error().error.message.starts_with(f.message)) << failed.error().error.message;
  }
}

TEST(ParseFile, CacheAnswersAnUnchangedFileAndNeverAFailedOne) {
  TempDir dir;
  auto parser = PythonParser::create();
  ASSERT_TRUE(parser);
  const fs::path p = dir.write("a.py", "def f():\n    g()\n");
  auto first = parser->parse_file(p);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->from_cache);
  EXPECT_EQ(first->definitions.size(), 1u);

  // The key is the path as spelled, so the "./" form parses afresh although it names the same
  // file.
  auto second = parser->parse_file(dir.path() / "." / "a.py");  // another spelling is another key
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->from_cache);
  auto third = parser->parse_file(p);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->from_cache);
  EXPECT_EQ(third->hash, first->hash);
  EXPECT_EQ(third->line_count, 2u);
  // A cache hit returns the hash and line count but no definitions, imports or calls.
  EXPECT_TRUE(third->definitions.empty() && third->imports.empty() && third->calls.empty());

  dir.write("a.py", "def f():\n    h()\n");
  // Rewriting the file makes the next parse under the same key run again and report the new
  // callee.
  auto changed = parser->parse_file(p);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->from_cache);
  ASSERT_EQ(changed->calls.size(), 1u);
  EXPECT_EQ(changed->calls[0].callee, "h");

  const fs::path broken = dir.write("b.py", "x = (\n");
  EXPECT_FALSE(parser->parse_file(broken));
  // The failure was not cached, so the second attempt parses again and reports the same Syntax
  // error.
  auto again = parser->parse_file(broken);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().error.kind, AtlasError::Kind::Syntax);
}

TEST(ParseFile, TopLevelImports) {
  ParseResult r = parse_ok(dedent(R"(
    import os.path as p, sys
    from . import a, b as c
    from ..pkg import *
    from __future__ import annotations
    if TYPE_CHECKING:
        import typing
    def f():
        import json
  )"));
  auto imp = [](std::string module, std::vector<std::string> names, std::optional<std::string> alias, int line,
                int level, bool wildcard) {
    // Builds an expected record; its seventh field is true exactly when the level is non-zero.
    return ParsedImport{std::move(module), std::move(names), std::move(alias), line, level, level != 0, wildcard};
  };
  // Only module-level statements yield imports, so those under if and inside f are absent. Each
  // plain import name becomes its own record with its alias. A from-import keeps its names in one
  // record without their aliases. Relative imports carry their dot count, with an empty module for
  // "from .". A star import sets wildcard with no names.
  const std::vector<ParsedImport> expected = {
      imp("os.path", {}, "p", 1, 0, false),
      imp("sys", {}, std::nullopt, 1, 0, false),
      imp("", {"a", "b"}, std::nullopt, 2, 1, false),
      imp("pkg", {}, std::nullopt, 3, 2, true),
      imp("__future__", {"annotations"}, std::nullopt, 4, 0, false),
  };
  EXPECT_EQ(r.imports, expected);
}

TEST(ParseFile, KeyboardInterruptDuringParseStopsInsteadOfFailingTheFile) {
  auto parser = PythonParser::create();
  ASSERT_TRUE(parser);
  PyErr_SetInterrupt();  // as if SIGINT arrived: raised by the next bytecode ast.parse runs
  auto r = parser->parse_text("m.py", "x = 1\n");
  ASSERT_FALSE(r);
  // The interrupt is reported as a stop rather than a file failure, and KeyboardInterrupt stays
  // pending for the caller.
  EXPECT_TRUE(r.error().interrupted);
  ASSERT_TRUE(PyErr_Occurred());
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_KeyboardInterrupt));
  // Clearing it here keeps the exception from reaching later tests.
  PyErr_Clear();
  // The interrupted parse adds no cache entry.
  EXPECT_EQ(parser->cache_size(), 0u);
  EXPECT_TRUE(parser->parse_text("m.py", "x = 1\n"));  // the parser stays usable
}

TEST(ParseFile, SystemExitReachesTheCallerUnchanged) {
  run_python(R"(
import ast
_real_parse = ast.parse
def _exit_parse(source):
    raise SystemExit(7)
ast.parse = _exit_parse
)");
  auto parser = PythonParser::create();
  // ast.parse is restored before parsing, yet the parse still raises SystemExit(7), so the parser
  // keeps the ast.parse it found at creation.
  run_python("ast.parse = _real_parse");
  ASSERT_TRUE(parser);
  auto r = parser->parse_text("m.py", "x = 1\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().interrupted);
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // PyErr_Fetch may hand back an unnormalized value; normalizing makes it a SystemExit instance
  // whose code attribute can be read.
  PyErr_NormalizeException(&type, &value, &tb);
  ASSERT_TRUE(type != nullptr && PyErr_GivenExceptionMatches(type, PyExc_SystemExit));
  PyRef code = PyRef::steal(PyObject_GetAttrString(value, "code"));
  EXPECT_EQ(PyLong_AsLong(code.get()), 7);
  // PyErr_Fetch passed ownership of all three references, so each is released here.
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
}

TEST(ParseFile, DeepNestingFailsTheFileInsteadOfTheProcess) {
  // Deep enough for ast.parse at its default limit, too deep for the walk.
  std::string chain = "a";
  // 2500 chained additions nest about 2500 BinOp levels. That is over the walk's 2000-level bound
  // but within what ast.parse accepts by default.
  for (int i = 0; i < 2500; ++i) chain += "+a";
  auto deep = parse_source("def f():\n    return g(" + chain + ")\n");
  ASSERT_FALSE(deep);
  EXPECT_FALSE(deep.error().interrupted);
  EXPECT_EQ(deep.error().error.kind, AtlasError::Kind::Parse);
  EXPECT_EQ(deep.error().error.message, "Syntax tree nested too deeply (more than 2000 levels)");

  // Far deeper trees, once the interpreter allows them, still fail cleanly.
  run_python("import sys; _old_limit = sys.getrecursionlimit(); sys.setrecursionlimit(100000)");
  std::string long_chain = "a";
  for (int i = 0; i < 20000; ++i) long_chain += "+a";
  auto deeper = parse_source("def f(x: List[" + long_chain + "] = " + long_chain + "):\n    return " + long_chain + "\n");
  // The limit is restored before any assertion, since a failing ASSERT returns early and would
  // leave it raised for later tests.
  run_python("sys.setrecursionlimit(_old_limit)");
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().error.message, "Syntax tree nested too deeply (more than 2000 levels)");

  std::string fine = "a";
  for (int i = 0; i < 1500; ++i) fine += "+a";
  // 1500 levels stay under the bound, so this file parses.
  EXPECT_TRUE(parse_source("def f():\n    return g(" + fine + ")\n"));
}

}  // namespace
}  // namespace parser_test
