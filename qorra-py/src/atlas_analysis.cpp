// The Atlas methods over the code-intelligence analyses; their results are
// built key by key.
#include "atlas_analysis.hpp"

#include "atlas_analysis_texts.hpp"
#include "atlas_texts.hpp"
#include "dict_builder.hpp"
#include "qorra_atlas/analysis/duplicates.hpp"
#include "qorra_atlas/analysis/impact.hpp"
#include "qorra_atlas/analysis/import_graph_queries.hpp"
#include "qorra_atlas/analysis/patterns.hpp"
#include "qorra_core/logging.hpp"
#include "qorra_native/core_error.hpp"

namespace qorra_native::atlas_analysis {

namespace analysis = qorra_atlas::analysis;
namespace t = atlas_analysis_texts;
using qorra_atlas::Atlas;
using qorra_core::PyRef;

namespace {

using atlas_texts::kLogTarget;

// Lists of texts, and lists of such lists, as they are.
constexpr auto plain = [](const auto& value) { return py_value(value); };

// The enum-like pattern_type goes through pattern_type_text to become text. The other fields go
// into the dict as they are.
PyRef pattern_to_py(const analysis::DetectedPattern& p) {
  return DictBuilder()
      .add("pattern_type", analysis::pattern_type_text(p.pattern_type))
      .add("name", p.name)
      .add("file_path", p.file_path)
      .add("confidence", p.confidence)
      .add("artifacts", p.artifacts)
      .add("indicators", p.indicators)
      .add("explanation", p.explanation)
      .finish();
}

// with_line_number is true for function impact and false for file impact. Only function reports
// therefore carry the "line_number" key.
PyRef impact_item_to_py(const analysis::AffectedItem& item, bool with_line_number) {
  DictBuilder d;
  d.add("qualified_name", item.qualified_name)
      .add("file_path", item.file_path)
      .add("impact_type", analysis::impact_type_text(item.impact_type))
      .add("distance", item.distance);
  // Call sites are not resolved to a line: function impact keeps the key, as None.
  if (with_line_number) d.add("line_number", std::nullopt);
  return d.finish();
}

// Function reports use caller keys and include api_endpoints. The file report below uses importer
// keys instead and has no api_endpoints. Both share target, risk_level, test_files, summary and
// affected_items.
PyRef function_impact_to_py(const analysis::ImpactReport& r) {
  return DictBuilder()
      .add("target", r.target)
      .add("risk_level", analysis::risk_level_text(r.risk_level))
      .add("direct_callers", r.direct_callers)
      .add("transitive_callers", r.transitive_callers)
      .add("test_files", r.test_files)
      .add("api_endpoints", r.api_endpoints)
      .add("summary", r.summary)
      .add("affected_items",
           [&] { return py_list(r.affected_items, [](const auto& item) { return impact_item_to_py(item, true); }); })
      .finish();
}

PyRef file_impact_to_py(const analysis::ImpactReport& r) {
  return DictBuilder()
      .add("target", r.target)
      .add("risk_level", analysis::risk_level_text(r.risk_level))
      .add("direct_importers", r.direct_importers)
      .add("transitive_importers", r.transitive_importers)
      .add("test_files", r.test_files)
      .add("summary", r.summary)
      .add("affected_items",
           [&] { return py_list(r.affected_items, [](const auto& item) { return impact_item_to_py(item, false); }); })
      .finish();
}

// The two matched artifacts appear side by side as the _a and _b keys. match_type becomes text
// through match_type_text.
PyRef duplicate_to_py(const analysis::DuplicateMatch& m) {
  return DictBuilder()
      .add("artifact_a", m.artifact_a)
      .add("artifact_b", m.artifact_b)
      .add("file_a", m.file_a)
      .add("file_b", m.file_b)
      .add("lines_a", m.lines_a)
      .add("lines_b", m.lines_b)
      .add("similarity", m.similarity)
      .add("match_type", analysis::match_type_text(m.match_type))
      .add("suggestion", m.suggestion)
      .finish();
}

}  // namespace

// The pattern count is logged only when the whole list was built, so a conversion failure returns
// null without a log line.
PyRef detect_patterns(Atlas& atlas, const Args&) {
  return to_py_or_raise(analysis::detect_patterns(atlas.repository()), [](const auto& patterns) {
    PyRef list = py_list(patterns, pattern_to_py);
    if (list) QORRA_INFO(kLogTarget, t::kPatternDetectionComplete, {"pattern_count", patterns.size()});
    return list;
  });
}

// Calls load_patterns instead of detect_patterns. The dicts have the same shape because both go
// through pattern_to_py.
PyRef get_patterns(Atlas& atlas, const Args&) {
  return to_py_or_raise(analysis::load_patterns(atlas.repository()),
                        [](const auto& patterns) { return py_list(patterns, pattern_to_py); });
}

// The function name is passed straight to the engine. An unknown name is reported by the engine's
// error, raised through to_py_or_raise.
PyRef analyze_function_impact(Atlas& atlas, const Args& args) {
  auto name = args.str(0);
  if (!name) return {};
  return to_py_or_raise(analysis::analyze_function_impact(atlas.repository(), *name), function_impact_to_py);
}

PyRef analyze_file_impact(Atlas& atlas, const Args& args) {
  auto path = args.str(0);
  if (!path) return {};
  return to_py_or_raise(analysis::analyze_file_impact(atlas.repository(), *path), file_impact_to_py);
}

// The engine result is converted with plain as it is, as it is in get_dependencies and
// detect_cycles.
PyRef get_dependents(Atlas& atlas, const Args& args) {
  auto path = args.str(0);
  if (!path) return {};
  return to_py_or_raise(analysis::get_dependents(atlas.repository(), *path), plain);
}

PyRef get_dependencies(Atlas& atlas, const Args& args) {
  auto path = args.str(0);
  if (!path) return {};
  return to_py_or_raise(analysis::get_dependencies(atlas.repository(), *path), plain);
}

// Each match becomes one dict through duplicate_to_py. The list keeps the order in which the
// engine returned the matches.
PyRef find_duplicates(Atlas& atlas, const Args&) {
  return to_py_or_raise(analysis::find_duplicates(atlas.repository()),
                        [](const auto& matches) { return py_list(matches, duplicate_to_py); });
}

PyRef detect_cycles(Atlas& atlas, const Args&) {
  return to_py_or_raise(analysis::detect_cycles(atlas.repository()), plain);
}

}  // namespace qorra_native::atlas_analysis
