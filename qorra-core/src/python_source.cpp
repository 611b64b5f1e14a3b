#include "qorra_core/python_source.hpp"

#include <Python.h>

#include "qorra_core/interpreter_lock.hpp"
#include "qorra_core/py_ref.hpp"
#include "qorra_core/utf8.hpp"

namespace qorra_core {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf8 = "utf-8";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// Index of the '\r' or '\n' that ends the line starting at `from`, or npos.
std::size_t line_end(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') return i;
  }
  return std::string_view::npos;
}

// A line that holds only blanks or a comment lets the next line declare.
bool comment_or_blank(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  return i == line.size() || line[i] == '#';
}

// The codec name a declaration on `line` gives, or the empty text.
std::string_view declared_name(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  if (i == line.size() || line[i] != '#') return {};
  for (std::size_t at = line.find("coding", i); at != std::string_view::npos; at = line.find("coding", at + 1)) {
    std::size_t j = at + 6;
    if (j >= line.size() || (line[j] != ':' && line[j] != '=')) continue;
    ++j;
    while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
    const std::size_t begin = j;
    while (j < line.size() && is_name_char(line[j])) ++j;
    // "coding:" with no name: a later "coding" on the line may still declare.
    if (j > begin) return line.substr(begin, j - begin);
  }
  return {};
}

// The interpreter's spellings of its two built-in source codecs, judged by
// the first 12 characters, lower case, '_' read as '-'; any other name is the
// codec registry's to look up as written.
std::string normalised(std::string_view name) {
  std::string head;
  for (char c : name.substr(0, 12)) head += c == '_' ? '-' : (c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  if (head == kUtf8 || head.starts_with("utf-8-")) return std::string(kUtf8);
  if (head == "latin-1" || head == "iso-8859-1" || head == "iso-latin-1" || head.starts_with("latin-1-") ||
      head.starts_with("iso-8859-1-") || head.starts_with("iso-latin-1-")) {
    return "iso-8859-1";
  }
  return std::string(name);
}

SourceEncoding declared(std::string codec, bool byte_order_mark) {
  SourceEncoding encoding;
  if (codec == kUtf8) return encoding;
  if (byte_order_mark) {
    encoding.problem = "encoding problem: " + codec + " with BOM";
  } else {
    encoding.codec = std::move(codec);
  }
  return encoding;
}

// The pending exception's text (its str(), else its type's name), cleared.
std::string take_error_text() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type = PyRef::steal(type), owned_value = PyRef::steal(value), owned_tb = PyRef::steal(traceback);
  std::string text;
  if (PyRef str = value ? PyRef::steal(PyObject_Str(value)) : PyRef()) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(str.get(), &size)) text.assign(utf8, static_cast<std::size_t>(size));
  }
  PyErr_Clear();
  if (text.empty()) text = type ? PyExceptionClass_Name(type) : "codec failed";
  // A Ctrl-C that lands while a codec's module is first imported must not be
  // lost with this file's failure: it is delivered again.
  if (type && PyErr_GivenExceptionMatches(type, PyExc_KeyboardInterrupt)) PyErr_SetInterrupt();
  return text;
}

}  // namespace

std::optional<SourceEncoding> find_source_encoding(std::string_view head, bool whole) {
  const bool byte_order_mark = head.starts_with(kByteOrderMark);
  if (byte_order_mark) head.remove_prefix(kByteOrderMark.size());
  std::size_t start = 0;
  for (int n = 0; n < 2; ++n) {
    const std::size_t end = line_end(head, start);
    const std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
    if (end == std::string_view::npos && !whole) {
      // The line goes on past `head`: only code decides it already.
      if (comment_or_blank(line)) return std::nullopt;
      return SourceEncoding{};
    }
    if (const std::string_view name = declared_name(line); !name.empty()) {
      return declared(normalised(name), byte_order_mark);
    }
    if (!comment_or_blank(line) || end == std::string_view::npos) break;
    start = end + 1;
    if (head[end] == '\r') {
      if (start == head.size() && !whole) return std::nullopt;  // "\r\n" may be cut in two
      if (start < head.size() && head[start] == '\n') ++start;
    }
  }
  return SourceEncoding{};
}

std::expected<std::string, std::string> decode_with_codec(std::string_view bytes, const std::string& codec) {
  if (Py_IsInitialized() == 0) return std::unexpected("cannot decode " + codec + " without the interpreter");
  InterpreterLock lock;
  if (bytes.empty()) {
    // The interpreter decodes no bytes without looking at the codec; an
    // empty line of a file that names no codec must fail all the same.
    if (!PyRef::steal(PyCodec_Decoder(codec.c_str()))) return std::unexpected(take_error_text());
    return std::string();
  }
  PyRef text =
      PyRef::steal(PyUnicode_Decode(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), codec.c_str(), "strict"));
  if (!text) return std::unexpected(take_error_text());
  Py_ssize_t size = 0;
  // Fails for a lone surrogate, which some codecs can produce and UTF-8 cannot hold.
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) return std::unexpected(take_error_text());
  return std::string(utf8, static_cast<std::size_t>(size));
}

std::expected<void, std::string> decode_python_source(std::string& data) {
  const SourceEncoding encoding = *find_source_encoding(data, true);
  if (encoding.is_utf8()) {
    if (!is_valid_utf8(data)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return {};
  }
  if (!encoding.problem.empty()) return std::unexpected(encoding.problem);
  auto text = decode_with_codec(data, encoding.codec);
  if (!text) return std::unexpected(std::move(text.error()));
  data = std::move(*text);
  return {};
}

}  // namespace qorra_core
