// Parameter lists of Python-callable functions and methods, read from the
// text signature that heads their doc ("search($self, query, limit=None)\n--\n\n...").
//
// Keeping the parameter list in the doc text alone means the signature that
// Python shows (`__text_signature__`) and the one that calls are parsed
// against can never disagree. Plain values; no interpreter needed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorra_native {

// Enough for every callable of the module; a fixed bound keeps parsed
// arguments on the stack.
inline constexpr std::size_t kMaxParams = 16;

struct Param {
  std::string name;
  bool optional = false;  // has a default: may be omitted (or passed as None)
};

struct Signature {
  // The name used in argument errors, with parentheses: "Atlas.search()".
  std::string display_name;
  // Positional-or-keyword parameters in order; required ones come first.
  std::vector<Param> params;
  std::size_t required = 0;
  bool is_method = false;   // the list starts with $self
  bool var_kwargs = false;  // ends with **kwargs: other keywords are collected
  // The part of the doc after the "--" line, empty when there is none.
  std::string_view body;
  // "($self, query, limit=None)": what Python shows as __text_signature__.
  std::string_view text_signature;

  // Reads the text signature at the head of `doc`, which must start with
  // `name` followed by "(" and end its signature with ")\n--\n\n".
  // `qualified_name` ("Atlas.search", "version") names the callable in
  // errors. On a malformed doc returns nullopt and describes it in `error`.
  static std::optional<Signature> from_doc(std::string_view name, std::string_view qualified_name,
                                           std::string_view doc, std::string* error = nullptr);
};

// Splits a doc into (text signature, body) the way the interpreter does for
// built-in callables: the signature is present only when the doc starts with
// "name(" and contains ")\n--\n\n".
struct DocParts {
  std::string_view text_signature;  // empty when absent
  std::string_view body;
};
DocParts split_doc(std::string_view name, std::string_view doc);

}  // namespace qorra_native
