// What the dependency analysis needs of the files a rescan keeps, read back
// from their rows inside the scan's transaction: only the rows it can use,
// so a rescan costs about what changed, not what the index holds.
#include <fmt/format.h>

#include <unordered_set>

#include "qorra_atlas/parser/fastapi_dependencies.hpp"
#include "scan_artifacts.hpp"
#include "../storage/repository_internal.hpp"

namespace qorra_atlas {

using qorra_core::AtlasResult;
using storage::SqlResult;

AtlasResult<void> load_kept_analysis_inputs(storage::Repository& repository, ScanArtifacts& artifacts,
                                            const std::vector<std::string>& subject_files,
                                            const std::function<bool(const std::string&)>& kept,
                                            std::vector<CallEdge>& exception_calls) {
  auto& connection = repository.connection();
  auto done = [&]() -> SqlResult<void> {
    std::unordered_set<std::string> subject_names;
    std::vector<std::string> subject_symbols;  // parallel to subject_names' insertion
    std::vector<std::string> subject_qualified;
    {
      // The whole rows of the subjects only (the check below is the one that decides).
      auto stmt = connection.prepare(
          fmt::format("SELECT {} FROM artifacts WHERE file_path = ?1 AND (kind = ?2 OR direct_dependencies <> '[]')",
                      storage::kArtifactColumns));
      QORRA_SQL_TRY(stmt);
      for (const auto& file : subject_files) {
        QORRA_SQL_TRY(stmt->bind_all(file, artifact_kind_text(ArtifactKind::Endpoint)));
        for (;;) {
          auto row = stmt->step();
          QORRA_SQL_TRY(row);
          if (!*row) break;
          auto artifact = storage::row_to_artifact(*stmt);
          QORRA_SQL_TRY(artifact);
          if (artifact->direct_dependencies.empty() && artifact->kind != ArtifactKind::Endpoint) continue;
          subject_names.insert(artifact->qualified_name);
          subject_symbols.push_back(artifact->symbol_name);
          subject_qualified.push_back(artifact->qualified_name);
          artifacts.add_stored_subject(std::move(*artifact));
        }
        QORRA_SQL_TRY(stmt->reset());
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
      auto stmt =
          connection.prepare("SELECT qualified_name, module_path, file_path FROM artifacts WHERE symbol_name = ?1");
      QORRA_SQL_TRY(stmt);
      for (const auto& symbol : symbols) {
        QORRA_SQL_TRY(stmt->bind_all(symbol));
        for (;;) {
          auto row = stmt->step();
          QORRA_SQL_TRY(row);
          if (!*row) break;
          auto qualified = stmt->column_text(0);
          QORRA_SQL_TRY(qualified);
          auto module = stmt->column_text(1);
          QORRA_SQL_TRY(module);
          auto file = stmt->column_text(2);
          QORRA_SQL_TRY(file);
          if (!kept(std::string(*file)) || subject_names.contains(std::string(*qualified))) continue;
          artifacts.add_stored_name(symbol, *qualified, *module);
          targets.emplace_back(*qualified);
        }
        QORRA_SQL_TRY(stmt->reset());
      }
    }
    {
      auto stmt = connection.prepare(
          "SELECT callee_qualified_name, caller_file, line_number FROM calls WHERE caller_qualified_name = ?1");
      QORRA_SQL_TRY(stmt);
      std::unordered_set<std::string_view> asked;
      for (const auto& caller : targets) {
        if (!asked.insert(caller).second) continue;
        QORRA_SQL_TRY(stmt->bind_all(caller));
        for (;;) {
          auto row = stmt->step();
          QORRA_SQL_TRY(row);
          if (!*row) break;
          auto callee = stmt->column_text(0);
          QORRA_SQL_TRY(callee);
          auto file = stmt->column_text(1);
          QORRA_SQL_TRY(file);
          auto line = stmt->column_i64(2);
          QORRA_SQL_TRY(line);
          // The analysis reads a call's caller and callee only.
          CallEdge edge;
          edge.caller_qualified_name = caller;
          edge.callee_qualified_name = std::string(*callee);
          edge.caller_file = std::string(*file);
          edge.line_number = *line;
          if (kept(edge.caller_file) && parser::is_http_exception_call(edge)) exception_calls.push_back(std::move(edge));
        }
        QORRA_SQL_TRY(stmt->reset());
      }
    }
    return {};
  }();
  if (!done) return storage::detail::fail("load_kept_analysis_inputs", done);
  return {};
}

}  // namespace qorra_atlas
