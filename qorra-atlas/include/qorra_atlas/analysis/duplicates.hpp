// Duplicate detection: pairs of artifacts whose signatures have the same
// normalized shape (the same parameter annotations in the same order).
//
// Only signatures with at least two annotated parameters take part, so an
// index built by scans alone (whose signatures carry parameter names only)
// yields no pairs. Artifacts are compared only within a group of equal
// shapes, with a cap on the members taken from one group and on the pairs
// examined in one call; which groups come first is unspecified.
// Events go to the target qorra_atlas::analysis::duplicates.
// Threading: pure functions; the Repository form as the repository.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorra_atlas/records.hpp"
#include "qorra_atlas/storage/repository.hpp"
#include "qorra_core/error.hpp"

namespace qorra_atlas::analysis {

struct DuplicateConfig {
  double similarity_threshold = 0.75;
  std::uint64_t max_group_size = 100;    // larger groups are sampled down to this many members
  std::uint64_t max_comparisons = 10000;  // pairs examined per call, over all groups
  bool warn_on_limits = true;
};

enum class MatchType : std::uint8_t { ExactDuplicate, SimilarSignature, SimilarStructure, SimilarNaming };
std::string_view match_type_text(MatchType type);

struct DuplicateMatch {
  std::string artifact_a;  // qualified names
  std::string artifact_b;
  std::string file_a;
  std::string file_b;
  std::pair<std::int64_t, std::int64_t> lines_a;  // (line_start, line_end)
  std::pair<std::int64_t, std::int64_t> lines_b;
  double similarity = 0.0;
  MatchType match_type = MatchType::SimilarSignature;
  std::string suggestion;
};

// The shape of a signature: the annotation texts with their commas and
// parentheses, a return annotation reduced to "->", spaces removed.
// "(a: int, b: str) -> bool" gives "(int,str)->".
std::string normalize_signature(std::string_view signature);

// The matches, most similar first (made order among equals).
std::vector<DuplicateMatch> detect_duplicates(std::span<const Artifact> artifacts, const DuplicateConfig& config);

// Loads every artifact and runs the detection with the built-in configuration.
qorra_core::AtlasResult<std::vector<DuplicateMatch>> find_duplicates(storage::Repository& repository);

}  // namespace qorra_atlas::analysis
