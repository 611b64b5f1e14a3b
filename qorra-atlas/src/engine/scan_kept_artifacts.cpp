// What the dependency analysis needs of the files a rescan keeps, read back
// from their rows inside the scan's transaction: only the rows it can use,
// so a rescan costs about what changed, not what the index holds.
#include <unordered_set>

#include "qorra_atlas/parser/fastapi_dependencies.hpp"
#include "qorra_atlas/storage/scan_records.hpp"
#include "scan_artifacts.hpp"

namespace qorra_atlas {

using qorra_core::AtlasResult;

AtlasResult<void> load_kept_analysis_inputs(storage::Repository& repository, ScanArtifacts& artifacts,
                                            const std::vector<std::string>& subject_files,
                                            const std::function<bool(const std::string&)>& kept,
                                            std::vector<CallEdge>& exception_calls) {
  std::unordered_set<std::string> subject_names;
  std::vector<std::string> subject_symbols;  // parallel to subject_names' insertion
  std::vector<std::string> subject_qualified;
  {
    // The rows that may be subjects; the check below is the one that decides.
    auto stored = storage::endpoints_and_dependents_of(repository, subject_files);
    if (!stored) return std::unexpected(std::move(stored.error()));
    for (auto& artifact : *stored) {
      if (artifact.direct_dependencies.empty() && artifact.kind != ArtifactKind::Endpoint) continue;
      subject_names.insert(artifact.qualified_name);
      subject_symbols.push_back(artifact.symbol_name);
      subject_qualified.push_back(artifact.qualified_name);
      artifacts.add_stored_subject(std::move(artifact));
    }
  }
  // Without a dependency text nothing is resolved, and no call is looked at.
  const std::vector<std::string> symbols = artifacts.dependency_symbols();
  if (symbols.empty()) return {};
  const std::unordered_set<std::string_view> wanted(symbols.begin(), symbols.end());
  // The names a dependency text can resolve to; the callers among them
  // whose calls of HTTPException the analysis looks at.
  std::vector<std::string> targets = artifacts.parsed_names_with_symbol(symbols);
  for (std::size_t i = 0; i < subject_qualified.size(); ++i) {
    if (wanted.contains(subject_symbols[i])) targets.push_back(subject_qualified[i]);
  }
  {
    auto named = storage::artifacts_with_symbols(repository, symbols);
    if (!named) return std::unexpected(std::move(named.error()));
    for (const auto& row : *named) {
      if (!kept(row.file_path) || subject_names.contains(row.qualified_name)) continue;
      artifacts.add_stored_name(row.symbol_name, row.qualified_name, row.module_path);
      targets.push_back(row.qualified_name);
    }
  }
  std::vector<std::string> callers;
  {
    std::unordered_set<std::string_view> asked;
    for (const auto& caller : targets) {
      if (asked.insert(caller).second) callers.push_back(caller);
    }
  }
  auto calls = storage::calls_by_callers(repository, callers);
  if (!calls) return std::unexpected(std::move(calls.error()));
  // The analysis reads a call's caller and callee only.
  for (auto& edge : *calls) {
    if (kept(edge.caller_file) && parser::is_http_exception_call(edge)) exception_calls.push_back(std::move(edge));
  }
  return {};
}

}  // namespace qorra_atlas
