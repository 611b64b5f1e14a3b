/*
 * Answers questions about Python imports from a project's firewall policy. A Firewall loads the
 * policy from the project's .qorra/firewall.yaml and builds an ImportValidator over it. If that
 * file cannot be used, the Firewall falls back to the production defaults and keeps the load
 * error. Every check, whether of one import, a list, or the imports found in a source file, runs
 * the validator and maps each outcome kind to a status string and a reason. A validator failure
 * anywhere ends the call with a CallError and no partial result. The reporting calls read the
 * policy directly and stat the policy file again on each call.
 */
#include "qorra_firewall/firewall.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <array>

#include "qorra_core/logging.hpp"
#include "qorra_core/python_source.hpp"
#include "qorra_core/utf8.hpp"
#include "qorra_firewall/python_imports.hpp"
#include "read_text_file.hpp"

namespace qorra_firewall {

namespace {

// Every log message in this file uses this target, so a filter on it captures the whole firewall.
constexpr std::string_view kLogTarget = "qorra_native::firewall";

// The order matters to check_typosquat: the first entry that is close enough wins, and the scan
// stops there.
constexpr std::array<std::string_view, 26> kPopularPackages = {
    "requests",   "numpy",      "pandas",      "django",     "flask",          "fastapi",    "tensorflow",
    "pytorch",    "scikit-learn", "matplotlib", "pillow",    "boto3",          "selenium",   "beautifulsoup4",
    "sqlalchemy", "celery",     "redis",       "pymongo",    "psycopg2",       "cryptography", "pyyaml",
    "pydantic",   "httpx",      "aiohttp",     "starlette",  "uvicorn",
};

// Any failure to load (unreadable file, bad YAML, or a policy that fails validate) is logged,
// stored in error and replaced by the defaults. On success, error is left untouched, so a caller's
// prior value survives.
Policy load_or_defaults(const std::filesystem::path& path, std::optional<FirewallError>& error) {
  auto policy = load_policy_file(path);
  if (policy) return std::move(*policy);
  QORRA_WARN(kLogTarget, fmt::format("No firewall policy found at {}: {}, using production defaults",
                                     qorra_core::path_display(path), policy.error().to_string()));
  error = std::move(policy.error());
  return Policy::production_defaults();
}

}  // namespace

// Values outside the enumerators fall back to "unknown", the same text as Kind::Unknown.
std::string_view outcome_status(ValidationOutcome::Kind kind) {
  switch (kind) {
    case ValidationOutcome::Kind::Allowed:
      return "allowed";
    case ValidationOutcome::Kind::Blocked:
      return "blocked";
    case ValidationOutcome::Kind::Typosquat:
      return "typosquat";
    case ValidationOutcome::Kind::Unknown:
      return "unknown";
  }
  return "unknown";
}

std::span<const std::string_view> popular_packages() { return kPopularPackages; }

// Expects an already lowercased name. Relative imports starting with '.' are never flagged.
// Similarity is 1 - distance / longer length: "requsts" against "requests" gives 1 - 1/8 = 0.875,
// which is flagged, while "reqeusts" needs two edits and gives 0.75, which is not. An empty name
// scores 0 against every entry and cannot divide by zero, because no entry is empty. An exact
// match only clears the name if no earlier entry already scored in range.
TyposquatCheck check_typosquat(std::string_view lowered_name) {
  if (!lowered_name.empty() && lowered_name.front() == '.') return {};
  for (std::string_view popular : kPopularPackages) {
    if (lowered_name == popular) return {};
    const double d = static_cast<double>(levenshtein_distance(lowered_name, popular));
    const double m = static_cast<double>(std::max(lowered_name.size(), popular.size()));
    const double similarity = 1.0 - d / m;
    if (similarity >= 0.8 && similarity < 1.0) return TyposquatCheck{true, std::string(popular), similarity};
  }
  return {};
}

// Members are initialised in declaration order, not the order written here. policy_path_ reads
// project_root_ after the move, load_or_defaults writes load_error_, and validator_ is given
// policy_. So project_root_, load_error_ and policy_ must be declared before the members that use
// them; otherwise those members read from, or are overwritten by, ones not yet set up.
Firewall::Firewall(std::string project_root, std::shared_ptr<InternalImportLookup> lookup)
    : project_root_(std::move(project_root)),
      policy_path_(policy_path(project_root_)),
      policy_(load_or_defaults(policy_path_, load_error_)),
      validator_(policy_, std::move(lookup)) {
  QORRA_INFO(kLogTarget, "Firewall initialized", {"project", project_root_});
}

// A Blocked outcome with no attached error gets an empty reason rather than failing. Only the
// Typosquat case fills suggestion.
std::expected<ImportCheck, CallError> Firewall::check_import(std::string_view import_path) const {
  auto outcome = validator_.validate(import_path);
  if (!outcome) return std::unexpected(CallError{outcome.error().to_string()});
  ImportCheck check;
  check.status = outcome_status(outcome->kind);
  switch (outcome->kind) {
    case ValidationOutcome::Kind::Allowed:
      check.allowed = true;
      check.reason = "Import is allowed";
      break;
    case ValidationOutcome::Kind::Blocked:
      check.reason = outcome->error ? outcome->error->to_string() : std::string();
      break;
    case ValidationOutcome::Kind::Typosquat:
      check.reason = fmt::format("Possible typosquat of '{}' (distance: {})", outcome->intended, outcome->distance);
      check.suggestion = outcome->intended;
      break;
    case ValidationOutcome::Kind::Unknown:
      check.reason = "Unknown package - not in allowed list";
      break;
  }
  // Logged only after a successful validation; a failed call returns above without logging.
  QORRA_DEBUG(kLogTarget, "Import checked", {"import", import_path}, {"allowed", check.allowed});
  return check;
}

namespace {

// Shared by the string and string_view overloads. Entries keep the input order, and the first
// validator failure discards everything built so far. Reasons are shorter than check_import's: the
// typosquat text omits the distance, and no suggestion is set.
template <class Str>
std::expected<std::vector<ImportListEntry>, CallError> check_all(const ImportValidator& validator,
                                                                 std::span<const Str> imports) {
  std::vector<ImportListEntry> out;
  out.reserve(imports.size());
  for (const Str& text : imports) {
    auto outcome = validator.validate(text);
    if (!outcome) return std::unexpected(CallError{outcome.error().to_string()});
    ImportListEntry& entry = out.emplace_back();
    // The text is copied because the entries may outlive the caller's span.
    entry.import_path = std::string(text);
    entry.status = outcome_status(outcome->kind);
    switch (outcome->kind) {
      case ValidationOutcome::Kind::Allowed:
        entry.allowed = true;
        entry.reason = "Import is allowed";
        break;
      case ValidationOutcome::Kind::Blocked:
        entry.reason = outcome->error ? outcome->error->to_string() : std::string();
        break;
      case ValidationOutcome::Kind::Typosquat:
        entry.reason = fmt::format("Possible typosquat of '{}'", outcome->intended);
        break;
      case ValidationOutcome::Kind::Unknown:
        entry.reason = "Unknown package";
        break;
    }
  }
  return out;
}

// The file's text as the interpreter reads Python source: UTF-8, or decoded
// by the codec its coding declaration names.
std::expected<std::string, std::string> read_python_source(const std::filesystem::path& path) {
  auto data = read_file_bytes(path);
  if (!data) return data;
  if (auto decoded = qorra_core::decode_python_source(*data); !decoded) return std::unexpected(decoded.error());
  return data;
}

}  // namespace

std::expected<std::vector<ImportListEntry>, CallError> Firewall::check_imports(
    std::span<const std::string> imports) const {
  return check_all(validator_, imports);
}

std::expected<std::vector<ImportListEntry>, CallError> Firewall::check_imports(
    std::span<const std::string_view> imports) const {
  return check_all(validator_, imports);
}

// Every extracted import counts toward imports_found, but only imports that are not Allowed become
// violations, each carrying the line number the extractor reported. The read failure message is
// prefixed so callers see it as a parse failure. passed is true exactly when no violation was
// recorded, which includes files with no imports.
std::expected<FileAnalysis, CallError> Firewall::analyze_file(std::string_view file_path) const {
  auto source = read_python_source(std::filesystem::path(std::string(file_path)));
  if (!source) return std::unexpected(CallError{"Failed to parse file: Cannot read file: " + source.error()});

  const std::vector<PythonImport> imports = extract_python_imports(*source);
  FileAnalysis analysis;
  analysis.file_path = std::string(file_path);
  analysis.imports_found = imports.size();
  for (const PythonImport& imp : imports) {
    auto outcome = validator_.validate(imp.module);
    if (!outcome) return std::unexpected(CallError{outcome.error().to_string()});
    if (outcome->kind == ValidationOutcome::Kind::Allowed) continue;
    Violation& v = analysis.violations.emplace_back();
    v.import_path = imp.module;
    v.line = imp.line_number;
    v.status = outcome_status(outcome->kind);
    switch (outcome->kind) {
      case ValidationOutcome::Kind::Blocked:
        v.reason = outcome->error ? outcome->error->to_string() : std::string();
        break;
      case ValidationOutcome::Kind::Typosquat:
        v.reason = fmt::format("Possible typosquat of '{}' (distance: {})", outcome->intended, outcome->distance);
        v.suggestion = outcome->intended;
        break;
      // Allowed outcomes were skipped above, so this branch handles only Unknown.
      default:
        v.reason = "Unknown package - not in allowed list";
        break;
    }
  }
  analysis.passed = analysis.violations.empty();
  QORRA_INFO(kLogTarget, "File analyzed", {"file", file_path}, {"violations", analysis.violations.size()});
  return analysis;
}

// Keeps the policy's order and turns each severity into its capitalised text.
std::vector<BlockedPatternInfo> Firewall::blocked_patterns() const {
  std::vector<BlockedPatternInfo> out;
  out.reserve(policy_.blocked_patterns.size());
  for (const BlockedPattern& p : policy_.blocked_patterns) {
    out.push_back(BlockedPatternInfo{p.pattern, p.reason, severity_text(p.severity)});
  }
  return out;
}

// The file is checked at call time, not at load time, so creating or deleting it later changes
// only the reported path. A path holding a NUL byte cannot reach stat intact as a C string, so it
// counts as absent. For example, if the file was missing at construction and created afterwards,
// stat succeeds but load_error_ is set, so the source is still "production_defaults" and the new
// path is shown.
Firewall::ConfigSource Firewall::config_source() const {
  struct stat st{};
  const bool has_nul = policy_path_.native().find('\0') != std::string::npos;
  const bool exists = !has_nul && ::stat(policy_path_.c_str(), &st) == 0;
  std::string path = exists ? qorra_core::path_display(policy_path_) : std::string();
  // A file that was rejected must not be reported as the policy in force: the
  // defaults are, whatever the file says (its path stays, to show what was refused).
  if (load_error_ || !exists) return {"production_defaults", std::move(path)};
  return {"file", std::move(path)};
}

RulesReport Firewall::list_rules() const {
  ConfigSource source = config_source();
  RulesReport r;
  r.allowed_packages = policy_.allowed_packages;
  r.blocked_patterns = blocked_patterns();
  r.internal_prefixes = policy_.internal_prefixes;
  r.policy_mode = policy_mode();
  r.typo_detection_enabled = policy_.typo_detection.enabled;
  r.atlas_enabled = policy_.atlas.enabled;
  r.version = policy_.version;
  r.config_source = source.source;
  r.config_path = std::move(source.path);
  return r;
}

// The mode uses policy_mode_name, the capitalised form such as "Strict", and lists are reported as
// counts only.
PolicyInfo Firewall::policy_info() const {
  ConfigSource source = config_source();
  PolicyInfo info;
  info.version = policy_.version;
  info.mode = policy_mode_name(policy_.mode);
  info.allowed_packages_count = policy_.allowed_packages.size();
  info.blocked_patterns_count = policy_.blocked_patterns.size();
  info.internal_prefixes_count = policy_.internal_prefixes.size();
  info.typo_detection_enabled = policy_.typo_detection.enabled;
  info.atlas_enabled = policy_.atlas.enabled;
  info.config_source = source.source;
  info.config_path = std::move(source.path);
  return info;
}

std::string Firewall::repr() const {
  return fmt::format("Firewall(project_root='{}', mode='{}')", project_root_, policy_mode());
}

}  // namespace qorra_firewall
