/*
 * Groups artifacts whose signatures normalize to the same parameter-annotation shape and reports
 * pairs within each group as similar-signature duplicates. group_key filters out absent, short,
 * trivial or barely annotated signatures and keys the rest by normalize_signature.
 * detect_duplicates compares members pairwise, samples oversized groups through compared_members,
 * and stops everything once config.max_comparisons is reached. find_duplicates feeds it the
 * artifacts the index read loads, under the default configuration.
 */
#include "qorra_atlas/analysis/duplicates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <unordered_map>

#include "index_reads.hpp"
#include "qorra_core/logging.hpp"
#include "qorra_core/utf8.hpp"

namespace qorra_atlas::analysis {

using qorra_core::AtlasResult;

namespace {

constexpr const char* kTarget = "qorra_atlas::analysis::duplicates";
// Every reported match gets this fixed similarity, since a group shares one normalized signature.
constexpr double kSignatureSimilarity = 0.95;
// Two artifacts of one file this close together are taken for overloads or
// variants of one definition, not duplicates.
constexpr std::int64_t kNearbyLines = 20;

constexpr std::array<std::string_view, 8> kTrivialSignatures = {
    "()", "(self)", "(cls)", "() -> None", "(self) -> None", "(self) -> Self", "(*args, **kwargs)",
    "(self, *args, **kwargs)",
};

bool is_trivial(std::string_view text) {
  return std::find(kTrivialSignatures.begin(), kTrivialSignatures.end(), text) != kTrivialSignatures.end();
}

// The group key of an artifact, or empty when its signature does not take part.
std::string group_key(const Artifact& artifact) {
  // Filters run in order: signature present, at least 5 bytes once trimmed, parameter part not
  // trivial, at least two ':' among parameters, and a normalized key of at least 10 bytes.
  if (!artifact.signature) return {};
  const std::string_view trimmed = qorra_core::trim_unicode_whitespace(*artifact.signature);
  if (trimmed.size() < 5) return {};
  // The parameter part is everything before the first "->", or the whole text when there is none.
  const std::string_view params =
      qorra_core::trim_unicode_whitespace(trimmed.substr(0, std::min(trimmed.find("->"), trimmed.size())));
  if (is_trivial(params) || is_trivial(trimmed)) return {};
  if (std::count(params.begin(), params.end(), ':') < 2) return {};
  std::string key = normalize_signature(*artifact.signature);
  if (key.size() < 10) return {};
  return key;
}

// Every stride-th member from the first, at most `max` of them; all of a
// group that is not larger than `max`.
std::vector<const Artifact*> compared_members(const std::vector<const Artifact*>& group, std::uint64_t max) {
  if (group.size() <= max) return group;
  // With 250 members and max 100, stride is 2 and indices 0, 2, …, 198 are taken; with 350, stride
  // 3 gives 0 to 297. A max of 0 yields no members.
  const std::size_t stride = std::max<std::size_t>(1, max == 0 ? 1 : group.size() / max);
  std::vector<const Artifact*> taken;
  for (std::size_t i = 0; i < group.size() && taken.size() < max; i += stride) taken.push_back(group[i]);
  return taken;
}

DuplicateMatch make_match(const Artifact& a, const Artifact& b, double similarity) {
  return DuplicateMatch{
      .artifact_a = a.qualified_name,
      .artifact_b = b.qualified_name,
      .file_a = qorra_core::path_display(a.file_path),
      .file_b = qorra_core::path_display(b.file_path),
      .lines_a = {a.line_start, a.line_end},
      .lines_b = {b.line_start, b.line_end},
      .similarity = similarity,
      .match_type = MatchType::SimilarSignature,
      .suggestion = fmt::format("Consider creating a generic function to replace '{}' and '{}'", a.symbol_name,
                                b.symbol_name),
  };
}

}  // namespace

std::string_view match_type_text(MatchType type) {
  switch (type) {
    case MatchType::ExactDuplicate: return "exact_duplicate";
    case MatchType::SimilarSignature: return "similar_signature";
    case MatchType::SimilarStructure: return "similar_structure";
    case MatchType::SimilarNaming: return "similar_naming";
  }
  // Reached only for a value outside the enumerators.
  return "similar_signature";
}

// Drops parameter names and keeps annotations: "(a: int, b: str) -> bool" gives "(int,str)->",
// since the return type lies outside any annotation and is dropped.
std::string normalize_signature(std::string_view signature) {
  // Byte by byte: every byte of a non-ASCII character is kept inside an
  // annotation and dropped outside one, as the whole character would be.
  std::string out;
  out.reserve(signature.size());
  bool in_annotation = false;
  for (char c : signature) {
    if (c == ')' || c == ',') {
      out.push_back(c);
      // ')' and ',' end an annotation, so the next parameter's name is dropped again.
      in_annotation = false;
    } else if (c == ':') {
      in_annotation = true;
    } else if (in_annotation || c == ' ' || c == '(' || c == '-' || c == '>') {
      out.push_back(c);
    }
  }
  std::erase(out, ' ');
  return out;
}

std::vector<DuplicateMatch> detect_duplicates(std::span<const Artifact> artifacts, const DuplicateConfig& config) {
  // Pointers into `artifacts`: the span must outlive the grouping and the pairing below.
  std::unordered_map<std::string, std::vector<const Artifact*>> groups;
  for (const Artifact& artifact : artifacts) {
    std::string key = group_key(artifact);
    if (!key.empty()) groups[std::move(key)].push_back(&artifact);
  }

  std::uint64_t groups_processed = 0, groups_sampled = 0, total_comparisons = 0, matches_found = 0;
  std::vector<DuplicateMatch> matches;
  bool stopped = false;
  // Groups are visited in hash-map order, so which pairs are reached before the comparison limit
  // depends on that order.
  for (const auto& [signature, group] : groups) {
    if (group.size() < 2) continue;
    ++groups_processed;
    if (group.size() > config.max_group_size) {
      ++groups_sampled;
      if (config.warn_on_limits) {
        QORRA_WARN(kTarget, "Large signature group detected, sampling subset for comparison",
                   {"signature", signature}, {"group_size", group.size()}, {"max_size", config.max_group_size});
      }
    }
    const std::vector<const Artifact*> members = compared_members(group, config.max_group_size);
    for (std::size_t i = 0; i + 1 < members.size() && !stopped; ++i) {
      for (std::size_t j = i + 1; j < members.size(); ++j) {
        // The limit is checked before each pair, across all groups; `stopped` then ends both loops
        // and the group loop.
        if (total_comparisons >= config.max_comparisons) {
          if (config.warn_on_limits) {
            QORRA_WARN(kTarget, "Hit maximum comparison limit, stopping early",
                       {"max_comparisons", config.max_comparisons});
          }
          stopped = true;
          break;
        }
        // Pairs skipped as nearby below still count toward max_comparisons.
        ++total_comparisons;
        const Artifact& a = *members[i];
        const Artifact& b = *members[j];
        // Same file and starts under 20 lines apart: treated as overloads of one definition.
        if (a.file_path == b.file_path && std::llabs(a.line_start - b.line_start) < kNearbyLines) continue;
        // Members of one group share their normalized signature.
        if (kSignatureSimilarity < config.similarity_threshold) continue;
        matches.push_back(make_match(a, b, kSignatureSimilarity));
        ++matches_found;
      }
    }
    if (stopped) break;
  }
  // The summary is logged only when the run finished without hitting the comparison limit.
  if (!stopped) {
    QORRA_DEBUG(kTarget, "Duplicate detection completed", {"groups_processed", groups_processed},
                {"groups_sampled", groups_sampled}, {"total_comparisons", total_comparisons},
                {"matches_found", matches_found});
  }
  // stable_sort keeps discovery order among equal similarities.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const DuplicateMatch& x, const DuplicateMatch& y) { return x.similarity > y.similarity; });
  return matches;
}

AtlasResult<std::vector<DuplicateMatch>> find_duplicates(storage::Repository& repository) {
  // Only signatures with two ':' or more can take part: the rest are not read.
  auto artifacts = detail::load_annotated_artifacts(repository);
  if (!artifacts) return std::unexpected(std::move(artifacts.error()));
  return detect_duplicates(*artifacts, DuplicateConfig{});
}

}  // namespace qorra_atlas::analysis
