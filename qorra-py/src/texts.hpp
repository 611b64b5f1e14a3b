// The module's own texts, side by side: version, module doc and the docs
// (with their text signatures) of the module functions.
#pragma once

namespace qorra_native::texts {

// Serves as both the module's __version__ attribute and the return value of version().
inline constexpr const char* kVersion = "0.1.3";

// Becomes the module's __doc__; it has no text signature because a module is not callable.
inline constexpr const char* kModuleDoc =
    "Python module definition.\n"
    "\n"
    "Exposes:\n"
    "- Atlas: Main class for codebase indexing\n"
    "- ArtifactKind: Enumeration of artifact types\n"
    "- version(): Get module version\n"
    "- init_logging(): Initialize logging";

inline constexpr const char* kVersionDoc =
    "version()\n--\n\n"
    "Get the version of the qorra_native module.";

// level=None matches init_logging_impl, which passes "info" to the logger when no level is given.
inline constexpr const char* kInitLoggingDoc =
    "init_logging(level=None)\n--\n\n"
    "Initialize logging for the Qorra library.\n"
    "\n"
    "Args:\n"
    "    level: Log level (\"trace\", \"debug\", \"info\", \"warn\", \"error\").\n"
    "           Default is \"info\".";

// IOError is an alias of OSError in Python 3, which is the exception compute_file_hash sets on a
// read failure.
inline constexpr const char* kComputeFileHashDoc =
    "compute_file_hash(file_path)\n--\n\n"
    "Compute the blake3 hash of a file.\n"
    "\n"
    "Args:\n"
    "    file_path: Path to the file to hash.\n"
    "\n"
    "Returns:\n"
    "    Hex-encoded blake3 hash of the file contents.\n"
    "\n"
    "Raises:\n"
    "    IOError: If the file cannot be read.";

// The refusal text used when an interpreter other than the first imports the module.
inline constexpr const char* kSubinterpreterRefused =
    "qorra_native does not support sub-interpreters: it can be imported by one interpreter per process";

}  // namespace qorra_native::texts
