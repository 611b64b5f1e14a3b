// Class Atlas: the Python face of the code index, and its member table. Each
// method adapts one engine operation: arguments in, engine call, result
// converted, engine errors raised through to_py_or_raise (core_error.hpp).
// The methods over the analyses are in atlas_analysis.cpp and
// atlas_fastapi.cpp.
#include <sys/stat.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "atlas_analysis.hpp"
#include "atlas_analysis_texts.hpp"
#include "atlas_texts.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "dict_builder.hpp"
#include "qorra_atlas/atlas.hpp"
#include "qorra_atlas/span_json.hpp"
#include "qorra_core/logging.hpp"
#include "qorra_core/utf8.hpp"
#include "qorra_native/bound_class.hpp"
#include "qorra_native/core_error.hpp"
#include "qorra_native/module_util.hpp"

namespace qorra_native {
namespace {

namespace t = atlas_texts;
namespace at = atlas_analysis_texts;
using qorra_atlas::Atlas;
using qorra_core::CoreError;
using qorra_core::PyRef;

// The conversion goes through JSON: span_hits_to_json builds the document and json_document_to_py
// turns it into Python values. A hit therefore has whatever shape its JSON form has.
PyRef hits_to_py(const std::vector<qorra_atlas::SpanHit>& hits) {
  return json_document_to_py(qorra_atlas::span_hits_to_json(hits));
}

// Constructor body. A null return means a Python exception is set. The root must exist on disk
// before Atlas::create runs. A failure inside create is raised through raise_engine.
std::unique_ptr<Atlas> make(const Args& args) {
  auto root = args.str(0);
  if (!root) return nullptr;
  const std::string root_text(*root);
  struct stat st{};
  // A text with an embedded NUL is refused before stat, since c_str() would cut it short and stat
  // a different path. Both this case and a failed stat raise project_not_found.
  if (root_text.find('\0') != std::string::npos || ::stat(root_text.c_str(), &st) != 0) {
    raise(CoreError::project_not_found(root_text));
    return nullptr;
  }
  auto atlas = Atlas::create(root_text);
  if (!atlas) {
    raise_engine(std::move(atlas.error()));
    return nullptr;
  }
  QORRA_INFO(t::kLogTarget, t::kAtlasInitialized, {"project", root_text});
  return std::make_unique<Atlas>(std::move(*atlas));
}

// For example, a root shown as 'proj' gives Atlas(project_root='proj'). Because the class sets
// str_is_repr, str() gives the same text.
PyRef show(Atlas& atlas) {
  return to_py(fmt::format("Atlas(project_root='{}')", qorra_core::path_display(atlas.root())));
}

PyRef project_root(Atlas& atlas) { return to_py(qorra_core::path_display(atlas.root())); }

// The counts appear twice. Under "stats" they include files_skipped, files_cached and the counts
// per kind. At the top level they are repeated without those three, next to duration_ms and
// failed_files. The lambdas are passed to add in place of values to build the nested dicts and the
// list.
PyRef scan_to_py(const qorra_atlas::ScanResult& result) {
  const auto& s = result.stats;
  auto by_kind = [&] {
    DictBuilder d;
    for (const auto& [kind, n] : s.artifacts_by_kind) d.add(kind.c_str(), n);
    return d.finish();
  };
  auto failed_file = [](const qorra_atlas::FailedFile& f) {
    return DictBuilder().add("path", qorra_core::path_display(f.path)).add("error", f.error).finish();
  };
  PyRef out = DictBuilder()
                  .add("stats",
                       [&] {
                         return DictBuilder()
                             .add("files_scanned", s.files_scanned)
                             .add("files_parsed", s.files_parsed)
                             .add("files_failed", s.files_failed)
                             .add("files_skipped", s.files_skipped)
                             .add("files_cached", s.files_cached)
                             .add("artifacts_found", s.artifacts_found)
                             .add("artifacts_by_kind", by_kind)
                             .finish();
                       })
                  .add("artifacts_found", s.artifacts_found)
                  .add("files_scanned", s.files_scanned)
                  .add("files_parsed", s.files_parsed)
                  .add("files_failed", s.files_failed)
                  .add("duration_ms", result.duration_ms)
                  .add("failed_files", [&] { return py_list(result.failed_files, failed_file); })
                  .finish();
  // A failure in any part leaves the dict null with its exception set. It returns before the
  // completion log, so a failed conversion logs nothing.
  if (!out) return {};
  QORRA_INFO(t::kLogTarget, t::kScanComplete, {"artifacts", s.artifacts_found}, {"files", s.files_scanned});
  return out;
}

// to_py_or_raise converts a successful engine result with scan_to_py and raises the engine error
// otherwise. Every method below follows this pattern.
PyRef scan(Atlas& atlas, const Args&) { return to_py_or_raise(atlas.scan(), scan_to_py); }

PyRef search(Atlas& atlas, const Args& args) {
  auto query = args.str(0);
  if (!query) return {};
  // An omitted or None limit becomes 100; only a value that cannot be read as u64 fails.
  auto limit = args.u64_or(1, 100);
  if (!limit) return {};
  // The log is written inside the converter, so it appears only when the search succeeded.
  return to_py_or_raise(atlas.search(*query, *limit), [&](const auto& found) {
    QORRA_DEBUG(t::kLogTarget, t::kSearchCompleted, {"query", *query}, {"results", found.size()});
    return artifact_to_dict(found);
  });
}

PyRef search_by_feature(Atlas& atlas, const Args& args) {
  auto feature = args.str(0);
  if (!feature) return {};
  return to_py_or_raise(atlas.search_by_feature(*feature), [&](const auto& found) {
    QORRA_DEBUG(t::kLogTarget, t::kFeatureSearchCompleted, {"feature", *feature}, {"results", found.size()});
    return artifact_to_dict(found);
  });
}

PyRef count(Atlas& atlas, const Args&) {
  return to_py_or_raise(atlas.repository().count_artifacts(), [](std::int64_t n) { return py_value(n); });
}

// Makes two engine calls, and each raises on its own failure before the dict is built. status is
// "needs_scan" when the count is 0 and "healthy" otherwise. For example, a fresh index with 0
// artifacts reports "needs_scan".
PyRef health(Atlas& atlas, const Args&) {
  auto n = atlas.repository().count_artifacts();
  if (!n) return raise_engine(std::move(n.error()));
  auto last = atlas.last_scan_time();
  if (!last) return raise_engine(std::move(last.error()));
  return DictBuilder()
      .add("artifact_count", *n)
      .add("last_scan", *last)
      .add("db_path", qorra_core::path_display(atlas.db_path()))
      .add("status", *n > 0 ? "healthy" : "needs_scan")
      .finish();
}

// The limit defaults to 10. Each returned path is converted to its display text.
PyRef glob_python_files(Atlas& atlas, const Args& args) {
  auto pattern = args.str(0);
  if (!pattern) return {};
  auto limit = args.u64_or(1, 10);
  if (!limit) return {};
  return to_py_or_raise(atlas.glob_python_files(*pattern, *limit), [](const auto& paths) {
    return py_list(paths, [](const std::filesystem::path& p) { return py_value(qorra_core::path_display(p)); });
  });
}

PyRef grep_spans(Atlas& atlas, const Args& args) {
  auto query = args.str(0);
  if (!query) return {};
  auto limit = args.u64_or(1, 10);
  if (!limit) return {};
  // opt_str gives a nested result: the outer failure is a wrong type, and an inner empty value
  // means no glob. A given glob is copied into an owned std::string because grep_spans takes
  // std::optional<std::string>.
  auto glob = args.opt_str(2);
  if (!glob) return {};
  std::optional<std::string> path_glob;
  if (*glob) path_glob = std::string(**glob);
  return to_py_or_raise(atlas.grep_spans(*query, *limit, path_glob), hits_to_py);
}

// line_start and line_end are required, and max_bytes defaults to 8192. The span text is returned
// as one Python string.
PyRef read_span(Atlas& atlas, const Args& args) {
  auto file_path = args.str(0);
  if (!file_path) return {};
  auto line_start = args.u64(1);
  if (!line_start) return {};
  auto line_end = args.u64(2);
  if (!line_end) return {};
  auto max_bytes = args.u64_or(3, 8192);
  if (!max_bytes) return {};
  return to_py_or_raise(atlas.read_span(*file_path, *line_start, *line_end, *max_bytes),
                        [](const std::string& text) { return py_value(text); });
}

// Like grep_spans, its hits go through hits_to_py and the limit defaults to 10. It is registered
// as Exclusive, though.
PyRef search_spans(Atlas& atlas, const Args& args) {
  auto query = args.str(0);
  if (!query) return {};
  auto limit = args.u64_or(1, 10);
  if (!limit) return {};
  return to_py_or_raise(atlas.search_spans(*query, *limit), hits_to_py);
}

// Members in the class's order: Python lists them (dir, help) as defined here.
constexpr Member kMembers[] = {
    method<Atlas, &scan>("scan", t::kScanDoc, Borrow::Exclusive),
    method<Atlas, &search>("search", t::kSearchDoc, Borrow::Exclusive),
    method<Atlas, &search_by_feature>("search_by_feature", t::kSearchByFeatureDoc, Borrow::Exclusive),
    method<Atlas, &count>("count", t::kCountDoc, Borrow::Shared),
    method<Atlas, &health>("health", t::kHealthDoc, Borrow::Shared),
    property<Atlas, &project_root>("project_root", t::kProjectRootDoc),
    method<Atlas, &atlas_analysis::detect_patterns>("detect_patterns", at::kDetectPatternsDoc, Borrow::Shared),
    method<Atlas, &atlas_analysis::get_patterns>("get_patterns", at::kGetPatternsDoc, Borrow::Shared),
    method<Atlas, &atlas_analysis::analyze_function_impact>("analyze_function_impact", at::kAnalyzeFunctionImpactDoc,
                                                            Borrow::Shared),
    method<Atlas, &atlas_analysis::analyze_file_impact>("analyze_file_impact", at::kAnalyzeFileImpactDoc,
                                                        Borrow::Shared),
    method<Atlas, &atlas_analysis::get_dependents>("get_dependents", at::kGetDependentsDoc, Borrow::Shared),
    method<Atlas, &atlas_analysis::get_dependencies>("get_dependencies", at::kGetDependenciesDoc, Borrow::Shared),
    method<Atlas, &atlas_analysis::find_duplicates>("find_duplicates", at::kFindDuplicatesDoc, Borrow::Shared),
    method<Atlas, &atlas_analysis::detect_cycles>("detect_cycles", at::kDetectCyclesDoc, Borrow::Shared),
    method<Atlas, &glob_python_files>("glob_python_files", t::kGlobDoc, Borrow::Shared),
    method<Atlas, &grep_spans>("grep_spans", t::kGrepDoc, Borrow::Shared),
    method<Atlas, &read_span>("read_span", t::kReadSpanDoc, Borrow::Shared),
    method<Atlas, &search_spans>("search_spans", t::kSearchSpansDoc, Borrow::Exclusive),
    method<Atlas, &atlas_analysis::fastapi_scaling_policy>("fastapi_scaling_policy", at::kFastapiScalingPolicyDoc,
                                                           Borrow::Shared),
    method<Atlas, &atlas_analysis::analyze_fastapi_scaling>("analyze_fastapi_scaling", at::kAnalyzeFastapiScalingDoc,
                                                            Borrow::Exclusive),
    method<Atlas, &atlas_analysis::analyze_fastapi_router_topology>("analyze_fastapi_router_topology",
                                                                    at::kRouterTopologyDoc, Borrow::Exclusive),
    method<Atlas, &atlas_analysis::fastapi_truth_capsule>("fastapi_truth_capsule", at::kTruthCapsuleDoc,
                                                          Borrow::Exclusive),
};

// Sets no .attrs. Each instance owns one Atlas, created by make and released by destroyer<Atlas>
// with the object.
const ClassSpec kAtlasClass{
    .module = "qorra_native",
    .name = "Atlas",
    .doc = t::kClassDoc,
    .thread_name = t::kThreadName,
    .ctor = constructor<Atlas, &make>(),
    .destroy = destroyer<Atlas>(),
    .repr = repr<Atlas, &show>(),
    .str_is_repr = true,
    .members = kMembers,
};

}  // namespace

int register_atlas_class(PyObject* module) { return add_class(module, kAtlasClass); }

}  // namespace qorra_native
