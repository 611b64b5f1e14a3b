// Declarations of the module functions (defined in functions.cpp).
#pragma once

#include "qorra_native/module_util.hpp"

namespace qorra_native {

extern const FunctionSpec kVersionFunction;
extern const FunctionSpec kInitLoggingFunction;
extern const FunctionSpec kComputeFileHashFunction;

}  // namespace qorra_native
