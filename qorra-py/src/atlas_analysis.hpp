// The Atlas methods over the analyses, all of one shape: convert the
// arguments, call the analysis's one engine entry (qorra_atlas::analysis),
// and return its result as Python objects or raise its error through
// to_py_or_raise. The code-intelligence analyses (import graph, impact,
// duplicates, patterns; atlas_analysis.cpp) read the index alone and take the
// repository; the FastAPI analyses (atlas_fastapi.cpp) take the Atlas, and
// their documents reach Python through JSON. Each returns null with an
// exception set on failure. Registered in the Atlas member table (atlas.cpp).
#pragma once

#include "qorra_atlas/atlas.hpp"
#include "qorra_core/py_ref.hpp"
#include "qorra_native/args.hpp"

namespace qorra_native::atlas_analysis {

qorra_core::PyRef detect_patterns(qorra_atlas::Atlas& atlas, const Args& args);
qorra_core::PyRef get_patterns(qorra_atlas::Atlas& atlas, const Args& args);
qorra_core::PyRef analyze_function_impact(qorra_atlas::Atlas& atlas, const Args& args);
qorra_core::PyRef analyze_file_impact(qorra_atlas::Atlas& atlas, const Args& args);
qorra_core::PyRef get_dependents(qorra_atlas::Atlas& atlas, const Args& args);
qorra_core::PyRef get_dependencies(qorra_atlas::Atlas& atlas, const Args& args);
qorra_core::PyRef find_duplicates(qorra_atlas::Atlas& atlas, const Args& args);
qorra_core::PyRef detect_cycles(qorra_atlas::Atlas& atlas, const Args& args);

// The effective scaling policy (no staleness gate).
qorra_core::PyRef fastapi_scaling_policy(qorra_atlas::Atlas& atlas, const Args& args);
qorra_core::PyRef analyze_fastapi_scaling(qorra_atlas::Atlas& atlas, const Args& args);
qorra_core::PyRef analyze_fastapi_router_topology(qorra_atlas::Atlas& atlas, const Args& args);
// Keyword arguments only: the fields of the capsule request.
qorra_core::PyRef fastapi_truth_capsule(qorra_atlas::Atlas& atlas, const Args& args);

}  // namespace qorra_native::atlas_analysis
