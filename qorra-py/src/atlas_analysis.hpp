// The Atlas methods over the code-intelligence analyses (import graph,
// impact, duplicates, patterns): each converts its arguments, runs the
// analysis on the Atlas's index and returns the result as Python objects, or
// null with an exception set. Registered in the Atlas member table.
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

}  // namespace qorra_native::atlas_analysis
