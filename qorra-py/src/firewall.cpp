// Class Firewall: the project's dependency firewall as Python sees it.
//
// Each member converts its arguments, makes one call on the engine's
// qorra_firewall::Firewall and turns the returned struct into a dict (keys in
// the order written here), or raises its CallError through the binding
// layer's one translation point (RuntimeError with the message). Every member
// takes a shared borrow: none of them changes the firewall, and none runs
// Python code of the caller's.
#include <Python.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "classes.hpp"
#include "dict_builder.hpp"
#include "firewall_texts.hpp"
#include "qorra_firewall/firewall.hpp"
#include "qorra_native/bound_class.hpp"
#include "qorra_native/core_error.hpp"
#include "qorra_native/module_util.hpp"

namespace qorra_native {
namespace {

using qorra_core::PyRef;
using qorra_firewall::Firewall;

// Keys interned once: check_imports builds four keys per item, so making
// them anew for every dict would dominate a long list.
InternedKey kAllowed{"allowed"};
InternedKey kStatus{"status"};
InternedKey kReason{"reason"};
InternedKey kSuggestion{"suggestion"};
InternedKey kImport{"import"};
InternedKey kFilePath{"file_path"};
InternedKey kImportsFound{"imports_found"};
InternedKey kViolations{"violations"};
InternedKey kPassed{"passed"};
InternedKey kLine{"line"};
InternedKey kIsTyposquat{"is_typosquat"};
InternedKey kIntendedPackage{"intended_package"};
InternedKey kSimilarity{"similarity"};
InternedKey kPattern{"pattern"};
InternedKey kSeverity{"severity"};
InternedKey kAllowedPackages{"allowed_packages"};
InternedKey kBlockedPatterns{"blocked_patterns"};
InternedKey kInternalPrefixes{"internal_prefixes"};
InternedKey kPolicyMode{"policy_mode"};
InternedKey kTypoDetectionEnabled{"typo_detection_enabled"};
InternedKey kAtlasEnabled{"atlas_enabled"};
InternedKey kVersion{"version"};
InternedKey kConfigSource{"config_source"};
InternedKey kConfigPath{"config_path"};
InternedKey kMode{"mode"};
InternedKey kAllowedPackagesCount{"allowed_packages_count"};
InternedKey kBlockedPatternsCount{"blocked_patterns_count"};
InternedKey kInternalPrefixesCount{"internal_prefixes_count"};

// Builds the pattern, reason and severity dict that both get_blocked_patterns and list_rules use,
// so the two report each blocked pattern in the same shape.
PyRef blocked_pattern_dict(const qorra_firewall::BlockedPatternInfo& p) {
  return DictBuilder()
      .add(kPattern, p.pattern)
      .add(kReason, p.reason)
      .add(kSeverity, p.severity)
      .finish();
}

// ---- members ----

std::unique_ptr<Firewall> make(const Args& args) {
  auto root = args.str(0);
  // An empty result means the argument was not converted, and the conversion has already set the
  // error. Returning null lets the constructor wrapper report that error instead of building a
  // firewall.
  if (!root) return nullptr;
  // The root is copied into an owned std::string, which is what the engine's constructor takes.
  return std::make_unique<Firewall>(std::string(*root));
}

PyRef check_import(Firewall& fw, const Args& args) {
  auto import_path = args.str(0);
  if (!import_path) return {};
  // The engine returns either the check or a CallError. Its message is moved into raise_firewall,
  // so the caller gets a RuntimeError with that text and no dict.
  auto check = fw.check_import(*import_path);
  if (!check) return raise_firewall(std::move(check.error().message));
  return DictBuilder()
      .add(kAllowed, check->allowed)
      .add(kStatus, check->status)
      .add(kReason, check->reason)
      .add(kSuggestion, check->suggestion)
      .finish();
}

PyRef check_imports(Firewall& fw, const Args& args) {
  // Every item is converted before the first is checked, so a bad item
  // raises its TypeError without any work done.
  auto imports = args.str_list(0);
  if (!imports) return {};
  // The span views the already converted vector, so the engine checks the strings without another
  // copy.
  auto entries = fw.check_imports(std::span<const std::string>(*imports));
  // One failed lookup fails the whole call: no partial list is returned for the items checked
  // before it.
  if (!entries) return raise_firewall(std::move(entries.error().message));
  // One dict per engine entry, in the order the engine returns them; each dict repeats the import
  // path so it can be matched to its input.
  return py_list(*entries, [](const qorra_firewall::ImportListEntry& e) {
    return DictBuilder()
        .add(kImport, e.import_path)
        .add(kAllowed, e.allowed)
        .add(kStatus, e.status)
        .add(kReason, e.reason)
        .finish();
  });
}

PyRef analyze_file(Firewall& fw, const Args& args) {
  auto file_path = args.str(0);
  if (!file_path) return {};
  auto analysis = fw.analyze_file(*file_path);
  if (!analysis) return raise_firewall(std::move(analysis.error().message));
  // Violation dicts carry a suggestion key only when the engine gave one. A caller must test for
  // the key rather than expect a None value.
  auto violation = [](const qorra_firewall::Violation& v) {
    DictBuilder d;
    d.add(kImport, v.import_path).add(kLine, v.line).add(kStatus, v.status).add(kReason, v.reason);
    if (v.suggestion) d.add(kSuggestion, *v.suggestion);
    return d.finish();
  };
  return DictBuilder()
      .add(kFilePath, analysis->file_path)
      .add(kImportsFound, analysis->imports_found)
      .add(kViolations, [&] { return py_list(analysis->violations, violation); })
      .add(kPassed, analysis->passed)
      .finish();
}

// The name lower-cased with the interpreter's full Unicode mapping (so "ΣΑΣ"
// ends in a final sigma exactly as str.lower() gives it). The base method is
// called, never an override of a str subclass.
PyResult<std::string> lowered_text(PyObject* name, std::string_view utf8) {
  // ASCII fast path: only A to Z change, which matches str.lower for pure ASCII text, e.g.
  // "Requests" becomes "requests" without calling into Python.
  if (PyUnicode_IS_ASCII(name)) {
    std::string out(utf8);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
  }
  // The lookup goes through PyUnicode_Type with name passed as self, so str.lower itself runs even
  // when name is a str subclass that overrides lower.
  PyRef lowered =
      PyRef::steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyUnicode_Type), "lower", "O", name));
  // Returning py_error passes on the Python exception the call left set.
  if (!lowered) return py_error();
  auto text = to_str(lowered.get());
  // The lowered object goes back to UTF-8 through the same to_str conversion, and a failure there
  // also leaves its exception set.
  if (!text) return py_error();
  return std::string(*text);
}

PyRef check_typosquat(Firewall&, const Args& args) {
  auto package_name = args.str(0);
  if (!package_name) return {};
  // args.object(0) is the same argument whose UTF-8 text str(0) gave, so the ASCII test and the
  // text describe one object.
  auto lowered = lowered_text(args.object(0), *package_name);
  if (!lowered) return {};
  // A free engine function: the firewall parameter is unused, and this path has no CallError to
  // raise.
  const qorra_firewall::TyposquatCheck check = qorra_firewall::check_typosquat(*lowered);
  return DictBuilder()
      .add(kIsTyposquat, check.is_typosquat)
      .add(kIntendedPackage, check.intended_package)
      .add(kSimilarity, check.similarity)
      .finish();
}

// Property getter: it takes no Args because it is read as an attribute, not called.
PyRef policy_mode(Firewall& fw) { return to_py(fw.policy_mode()); }

PyRef get_blocked_patterns(Firewall& fw, const Args&) { return py_list(fw.blocked_patterns(), blocked_pattern_dict); }

PyRef get_policy_info(Firewall& fw, const Args&) {
  // The policy info is taken once by value, and every key below is read from that one snapshot.
  const qorra_firewall::PolicyInfo info = fw.policy_info();
  return DictBuilder()
      .add(kVersion, info.version)
      .add(kMode, info.mode)
      .add(kAllowedPackagesCount, info.allowed_packages_count)
      .add(kBlockedPatternsCount, info.blocked_patterns_count)
      .add(kInternalPrefixesCount, info.internal_prefixes_count)
      .add(kTypoDetectionEnabled, info.typo_detection_enabled)
      .add(kAtlasEnabled, info.atlas_enabled)
      .add(kConfigSource, info.config_source)
      .add(kConfigPath, info.config_path)
      .finish();
}

PyRef list_rules(Firewall& fw, const Args&) {
  // Blocked patterns reuse blocked_pattern_dict, so they appear here exactly as
  // get_blocked_patterns returns them.
  const qorra_firewall::RulesReport rules = fw.list_rules();
  return DictBuilder()
      .add(kAllowedPackages, rules.allowed_packages)
      .add(kBlockedPatterns, [&] { return py_list(rules.blocked_patterns, blocked_pattern_dict); })
      .add(kInternalPrefixes, rules.internal_prefixes)
      .add(kPolicyMode, rules.policy_mode)
      .add(kTypoDetectionEnabled, rules.typo_detection_enabled)
      .add(kAtlasEnabled, rules.atlas_enabled)
      .add(kVersion, rules.version)
      .add(kConfigSource, rules.config_source)
      .add(kConfigPath, rules.config_path)
      .finish();
}

// The specifications are returned as the engine holds them, with no per-item dict.
PyRef get_allowed_packages(Firewall& fw, const Args&) { return py_value(fw.allowed_packages()); }

// Serves repr(), and because str_is_repr is set, str() returns the same text.
PyRef show(Firewall& fw) { return to_py(fw.repr()); }

namespace t = firewall_texts;

// Every method entry requests Borrow::Shared. The policy_mode property passes no borrow argument.
constexpr Member kMembers[] = {
    method<Firewall, &check_import>("check_import", t::kCheckImportDoc, Borrow::Shared),
    method<Firewall, &check_imports>("check_imports", t::kCheckImportsDoc, Borrow::Shared),
    method<Firewall, &analyze_file>("analyze_file", t::kAnalyzeFileDoc, Borrow::Shared),
    method<Firewall, &check_typosquat>("check_typosquat", t::kCheckTyposquatDoc, Borrow::Shared),
    property<Firewall, &policy_mode>("policy_mode", t::kPolicyModeDoc),
    method<Firewall, &get_blocked_patterns>("get_blocked_patterns", t::kGetBlockedPatternsDoc, Borrow::Shared),
    method<Firewall, &get_policy_info>("get_policy_info", t::kGetPolicyInfoDoc, Borrow::Shared),
    method<Firewall, &list_rules>("list_rules", t::kListRulesDoc, Borrow::Shared),
    method<Firewall, &get_allowed_packages>("get_allowed_packages", t::kGetAllowedPackagesDoc, Borrow::Shared),
};

// Ties the constructor (make), destruction, repr and member table to the class that add_class
// places in the qorra_native module.
const ClassSpec kFirewallClass{
    .module = "qorra_native",
    .name = t::kClassName,
    .doc = t::kClassDoc,
    .thread_name = t::kThreadName,
    .ctor = constructor<Firewall, &make>(),
    .destroy = destroyer<Firewall>(),
    .repr = repr<Firewall, &show>(),
    .str_is_repr = true,
    .members = kMembers,
};

}  // namespace

// Returns add_class's status; module_init treats a negative value as failure and stops there.
int register_firewall_class(PyObject* module) { return add_class(module, kFirewallClass); }

}  // namespace qorra_native
