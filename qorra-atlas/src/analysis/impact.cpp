/*
 * Builds impact reports for a change to a function or to a file. For a function, it walks back
 * over callers through a CallLookup inside one read transaction, records the direct and the
 * further callers with their files, then adds every endpoint the walk reached as API exposure. For
 * a file, it takes the direct importers from the import graph and the further ones from
 * transitive_importers. Both paths count test files by name, then set the risk level from the
 * counts, and only after that write the summary, because the summary prints the risk.
 */
#include "qorra_atlas/analysis/impact.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <deque>
#include <unordered_set>

#include "index_reads.hpp"
#include "qorra_atlas/analysis/import_graph_queries.hpp"
#include "qorra_core/logging.hpp"
#include "qorra_core/utf8.hpp"

namespace qorra_atlas::analysis {

using qorra_core::AtlasResult;
using storage::ImportGraph;

namespace {

// Logging target for the spans opened by the two public analyses.
constexpr const char* kTarget = "qorra_atlas";
// Callers found at this depth are recorded but not walked further, so callers up to ten calls away
// are found.
constexpr std::size_t kCallWalkDepth = 10;

// Recounts from zero over every affected item; it runs before endpoint items are added, so those
// never count as test files.
void count_test_files(ImpactReport& report) {
  report.test_files = 0;
  for (const AffectedItem& item : report.affected_items) {
    if (is_test_file(item.file_path)) ++report.test_files;
  }
}

// Lists only nonzero counts: 2 direct callers, no transitive ones and 1 test file give "2 direct
// caller(s), 1 test file(s)". Endpoint counts appear only in function reports.
std::string summary_for(const ImpactReport& report, bool function) {
  std::vector<std::string> parts;
  auto part = [&](std::uint64_t n, std::string_view phrase) {
    if (n > 0) parts.push_back(fmt::format("{} {}", n, phrase));
  };
  if (function) {
    part(report.direct_callers, "direct caller(s)");
    part(report.transitive_callers, "transitive caller(s)");
    part(report.test_files, "test file(s)");
    part(report.api_endpoints, "API endpoint(s)");
  } else {
    part(report.direct_importers, "direct importer(s)");
    part(report.transitive_importers, "transitive importer(s)");
    part(report.test_files, "test file(s)");
  }
  const std::string_view level = risk_level_text(report.risk_level);
  // With nothing to list, the wording changes and the risk level goes in parentheses.
  if (parts.empty()) return fmt::format("Change to '{}' has no detected impact ({})", report.target, level);
  return fmt::format("Change to '{}' affects: {} [Risk: {}]", report.target, fmt::join(parts, ", "), level);
}

AtlasResult<ImpactReport> function_impact(detail::CallLookup& calls, std::string_view qualified_name) {
  ImpactReport report;
  report.target = std::string(qualified_name);

  // Its callers (itself too when it calls itself), then the walk back over
  // callers: breadth first, each name once, never the target, nodes expanded
  // while fewer than ten calls away. The first level is the direct callers.
  auto direct = calls.callers_of(qualified_name);
  // If the first lookup fails, the whole report fails; no partial report is returned.
  if (!direct) return std::unexpected(std::move(direct.error()));
  std::vector<std::string> reached;
  // Seeding the target keeps it out of `reached` even when a chain of callers loops back to it.
  std::unordered_set<std::string> seen{std::string(qualified_name)};
  // Holds indexes into `reached` rather than views, because `reached` grows and may reallocate
  // while the queue is in use.
  std::deque<std::pair<std::size_t, std::size_t>> queue;  // (position in reached, depth)
  // Each caller not seen before is appended once and queued one level deeper than the node that
  // found it.
  auto visit = [&](const std::vector<std::string>& callers, std::size_t depth) {
    for (const std::string& caller : callers) {
      if (!seen.insert(caller).second) continue;
      reached.push_back(caller);
      queue.emplace_back(reached.size() - 1, depth);
    }
  };
  visit(*direct, 1);
  while (!queue.empty()) {
    auto [position, depth] = queue.front();
    queue.pop_front();
    // Nodes at the depth limit stay in `reached` but are not expanded.
    if (depth >= kCallWalkDepth) continue;
    // A copy: the statement keeps the bound text while `visit` may grow `reached`.
    auto callers = calls.callers_of(std::string(reached[position]));
    if (!callers) return std::unexpected(std::move(callers.error()));
    visit(*callers, depth + 1);
  }

  const std::unordered_set<std::string_view> direct_set(direct->begin(), direct->end());
  // The file of each caller comes from CallLookup::file_of. Direct callers get distance 1, and
  // every other caller gets distance 2 whatever its real depth.
  auto add_caller = [&](const std::string& caller, ImpactType type, std::uint32_t distance) -> AtlasResult<void> {
    auto file = calls.file_of(caller);
    if (!file) return std::unexpected(std::move(file.error()));
    report.affected_items.push_back({caller, std::move(*file), type, distance});
    return {};
  };
  for (const std::string& caller : *direct) {
    if (auto added = add_caller(caller, ImpactType::DirectCaller, 1); !added) return std::unexpected(added.error());
  }
  // When the function calls itself, it is one of its own direct callers and is counted here.
  report.direct_callers = direct->size();
  for (const std::string& caller : reached) {
    // `reached` begins with the direct callers, so they are skipped here to list each name only
    // once.
    if (direct_set.contains(caller)) continue;
    if (auto added = add_caller(caller, ImpactType::TransitiveCaller, 2); !added) {
      return std::unexpected(added.error());
    }
    ++report.transitive_callers;
  }
  count_test_files(report);

  // An endpoint reaches the target through at most ten calls exactly when the
  // walk back from the target (same edges, same depth limit) reaches it.
  auto endpoints = calls.endpoints();
  if (!endpoints) return std::unexpected(std::move(endpoints.error()));
  const std::unordered_set<std::string_view> reaches(reached.begin(), reached.end());
  for (const Artifact& endpoint : *endpoints) {
    // The target itself is never in `reached`, so an endpoint that is the target is not listed as
    // exposed.
    if (!reaches.contains(endpoint.qualified_name)) continue;
    report.affected_items.push_back({endpoint.qualified_name, qorra_core::path_display(endpoint.file_path),
                                     ImpactType::ApiExposure, 0});
    ++report.api_endpoints;
  }

  // The risk must be set first: summary_for prints it.
  report.risk_level = risk_level_for(report);
  report.summary = summary_for(report, /*function=*/true);
  return report;
}

}  // namespace

// Any value outside the five cases falls through to "direct_caller".
std::string_view impact_type_text(ImpactType type) {
  switch (type) {
    case ImpactType::DirectCaller: return "direct_caller";
    case ImpactType::TransitiveCaller: return "transitive_caller";
    case ImpactType::DirectImporter: return "direct_importer";
    case ImpactType::TransitiveImporter: return "transitive_importer";
    case ImpactType::ApiExposure: return "api_exposure";
  }
  return "direct_caller";
}

// Any value outside the five cases falls through to "none".
std::string_view risk_level_text(RiskLevel level) {
  switch (level) {
    case RiskLevel::None: return "none";
    case RiskLevel::Low: return "low";
    case RiskLevel::Medium: return "medium";
    case RiskLevel::High: return "high";
    case RiskLevel::Critical: return "critical";
  }
  return "none";
}

// A plain substring test anywhere in the path, so "pkg/test_api/util.py" counts as a test file, as
// does "api_test.py".
bool is_test_file(std::string_view path) {
  return path.find("test_") != std::string_view::npos || path.find("_test.py") != std::string_view::npos;
}

// Checked in order: any endpoint gives Critical whatever the counts; then 10 or more callers or
// importers give High, 3 to 9 give Medium, and 1 or 2 give Low. For example, 4 direct importers
// give Medium.
RiskLevel risk_level_for(const ImpactReport& r) {
  const std::uint64_t callers = r.direct_callers + r.transitive_callers;
  const std::uint64_t importers = r.direct_importers + r.transitive_importers;
  if (r.api_endpoints > 0) return RiskLevel::Critical;
  if (callers >= 10 || importers >= 10) return RiskLevel::High;
  if (callers >= 3 || importers >= 3) return RiskLevel::Medium;
  if (callers > 0 || importers > 0) return RiskLevel::Low;
  return RiskLevel::None;
}

// Never fails: a file that nobody imports gives an empty report at risk None.
ImpactReport file_impact(const ImportGraph& imports, std::string_view file_path) {
  ImpactReport report;
  report.target = std::string(file_path);

  std::unordered_set<std::string_view> direct;
  if (auto it = imports.importers_by_target.find(file_path); it != imports.importers_by_target.end()) {
    for (const std::string& importer : it->second) {
      direct.insert(importer);
      // An importer is a file, so its path serves as both the item name and its file.
      report.affected_items.push_back({importer, importer, ImpactType::DirectImporter, 1});
      ++report.direct_importers;
    }
  }
  // The walk's results include the direct importers again; those are skipped, and every other
  // importer gets distance 2.
  for (std::string& importer : transitive_importers(imports, file_path)) {
    if (direct.contains(importer)) continue;
    report.affected_items.push_back({importer, importer, ImpactType::TransitiveImporter, 2});
    ++report.transitive_importers;
  }
  count_test_files(report);

  report.risk_level = risk_level_for(report);
  report.summary = summary_for(report, /*function=*/false);
  return report;
}

AtlasResult<ImpactReport> analyze_function_impact(storage::Repository& repository,
                                                  std::string_view qualified_name) {
  qorra_core::logging::Span span(kTarget, "analyze_function_impact", {{"qualified_name", qualified_name}});
  // One read transaction, so every lookup sees the same state of the index.
  auto snapshot = storage::Transaction::begin(repository.connection());
  if (!snapshot) {
    return std::unexpected(qorra_core::AtlasError::database("transaction", std::move(snapshot.error().message)));
  }
  auto calls = detail::CallLookup::open(repository);
  if (!calls) return std::unexpected(std::move(calls.error()));
  return function_impact(*calls, qualified_name);
}

AtlasResult<ImpactReport> analyze_file_impact(storage::Repository& repository, std::string_view file_path) {
  qorra_core::logging::Span span(kTarget, "analyze_file_impact", {{"file_path", file_path}});
  // The whole import graph is loaded on each call.
  auto imports = repository.load_imports();
  if (!imports) return std::unexpected(std::move(imports.error()));
  return file_impact(*imports, file_path);
}

}  // namespace qorra_atlas::analysis
