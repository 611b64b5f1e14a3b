// Class Firewall: the project's dependency firewall as Python sees it.
//
// Each member converts its arguments, makes one call on the engine's
// qorra_firewall::Firewall and turns the returned struct into a dict (keys in
// the order written here) or its CallError into RuntimeError. Every member
// takes a shared borrow: none of them changes the firewall, and none runs
// Python code of the caller's.
#include <Python.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "classes.hpp"
#include "firewall_texts.hpp"
#include "qorra_firewall/firewall.hpp"
#include "qorra_native/bound_class.hpp"
#include "qorra_native/module_util.hpp"

namespace qorra_native {
namespace {

using qorra_core::PyRef;
using qorra_firewall::Firewall;

// A dict key, interned once: check_imports builds four keys per item, so
// making them anew for every dict would dominate a long list.
class Key {
 public:
  explicit constexpr Key(const char* text) : text_(text) {}
  // Borrowed; null with an exception set only if the text cannot be made.
  PyObject* get() {
    if (obj_ == nullptr) obj_ = PyUnicode_InternFromString(text_);
    return obj_;
  }

 private:
  const char* text_;
  PyObject* obj_ = nullptr;  // kept for the life of the process, like the type
};

Key kAllowed{"allowed"};
Key kStatus{"status"};
Key kReason{"reason"};
Key kSuggestion{"suggestion"};
Key kImport{"import"};
Key kFilePath{"file_path"};
Key kImportsFound{"imports_found"};
Key kViolations{"violations"};
Key kPassed{"passed"};
Key kLine{"line"};
Key kIsTyposquat{"is_typosquat"};
Key kIntendedPackage{"intended_package"};
Key kSimilarity{"similarity"};
Key kPattern{"pattern"};
Key kSeverity{"severity"};
Key kAllowedPackages{"allowed_packages"};
Key kBlockedPatterns{"blocked_patterns"};
Key kInternalPrefixes{"internal_prefixes"};
Key kPolicyMode{"policy_mode"};
Key kTypoDetectionEnabled{"typo_detection_enabled"};
Key kAtlasEnabled{"atlas_enabled"};
Key kVersion{"version"};
Key kConfigSource{"config_source"};
Key kConfigPath{"config_path"};
Key kMode{"mode"};
Key kAllowedPackagesCount{"allowed_packages_count"};
Key kBlockedPatternsCount{"blocked_patterns_count"};
Key kInternalPrefixesCount{"internal_prefixes_count"};

// Fills a dict in insertion order; the first failure (a null value carries
// its exception) makes finish() return null with that exception set.
class DictBuilder {
 public:
  DictBuilder() : dict_(PyRef::steal(PyDict_New())), ok_(static_cast<bool>(dict_)) {}

  DictBuilder& set(Key& key, PyRef value) {
    if (!ok_) return *this;
    PyObject* k = key.get();
    ok_ = k != nullptr && value && PyDict_SetItem(dict_.get(), k, value.get()) == 0;
    return *this;
  }
  PyRef finish() { return ok_ ? std::move(dict_) : PyRef(); }

 private:
  PyRef dict_;
  bool ok_;
};

PyRef py_bool(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }
PyRef py_float(double value) { return PyRef::steal(PyFloat_FromDouble(value)); }

// A list of `items.size()` values made by `convert(item)`.
template <class T, class F>
PyRef py_list(const std::vector<T>& items, F&& convert) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyRef value = convert(items[i]);
    if (!value) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value.release());
  }
  return list;
}

PyRef py_str_list(const std::vector<std::string>& items) {
  return py_list(items, [](const std::string& s) { return to_py(s); });
}

PyRef raise_runtime_error(std::string_view message) {
  PyRef text = to_py(message);
  if (text) PyErr_SetObject(PyExc_RuntimeError, text.get());
  return {};
}

PyRef blocked_pattern_dict(const qorra_firewall::BlockedPatternInfo& p) {
  return DictBuilder()
      .set(kPattern, to_py(p.pattern))
      .set(kReason, to_py(p.reason))
      .set(kSeverity, to_py(p.severity))
      .finish();
}

// ---- members ----

std::unique_ptr<Firewall> make(const Args& args) {
  auto root = args.str(0);
  if (!root) return nullptr;
  return std::make_unique<Firewall>(std::string(*root));
}

PyRef check_import(Firewall& fw, const Args& args) {
  auto import_path = args.str(0);
  if (!import_path) return {};
  auto check = fw.check_import(*import_path);
  if (!check) return raise_runtime_error(check.error().message);
  return DictBuilder()
      .set(kAllowed, py_bool(check->allowed))
      .set(kStatus, to_py(check->status))
      .set(kReason, to_py(check->reason))
      .set(kSuggestion, to_py(check->suggestion))
      .finish();
}

PyRef check_imports(Firewall& fw, const Args& args) {
  // Every item is converted before the first is checked, so a bad item
  // raises its TypeError without any work done.
  auto imports = args.str_list(0);
  if (!imports) return {};
  auto entries = fw.check_imports(std::span<const std::string>(*imports));
  if (!entries) return raise_runtime_error(entries.error().message);
  return py_list(*entries, [](const qorra_firewall::ImportListEntry& e) {
    return DictBuilder()
        .set(kImport, to_py(e.import_path))
        .set(kAllowed, py_bool(e.allowed))
        .set(kStatus, to_py(e.status))
        .set(kReason, to_py(e.reason))
        .finish();
  });
}

PyRef analyze_file(Firewall& fw, const Args& args) {
  auto file_path = args.str(0);
  if (!file_path) return {};
  auto analysis = fw.analyze_file(*file_path);
  if (!analysis) return raise_runtime_error(analysis.error().message);
  PyRef violations = py_list(analysis->violations, [](const qorra_firewall::Violation& v) {
    DictBuilder d;
    d.set(kImport, to_py(v.import_path))
        .set(kLine, to_py_u64(v.line))
        .set(kStatus, to_py(v.status))
        .set(kReason, to_py(v.reason));
    if (v.suggestion) d.set(kSuggestion, to_py(*v.suggestion));
    return d.finish();
  });
  return DictBuilder()
      .set(kFilePath, to_py(analysis->file_path))
      .set(kImportsFound, to_py_u64(analysis->imports_found))
      .set(kViolations, std::move(violations))
      .set(kPassed, py_bool(analysis->passed))
      .finish();
}

// The name lower-cased with the interpreter's full Unicode mapping (so "ΣΑΣ"
// ends in a final sigma exactly as str.lower() gives it). The base method is
// called, never an override of a str subclass.
PyResult<std::string> lowered_text(PyObject* name, std::string_view utf8) {
  if (PyUnicode_IS_ASCII(name)) {
    std::string out(utf8);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
  }
  PyRef lowered =
      PyRef::steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyUnicode_Type), "lower", "O", name));
  if (!lowered) return py_error();
  auto text = to_str(lowered.get());
  if (!text) return py_error();
  return std::string(*text);
}

PyRef check_typosquat(Firewall&, const Args& args) {
  auto package_name = args.str(0);
  if (!package_name) return {};
  auto lowered = lowered_text(args.object(0), *package_name);
  if (!lowered) return {};
  const qorra_firewall::TyposquatCheck check = qorra_firewall::check_typosquat(*lowered);
  return DictBuilder()
      .set(kIsTyposquat, py_bool(check.is_typosquat))
      .set(kIntendedPackage, to_py(check.intended_package))
      .set(kSimilarity, py_float(check.similarity))
      .finish();
}

PyRef policy_mode(Firewall& fw) { return to_py(fw.policy_mode()); }

PyRef get_blocked_patterns(Firewall& fw, const Args&) { return py_list(fw.blocked_patterns(), blocked_pattern_dict); }

PyRef get_policy_info(Firewall& fw, const Args&) {
  const qorra_firewall::PolicyInfo info = fw.policy_info();
  return DictBuilder()
      .set(kVersion, to_py(info.version))
      .set(kMode, to_py(info.mode))
      .set(kAllowedPackagesCount, to_py_u64(info.allowed_packages_count))
      .set(kBlockedPatternsCount, to_py_u64(info.blocked_patterns_count))
      .set(kInternalPrefixesCount, to_py_u64(info.internal_prefixes_count))
      .set(kTypoDetectionEnabled, py_bool(info.typo_detection_enabled))
      .set(kAtlasEnabled, py_bool(info.atlas_enabled))
      .set(kConfigSource, to_py(info.config_source))
      .set(kConfigPath, to_py(info.config_path))
      .finish();
}

PyRef list_rules(Firewall& fw, const Args&) {
  const qorra_firewall::RulesReport rules = fw.list_rules();
  return DictBuilder()
      .set(kAllowedPackages, py_str_list(rules.allowed_packages))
      .set(kBlockedPatterns, py_list(rules.blocked_patterns, blocked_pattern_dict))
      .set(kInternalPrefixes, py_str_list(rules.internal_prefixes))
      .set(kPolicyMode, to_py(rules.policy_mode))
      .set(kTypoDetectionEnabled, py_bool(rules.typo_detection_enabled))
      .set(kAtlasEnabled, py_bool(rules.atlas_enabled))
      .set(kVersion, to_py(rules.version))
      .set(kConfigSource, to_py(rules.config_source))
      .set(kConfigPath, to_py(rules.config_path))
      .finish();
}

PyRef get_allowed_packages(Firewall& fw, const Args&) { return py_str_list(fw.allowed_packages()); }

PyRef show(Firewall& fw) { return to_py(fw.repr()); }

namespace t = firewall_texts;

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

int register_firewall_class(PyObject* module) { return add_class(module, kFirewallClass); }

}  // namespace qorra_native
