// The extractors that turn one module's syntax tree into parse records: the
// module pass and statement visitor, function extraction with decorators and
// tags, parameters and FastAPI dependency detection, expression rendering,
// Pydantic summaries, import extraction and call-site collection.
//
// All of them read the tree only through a SyntaxReader, with the
// interpreter lock held, and never modify it. They keep nothing between
// calls. A failure is an AtlasError::Parse with an empty path; the parser
// then fails the whole file. These are internals of PythonParser, declared
// here so they can be tested on small trees.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qorra_atlas/parser/parse_records.hpp"
#include "qorra_atlas/parser/syntax_access.hpp"
#include "qorra_core/error.hpp"

namespace qorra_atlas::parser {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// A dependency found in an Annotated[...] marker: its target text and
// whether it is a security dependency.
struct DependencyTarget {
  std::string target;
  bool is_security = false;

  bool operator==(const DependencyTarget&) const = default;
};

// File-wide FastAPI facts collected before definitions are visited. Looked
// up by key only; they live for one module pass.
struct ModuleTables {
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> router_prefixes;
  std::unordered_map<std::string, DependencyTarget, TextHash, std::equal_to<>> annotated_aliases;
  std::unordered_set<std::string, TextHash, std::equal_to<>> security_scheme_names;
};

// ---- module pass and statement visitor ----

// The four top-level scans (router prefixes, router mounts, Annotated
// aliases, OAuth2 password-bearer schemes) over a module body list.
qorra_core::AtlasResult<ModuleTables> scan_module_tables(SyntaxReader& r, PyObject* body);

// Definitions of the module: visit of every top-level statement, then the
// request-model post-pass.
qorra_core::AtlasResult<std::vector<ParsedDefinition>> extract_module(SyntaxReader& r, PyObject* module);

// Appends the records of one statement. `scope` holds the enclosing class
// names ("" at module level); `in_class` is true directly in a class body.
qorra_core::AtlasResult<void> visit_statement(SyntaxReader& r, PyObject* stmt, std::vector<ParsedDefinition>& out,
                                              bool in_class, std::string& scope, const ModuleTables& tables);

// True for names made of 'A'-'Z', '_' and non-ASCII upper-case letters.
bool is_constant_name(PyObject* name);

// ---- functions, decorators, tags ----

struct DecoratorInfo {
  std::vector<std::string> tags;
  std::optional<std::string> route_path;
};

qorra_core::AtlasResult<ParsedDefinition> extract_function(SyntaxReader& r, PyObject* node, bool is_method,
                                                           bool is_async, const ModuleTables& tables);
std::optional<std::string> extract_docstring(SyntaxReader& r, PyObject* node);
// A definition's name and its first and last line (the last defaults to the first).
qorra_core::AtlasResult<void> read_name_and_lines(SyntaxReader& r, PyObject* node, ParsedDefinition& def);
qorra_core::AtlasResult<DecoratorInfo> extract_decorators(SyntaxReader& r, PyObject* node);
qorra_core::AtlasResult<void> decorator_tags(SyntaxReader& r, PyObject* decorator, DecoratorInfo& out);
std::vector<std::uint8_t> fastapi_roles_from_tags(const std::vector<std::string>& tags);
std::optional<std::string_view> router_variable_from_tags(const std::vector<std::string>& tags);
qorra_core::AtlasResult<bool> function_uses_yield(SyntaxReader& r, PyObject* node);
qorra_core::AtlasResult<bool> node_contains_yield(SyntaxReader& r, PyObject* node);

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim_unicode_whitespace(std::string_view text);

// ---- parameters and dependencies ----

struct ParameterDependency {
  std::optional<std::string> dependency;
  bool is_dependency = false;
  bool is_background_tasks = false;
  bool is_security = false;
};

qorra_core::AtlasResult<std::vector<ParsedParameter>> extract_parameters(SyntaxReader& r, PyObject* function_node,
                                                                         const ModuleTables& tables);
qorra_core::AtlasResult<ParameterDependency> detect_parameter_dependency(SyntaxReader& r, PyObject* annotation,
                                                                         PyObject* default_value,
                                                                         const ModuleTables& tables);
qorra_core::AtlasResult<std::optional<DependencyTarget>> annotated_dependency(SyntaxReader& r, PyObject* expression);
qorra_core::AtlasResult<std::optional<DependencyTarget>> dependency_call_target(SyntaxReader& r, PyObject* call);
qorra_core::AtlasResult<void> collect_annotation_names(SyntaxReader& r, PyObject* node,
                                                       std::vector<std::string>& names);

struct BodyMarker {
  bool is_body = false;
  std::optional<bool> embed;
};
qorra_core::AtlasResult<BodyMarker> detect_body_parameter(SyntaxReader& r, PyObject* annotation,
                                                          PyObject* default_value);

// ---- expression rendering ----

// Short source-like text of names, string constants, attribute chains,
// subscripts and the BinOp form; every other node renders as "".
qorra_core::AtlasResult<std::string> render_expression(SyntaxReader& r, PyObject* node);

// ---- Pydantic summaries ----

bool is_validator_decorator(SyntaxReader& r, PyObject* decorator);
qorra_core::AtlasResult<std::optional<std::string>> summarize_pydantic_fields(SyntaxReader& r, PyObject* class_node);
qorra_core::AtlasResult<std::optional<std::string>> summarize_pydantic_validators(SyntaxReader& r,
                                                                                  PyObject* class_node);

// ---- imports and calls ----

// Top-level imports of a module body list.
void extract_imports(SyntaxReader& r, PyObject* body, std::vector<ParsedImport>& out);

// Call sites of one top-level statement; `scope` is the enclosing class
// scope ("" at module level) and is restored on return.
qorra_core::AtlasResult<void> collect_definition_calls(SyntaxReader& r, PyObject* stmt, std::string& scope,
                                                       std::vector<ParsedCall>& calls);

}  // namespace qorra_atlas::parser
