// Architectural-pattern detection (CRUD, repository, factory, service layer,
// singleton) from names alone, and the index's `patterns` table that keeps
// the findings of the last detection.
//
// The detection is a pure function of the loaded artifacts; which class (or
// file) groups a detector visits first is unspecified. `detect_patterns`
// replaces the table's rows in one transaction, so a failure part-way keeps
// the previous findings. Threading: as the repository (one thread at a time;
// lower-casing a non-ASCII name calls into the interpreter).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorra_atlas/records.hpp"
#include "qorra_atlas/storage/repository.hpp"
#include "qorra_core/error.hpp"

namespace qorra_atlas::analysis {

// Only the first five are detected; the others can be read from stored rows.
enum class PatternType : std::uint8_t {
  Crud,
  Repository,
  Factory,
  ServiceLayer,
  Singleton,
  Strategy,
  Observer,
  Decorator,
  Adapter,
  Facade,
};

std::string_view pattern_type_text(PatternType type);
// A stored text, lower-cased first; "service" also reads as service_layer and
// any unknown text as crud.
PatternType parse_pattern_type(std::string_view text);

struct DetectedPattern {
  PatternType pattern_type = PatternType::Crud;
  std::string name;  // the class name, or for a CRUD module the file's stem
  std::string file_path;
  double confidence = 0.0;
  std::vector<std::string> artifacts;   // CRUD findings only
  std::vector<std::string> indicators;  // CRUD findings only: the matched keywords
  std::string explanation;
};

// The findings of the six detectors, in detector order, keeping those whose
// confidence is at least `min_confidence`. A detector's groups are the
// classes (a class's simple name: the class and the methods the qualified
// names place in it; classes of one name in different modules share a group)
// or the files (their module-level functions and endpoints).
std::vector<DetectedPattern> detect_code_patterns(std::span<const Artifact> artifacts, double min_confidence);

// Replaces the rows of the `patterns` table with `patterns`, all or nothing.
// Labels "transaction", "clear_patterns", "insert_pattern", "commit".
qorra_core::AtlasResult<void> replace_patterns(storage::Repository& repository,
                                               std::span<const DetectedPattern> patterns);
// The stored rows, highest confidence first, then by name. Labels "prepare", "read_row".
qorra_core::AtlasResult<std::vector<DetectedPattern>> load_patterns(storage::Repository& repository);

// Loads the artifacts, detects, stores the findings (the table is left alone
// when the index has no artifacts) and returns them, inside the INFO span
// `detect_patterns`.
qorra_core::AtlasResult<std::vector<DetectedPattern>> detect_patterns(storage::Repository& repository);

}  // namespace qorra_atlas::analysis
