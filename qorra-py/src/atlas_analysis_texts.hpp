// The texts of the Atlas methods over the analyses (code intelligence and
// FastAPI), side by side: method docs with their text signatures and the event
// messages. The FastAPI analyses' own events are the engine's.
#pragma once

namespace qorra_native::atlas_analysis_texts {

// Each method doc opens with its text signature, then a "--" line and a blank line; this is the
// interpreter's form for splitting __text_signature__ from the body. The binding parses that
// prefix for every method and rejects a method whose signature does not start with $self.
inline constexpr const char* kDetectPatternsDoc =
    "detect_patterns($self)\n--\n\n"
    "Detect architectural patterns in the codebase.\n"
    "\n"
    "Looks for CRUD, repository, factory, service layer and singleton patterns in\n"
    "the names of the indexed classes, methods and functions, and replaces the\n"
    "stored patterns with what it finds.\n"
    "\n"
    "Returns:\n"
    "    list[dict]: pattern_type, name, file_path, confidence, artifacts,\n"
    "                indicators and explanation of each pattern found.\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: If the index cannot be read or the patterns cannot be stored.";

// Takes no arguments beyond $self. It only reads what detect_patterns last stored, so it returns
// an empty list until a detection has run.
inline constexpr const char* kGetPatternsDoc =
    "get_patterns($self)\n--\n\n"
    "Get all detected patterns from the database.\n"
    "\n"
    "Returns:\n"
    "    list[dict]: The patterns stored by the last detection, highest confidence first.\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: If database query fails.";

// Its one parameter is required and positional-or-keyword. The binding's parser raises a TypeError
// naming qualified_name when it is missing or not a str.
inline constexpr const char* kAnalyzeFunctionImpactDoc =
    "analyze_function_impact($self, qualified_name)\n--\n\n"
    "Analyze the impact of changing a function.\n"
    "\n"
    "Args:\n"
    "    qualified_name: Qualified name of the function (e.g. \"app.services.create_user\").\n"
    "\n"
    "Returns:\n"
    "    dict: target, risk_level, caller counts, test_files, api_endpoints, summary\n"
    "          and the affected items.\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: If database query fails.";

inline constexpr const char* kAnalyzeFileImpactDoc =
    "analyze_file_impact($self, file_path)\n--\n\n"
    "Analyze the impact of changing a file.\n"
    "\n"
    "Args:\n"
    "    file_path: Project-relative path of the file, as stored in the index.\n"
    "\n"
    "Returns:\n"
    "    dict: target, risk_level, importer counts, test_files, summary and the\n"
    "          affected items.\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: If database query fails.";

// Mirror text of kGetDependenciesDoc below, with the direction of the imports reversed. Both take
// the same file_path form.
inline constexpr const char* kGetDependentsDoc =
    "get_dependents($self, file_path)\n--\n\n"
    "Get all files that depend on a given file.\n"
    "\n"
    "Args:\n"
    "    file_path: Project-relative path of the file, as stored in the index.\n"
    "\n"
    "Returns:\n"
    "    list[str]: Files that import it directly or through up to ten imports,\n"
    "               nearest first.\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: If database query fails.";

inline constexpr const char* kGetDependenciesDoc =
    "get_dependencies($self, file_path)\n--\n\n"
    "Get all files that a given file depends on.\n"
    "\n"
    "Args:\n"
    "    file_path: Project-relative path of the file, as stored in the index.\n"
    "\n"
    "Returns:\n"
    "    list[str]: Files it imports directly or through up to ten imports,\n"
    "               nearest first.\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: If database query fails.";

// Takes no arguments beyond $self, so any positional argument fails with the binding's "takes 0
// positional arguments" TypeError.
inline constexpr const char* kFindDuplicatesDoc =
    "find_duplicates($self)\n--\n\n"
    "Find duplicate or similar code.\n"
    "\n"
    "Pairs up functions whose signatures have the same annotated shape.\n"
    "\n"
    "Returns:\n"
    "    list[dict]: artifact_a, artifact_b, file_a, file_b, lines_a, lines_b,\n"
    "                similarity, match_type and suggestion of each pair.\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: If database query fails.";

inline constexpr const char* kDetectCyclesDoc =
    "detect_cycles($self)\n--\n\n"
    "Detect circular dependencies in the import graph.\n"
    "\n"
    "Returns:\n"
    "    list[list[str]]: Each cycle as the files that form it, in import order.\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: If database query fails.";

// These four docs carry only a text signature. Their parsed body is empty, so the method
// descriptor's __doc__ getter in bound_class.cpp reports None for them.
inline constexpr const char* kFastapiScalingPolicyDoc = "fastapi_scaling_policy($self)\n--\n\n";
inline constexpr const char* kAnalyzeFastapiScalingDoc = "analyze_fastapi_scaling($self)\n--\n\n";
inline constexpr const char* kRouterTopologyDoc = "analyze_fastapi_router_topology($self)\n--\n\n";
// The "**kwargs" marks the signature as taking extra keywords. Args::take_keyword collects every
// keyword that matches no named parameter into the dict that fastapi_truth_capsule reads through
// args.kwargs().
inline constexpr const char* kTruthCapsuleDoc = "fastapi_truth_capsule($self, **kwargs)\n--\n\n";

// Message text for the event that follows pattern detection. The FastAPI analyses have no entries
// here because their events come from the engine.
inline constexpr const char* kPatternDetectionComplete = "Pattern detection complete";

}  // namespace qorra_native::atlas_analysis_texts
