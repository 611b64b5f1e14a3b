// Class Firewall. Not built yet: until it is, the module body adds nothing here
// and "Firewall" stays out of __all__.
#include "classes.hpp"

namespace qorra_native {

int register_firewall_class(PyObject*) { return 0; }

}  // namespace qorra_native
