/*
 * Helpers for ranking artifacts against a query: case folding that follows Unicode when the text
 * is not ASCII, a test for whether a query reads like a symbol, and additive points from name
 * matches, artifact kind and caller counts.
 */
#include "qorra_atlas/span_scoring.hpp"

#include <Python.h>

#include <algorithm>

#include "qorra_core/py_ref.hpp"
#include "qorra_core/utf8.hpp"

namespace qorra_atlas {

std::string unicode_lower(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // Invalid bytes are repaired first so that the strict decode below can succeed; the Python calls
  // need the interpreter's GIL held, and lowering may change the byte length.
  const std::string valid = qorra_core::utf8_lossy(text);
  auto str = qorra_core::PyRef::steal(PyUnicode_DecodeUTF8(valid.data(), static_cast<Py_ssize_t>(valid.size()), "strict"));
  if (str) {
    auto lowered = qorra_core::PyRef::steal(PyObject_CallMethod(str.get(), "lower", nullptr));
    if (lowered) {
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(lowered.get(), &size);
      if (data) return std::string(data, static_cast<std::size_t>(size));
    }
  }
  // The interpreter could not fold it (out of memory): fall back to ASCII folding.
  PyErr_Clear();
  std::string out = valid;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool looks_like_symbol(std::string_view t) {
  if (t.find('/') != std::string_view::npos) return false;
  if (t.find(' ') != std::string_view::npos) return false;
  // Spaces and slashes are ruled out first, so "foo bar()" is false; "foo_bar" or "a.b" is true,
  // and a plain word like "Parser" is true up to 40 characters.
  if (t.find_first_of("()_") != std::string_view::npos) return true;
  if (t.find('.') != std::string_view::npos) return true;
  const bool alnum = std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  return alnum && t.size() <= 40;
}

namespace {
bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }
}  // namespace

// q is compared as given, so it must already be folded by unicode_lower. Example: symbol "parse"
// equal to q gives 3.0, qualified "mod.parse" containing it adds 1.0, and an Endpoint adds 0.5,
// for 4.5.
float artifact_points(const Artifact& a, std::string_view q) {
  float points = 0.0f;
  const std::string symbol = unicode_lower(a.symbol_name);
  if (symbol == q) {
    points += 3.0f;
  } else if (contains(symbol, q)) {
    points += 1.5f;
  }
  const std::string qualified = unicode_lower(a.qualified_name);
  if (qualified == q) {
    points += 2.0f;
  } else if (contains(qualified, q)) {
    points += 1.0f;
  }
  if (contains(unicode_lower(a.module_path), q)) points += 0.75f;
  if (contains(unicode_lower(qorra_core::path_display(a.file_path)), q)) points += 0.5f;
  if (a.feature && contains(unicode_lower(*a.feature), q)) points += 0.75f;
  if (a.route_path && contains(unicode_lower(*a.route_path), q)) points += 1.5f;
  if (a.http_method && contains(unicode_lower(*a.http_method), q)) points += 0.5f;
  for (const auto& tag : a.tags) {
    if (contains(unicode_lower(tag), q)) points += 0.25f;
  }
  switch (a.kind) {
    case ArtifactKind::Endpoint: points += 0.5f; break;
    case ArtifactKind::Contract: points += 0.3f; break;
    case ArtifactKind::Model: points += 0.2f; break;
    default: break;
  }
  return points;
}

float call_graph_bonus(std::size_t direct_callers, std::size_t transitive_callers) {
  const float a = static_cast<float>(direct_callers);
  const float b = static_cast<float>(transitive_callers);
  // The caps keep the bonus at most 2.0; 15 direct and 8 transitive callers give 1.0 + 0.4 = 1.4.
  return std::min(a, 10.0f) * 0.1f + std::min(b, 20.0f) * 0.05f;
}

bool kind_takes_call_bonus(ArtifactKind kind) {
  return kind == ArtifactKind::Function || kind == ArtifactKind::AsyncFunction || kind == ArtifactKind::Method ||
         kind == ArtifactKind::Endpoint;
}

}  // namespace qorra_atlas
