// The class Atlas's own texts, side by side: class doc, thread name, method
// docs with their text signatures, the log target and event messages. The
// result keys are written where each result is built, in their order; the
// texts of the analysis methods are in atlas_analysis_texts.hpp.
#pragma once

namespace qorra_native::atlas_texts {

// The class doc doubles as the constructor's signature source. create_class parses its
// "Atlas(project_root)" prefix into the signature that bound_new uses to match constructor
// arguments. The per-thread rule in the note is enforced by the owner check in bound_class.cpp.
inline constexpr const char* kClassDoc =
    "Atlas(project_root)\n--\n\n"
    "Atlas - Python interface to the Qorra codebase indexing system.\n"
    "\n"
    "Atlas scans Python projects, extracts symbols (functions, classes, endpoints),\n"
    "and stores them in SQLite for fast retrieval.\n"
    "\n"
    "Example:\n"
    "    ```python\n"
    "    from qorra_native import Atlas\n"
    "\n"
    "    atlas = Atlas(\"/path/to/project\")\n"
    "    atlas.scan()\n"
    "    results = atlas.search(\"calculate_tax\")\n"
    "    ```\n"
    "\n"
    "Note: Atlas instances cannot be shared between Python threads because the\n"
    "database connection is not thread-safe. They can still be used from a\n"
    "single thread, which is the common case.";

// This name is placed into the fault raised when an Atlas is used from a thread other than its
// creator. It also goes into the unraisable report when an Atlas is dropped on another thread.
inline constexpr const char* kThreadName = "qorra_native::PyAtlas";

// No parameters beyond $self. The statistics dict is built where the scan result is converted, in
// that order.
inline constexpr const char* kScanDoc =
    "scan($self)\n--\n\n"
    "Scan the project and index all Python files.\n"
    "\n"
    "Returns:\n"
    "    dict: Scan statistics (files scanned, parsed and failed, artifacts found,\n"
    "          duration in milliseconds and the files that failed).\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: If the scan fails.";

// Declaring limit=None lets callers pass None explicitly. The argument accessors treat None the
// same as an omitted argument.
inline constexpr const char* kSearchDoc =
    "search($self, query, limit=None)\n--\n\n"
    "Search for artifacts by symbol name.\n"
    "\n"
    "Args:\n"
    "    query: Text to look for in symbol names, qualified names and paths.\n"
    "    limit: Maximum number of results (default 100).\n"
    "\n"
    "Returns:\n"
    "    list[dict]: Matching artifacts, best first.\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: If database query fails.";

// Its feature parameter is required, so a missing or non-str value raises a TypeError naming
// "feature".
inline constexpr const char* kSearchByFeatureDoc =
    "search_by_feature($self, feature)\n--\n\n"
    "Search for artifacts by feature name.\n"
    "\n"
    "Returns all artifacts belonging to a specific feature module (e.g. \"payment\").\n"
    "\n"
    "Args:\n"
    "    feature: Feature name to search for.\n"
    "\n"
    "Returns:\n"
    "    list[dict]: List of artifacts in the feature.\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: If database query fails.";

inline constexpr const char* kCountDoc =
    "count($self)\n--\n\n"
    "Get the count of indexed artifacts.\n"
    "\n"
    "Returns:\n"
    "    int: Number of artifacts in the index.\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: If database query fails.";

inline constexpr const char* kHealthDoc =
    "health($self)\n--\n\n"
    "Get health status of the Atlas index.\n"
    "\n"
    "Returns:\n"
    "    dict: artifact_count, last_scan, db_path and status.\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: If database query fails.";

// Unlike the method docs, this one has no text signature. prepare_member parses a signature only
// for methods, and the property descriptor serves this text unchanged as __doc__.
inline constexpr const char* kProjectRootDoc =
    "Get the project root path.\n\nReturns:\n    str: Absolute path to the project root.";

// Signature-only docs; glob_python_files and the next three methods therefore have None as
// __doc__. Their optional parameters default to None, so passing None equals omitting them.
inline constexpr const char* kGlobDoc = "glob_python_files($self, pattern, limit=None)\n--\n\n";
inline constexpr const char* kGrepDoc = "grep_spans($self, query, limit=None, path_glob=None)\n--\n\n";
inline constexpr const char* kReadSpanDoc =
    "read_span($self, file_path, line_start, line_end, max_bytes=None)\n--\n\n";
inline constexpr const char* kSearchSpansDoc = "search_spans($self, query, limit=None)\n--\n\n";

// The log target of the binding's own events. It is separate from the engine target used by the
// FastAPI capsule code.
inline constexpr const char* kLogTarget = "qorra_native";
// Event message texts, one per logged step. Each is used where that step completes.
inline constexpr const char* kAtlasInitialized = "Atlas initialized";
inline constexpr const char* kScanComplete = "Scan complete";
inline constexpr const char* kSearchCompleted = "Search completed";
inline constexpr const char* kFeatureSearchCompleted = "Feature search completed";

}  // namespace qorra_native::atlas_texts
