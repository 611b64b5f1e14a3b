// The three records the index holds: Artifact (one code symbol), ImportEdge
// (one import of a scanned file) and CallEdge (one call site), with their
// enumerations and the texts under which each value is stored and shown.
//
// All records are plain owned values: they are copied or moved between
// layers, never shared. Conversions here never fail: every stored text maps
// to some value. No SQLite or JSON here; the list-column form lives in
// qorra_atlas/storage/text_list.hpp.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorra_atlas {

// Numbering is fixed: the Python layer exposes these numbers.
enum class ArtifactKind : std::uint8_t {
  Function = 0,
  AsyncFunction = 1,
  Class = 2,
  Method = 3,
  Endpoint = 4,
  Contract = 5,
  Model = 6,
  Constant = 7,
  TypeAlias = 8,
};

inline constexpr ArtifactKind kAllArtifactKinds[] = {
    ArtifactKind::Function, ArtifactKind::AsyncFunction, ArtifactKind::Class,
    ArtifactKind::Method,   ArtifactKind::Endpoint,      ArtifactKind::Contract,
    ArtifactKind::Model,    ArtifactKind::Constant,      ArtifactKind::TypeAlias,
};

// The stored text, which is also the name shown to callers.
constexpr std::string_view artifact_kind_text(ArtifactKind kind) {
  switch (kind) {
    case ArtifactKind::Function: return "function";
    case ArtifactKind::AsyncFunction: return "async_function";
    case ArtifactKind::Class: return "class";
    case ArtifactKind::Method: return "method";
    case ArtifactKind::Endpoint: return "endpoint";
    case ArtifactKind::Contract: return "contract";
    case ArtifactKind::Model: return "model";
    case ArtifactKind::Constant: return "constant";
    case ArtifactKind::TypeAlias: return "type_alias";
  }
  return "function";
}

// Lenient read of a stored kind text: exact, case-sensitive match of one of
// the texts above; "typealias" is an older spelling of type_alias; anything
// else reads as function.
constexpr ArtifactKind parse_artifact_kind(std::string_view text) {
  for (ArtifactKind kind : kAllArtifactKinds) {
    if (artifact_kind_text(kind) == text) return kind;
  }
  if (text == "typealias") return ArtifactKind::TypeAlias;
  return ArtifactKind::Function;
}

enum class ImportType : std::uint8_t {
  Module = 0,  // a plain `import x`
  From = 1,
  Wildcard = 2,
  Relative = 3,
};

constexpr std::string_view import_type_text(ImportType type) {
  switch (type) {
    case ImportType::Module: return "module";
    case ImportType::From: return "from";
    case ImportType::Wildcard: return "wildcard";
    case ImportType::Relative: return "relative";
  }
  return "module";
}

// "star" is an older spelling of wildcard; anything unknown reads as module.
constexpr ImportType parse_import_type(std::string_view text) {
  if (text == "from") return ImportType::From;
  if (text == "wildcard" || text == "star") return ImportType::Wildcard;
  if (text == "relative") return ImportType::Relative;
  return ImportType::Module;
}

enum class CallType : std::uint8_t {
  Direct = 0,
  Async = 1,
  Callback = 2,
  Method = 3,
  Super = 4,
  Static = 5,
};

constexpr std::string_view call_type_text(CallType type) {
  switch (type) {
    case CallType::Direct: return "direct";
    case CallType::Async: return "async";
    case CallType::Callback: return "callback";
    case CallType::Method: return "method";
    case CallType::Super: return "super";
    case CallType::Static: return "static";
  }
  return "direct";
}

// Exact, case-sensitive; anything unknown reads as direct.
constexpr CallType parse_call_type(std::string_view text) {
  constexpr CallType all[] = {CallType::Direct, CallType::Async, CallType::Callback,
                              CallType::Method, CallType::Super, CallType::Static};
  for (CallType type : all) {
    if (call_type_text(type) == text) return type;
  }
  return CallType::Direct;
}

// One indexed code symbol. Field order is also the column order of every
// artifact query.
struct Artifact {
  std::string symbol_name;
  // The unique key of the index: two artifacts with one qualified name are one row.
  std::string qualified_name;
  ArtifactKind kind = ArtifactKind::Function;
  std::filesystem::path file_path;  // relative to the project root
  std::string module_path;
  std::optional<std::string> signature;
  std::optional<std::string> docstring;
  std::optional<std::string> feature;
  std::vector<std::string> tags;  // in the order added, no duplicates (add_tag)
  std::optional<std::string> hash;
  std::int64_t line_start = 0;  // 1-based
  std::int64_t line_end = 0;    // inclusive
  std::optional<std::string> http_method;
  std::optional<std::string> route_path;
  std::optional<std::string> router_prefix;
  std::vector<std::string> direct_dependencies;
  std::vector<std::string> dependency_chain;
  std::vector<std::string> security_dependencies;
  std::vector<std::string> request_models;
  std::vector<std::string> response_models;
  std::optional<std::string> pydantic_fields_summary;      // JSON text
  std::optional<std::string> pydantic_validators_summary;  // JSON text

  // Appends `tag` unless an equal text is already present.
  void add_tag(std::string_view tag) {
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.emplace_back(tag);
  }

  bool operator==(const Artifact&) const = default;
};

// One import statement's target, as the scan resolved it.
struct ImportEdge {
  std::string source_file;  // importing file, relative to the project root
  std::string target_file;  // resolved file, relative path text
  std::string import_name;  // the full dotted name imported
  ImportType import_type = ImportType::Module;
  std::int64_t line_number = 0;
  std::optional<std::string> alias;
  bool is_wildcard = false;

  bool operator==(const ImportEdge&) const = default;
};

// One call site inside a function or method body.
struct CallEdge {
  std::string caller_qualified_name;  // module name + "." + dotted scope
  std::string callee_qualified_name;  // as written at the call site, unresolved
  std::string caller_file;            // relative to the project root
  std::int64_t line_number = 0;
  CallType call_type = CallType::Direct;

  bool operator==(const CallEdge&) const = default;
};

}  // namespace qorra_atlas
