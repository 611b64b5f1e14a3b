// Ranking pieces of span search: query shape, case folding and the points an
// artifact earns for a query.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "qorra_atlas/records.hpp"

namespace qorra_atlas {

// Full Unicode lower-case mapping (final sigma included), the interpreter's
// str.lower(); ASCII text takes a fast path. Needs the interpreter lock when
// the text is not ASCII.
std::string unicode_lower(std::string_view text);

// Whether a trimmed query looks like a code symbol (so the call graph helps).
bool looks_like_symbol(std::string_view trimmed_query);

// Points of one artifact for the lower-cased query, without the call-graph
// bonus and the position bonus. Additions are in 32-bit floating point in a
// fixed order so equal inputs always give equal scores.
float artifact_points(const Artifact& artifact, std::string_view query_lower);

// min(a, 10) * 0.1 + min(b, 20) * 0.05 for a direct and b transitive callers.
float call_graph_bonus(std::size_t direct_callers, std::size_t transitive_callers);

// Whether the kind earns a call-graph bonus at all.
bool kind_takes_call_bonus(ArtifactKind kind);

}  // namespace qorra_atlas
