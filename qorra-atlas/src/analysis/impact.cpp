#include "qorra_atlas/analysis/impact.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unordered_set>

#include "qorra_atlas/analysis/import_graph_queries.hpp"
#include "qorra_core/logging.hpp"
#include "qorra_core/utf8.hpp"

namespace qorra_atlas::analysis {

using qorra_core::AtlasResult;
using storage::CallGraph;
using storage::ImportGraph;

namespace {

constexpr const char* kTarget = "qorra_atlas";
constexpr std::size_t kCallWalkDepth = 10;

// The file of a caller: that of the first edge, in stored order, in which the
// name stands as caller or as callee (as callee, the edge's caller's file).
std::string resolve_file_for_name(const CallGraph& calls, std::string_view name) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t first = kNone;
  if (auto it = calls.edge_indices_by_caller.find(name); it != calls.edge_indices_by_caller.end()) {
    first = it->second.front();
  }
  if (auto it = calls.edge_indices_by_callee.find(name); it != calls.edge_indices_by_callee.end()) {
    first = std::min(first, it->second.front());
  }
  return first == kNone ? std::string() : calls.edges[first].caller_file;
}

void count_test_files(ImpactReport& report) {
  report.test_files = 0;
  for (const AffectedItem& item : report.affected_items) {
    if (is_test_file(item.file_path)) ++report.test_files;
  }
}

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
  if (parts.empty()) return fmt::format("Change to '{}' has no detected impact ({})", report.target, level);
  return fmt::format("Change to '{}' affects: {} [Risk: {}]", report.target, fmt::join(parts, ", "), level);
}

}  // namespace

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

bool is_test_file(std::string_view path) {
  return path.find("test_") != std::string_view::npos || path.find("_test.py") != std::string_view::npos;
}

RiskLevel risk_level_for(const ImpactReport& r) {
  const std::uint64_t callers = r.direct_callers + r.transitive_callers;
  const std::uint64_t importers = r.direct_importers + r.transitive_importers;
  if (r.api_endpoints > 0) return RiskLevel::Critical;
  if (callers >= 10 || importers >= 10) return RiskLevel::High;
  if (callers >= 3 || importers >= 3) return RiskLevel::Medium;
  if (callers > 0 || importers > 0) return RiskLevel::Low;
  return RiskLevel::None;
}

ImpactReport function_impact(const CallGraph& calls, std::span<const Artifact> artifacts,
                             std::string_view qualified_name) {
  ImpactReport report;
  report.target = std::string(qualified_name);

  std::unordered_set<std::string_view> direct;
  if (auto it = calls.callers_by_callee.find(qualified_name); it != calls.callers_by_callee.end()) {
    for (const std::string& caller : it->second) {
      direct.insert(caller);
      report.affected_items.push_back(
          {caller, resolve_file_for_name(calls, caller), ImpactType::DirectCaller, 1});
    }
  }
  report.direct_callers = direct.size();

  const std::vector<std::string> reaching = calls.transitive_callers(qualified_name, kCallWalkDepth);
  for (const std::string& caller : reaching) {
    if (direct.contains(caller)) continue;
    report.affected_items.push_back(
        {caller, resolve_file_for_name(calls, caller), ImpactType::TransitiveCaller, 2});
    ++report.transitive_callers;
  }
  count_test_files(report);

  // An endpoint reaches the target through at most ten calls exactly when the
  // walk back from the target over callers (same edges, same depth limit)
  // reaches the endpoint, so one backward walk answers for every endpoint.
  const std::unordered_set<std::string_view> reaches(reaching.begin(), reaching.end());
  for (const Artifact& artifact : artifacts) {
    if (artifact.kind != ArtifactKind::Endpoint || !reaches.contains(artifact.qualified_name)) continue;
    report.affected_items.push_back({artifact.qualified_name, qorra_core::path_display(artifact.file_path),
                                     ImpactType::ApiExposure, 0});
    ++report.api_endpoints;
  }

  report.risk_level = risk_level_for(report);
  report.summary = summary_for(report, /*function=*/true);
  return report;
}

ImpactReport file_impact(const ImportGraph& imports, std::string_view file_path) {
  ImpactReport report;
  report.target = std::string(file_path);

  std::unordered_set<std::string_view> direct;
  if (auto it = imports.importers_by_target.find(file_path); it != imports.importers_by_target.end()) {
    for (const std::string& importer : it->second) {
      direct.insert(importer);
      report.affected_items.push_back({importer, importer, ImpactType::DirectImporter, 1});
      ++report.direct_importers;
    }
  }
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
  auto calls = repository.load_call_graph();
  if (!calls) return std::unexpected(std::move(calls.error()));
  auto artifacts = repository.load_artifacts();
  if (!artifacts) return std::unexpected(std::move(artifacts.error()));
  return function_impact(*calls, *artifacts, qualified_name);
}

AtlasResult<ImpactReport> analyze_file_impact(storage::Repository& repository, std::string_view file_path) {
  qorra_core::logging::Span span(kTarget, "analyze_file_impact", {{"file_path", file_path}});
  auto imports = repository.load_imports();
  if (!imports) return std::unexpected(std::move(imports.error()));
  return file_impact(*imports, file_path);
}

}  // namespace qorra_atlas::analysis
