// Class ArtifactKind: the kind texts as class constants; no instances.
#include "classes.hpp"
#include "qorra_native/bound_class.hpp"
#include "qorra_native/module_util.hpp"

namespace qorra_native {
namespace {

struct NoInstances {};

// Instances cannot exist, so this only ever runs on a wrong receiver, which the
// binding layer refuses first.
qorra_core::PyRef show(NoInstances&) { return to_py("ArtifactKind"); }

constexpr ClassAttr kKinds[] = {
    {"FUNCTION", "function"}, {"ASYNC_FUNCTION", "async_function"}, {"CLASS", "class"},
    {"METHOD", "method"},     {"ENDPOINT", "endpoint"},             {"CONTRACT", "contract"},
    {"MODEL", "model"},       {"CONSTANT", "constant"},
};

const ClassSpec kArtifactKind{
    .module = "qorra_native",
    .name = "ArtifactKind",
    .doc = "Artifact kind enumeration exposed to Python.\n\nRepresents the classification of a code artifact.",
    .thread_name = "qorra_native::types::PyArtifactKind",
    .repr = repr<NoInstances, &show>(),
    .attrs = kKinds,
};

}  // namespace

int register_artifact_kind_class(PyObject* module) { return add_class(module, kArtifactKind); }

}  // namespace qorra_native
