// Class ArtifactKind. Not built yet: until it is, the module body adds nothing here
// and "ArtifactKind" stays out of __all__.
#include "classes.hpp"

namespace qorra_native {

int register_artifact_kind_class(PyObject*) { return 0; }

}  // namespace qorra_native
