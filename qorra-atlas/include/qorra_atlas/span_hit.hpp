// Results of span search and plain-text search.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qorra_atlas {

enum class EvidenceType : std::uint8_t { Artifact, Grep };

constexpr std::string_view evidence_type_text(EvidenceType type) {
  return type == EvidenceType::Artifact ? "artifact" : "grep";
}

struct SpanHit {
  std::filesystem::path file_path;  // relative to the project root
  std::uint64_t line_start = 0;     // 1-based
  std::uint64_t line_end = 0;       // inclusive
  std::optional<std::string> kind;  // artifact kind text; absent for plain-text hits
  float score = 0.0f;
  EvidenceType evidence_type = EvidenceType::Grep;
  std::optional<std::string> snippet;
};

}  // namespace qorra_atlas
