/*
 * Parses the text signature CPython expects at the head of a docstring, `name(params)\n--\n\n`,
 * into a Signature with its parameter list, how many are required, and whether it takes $self or
 * **kwargs. split_doc separates the signature from the prose, and from_doc checks each
 * comma-separated parameter, reporting the first problem through `error`.
 */
#include "qorra_native/signature.hpp"

#include <fmt/format.h>

namespace qorra_native {
namespace {

// The closing parenthesis followed by CPython's separator; a doc without it has no text signature.
constexpr std::string_view kEnd = ")\n--\n\n";

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    // Only ASCII letters, digits and underscore are accepted, and a digit may not lead, so "2x"
    // fails while "x2" passes.
    if (!alpha && !(digit && i > 0)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

DocParts split_doc(std::string_view name, std::string_view doc) {
  // The length check guarantees a character after the name, so doc[name.size()] is in range; that
  // character must be '('.
  if (doc.size() <= name.size() || doc.substr(0, name.size()) != name || doc[name.size()] != '(') {
    return {{}, doc};
  }
  const auto end = doc.find(kEnd);
  if (end == std::string_view::npos) return {{}, doc};
  // The signature must be one line: a ")\n--" further down belongs to prose.
  if (doc.substr(0, end).find('\n') != std::string_view::npos) return {{}, doc};
  // For name "f" and doc "f(a, b=1)\n--\n\nText", end is 8, the signature is "(a, b=1)" and the
  // body is "Text".
  return {doc.substr(name.size(), end + 1 - name.size()), doc.substr(end + kEnd.size())};
}

std::optional<Signature> Signature::from_doc(std::string_view name, std::string_view qualified_name,
                                             std::string_view doc, std::string* error) {
  const auto fail = [&](std::string_view why) -> std::optional<Signature> {
    if (error) *error = fmt::format("bad text signature for {}: {}", qualified_name, why);
    return std::nullopt;
  };
  const DocParts parts = split_doc(name, doc);
  if (parts.text_signature.empty()) return fail("the doc must start with \"name(...)\\n--\\n\\n\"");

  Signature sig;
  sig.display_name = fmt::format("{}()", qualified_name);
  sig.text_signature = parts.text_signature;
  sig.body = parts.body;

  // Drops the parentheses; "()" leaves an empty list and so no parameters.
  std::string_view list = parts.text_signature.substr(1, parts.text_signature.size() - 2);
  std::size_t index = 0;
  while (!trim(list).empty()) {
    const auto comma = list.find(',');
    std::string_view token = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    // Checked at the top of the loop, so any token after **kwargs, even $self, fails.
    if (sig.var_kwargs) return fail("**kwargs must come last");
    if (token == "$self") {
      if (index != 0) return fail("$self must come first");
      sig.is_method = true;
    } else if (token.starts_with("**")) {
      if (!is_identifier(token.substr(2))) return fail(fmt::format("bad parameter '{}'", token));
      sig.var_kwargs = true;
    } else {
      const auto eq = token.find('=');
      const std::string_view pname = trim(token.substr(0, eq));
      if (!is_identifier(pname)) return fail(fmt::format("bad parameter '{}'", token));
      const bool optional = eq != std::string_view::npos;
      // required equals params.size() only while every earlier parameter is required, so "a=1, b"
      // is rejected at b.
      if (!optional && sig.required != sig.params.size()) {
        return fail(fmt::format("required parameter '{}' follows an optional one", pname));
      }
      for (const Param& p : sig.params) {
        if (p.name == pname) return fail(fmt::format("parameter '{}' is repeated", pname));
      }
      if (sig.params.size() == kMaxParams) return fail("too many parameters");
      sig.params.push_back(Param{std::string(pname), optional});
      if (!optional) ++sig.required;
    }
    ++index;
  }
  return sig;
}

}  // namespace qorra_native
