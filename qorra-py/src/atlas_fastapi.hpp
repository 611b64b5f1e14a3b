// The FastAPI analysis methods of class Atlas (their entries in the class's
// member table are in atlas.cpp).
#pragma once

#include "qorra_atlas/atlas.hpp"
#include "qorra_core/py_ref.hpp"
#include "qorra_native/args.hpp"

namespace qorra_native {

// The effective scaling policy as a dictionary (shared borrow, no gate).
qorra_core::PyRef fastapi_scaling_policy(qorra_atlas::Atlas& atlas, const Args& args);
// The scaling report as a dictionary (exclusive borrow; passes the gate).
qorra_core::PyRef analyze_fastapi_scaling(qorra_atlas::Atlas& atlas, const Args& args);

}  // namespace qorra_native
