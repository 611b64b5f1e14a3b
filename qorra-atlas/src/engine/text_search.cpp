// Work on the project's files as they are on disk, without the index: plain
// text search, span reading and the file glob. Every file opened or reported
// passes the access check, and a file is opened only when where it really
// lies (links resolved) passes it too.
#include <fmt/format.h>

#include "parallel_grep.hpp"

#include "qorra_atlas/atlas.hpp"
#include "qorra_atlas/scanner/glob.hpp"
#include "qorra_atlas/scanner/walker.hpp"
#include "qorra_atlas/text_files.hpp"
#include "qorra_core/logging.hpp"
#include "qorra_core/utf8.hpp"

namespace qorra_atlas {
namespace fs = std::filesystem;
using qorra_core::AtlasError;
using qorra_core::AtlasResult;


namespace {
constexpr const char* kTarget = "qorra_atlas";

AtlasResult<scanner::GlobPattern> compile_glob(const fs::path& root, std::string_view pattern) {
  auto compiled = scanner::GlobPattern::compile(pattern);
  if (!compiled) {
    return std::unexpected(
        AtlasError::walk(root, fmt::format("Invalid glob pattern '{}': {}", pattern, compiled.error().to_string())));
  }
  return std::move(*compiled);
}

bool is_blank(std::string_view text) {
  return qorra_core::trim_unicode_whitespace(qorra_core::utf8_lossy(text)).empty();
}

// Debug form of an optional text: None or Some("...") with escapes.
std::string optional_debug(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(";
  qorra_core::logging::append_debug_text(out, *value);
  out += ')';
  return out;
}

template <class T>
AtlasResult<T> log_failure(AtlasResult<T> result) {
  if (!result) QORRA_ERROR(kTarget, "", {"error", result.error().to_string()});
  return result;
}

}  // namespace

AtlasResult<std::vector<SpanHit>> Atlas::grep_spans(std::string_view query, std::uint64_t limit,
                                                    const std::optional<std::string>& path_glob) {
  return grep_spans_in_span(query, limit, path_glob, false);
}

AtlasResult<std::vector<SpanHit>> Atlas::grep_spans_in_span(std::string_view query, std::uint64_t limit,
                                                            const std::optional<std::string>& path_glob,
                                                            bool skip_unreadable) {
  const std::string glob_debug = optional_debug(path_glob);
  qorra_core::logging::Span span(kTarget, "grep_spans",
                                 {{"path_glob", glob_debug},
                                  {"query", query},
                                  {"limit", limit}});
  return log_failure(grep_spans_inner(query, limit, path_glob, skip_unreadable));
}

AtlasResult<std::vector<SpanHit>> Atlas::grep_spans_inner(std::string_view query, std::uint64_t limit,
                                                          const std::optional<std::string>& path_glob,
                                                          bool skip_unreadable) {
  std::vector<SpanHit> hits;
  if (is_blank(query) || limit == 0) return hits;
  std::optional<scanner::GlobPattern> pattern;
  if (path_glob) {
    auto compiled = compile_glob(root_, *path_glob);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    pattern = std::move(*compiled);
  }
  auto config = scanner::walker_config_for(root_, config_.atlas);
  if (!config) return std::unexpected(std::move(config.error()));

  // Files are read on worker threads while the walk goes on; the hits are
  // then taken in walk order. The whole walk still comes first for the
  // answer, so that its errors are reported whatever the limit.
  ParallelGrep grep(access_, pattern ? &*pattern : nullptr, std::string(query), limit, !skip_unreadable);
  // Checks that log must keep their events on this thread, after the walk's
  // own as ever: the files are then judged here once the walk is done.
  const bool judge_here = checks_log(access_);
  std::vector<fs::path> walked;
  scanner::WalkCallbacks callbacks;
  callbacks.on_file = [&](const scanner::WalkedFile& file) {
    if (judge_here) {
      walked.push_back(file.path);
    } else {
      grep.add(file.path);
    }
    return scanner::WalkControl::Continue;
  };
  if (auto outcome = scanner::walk_python_files_each(*config, callbacks); !outcome) {
    return std::unexpected(std::move(outcome.error()));
  }
  for (fs::path& path : walked) {
    if (is_path_allowed(path)) grep.add(std::move(path));
  }

  std::vector<GrepFileOutcome> outcomes = grep.finish();
  for (GrepFileOutcome& outcome : outcomes) {
    // Denied, outside the path pattern, or a link out of the project or into a denied place.
    if (outcome.passed_over) continue;
    for (const std::uint64_t n : outcome.lines) {
      SpanHit hit;
      hit.file_path = fs::path(outcome.rel);
      hit.line_start = n;
      hit.line_end = n;
      hit.evidence_type = EvidenceType::Grep;
      hits.push_back(std::move(hit));
      if (hits.size() >= limit) return hits;
    }
    if (outcome.error) {
      // Ends the search or, when unreadable files are passed over, is
      // logged and the search goes on with the next file.
      if (!skip_unreadable) return std::unexpected(std::move(*outcome.error));
      QORRA_WARN(kTarget, "Skipping file that cannot be read in plain-text search",
                 {"file", qorra_core::path_display(outcome.path)}, {"error", outcome.error->to_string()});
    }
  }
  return hits;
}

AtlasResult<std::string> Atlas::read_span(std::string_view file_path, std::uint64_t line_start,
                                          std::uint64_t line_end, std::uint64_t max_bytes) {
  qorra_core::logging::Span span(kTarget, "read_span",
                                 {{"line_start", line_start}, {"line_end", line_end}, {"file_path", file_path}});
  return log_failure(read_span_inner(file_path, line_start, line_end, max_bytes));
}

AtlasResult<std::string> Atlas::read_span_inner(std::string_view file_path, std::uint64_t line_start,
                                                std::uint64_t line_end, std::uint64_t max_bytes) {
  const fs::path path = root_ / fs::path(file_path);
  if (line_start < 1 || line_start > line_end) {
    return std::unexpected(AtlasError::parse(path, fmt::format("Invalid span range: {}-{}", line_start, line_end)));
  }
  if (!is_path_allowed(path)) return std::unexpected(scanner::access_denied_error(path));
  auto opened = access_.open(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  LineReader reader = LineReader::adopt(opened->release());
  return read_span_text(reader, path, line_start, line_end, max_bytes);
}

AtlasResult<std::vector<fs::path>> Atlas::glob_python_files(std::string_view pattern, std::uint64_t limit) {
  qorra_core::logging::Span span(kTarget, "glob_python_files", {{"pattern", pattern}, {"limit", limit}});
  return log_failure([&]() -> AtlasResult<std::vector<fs::path>> {
    std::vector<fs::path> out;
    if (limit == 0) return out;
    auto compiled = compile_glob(root_, pattern);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    auto config = scanner::walker_config_for(root_, config_.atlas);
    if (!config) return std::unexpected(std::move(config.error()));
    auto walked = scanner::walk_python_files(*config);
    if (!walked) return std::unexpected(std::move(walked.error()));
    for (const fs::path& path : *walked) {
      if (!may_open(path)) continue;
      std::string rel = relative_path_text(root_, path);
      if (!compiled->matches(rel)) continue;
      out.emplace_back(std::move(rel));
      if (out.size() >= limit) break;
    }
    return out;
  }());
}

}  // namespace qorra_atlas
