// The walk-and-parse driver shared by the FastAPI analyses: they read the
// project's source files themselves rather than the stored artifacts.
//
// walk_fastapi_definitions creates a fresh parser, builds the project's
// ignore filter, walks its Python files with the scan's walker settings,
// leaves out (DEBUG) the files the access rules deny, parses the others and
// leaves out (WARN) those that cannot be read or parsed. Every definition of
// every parsed file becomes one DefinitionEntry: files in walk order, a
// file's definitions in source order. It runs no staleness gate: a caller
// passes the gate (and reads its own configuration) first.
//
// Ownership: the entries are plain owned values handed to the caller.
// Threading: the calling thread must hold the interpreter lock (the parser
// calls into the interpreter's `ast` module); nothing is kept between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorra_atlas/parser/parse_records.hpp"
#include "qorra_core/error.hpp"

namespace qorra_atlas {
class Atlas;
}

namespace qorra_atlas::analysis {

// One definition found in one analysed file.
struct DefinitionEntry {
  parser::ParsedDefinition definition;  // the parser's record, unchanged
  std::string file_path;    // relative to the project root, as the scan stores it
  std::string module_path;  // trailing ".py" removed, '/' and '\' turned into '.'
  // The module path, ".", the enclosing class names, ".", the name (the class
  // part only for definitions inside classes; the module part and its dot
  // only when the module path is not empty): the name the scan gives the
  // same definition's artifact and its call edges' caller.
  std::string qualified_name;
};

// The texts of the two per-file events, which name the analysis walking.
struct FastapiWalkEvents {
  std::string_view denied;        // DEBUG, field `file`
  std::string_view parse_failed;  // WARN, fields `file` and `error`
};

inline constexpr FastapiWalkEvents kScalingWalkEvents{
    "Skipping file denied by security configuration during FastAPI scaling analysis",
    "Failed to parse file during FastAPI scaling analysis",
};
inline constexpr FastapiWalkEvents kTopologyWalkEvents{
    "Skipping file denied by security configuration during router topology analysis",
    "Failed to parse file during FastAPI router topology analysis",
};

// Fails when the parser cannot be created, the ignore filter cannot be built
// or the walk fails. When the interpreter raised KeyboardInterrupt or
// SystemExit during a parse, stops with an error and leaves that Python
// exception pending (the caller lets it win over the error).
qorra_core::AtlasResult<std::vector<DefinitionEntry>> walk_fastapi_definitions(const Atlas& atlas,
                                                                               const FastapiWalkEvents& events);

// The notions the FastAPI analyses share over a definition.
// An endpoint: the route role, or the tag "fastapi_route".
bool is_endpoint(const parser::ParsedDefinition& def);
bool is_middleware(const parser::ParsedDefinition& def);      // the middleware role
bool is_lifespan_handler(const parser::ParsedDefinition& def);  // a startup or shutdown role
// The rest of the first tag that begins with "router_" and is longer than it
// ("router_" alone is passed over); none without such a tag.
std::optional<std::string_view> router_name_of(const parser::ParsedDefinition& def);

}  // namespace qorra_atlas::analysis
