// Impact analysis: what a change to a function or a file would touch, graded
// with a risk level and described in one line.
//
// Function impact walks the call graph from a qualified name (its callers,
// their callers, and the endpoints that reach it); file impact walks the
// import graph from a file path. Names and paths are compared byte for byte
// with the stored texts. Nothing is read but the index.
// Threading: as the repository (one thread at a time).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qorra_atlas/records.hpp"
#include "qorra_atlas/storage/graphs.hpp"
#include "qorra_atlas/storage/repository.hpp"
#include "qorra_core/error.hpp"

namespace qorra_atlas::analysis {

enum class ImpactType : std::uint8_t {
  DirectCaller,
  TransitiveCaller,
  DirectImporter,
  TransitiveImporter,
  ApiExposure,
};
enum class RiskLevel : std::uint8_t { None, Low, Medium, High, Critical };

std::string_view impact_type_text(ImpactType type);
std::string_view risk_level_text(RiskLevel level);

struct AffectedItem {
  std::string qualified_name;  // a function's qualified name, or a file path in file impact
  std::string file_path;
  ImpactType impact_type = ImpactType::DirectCaller;
  // 1 for a direct caller or importer, 2 for any transitive one, 0 for an endpoint.
  std::uint32_t distance = 0;
};

struct ImpactReport {
  std::string target;  // as asked
  RiskLevel risk_level = RiskLevel::None;
  std::uint64_t direct_callers = 0;
  std::uint64_t transitive_callers = 0;
  std::uint64_t direct_importers = 0;
  std::uint64_t transitive_importers = 0;
  std::uint64_t test_files = 0;  // items in test files, not distinct files
  std::uint64_t api_endpoints = 0;
  std::string summary;
  std::vector<AffectedItem> affected_items;  // in the order found
};

// Whether a path names a test file: it contains "test_" or "_test.py".
bool is_test_file(std::string_view path);

// The level for these counts: any endpoint is critical; then ten or more
// callers (or importers) high, three or more medium, one or more low.
RiskLevel risk_level_for(const ImpactReport& report);

// The impact of a change to a file, from a loaded import graph.
ImpactReport file_impact(const storage::ImportGraph& imports, std::string_view file_path);

// Function impact looks up the callers it walks (and the endpoints) in the
// index; file impact loads the import graph. Each runs inside its INFO span,
// `analyze_function_impact` / `analyze_file_impact`.
qorra_core::AtlasResult<ImpactReport> analyze_function_impact(storage::Repository& repository,
                                                              std::string_view qualified_name);
qorra_core::AtlasResult<ImpactReport> analyze_file_impact(storage::Repository& repository,
                                                          std::string_view file_path);

}  // namespace qorra_atlas::analysis
