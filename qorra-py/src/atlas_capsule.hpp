// The Atlas methods of the FastAPI router topology and the truth capsule;
// registered in the class's member table (atlas.cpp).
#pragma once

#include "qorra_atlas/atlas.hpp"
#include "qorra_core/py_ref.hpp"
#include "qorra_native/args.hpp"

namespace qorra_native {

qorra_core::PyRef analyze_fastapi_router_topology(qorra_atlas::Atlas& atlas, const Args& args);
qorra_core::PyRef fastapi_truth_capsule(qorra_atlas::Atlas& atlas, const Args& args);

}  // namespace qorra_native
