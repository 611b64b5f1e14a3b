// Which endpoint a truth-capsule request is about: by its handler's
// qualified name, or by scoring every endpoint's method and route against
// the requested method and path.
#include <algorithm>
#include <cstddef>
#include <vector>

#include <fmt/format.h>

#include "capsule_texts.hpp"
#include "qorra_atlas/analysis/fastapi_truth_capsule.hpp"
#include "qorra_atlas/span_scoring.hpp"

namespace qorra_atlas::analysis {
namespace {

namespace t = capsule_texts;
using qorra_core::AtlasError;

// Every failure this resolver reports goes through this one wrapper, so all of them are the
// unavailable kind with the same second argument.
AtlasError unavailable(std::string message) { return AtlasError::unavailable(std::move(message), false); }

// Lowers only the ASCII letters A to Z; every other byte, including each byte of a multibyte UTF-8
// character, passes through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Byte-by-byte comparison that ignores case only for ASCII letters; texts of different lengths
// never match, so "GET" matches "get" but never "get ".
bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Segments of a trimmed route; "" gives one empty segment.
std::vector<std::string_view> split_segments(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    // Adjacent slashes give empty segments: "a//b" splits into "a", "", "b".
    const std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

// Points of one route segment against the requested segment.
int segment_points(std::string_view route, std::string_view requested) {
  // Only a segment of at least three characters wrapped in braces is treated as a placeholder;
  // "{}" falls through and is compared as literal text.
  if (route.size() > 2 && route.front() == '{' && route.back() == '}') {
    const std::string_view inner = route.substr(1, route.size() - 2);
    const std::size_t colon = inner.find(':');
    // An untyped placeholder such as {id} costs 5 points. Against request "items/3", route
    // "items/{id}" scores 0+50+10-5 = 55, while route "items/3" scores 100+50+10+10 = 170.
    if (colon == std::string_view::npos) return -5;
    // A typed placeholder such as {path:path} matches anything without cost;
    // a colon at either end makes no type, so the segment is literal text.
    if (colon != 0 && colon != inner.size() - 1) return 0;
  }
  // A literal segment earns 10 points only on an exact, case-sensitive match; a mismatch costs
  // nothing.
  return route == requested ? 10 : 0;
}

}  // namespace

// Removes leading and trailing slashes but keeps inner ones, so "/items/3/" gives "items/3"; an
// empty text or one made only of slashes gives an empty view.
std::string_view trim_route_slashes(std::string_view text) {
  const std::size_t first = text.find_first_not_of('/');
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of('/');
  return text.substr(first, last - first + 1);
}

// Returns nothing when the endpoint lacks a method or a route, or when its method differs from the
// requested one ignoring ASCII case; otherwise it adds up the route score.
std::optional<std::int32_t> score_route_candidate(const Artifact& endpoint, std::string_view method_lower,
                                                  std::string_view path) {
  if (!endpoint.http_method || !equal_ascii_nocase(*endpoint.http_method, method_lower) || !endpoint.route_path) {
    return std::nullopt;
  }
  const std::string_view requested = trim_route_slashes(path);
  const std::string_view route = trim_route_slashes(*endpoint.route_path);
  // An exact match of the trimmed paths earns 100 on top of the per-segment points.
  std::int32_t score = requested == route ? 100 : 0;
  const auto route_segments = split_segments(route);
  const auto requested_segments = split_segments(requested);
  // Equal segment counts earn 50; only positions both routes have are scored, so extra segments on
  // either side neither add nor cost points.
  if (route_segments.size() == requested_segments.size()) score += 50;
  const std::size_t shared = std::min(route_segments.size(), requested_segments.size());
  for (std::size_t i = 0; i < shared; ++i) score += segment_points(route_segments[i], requested_segments[i]);
  // Scores of zero or less are dropped: route "{a}/{b}" against request "x" scores -5 and is not a
  // candidate.
  if (score <= 0) return std::nullopt;
  return score;
}

// A handler name, when given, decides alone; otherwise both method and path are needed. The second
// element of the result tells which of the two ways resolved the endpoint.
qorra_core::AtlasResult<std::pair<const Artifact*, std::string_view>> resolve_capsule_endpoint(
    const CapsuleRequest& request, const std::vector<Artifact>& artifacts) {
  std::vector<const Artifact*> endpoints;
  for (const auto& a : artifacts) {
    if (a.kind == ArtifactKind::Endpoint) endpoints.push_back(&a);
  }
  // Fails when the index holds no endpoint, before the request is even looked at.
  if (endpoints.empty()) return std::unexpected(unavailable(t::kNoEndpoints));

  // Takes the first endpoint whose qualified name matches exactly; if none does, this is an error
  // with no fallback to method and path, even when both are set.
  if (request.handler_qualified_name) {
    const std::string& wanted = *request.handler_qualified_name;
    for (const Artifact* e : endpoints) {
      if (e->qualified_name == wanted) return std::pair{e, std::string_view(t::kResolvedByHandler)};
    }
    return std::unexpected(unavailable(fmt::format(fmt::runtime(t::kHandlerNotFound), wanted)));
  }
  if (!request.method || !request.path) return std::unexpected(unavailable(t::kNeedTarget));

  const std::string& method = *request.method;
  const std::string& path = *request.path;
  const std::string method_lower = unicode_lower(method);
  struct Candidate {
    const Artifact* endpoint;
    std::int32_t score;
  };
  std::vector<Candidate> candidates;
  for (const Artifact* e : endpoints) {
    if (auto score = score_route_candidate(*e, method_lower, path)) candidates.push_back({e, *score});
  }
  if (candidates.empty()) return std::unexpected(unavailable(fmt::format(fmt::runtime(t::kNoMatch), method, path)));

  std::int32_t best = candidates.front().score;
  for (const auto& c : candidates) best = std::max(best, c.score);
  // A positive best below 10 still fails. For example, route "{a}/b" against request "x/b/c" has
  // different segment counts and scores -5+10 = 5.
  if (best < 10) {
    return std::unexpected(unavailable(fmt::format(fmt::runtime(t::kBelowThreshold), best, method, path)));
  }
  std::vector<const Artifact*> top;
  for (const auto& c : candidates) {
    if (c.score == best) top.push_back(c.endpoint);
  }
  if (top.size() > 1) {
    // Tied endpoints are ordered by the bytes of their file path, then by starting line. The order
    // is stable, so ties on both keep the index order, and the pick does not depend on chance.
    std::stable_sort(top.begin(), top.end(), [](const Artifact* a, const Artifact* b) {
      const int by_file = a->file_path.native().compare(b->file_path.native());
      if (by_file != 0) return by_file < 0;
      return a->line_start < b->line_start;
    });
    // In strict mode a tie is an error; otherwise the earliest endpoint by file and line wins.
    if (request.strict) {
      return std::unexpected(unavailable(fmt::format(fmt::runtime(t::kAmbiguous), method, path)));
    }
  }
  return std::pair{top.front(), std::string_view(t::kResolvedByMethodPath)};
}

}  // namespace qorra_atlas::analysis
