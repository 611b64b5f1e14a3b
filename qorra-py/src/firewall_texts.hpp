// The texts of the Python class Firewall, side by side: its names and the
// class and member docs. Each method doc starts with its text signature, which
// is also the parameter list that calls are matched against. The reasons and
// log texts belong to the engine (qorra_firewall::Firewall); the dictionary
// keys are written where each dictionary is built, in their order.
#pragma once

namespace qorra_native::firewall_texts {

// Used as the ClassSpec name of the Python class.
inline constexpr const char* kClassName = "Firewall";
inline constexpr const char* kThreadName = "qorra_native::firewall::PyFirewall";

// The first part, ending in "\n--\n\n", is CPython's text signature, shown as __text_signature__;
// the rest becomes __doc__.
inline constexpr const char* kClassDoc =
    "Firewall(project_root)\n--\n\n"
    "Firewall - Python interface to the Qorra Dependency Firewall.\n"
    "\n"
    "Validates imports against security policies, detects typosquatting,\n"
    "and enforces dependency rules.\n"
    "\n"
    "# Example\n"
    "```python\n"
    "firewall = Firewall(\"/path/to/project\")\n"
    "result = firewall.check_import(\"os.system\")  # Returns blocked\n"
    "```";

// "$self" marks the bound instance in the text signature. The listed keys follow the order in
// which check_import adds them.
inline constexpr const char* kCheckImportDoc =
    "check_import($self, import_path)\n--\n\n"
    "Check if a single import is allowed.\n"
    "\n"
    "Args:\n"
    "    import_path: The import path to check (e.g., \"requests\", \"os.system\")\n"
    "\n"
    "Returns:\n"
    "    Dict with keys: allowed (bool), status (str), reason (str), suggestion (str)\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: If the internal-import lookup fails";

// The keys are listed in the order check_imports writes them: import, allowed, status, reason.
inline constexpr const char* kCheckImportsDoc =
    "check_imports($self, imports)\n--\n\n"
    "Check multiple imports at once.\n"
    "\n"
    "Args:\n"
    "    imports: List of import paths to check\n"
    "\n"
    "Returns:\n"
    "    List of dicts with keys: import (str), allowed (bool), status (str), reason (str)\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: If the internal-import lookup fails";

// Each violation in the list is a dict with import, line, status and reason, plus suggestion only
// when the engine gave one.
inline constexpr const char* kAnalyzeFileDoc =
    "analyze_file($self, file_path)\n--\n\n"
    "Analyze a Python file for import violations.\n"
    "\n"
    "Args:\n"
    "    file_path: Path to the Python file to analyze\n"
    "\n"
    "Returns:\n"
    "    Dict with keys: file_path (str), imports_found (int), violations (list), passed (bool)\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: If the file cannot be read or an import cannot be checked";

// check_typosquat calls a free engine function that ignores the firewall, which is why no policy
// error can occur.
inline constexpr const char* kCheckTyposquatDoc =
    "check_typosquat($self, package_name)\n--\n\n"
    "Check for typosquatting (misspelled package names).\n"
    "\n"
    "Args:\n"
    "    package_name: The package name to check\n"
    "\n"
    "Returns:\n"
    "    Dict with keys: is_typosquat (bool), intended_package (str), similarity (float)\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: Never; the check needs no policy";

// A property doc, so it has no text signature section.
inline constexpr const char* kPolicyModeDoc = "Get the current policy mode.";

// The binding for this method has no error path: it only converts the engine's list.
inline constexpr const char* kGetBlockedPatternsDoc =
    "get_blocked_patterns($self)\n--\n\n"
    "Get the list of blocked patterns.\n"
    "\n"
    "Returns:\n"
    "    List of dicts with keys: pattern (str), reason (str), severity (str)\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: Never; the policy is fixed at construction";

// The keys come from one PolicyInfo snapshot and follow the order get_policy_info writes them.
inline constexpr const char* kGetPolicyInfoDoc =
    "get_policy_info($self)\n--\n\n"
    "Get policy information for debugging\n"
    "\n"
    "Returns:\n"
    "    Dict with the policy version, mode, list sizes, feature flags and where the policy came from\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: Never; the policy is fixed at construction";

// Blocked patterns inside this dict use the same three keys as get_blocked_patterns.
inline constexpr const char* kListRulesDoc =
    "list_rules($self)\n--\n\n"
    "List all firewall rules and policies.\n"
    "\n"
    "Returns:\n"
    "    Dict with the allowed packages, blocked patterns, internal prefixes, policy mode,\n"
    "    feature flags, version and where the policy came from\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: Never; the policy is fixed at construction";

// The list is returned as the engine holds it, with no dict per package.
inline constexpr const char* kGetAllowedPackagesDoc =
    "get_allowed_packages($self)\n--\n\n"
    "Get the list of allowed packages.\n"
    "\n"
    "Returns:\n"
    "    List of package specifications as written in the policy\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: Never; the policy is fixed at construction";

}  // namespace qorra_native::firewall_texts
