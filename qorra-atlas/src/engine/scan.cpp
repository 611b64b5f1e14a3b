// The scan pipeline: walk, access check, parse, artifacts and edges, store.
//
// A scan leaves the index equal to the project: rows of files that are gone
// (or now ignored or denied) are removed, and each parsed file's artifacts
// and edges are exactly this scan's. A file that fails to parse keeps its
// previous rows. Everything is written in three batch transactions
// (artifacts, import edges, call edges), so a failing scan changes nothing it
// has not finished.
#include <Python.h>

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include <fmt/format.h>

#include "qorra_atlas/atlas.hpp"
#include "qorra_atlas/edges.hpp"
#include "qorra_atlas/git.hpp"
#include "qorra_atlas/parser/artifact.hpp"
#include "qorra_atlas/parser/fastapi_dependencies.hpp"
#include "qorra_atlas/parser/python_ast.hpp"
#include "qorra_atlas/scanner/ignore_filter.hpp"
#include "qorra_atlas/scanner/walker.hpp"
#include "qorra_core/logging.hpp"
#include "qorra_core/utf8.hpp"

namespace qorra_atlas {
namespace fs = std::filesystem;
using qorra_core::AtlasError;
using qorra_core::AtlasResult;

namespace {
constexpr const char* kTarget = "qorra_atlas";
// The batches below are the repository's own writes; their events keep its target.
constexpr const char* kRepositoryTarget = "qorra_atlas::storage::repository";

}  // namespace

// Walks the project as every walker caller does and keeps what the access
// check allows. Shared by the scan and the staleness probe so both look at
// exactly the same files.
AtlasResult<scanner::WalkerConfig> make_walker_config(const Atlas& atlas) {
  auto filter = scanner::IgnoreFilter::create(atlas.root(), atlas.config().atlas.ignore_patterns);
  if (!filter) return std::unexpected(std::move(filter.error()));
  scanner::WalkerConfig config{
      .root = atlas.root(),
      .filter = std::move(*filter),
      .max_file_size = atlas.config().atlas.max_file_size,
      .parallel_workers = atlas.config().atlas.parallel_workers,
      .follow_links = false,
      .include_hidden = false,
  };
  return config;
}

AtlasResult<ScanResult> Atlas::scan() {
  qorra_core::logging::Span span(kTarget, "scan");
  const auto start = std::chrono::steady_clock::now();
  ScanResult result;

  auto walker_config = make_walker_config(*this);
  if (!walker_config) return std::unexpected(std::move(walker_config.error()));

  std::vector<fs::path> kept;
  // The newest time covers the files the staleness probe looks at: walked and
  // allowed by the rules' text (the probe skips the costlier real-path check).
  std::uint64_t newest_mtime = 0;
  scanner::WalkCallbacks callbacks;
  callbacks.on_file = [&](const scanner::WalkedFile& file) {
    const bool allowed = is_path_allowed(file.path);
    if (allowed && file.mtime_secs > 0) {
      newest_mtime = std::max(newest_mtime, static_cast<std::uint64_t>(file.mtime_secs));
    }
    if (!allowed || !access_.is_real_path_allowed(file.path)) {
      QORRA_DEBUG(kTarget, "Skipping file denied by security configuration during scan",
                  {"file", qorra_core::path_display(file.path)});
    } else {
      kept.push_back(file.path);
    }
    return scanner::WalkControl::Continue;
  };
  if (auto walked = scanner::walk_python_files_each(*walker_config, callbacks); !walked) {
    return std::unexpected(std::move(walked.error()));
  }

  QORRA_INFO(kTarget, "Found security-allowed Python files", {"file_count", kept.size()});
  result.stats.files_scanned = kept.size();

  auto parser = parser::PythonParser::create(parser::ParserOptions{.max_file_size = config_.atlas.max_file_size});
  if (!parser) return std::unexpected(std::move(parser.error().error));

  const ModuleMap modules = build_module_map(kept, root_);

  std::vector<Artifact> artifacts;
  std::vector<ImportEdge> imports;
  std::vector<CallEdge> calls;
  // Files whose rows this scan replaces, and the artifacts each one keeps.
  std::vector<std::string> parsed_files;
  std::vector<std::pair<std::string, std::vector<std::string>>> kept_names;
  // Files present in the project now (parsed or failed): their rows stay unless replaced.
  std::unordered_set<std::string> present;
  present.reserve(kept.size());

  for (const auto& path : kept) {
    std::string rel = relative_path_text(root_, path);
    present.insert(rel);
    auto parsed = parser->parse_file(path);
    if (!parsed) {
      if (parsed.error().interrupted) {
        // KeyboardInterrupt / SystemExit: stop here and let it reach the caller.
        return std::unexpected(std::move(parsed.error().error));
      }
      std::string error = parsed.error().error.to_string();
      QORRA_WARN(kTarget, "Failed to parse file", {"file", qorra_core::path_display(path)}, {"error", error});
      ++result.stats.files_failed;
      result.failed_files.push_back(FailedFile{path, std::move(error)});
      continue;
    }
    ++result.stats.files_parsed;
    build_import_edges(rel, parsed->imports, modules, imports);
    build_call_edges(rel, parsed->calls, calls);
    std::vector<Artifact> built = parser::build_artifacts(root_, std::move(*parsed), path);
    std::vector<std::string> names;
    names.reserve(built.size());
    for (auto& artifact : built) {
      result.stats.count_kind(artifact.kind);
      names.push_back(artifact.qualified_name);
      artifacts.push_back(std::move(artifact));
    }
    parsed_files.push_back(rel);
    kept_names.emplace_back(std::move(rel), std::move(names));
  }

  parser::analyze_fastapi_dependencies(artifacts, calls);

  // Files the index holds rows for that the project no longer has (deleted,
  // renamed, now ignored or denied).
  auto indexed = repository_.indexed_files();
  if (!indexed) return std::unexpected(std::move(indexed.error()));
  std::vector<std::string> gone;
  for (auto& file : *indexed) {
    if (!present.contains(file)) gone.push_back(std::move(file));
  }

  {
    auto batch = repository_.begin_batch();
    if (!batch) return std::unexpected(std::move(batch.error()));
    if (auto r = batch->delete_file_rows(gone); !r) return std::unexpected(std::move(r.error()));
    if (auto r = batch->upsert_artifacts(artifacts); !r) return std::unexpected(std::move(r.error()));
    for (const auto& [file, names] : kept_names) {
      if (auto r = batch->delete_stale_artifacts(file, names); !r) return std::unexpected(std::move(r.error()));
    }
    if (auto r = batch->commit(); !r) return std::unexpected(std::move(r.error()));
  }
  QORRA_DEBUG(kRepositoryTarget, "Stored artifacts", {"count", artifacts.size()});
  {
    auto batch = repository_.begin_batch();
    if (!batch) return std::unexpected(std::move(batch.error()));
    if (auto r = batch->delete_file_imports(parsed_files); !r) return std::unexpected(std::move(r.error()));
    if (auto r = batch->store_imports(imports); !r) return std::unexpected(std::move(r.error()));
    if (auto r = batch->commit(); !r) return std::unexpected(std::move(r.error()));
  }
  QORRA_DEBUG(kRepositoryTarget, "Stored imports", {"count", imports.size()});
  {
    auto batch = repository_.begin_batch();
    if (!batch) return std::unexpected(std::move(batch.error()));
    if (auto r = batch->delete_file_calls(parsed_files); !r) return std::unexpected(std::move(r.error()));
    if (auto r = batch->store_call_edges(calls); !r) return std::unexpected(std::move(r.error()));
    if (auto r = batch->commit(); !r) return std::unexpected(std::move(r.error()));
  }
  QORRA_DEBUG(kRepositoryTarget, "Stored call edges", {"count", calls.size()});
  QORRA_INFO(kTarget, "Stored imports and calls", {"import_count", imports.size()}, {"call_count", calls.size()});

  auto stored = repository_.count_artifacts();
  if (!stored) return std::unexpected(std::move(stored.error()));
  const std::uint64_t processed = result.stats.artifacts_found;
  const auto stored_count = static_cast<std::uint64_t>(*stored);
  if (processed > stored_count) {
    QORRA_DEBUG(kTarget, "Some artifacts had duplicate qualified_names and were merged", {"processed", processed},
                {"stored", stored_count}, {"duplicates", processed - stored_count});
  }
  result.stats.artifacts_found = stored_count;

  if (auto r = record_staleness_metadata(newest_mtime); !r) return std::unexpected(std::move(r.error()));
  result.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());

  const auto commit = git_head_commit(root_);
  const auto branch = git_branch_name(root_);
  if (auto r = repository_.record_scan_run(result.stats.artifacts_found, result.stats.files_scanned,
                                           result.stats.files_failed, result.duration_ms, commit, branch);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  QORRA_INFO(kTarget, "Scan complete", {"artifacts", result.stats.artifacts_found},
             {"files_parsed", result.stats.files_parsed}, {"files_failed", result.stats.files_failed},
             {"duration_ms", result.duration_ms});
  return result;
}

}  // namespace qorra_atlas
