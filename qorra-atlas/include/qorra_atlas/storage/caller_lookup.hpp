// Callers of single names, read from the index's call table as needed.
//
// For a question about the callers of a few names (span search scores at
// most a few dozen candidates) this answers exactly what the whole loaded
// CallGraph would, without reading every edge of a large project: the
// lookups use the table's index on the callee.
//
// Ownership and lifetime: borrows the repository's connection and holds one
// prepared statement on it; drop it before the repository, and within the
// call that made it (no statement survives between repository calls).
// Remembers the answers it gave (the index is not written meanwhile).
// Threading: the connection's thread only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "qorra_atlas/storage/graphs.hpp"
#include "qorra_atlas/storage/sqlite.hpp"
#include "qorra_core/error.hpp"

namespace qorra_atlas::storage {

class Repository;

class CallerLookup {
 public:
  // Label "prepare".
  static qorra_core::AtlasResult<CallerLookup> prepare(Repository& repository);

  CallerLookup(CallerLookup&&) noexcept = default;
  CallerLookup& operator=(CallerLookup&&) noexcept = default;

  // The distinct qualified names of the callers of the callee text `name`
  // (compared exactly as stored), in no defined order: the set
  // CallGraph::callers_by_callee holds for it. Labels "query", "read_row".
  qorra_core::AtlasResult<const std::vector<std::string>*> direct_callers(std::string_view name);

  // min(cap, the number of names CallGraph::transitive_callers(name,
  // max_depth) returns): the breadth-first walk ends as soon as `cap`
  // names are found. Errors as direct_callers.
  qorra_core::AtlasResult<std::size_t> count_transitive_callers(std::string_view name, std::size_t max_depth,
                                                                std::size_t cap);

 private:
  explicit CallerLookup(Statement statement) : statement_(std::move(statement)) {}

  Statement statement_;
  TextMap<std::vector<std::string>> callers_;  // answers given so far
};

}  // namespace qorra_atlas::storage
