// Work on the project's files as they are on disk, without the index: plain
// text search, span reading and the file glob. Every file opened or reported
// passes the access check, and a file is opened only when where it really
// lies (links resolved) passes it too.
#include <fmt/format.h>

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

AtlasResult<scanner::WalkerConfig> make_walker_config(const Atlas& atlas);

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
  auto config = make_walker_config(*this);
  if (!config) return std::unexpected(std::move(config.error()));

  // The whole walk comes first, so that its errors are reported whatever the
  // limit; reading then stops at the limit-th hit.
  auto walked = scanner::walk_python_files(*config);
  if (!walked) return std::unexpected(std::move(walked.error()));
  for (const fs::path& path : *walked) {
    if (!is_path_allowed(path)) continue;
    const fs::path rel = fs::path(relative_path_text(root_, path));
    if (pattern && !pattern->matches(rel.native())) continue;
    // Ends the search with the error or, when unreadable files are passed
    // over, logs it and goes on with the next file.
    std::optional<AtlasError> error;
    auto opened = access_.open(path);
    if (!opened) {
      // A link out of the project or into a denied place is passed over like any denied file.
      if (opened.error().kind == AtlasError::Kind::Unavailable) continue;
      error = std::move(opened.error());
    } else {
      LineReader reader = LineReader::adopt(opened->release());
      std::string line, why;
      for (std::uint64_t n = 1;; ++n) {
        const auto status = reader.next(line, why);
        if (status == LineReader::Status::End) break;
        if (status == LineReader::Status::Error) {
          error = AtlasError::parse(path, fmt::format("Failed to read line {}: {}", n, why));
          break;
        }
        if (line.find(query) == std::string::npos) continue;
        SpanHit hit;
        hit.file_path = rel;
        hit.line_start = n;
        hit.line_end = n;
        hit.evidence_type = EvidenceType::Grep;
        hits.push_back(std::move(hit));
        if (hits.size() >= limit) return hits;
      }
    }
    if (error) {
      if (!skip_unreadable) return std::unexpected(std::move(*error));
      QORRA_WARN(kTarget, "Skipping file that cannot be read in plain-text search",
                 {"file", qorra_core::path_display(path)}, {"error", error->to_string()});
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
    auto config = make_walker_config(*this);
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
