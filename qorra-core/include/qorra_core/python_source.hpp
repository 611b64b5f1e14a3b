// How the bytes of a Python source file become its text, as the interpreter
// reads them when it imports a module (compile() of the bytes): UTF-8, unless
// a coding declaration names another codec.
//
// A declaration is a comment matching `coding[:=][ \t]*([-\w.]+)` on the
// first line, or on the second when the first holds nothing but blanks or a
// comment; a line ends at "\n", "\r\n" or a lone "\r". The name is normalised
// as the interpreter does ("utf_8", "UTF-8-unix" -> "utf-8"; "latin-1",
// "iso_8859_1-x", ... -> "iso-8859-1"). A UTF-8 byte-order mark beside a
// declaration of anything but "utf-8" makes the file unreadable.
//
// Threading: find_source_encoding is plain code, safe on any thread. The
// decoding functions run the interpreter's codecs and take the interpreter
// lock for that (nesting when the thread holds it): never call them where
// waiting for the lock could wait on the caller, such as on a worker that the
// lock's holder joins. UTF-8 files never need the interpreter.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qorra_core {

struct SourceEncoding {
  // The interpreter's codec that decodes the file; empty for UTF-8 (no
  // declaration, or one naming UTF-8).
  std::string codec;
  // Set when no byte of the file can be read as declared: a byte-order mark
  // beside a declaration of another codec ("encoding problem: {codec} with BOM").
  std::string problem;

  bool is_utf8() const { return codec.empty() && problem.empty(); }
};

// The encoding declared by `head`, the first bytes of a file (`whole`: all of
// them). Absent when `head` ends within the lines that decide and is not the
// whole file: give it more bytes.
std::optional<SourceEncoding> find_source_encoding(std::string_view head, bool whole);

// `bytes` decoded strictly by the interpreter's codec `codec`, as UTF-8; or
// the codec's error text ("unknown encoding: x", "'ascii' codec can't decode
// byte ...").
std::expected<std::string, std::string> decode_with_codec(std::string_view bytes, const std::string& codec);

// Turns the bytes of a whole source file into its text, in place: UTF-8 files
// are only checked (a byte-order mark stays); others are decoded as they
// declare. Fails with "stream did not contain valid UTF-8", the encoding
// problem, or the codec's error text.
std::expected<void, std::string> decode_python_source(std::string& data);

}  // namespace qorra_core
