// From one parsed file's import and call records to the index's edges.
// Edges are built from text alone: nothing here reads a file or the index.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "qorra_atlas/parser/parse_records.hpp"
#include "qorra_atlas/records.hpp"

namespace qorra_atlas {

// Module name -> relative path text, for choosing import targets.
using ModuleMap = std::unordered_map<std::string, std::string>;

// The module name of a relative path text: every trailing ".py" removed,
// then every '/' and '\' turned into '.'.
std::string module_name_of(std::string_view relative_path);

// Built from the scan's kept files in walk order; a later file with the same
// module name replaces the earlier one.
ModuleMap build_module_map(std::span<const std::filesystem::path> files, const std::filesystem::path& root);

void build_import_edges(const std::string& relative_path, std::span<const parser::ParsedImport> imports,
                        const ModuleMap& modules, std::vector<ImportEdge>& out);

void build_call_edges(const std::string& relative_path, std::span<const parser::ParsedCall> calls,
                      std::vector<CallEdge>& out);

}  // namespace qorra_atlas
