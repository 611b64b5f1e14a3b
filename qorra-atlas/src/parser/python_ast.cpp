/*
 * Parses Python source into definitions, imports and calls by calling the interpreter's ast.parse
 * under the interpreter lock and walking the tree through the one SyntaxReader the parser owns.
 * parse_file reads and checks a file's bytes, hashes them and passes them on; parse_text hashes
 * the given text directly, and both end in parse_source. parse_source keeps a per-parser map from
 * normalised path to hash, and a matching hash returns a result that carries only the hash, the
 * line count and the cache flag. A failure confined to one file has its flag false, while an
 * interrupt has its flag true and is restored as the pending interpreter exception before
 * returning.
 */
#include "qorra_atlas/parser/python_ast.hpp"

#include <charconv>

#include <fmt/format.h>

#include "qorra_atlas/parser/extract.hpp"
#include "qorra_atlas/parser/syntax_access.hpp"
#include "qorra_core/hash.hpp"
#include "qorra_core/interpreter_lock.hpp"
#include "qorra_core/logging.hpp"
#include "qorra_core/utf8.hpp"

namespace qorra_atlas::parser {

using qorra_core::AtlasError;
using qorra_core::AtlasResult;
using qorra_core::PyRef;

namespace {

// Logging target passed to QORRA_TRACE and QORRA_DEBUG below.
constexpr std::string_view kTarget = "qorra_atlas::parser::python_ast";
constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// Ends a tree's reads however the parse leaves: drops kept values while the
// lock is still held.
struct TreeScope {
  SyntaxReader& r;
  // In parse_source this is declared after the InterpreterLock, so it is destroyed before the lock
  // is released, and the PyRef tree declared after it is freed first.
  ~TreeScope() { r.end_tree(); }
};

// The false flag marks an ordinary per-file failure, unlike the failures built by stop and by
// create's interrupt path, which set it true.
ParseFailure file_failed(AtlasError error) { return ParseFailure{std::move(error), false}; }

// The cache key of a path: its text with runs of '/' made one.
std::string cache_key(const std::filesystem::path& path) {
  // Only repeated slashes are folded: "a//b///c.py" gives "a/b/c.py", but "./a.py" and "a.py" stay
  // different keys.
  const std::string& text = path.native();
  std::string key;
  key.reserve(text.size());
  for (char c : text) {
    if (c == '/' && !key.empty() && key.back() == '/') continue;
    key.push_back(c);
  }
  return key;
}

}  // namespace

std::uint64_t syntax_error_line(std::string_view message) {
  const auto at = message.find("line ");
  if (at == std::string_view::npos) return 0;
  // 5 is the length of "line ".
  const std::size_t start = at + 5;
  std::size_t end = start;
  while (end < message.size() && message[end] >= '0' && message[end] <= '9') ++end;
  // A number must be followed by something: a run that reaches the end of
  // the text does not count.
  if (end == start || end == message.size()) return 0;
  std::uint64_t line = 0;
  const auto [ptr, ec] = std::from_chars(message.data() + start, message.data() + end, line);
  if (ec != std::errc() || ptr != message.data() + end) return 0;
  return line;
}

// Counts newlines plus one for an unterminated last line: "a\nb" gives 2, "a\n" gives 1, "" gives
// 0.
std::uint64_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  std::uint64_t lines = 0;
  for (char c : text) lines += c == '\n';
  if (text.back() != '\n') ++lines;
  return lines;
}

PythonParser::PythonParser(ParserOptions options, std::unique_ptr<SyntaxReader> reader)
    : options_(options), reader_(std::move(reader)) {}
PythonParser::PythonParser(PythonParser&&) noexcept = default;
PythonParser& PythonParser::operator=(PythonParser&&) noexcept = default;
// Dropping the reader releases interpreter references, so it needs the lock; a moved-from parser
// has a null reader_ and skips taking it.
PythonParser::~PythonParser() {
  if (reader_) {
    qorra_core::InterpreterLock gil;
    reader_.reset();
  }
}

std::expected<PythonParser, ParseFailure> PythonParser::create(ParserOptions options) {
  qorra_core::InterpreterLock gil;
  auto reader = SyntaxReader::create();
  if (!reader) {
    if (PyErr_Occurred()) PyErr_Clear();
    return std::unexpected(file_failed(std::move(reader.error())));
  }
  // Reader creation can stash a KeyboardInterrupt or SystemExit; restoring it leaves it pending
  // and the failure is reported with its flag true.
  if ((*reader)->interrupted()) {
    (*reader)->restore_interrupt();
    return std::unexpected(ParseFailure{AtlasError::parse({}, "interrupted"), true});
  }
  return PythonParser(options, std::move(*reader));
}

ParseOutcome PythonParser::parse_file(const std::filesystem::path& path) {
  auto data = read_source_file(path, options_.max_file_size);
  if (!data) return std::unexpected(file_failed(std::move(data.error())));
  // The hash is of the bytes, whatever their encoding.
  const std::string hash = qorra_core::to_hex(qorra_core::sha256(*data));
  // The decode result is discarded: only its failure matters, and parse_source still receives the
  // raw bytes.
  if (auto text = decode_source_file(path, *data); !text) return std::unexpected(file_failed(std::move(text.error())));
  return parse_source(path, *data, hash);
}

ParseOutcome PythonParser::parse_text(const std::filesystem::path& path, std::string_view text) {
  // The hash covers the text exactly as given, including any leading byte-order mark.
  return parse_source(path, text, qorra_core::to_hex(qorra_core::sha256(text)));
}

ParseOutcome PythonParser::parse_source(const std::filesystem::path& path, std::string_view text,
                                        const std::string& hash) {
  std::string key = cache_key(path);
  // A hit needs the same normalised path and the same hash; definitions, imports and calls then
  // stay empty and the caller sees from_cache true.
  if (auto it = cache_.find(key); it != cache_.end() && it->second == hash) {
    QORRA_TRACE(kTarget, "Using cached parse result", {"path", qorra_core::path_display(path)});
    ParseResult cached;
    cached.hash = hash;
    // The cache stores only the hash, so the line count is recomputed from the text.
    cached.line_count = count_lines(text);
    cached.from_cache = true;
    return cached;
  }

  ParseResult result;
  {
    // The lock is held for the whole tree walk; the enclosing braces release it, and the tree,
    // before the cache update and logging.
    qorra_core::InterpreterLock gil;
    SyntaxReader& r = *reader_;
    TreeScope tree_scope{r};
    PyRef tree;
    auto stop = [&](AtlasError error) -> ParseOutcome {
      // Free the tree first: the interrupt becomes the pending error last.
      tree.reset();
      r.end_tree();
      r.restore_interrupt();
      return std::unexpected(ParseFailure{std::move(error), true});
    };

    // The interpreter drops a leading UTF-8 byte-order mark when it reads a
    // file; ast.parse of a str does not, so it goes here (the hash
    // still covers the file's bytes).
    std::string_view code = text;
    if (code.starts_with(kUtf8ByteOrderMark)) code.remove_prefix(kUtf8ByteOrderMark.size());
    // Strict decoding turns any invalid UTF-8 into a per-file "Failed to read file" failure,
    // unless the decode raised an interrupt.
    PyRef source = PyRef::steal(PyUnicode_DecodeUTF8(code.data(), static_cast<Py_ssize_t>(code.size()), "strict"));
    if (!source) {
      std::string err = r.take_error_text();
      if (r.interrupted()) return stop(AtlasError::parse(path, err));
      return std::unexpected(file_failed(AtlasError::parse(path, "Failed to read file: " + err)));
    }
    // The str is dropped right after parsing, since only the tree is needed from here on.
    tree = PyRef::steal(PyObject_CallOneArg(r.ast_parse(), source.get()));
    source.reset();
    if (!tree) {
      std::string message = r.take_error_text();
      // An interrupt is not this file's syntax error: it stops the scan.
      if (r.interrupted()) return stop(AtlasError::syntax(path, 0, std::move(message)));
      const std::uint64_t line = syntax_error_line(message);
      return std::unexpected(file_failed(AtlasError::syntax(path, line, std::move(message))));
    }

    // ok starts as success; each step writes into it, and the call loop stops at the first error.
    AtlasResult<void> ok;
    auto defs = extract_module(r, tree.get());
    if (defs) {
      result.definitions = std::move(*defs);
      std::string err;
      auto body = r.attr_or_error_text(tree.get(), r.n().body, err);
      if (!body) {
        ok = std::unexpected(AtlasError::parse({}, "Failed to get AST body: " + err));
      } else if (PyList_Check(*body)) {
        extract_imports(r, *body, result.imports);
        std::string scope;
        const Py_ssize_t count = PyList_GET_SIZE(*body);
        for (Py_ssize_t i = 0; i < count && ok; ++i) {
          ok = collect_definition_calls(r, PyList_GET_ITEM(*body, i), scope, result.calls);
        }
      }
    } else {
      ok = std::unexpected(std::move(defs.error()));
    }
    // Checked whether or not extraction failed: on success the error text is "interrupted",
    // otherwise the extraction's own error is kept.
    if (r.interrupted()) return stop(ok ? AtlasError::parse(path, "interrupted") : std::move(ok.error()));
    if (!ok) return std::unexpected(file_failed(std::move(ok.error())));
  }

  // Only a fully successful parse updates the cache, so a file that failed is parsed again next
  // time.
  cache_.insert_or_assign(std::move(key), hash);
  QORRA_DEBUG(kTarget, "Parsed file", {"path", qorra_core::path_display(path)},
              {"definitions", static_cast<std::uint64_t>(result.definitions.size())},
              {"imports", static_cast<std::uint64_t>(result.imports.size())},
              {"calls", static_cast<std::uint64_t>(result.calls.size())});
  result.hash = hash;
  result.line_count = count_lines(text);
  result.from_cache = false;
  return result;
}

}  // namespace qorra_atlas::parser
