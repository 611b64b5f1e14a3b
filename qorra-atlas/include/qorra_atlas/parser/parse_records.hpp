// The plain records the parser hands out for one Python file: ParseResult
// with its definitions (each with its parameters), imports and call sites.
//
// Plain owned values: every text is owned UTF-8, every list an owned ordered
// sequence; nothing refers to the interpreter. Built once by the parser, read
// by the artifact builder, the edge building and the FastAPI analyses; moved,
// never shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qorra_atlas::parser {

enum class DefinitionKind : std::uint8_t { Function = 0, Class = 1, Method = 2, Constant = 3 };

// FastAPI role codes derived from a definition's tags (code 1 is never produced).
enum class FastapiRole : std::uint8_t { Route = 0, LifespanStartup = 2, LifespanShutdown = 3, Middleware = 4 };

struct ParsedParameter {
  std::string name;                           // empty when unreadable
  std::vector<std::string> annotation_names;  // names the annotation mentions, in walk order
  std::optional<std::string> annotation;      // ast.dump text of the annotation
  std::optional<std::string> default_value;   // ast.dump text of the default
  std::optional<std::string> dependency;      // target of a Depends / Security marker
  bool is_vararg = false;
  bool is_kwonly = false;
  bool is_kwarg = false;
  bool is_dependency = false;
  bool is_security = false;
  bool is_background_tasks = false;
  bool is_body = false;
  std::optional<bool> body_embed;

  bool operator==(const ParsedParameter&) const = default;
};

struct ParsedDefinition {
  std::optional<std::uint64_t> field_count;      // classes only
  std::optional<std::uint64_t> validator_count;  // classes only
  std::string name;                              // own name, never qualified
  // Enclosing class names, outermost first, joined by "."; empty for a
  // module-level definition. Methods and nested classes need it so that their
  // qualified names stay unique and match the callers named by call edges.
  std::string scope;
  std::vector<std::string> tags;  // decorator order, then "pydantic_model"; duplicates kept
  std::vector<std::string> bases;
  std::vector<ParsedParameter> parameters;
  std::vector<std::uint8_t> roles;  // FastapiRole codes, each at most once
  std::vector<std::string> request_models;
  std::vector<std::string> response_models;
  std::optional<std::string> signature;
  std::optional<std::string> docstring;
  std::optional<std::string> route_path;
  std::optional<std::string> router_prefix;
  std::optional<std::string> pydantic_fields_summary;      // JSON text
  std::optional<std::string> pydantic_validators_summary;  // JSON text
  std::int64_t line_start = 0;
  std::int64_t line_end = 0;
  bool is_async = false;
  bool uses_yield = false;
  DefinitionKind kind = DefinitionKind::Function;

  bool operator==(const ParsedDefinition&) const = default;
};

struct ParsedImport {
  std::string module;              // dotted name; from-import: module without leading dots
  std::vector<std::string> names;  // from-import names, never "*" nor empty
  std::optional<std::string> alias;  // plain import only
  std::int64_t line = 0;
  std::int64_t level = 0;
  bool is_relative = false;
  bool is_wildcard = false;

  bool operator==(const ParsedImport&) const = default;
};

struct ParsedCall {
  std::string caller;  // class names outermost first and the function name, joined by "."
  std::string callee;  // dotted text of the called expression; never empty
  std::int64_t line = 0;
  bool in_await = false;
  bool is_attribute = false;

  bool operator==(const ParsedCall&) const = default;
};

struct ParseResult {
  std::string hash;  // SHA-256 of the file's bytes, lower-case hex
  std::vector<ParsedDefinition> definitions;
  std::vector<ParsedImport> imports;
  std::vector<ParsedCall> calls;
  std::uint64_t line_count = 0;
  bool from_cache = false;  // then definitions, imports and calls are empty
};

}  // namespace qorra_atlas::parser
