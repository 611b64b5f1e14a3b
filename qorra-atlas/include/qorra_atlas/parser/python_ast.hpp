// PythonParser: one Python file in, its ParseResult (definitions, imports,
// call sites, content hash, line count) out, through the interpreter's own
// `ast` module.
//
// Threading and lifetime: create, use and destroy a parser on the thread
// that holds the interpreter lock (the engine never releases it around its
// work); the parser holds interned names and the `ast` module's functions for
// its own life. parse_file needs exclusive access because of the cache.
//
// Outcomes: a ParseResult; or a ParseFailure that is either "this file
// failed" (`interrupted` false: count it and go on) or "stop" (`interrupted`
// true: a KeyboardInterrupt or SystemExit was raised while parsing and is
// now the pending Python exception; the caller must stop and hand it back to
// the interpreter unchanged).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <unordered_map>
#include <memory>
#include <string>
#include <string_view>

#include "qorra_atlas/parser/parse_records.hpp"
#include "qorra_core/error.hpp"

namespace qorra_atlas::parser {

class SyntaxReader;

struct ParseFailure {
  qorra_core::AtlasError error;
  bool interrupted = false;  // the Python exception is pending; stop and re-raise it
};

using ParseOutcome = std::expected<ParseResult, ParseFailure>;

struct ParserOptions {
  // Files larger than this are refused without being read whole
  // (the configuration's atlas.max_file_size).
  std::uint64_t max_file_size = 1'000'000;
};

class PythonParser {
 public:
  // Imports `ast`; fails with Parse (empty path) "Failed to import Python ast module: {err}".
  static std::expected<PythonParser, ParseFailure> create(ParserOptions options = {});
  PythonParser(PythonParser&&) noexcept;
  PythonParser& operator=(PythonParser&&) noexcept;
  ~PythonParser();

  // Reads (a regular file, at most max_file_size bytes, UTF-8 or decoded as
  // it declares: read_source_file), hashes and parses one file. An unchanged
  // file parsed before by this parser comes back with `from_cache` set and no
  // records.
  ParseOutcome parse_file(const std::filesystem::path& path);

  // Parses `text` as the contents of `path` (no reading; the cache applies).
  ParseOutcome parse_text(const std::filesystem::path& path, std::string_view text);

  std::size_t cache_size() const { return cache_.size(); }

 private:
  PythonParser(ParserOptions options, std::unique_ptr<SyntaxReader> reader);
  // `text` (UTF-8) with `hash`, the SHA-256 of the bytes it was read from.
  ParseOutcome parse_source(const std::filesystem::path& path, std::string_view text, const std::string& hash);
  ParserOptions options_;
  std::unique_ptr<SyntaxReader> reader_;
  // Path text with runs of '/' collapsed (the paths equal as paths are the
  // keys equal as texts) -> content hash. Hashed, not ordered: comparing
  // deep paths component by component was a large part of parsing a deep file.
  std::unordered_map<std::string, std::string> cache_;
};

// Line number from an exception text: the digits right after the first
// "line "; 0 when absent, not followed by a digit, running to the end of the
// text, or too large.
std::uint64_t syntax_error_line(std::string_view message);

// Number of '\n'-separated lines; a final line without '\n' counts.
std::uint64_t count_lines(std::string_view text);

// Reads a whole regular file of at most `max_bytes` bytes: its bytes. Fails
// with Parse "Failed to read file: {OS error}" or FileTooLarge.
qorra_core::AtlasResult<std::string> read_source_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// Turns the bytes read from `path` into its text, in place, as the
// interpreter reads source (qorra_core/python_source.hpp): UTF-8 is only
// checked, a declared codec decodes. Fails with Parse "Failed to read file:
// {why}" ("stream did not contain valid UTF-8" for an undeclared file that
// is not UTF-8, or why a declared one does not decode).
qorra_core::AtlasResult<void> decode_source_file(const std::filesystem::path& path, std::string& data);

}  // namespace qorra_atlas::parser
