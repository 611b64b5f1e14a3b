// Artifact building: every definition of a parsed file becomes one Artifact
// with its project-relative path, module path, feature, qualified name,
// kind, HTTP method and direct / security dependencies.
//
// Pure functions over owned values; no interpreter, no state between calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorra_atlas/parser/parse_records.hpp"
#include "qorra_atlas/records.hpp"

namespace qorra_atlas::parser {

// Every '/' and '\' becomes '.'; a ".py" suffix is not removed here.
std::string path_to_module_path(std::string_view text);

// The file's path relative to `root` when it lies under it (whole
// components), else the path itself; as text, invalid UTF-8 replaced.
std::string relative_path_text(const std::filesystem::path& root, const std::filesystem::path& file);

// Module path of a relative path text: trailing ".py"s removed, separators to '.'.
std::string module_path_of(std::string_view relative_text);

// The feature a file belongs to: the part after the first "features"
// directory, else the second part under a top-level "app" or "src" (unless
// it is one of the shared directories); none otherwise.
std::optional<std::string> feature_from_path(std::string_view relative_text);

// The artifact kind a definition's tags decide, else its definition kind.
ArtifactKind artifact_kind_of(const ParsedDefinition& def);

// The artifacts of one file, in definition order. Takes the result over.
std::vector<Artifact> build_artifacts(const std::filesystem::path& root, ParseResult result,
                                      const std::filesystem::path& file);

}  // namespace qorra_atlas::parser
