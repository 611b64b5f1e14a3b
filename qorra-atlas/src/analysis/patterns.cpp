/*
 * Finds design-pattern candidates from artifact names, kinds and files alone. Symbols are grouped
 * twice: classes and methods under the class's simple name, and functions, async functions and
 * endpoints under their file path. group_by computes once per group what every detector asks: the
 * lower-cased name, a bitmask of keywords some member name contains, and a count of factory
 * prefixes. The detectors then score each group and append findings, and results under the minimum
 * confidence are dropped. detect_patterns runs this on the index at 0.5 and replaces the stored
 * table with the result.
 */
#include "qorra_atlas/analysis/patterns.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <unordered_map>

#include "index_reads.hpp"
#include "qorra_atlas/span_scoring.hpp"
#include "qorra_core/logging.hpp"
#include "qorra_core/utf8.hpp"

namespace qorra_atlas::analysis {

using qorra_core::AtlasResult;

namespace {

constexpr const char* kTarget = "qorra_atlas";

// The crud detector reports which of these some member name contains; each is also in
// kContainedKeywords, so bit_of finds a bit for it.
constexpr std::array<std::string_view, 8> kCrudKeywords = {"create", "read",   "get",  "update",
                                                           "delete", "remove", "list", "find"};
// Searched for as substrings of the lower-cased group name, so "UserRepo" matches "repo".
constexpr std::array<std::string_view, 4> kRepositoryNames = {"repository", "repo", "dao", "store"};
// Seven keywords; detect_repository divides by 7.0, so all seven present gives the full 0.6.
constexpr std::array<std::string_view, 7> kRepositoryMembers = {"find",    "save",  "delete", "get_by",
                                                                "find_by", "query", "fetch"};
constexpr std::array<std::string_view, 3> kFactoryNames = {"factory", "builder", "creator"};
// Unlike the other member lists, these are tested as prefixes of member names, not as contained
// text.
constexpr std::array<std::string_view, 6> kFactoryMembers = {"create", "make", "build",
                                                             "new",    "get_instance", "produce"};
// Must end the lower-cased group name; containing one elsewhere does not count.
constexpr std::array<std::string_view, 4> kServiceSuffixes = {"service", "manager", "handler", "controller"};
// Already lower-cased ("getInstance" lowers to "getinstance").
constexpr std::array<std::string_view, 4> kSingletonMembers = {"get_instance", "instance", "_instance",
                                                               "getinstance"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The member keywords that count when a name contains them anywhere, one bit each.
constexpr std::array<std::string_view, 17> kContainedKeywords = {
    "create", "read",    "get",     "update", "delete",       "remove",   "list",      "find",        "save",
    "get_by", "find_by", "query",   "fetch",  "get_instance", "instance", "_instance", "getinstance",
};
using KeywordMask = std::uint32_t;

// The keyword's index as a bit: "get_by" at index 9 gives 512. A keyword absent from the list
// gives 0, so matched never reports it. The 17 keywords fit in the 32-bit mask.
constexpr KeywordMask bit_of(std::string_view keyword) {
  for (std::size_t i = 0; i < kContainedKeywords.size(); ++i) {
    if (kContainedKeywords[i] == keyword) return KeywordMask{1} << i;
  }
  return 0;
}

// The contained keywords of a lower-cased name, found in one pass over its
// characters (the keywords starting at each position), not one search per keyword.
KeywordMask contained_keywords(std::string_view name) {
  // Maps a first byte to the indices of keywords starting with it, built once on the first call.
  static const auto by_first = [] {
    std::array<std::vector<std::size_t>, 256> table;
    for (std::size_t i = 0; i < kContainedKeywords.size(); ++i) {
      table[static_cast<unsigned char>(kContainedKeywords[i].front())].push_back(i);
    }
    return table;
  }();
  KeywordMask mask = 0;
  // Overlapping keywords all count: "getinstance" sets get (bit 2), instance (bit 14) and
  // getinstance (bit 16). A keyword running past the name's end just fails to compare equal.
  for (std::size_t at = 0; at < name.size(); ++at) {
    for (std::size_t i : by_first[static_cast<unsigned char>(name[at])]) {
      if (name.compare(at, kContainedKeywords[i].size(), kContainedKeywords[i]) == 0) mask |= KeywordMask{1} << i;
    }
  }
  return mask;
}

// `text` lower-cased into `out`.
void lower_into(std::string_view text, std::string& out) {
  // Any byte at or above 0x80 takes the full Unicode lowering; pure ASCII is lowered in place,
  // reusing out's capacity.
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    out = unicode_lower(text);
    return;
  }
  out.assign(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// A group's members, in load order, with what the detectors ask of their
// lower-cased symbol names.
struct Group {
  std::string name;
  std::string name_lower;
  // Pointers into the span given to group_by, so a group must not outlive those symbols.
  std::vector<const detail::NamedSymbol*> members;
  KeywordMask contained = 0;      // keywords some member's name contains
  // Distinct prefixes, not members: create_user and create_admin together count once.
  std::size_t factory_prefixes = 0;  // factory member keywords some member's name begins with

  // Members is never empty, because a group is made together with its first member.
  std::string first_file() const { return std::string(members.front()->file_path); }

  // The keywords some member's name contains, in keyword order.
  template <std::size_t N>
  std::vector<std::string> matched(const std::array<std::string_view, N>& keywords) const {
    std::vector<std::string> found;
    for (std::string_view keyword : keywords) {
      if (contained & bit_of(keyword)) found.emplace_back(keyword);
    }
    return found;
  }
  template <std::size_t N>
  bool name_has(const std::array<std::string_view, N>& keywords) const {
    return std::any_of(keywords.begin(), keywords.end(), [&](std::string_view k) { return contains(name_lower, k); });
  }

  std::vector<std::string> qualified_names() const {
    std::vector<std::string> names;
    names.reserve(members.size());
    for (const detail::NamedSymbol* member : members) names.emplace_back(member->qualified_name);
    return names;
  }
};

// By file_path, then line_start; equal ones keep the order they were read in
// (their place in one array), so no sort needs a buffer of its own.
bool in_load_order(const detail::NamedSymbol* x, const detail::NamedSymbol* y) {
  const int by_file = x->file_path.compare(y->file_path);
  if (by_file != 0) return by_file < 0;
  if (x->line_start != y->line_start) return x->line_start < y->line_start;
  // The address tie-break makes std::sort's result fixed for equal file and line: within one
  // array, address order is read order.
  return std::less<>{}(x, y);
}

// The groups (in no particular order) with their members in load order
// (file_path, then line_start); `key_of` gives a group name or nothing. The
// symbols need not be in load order: each group is put in order by itself.
template <class KeyOf>
std::vector<Group> group_by(std::span<const detail::NamedSymbol> symbols, KeyOf&& key_of) {
  std::vector<Group> groups;
  // Maps a key to its group's index; groups appear in the order their keys are first seen.
  std::unordered_map<std::string_view, std::size_t> index;
  for (const detail::NamedSymbol& symbol : symbols) {
    std::optional<std::string_view> key = key_of(symbol);
    if (!key) continue;
    auto [it, added] = index.try_emplace(*key, groups.size());
    if (added) groups.push_back(Group{std::string(*key), unicode_lower(*key), {}, 0, 0});
    groups[it->second].members.push_back(&symbol);
  }
  std::string lower;  // reused: most names are ASCII and lower without allocating
  for (Group& group : groups) {
    // Sorting happens before the keyword scan, so first_file and qualified_names follow load
    // order.
    std::sort(group.members.begin(), group.members.end(), in_load_order);
    std::uint32_t prefixed = 0;
    for (const detail::NamedSymbol* member : group.members) {
      lower_into(member->symbol_name, lower);
      group.contained |= contained_keywords(lower);
      for (std::size_t i = 0; i < kFactoryMembers.size(); ++i) {
        // Members create_user, make_user and create_admin set the bits for create and make, giving
        // factory_prefixes 2.
        if (lower.starts_with(kFactoryMembers[i])) prefixed |= std::uint32_t{1} << i;
      }
    }
    group.factory_prefixes = static_cast<std::size_t>(std::popcount(prefixed));
  }
  return groups;
}

// A class belongs to the group of its own simple name, a method to that of
// the piece before its own (app.users.UserService.create_user: UserService).
std::optional<std::string_view> class_group_name(const detail::NamedSymbol& symbol) {
  if (symbol.kind != ArtifactKind::Class && symbol.kind != ArtifactKind::Method) return std::nullopt;
  const std::string_view name = symbol.qualified_name;
  const std::size_t last_dot = name.rfind('.');
  if (last_dot == std::string_view::npos) return std::nullopt;
  if (symbol.kind == ArtifactKind::Class) return name.substr(last_dot + 1);
  const std::size_t before = last_dot == 0 ? std::string_view::npos : name.rfind('.', last_dot - 1);
  const std::size_t from = before == std::string_view::npos ? 0 : before + 1;
  return name.substr(from, last_dot - from);
}

// The last path component without its extension; a name whose only '.' is
// its first character stays whole, and a path without a last component
// (empty, "..") gives the whole text.
std::string file_stem(std::string_view path) {
  std::string_view trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::size_t slash = trimmed.rfind('/');
  std::string_view component = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (component.empty() || component == "..") return std::string(path);
  const std::size_t dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(component);
  return std::string(component.substr(0, dot));
}

// A finding with no artifacts or indicators, filed under the group's first member's file.
DetectedPattern plain(PatternType type, const Group& group, double confidence, std::string explanation) {
  return DetectedPattern{type, group.name, group.first_file(), confidence, {}, {}, std::move(explanation)};
}

// At least three CRUD keywords are required, and module groups also need three members. Confidence
// is 0.25 per keyword capped at 1: three give 0.75, four or more give 1.0. A module finding is
// named by the file stem but keeps the whole path as its file.
void detect_crud(const std::vector<Group>& groups, std::string_view what, bool by_module,
                 std::vector<DetectedPattern>& out) {
  for (const Group& group : groups) {
    if (by_module && group.members.size() < 3) continue;
    std::vector<std::string> indicators = group.matched(kCrudKeywords);
    const std::size_t k = indicators.size();
    if (k < 3) continue;
    const std::string name = by_module ? file_stem(group.name) : group.name;
    std::string explanation =
        fmt::format("{} '{}' implements CRUD operations: {}", what, name, fmt::join(indicators, ", "));
    out.push_back(DetectedPattern{PatternType::Crud, name, by_module ? group.name : group.first_file(),
                                  std::min(1.0, 0.25 * static_cast<double>(k)), group.qualified_names(),
                                  std::move(indicators), std::move(explanation)});
  }
}

void detect_repository(const std::vector<Group>& groups, std::vector<DetectedPattern>& out) {
  for (const Group& group : groups) {
    const double named = group.name_has(kRepositoryNames) ? 0.4 : 0.0;
    const auto k = static_cast<double>(group.matched(kRepositoryMembers).size());
    // Example: "UserRepository" with find and save gives 0.4 + 2/7·0.6 ≈ 0.571 and passes. Without
    // the name, six of the seven members are needed to reach 0.5.
    const double confidence = std::min(1.0, named + (k / 7.0) * 0.6);
    if (confidence < 0.5) continue;
    out.push_back(plain(PatternType::Repository, group, confidence,
                        fmt::format("Class '{}' follows Repository pattern (data access abstraction)", group.name)));
  }
}

void detect_factory(const std::vector<Group>& groups, std::vector<DetectedPattern>& out) {
  for (const Group& group : groups) {
    const double named = group.name_has(kFactoryNames) ? 0.5 : 0.0;
    const auto k = static_cast<double>(group.factory_prefixes);
    // The name alone gives 0.5 and passes. Otherwise one prefix gives about 0.333 and fails, while
    // two or more reach the 0.5 cap.
    const double confidence = std::min(1.0, named + std::min(0.5, k / 3.0));
    if (confidence < 0.5) continue;
    out.push_back(plain(PatternType::Factory, group, confidence,
                        fmt::format("Class '{}' follows Factory pattern (object creation)", group.name)));
  }
}

void detect_service_layer(const std::vector<Group>& groups, std::vector<DetectedPattern>& out) {
  for (const Group& group : groups) {
    const bool suffix = std::any_of(kServiceSuffixes.begin(), kServiceSuffixes.end(),
                                    [&](std::string_view s) { return group.name_lower.ends_with(s); });
    const std::size_t r = group.members.size();
    if (!suffix || r < 2) continue;
    // Two members give 0.2 + 0.6 = 0.8; four or more reach 1.0.
    const double confidence = std::min(1.0, std::min(static_cast<double>(r) / 10.0, 0.4) + 0.6);
    out.push_back(plain(PatternType::ServiceLayer, group, confidence,
                        fmt::format("Class '{}' is a service layer component ({} methods)", group.name, r)));
  }
}

void detect_singleton(const std::vector<Group>& groups, std::vector<DetectedPattern>& out) {
  for (const Group& group : groups) {
    // A fixed 0.7 whenever any member name contains a singleton keyword.
    if (group.matched(kSingletonMembers).empty()) continue;
    out.push_back(plain(PatternType::Singleton, group, 0.7,
                        fmt::format("Class '{}' appears to implement Singleton pattern", group.name)));
  }
}

}  // namespace

// The text stored in the table; a value outside the listed cases falls back to "crud".
std::string_view pattern_type_text(PatternType type) {
  switch (type) {
    case PatternType::Crud: return "crud";
    case PatternType::Repository: return "repository";
    case PatternType::Factory: return "factory";
    case PatternType::ServiceLayer: return "service_layer";
    case PatternType::Singleton: return "singleton";
    case PatternType::Strategy: return "strategy";
    case PatternType::Observer: return "observer";
    case PatternType::Decorator: return "decorator";
    case PatternType::Adapter: return "adapter";
    case PatternType::Facade: return "facade";
  }
  return "crud";
}

// Case-insensitive, with "service" accepted for ServiceLayer. Crud is left out of the list because
// any unmatched text yields it.
PatternType parse_pattern_type(std::string_view text) {
  const std::string lower = unicode_lower(text);
  if (lower == "service") return PatternType::ServiceLayer;
  constexpr PatternType all[] = {PatternType::Repository, PatternType::Factory,  PatternType::ServiceLayer,
                                 PatternType::Singleton,  PatternType::Strategy, PatternType::Observer,
                                 PatternType::Decorator,  PatternType::Adapter,  PatternType::Facade};
  for (PatternType type : all) {
    if (pattern_type_text(type) == lower) return type;
  }
  return PatternType::Crud;
}

namespace {

// Findings come in detector order: class CRUD, module CRUD, repository, factory, service layer,
// singleton. One class can appear under several of them.
std::vector<DetectedPattern> detect_in(std::span<const detail::NamedSymbol> artifacts, double min_confidence) {
  const std::vector<Group> classes = group_by(artifacts, class_group_name);
  const std::vector<Group> modules =
      group_by(artifacts, [](const detail::NamedSymbol& a) -> std::optional<std::string_view> {
        if (a.kind != ArtifactKind::Function && a.kind != ArtifactKind::AsyncFunction &&
            a.kind != ArtifactKind::Endpoint) {
          return std::nullopt;
        }
        return a.file_path;
      });

  std::vector<DetectedPattern> found;
  detect_crud(classes, "Class", /*by_module=*/false, found);
  detect_crud(modules, "Module", /*by_module=*/true, found);
  detect_repository(classes, found);
  detect_factory(classes, found);
  detect_service_layer(classes, found);
  detect_singleton(classes, found);
  // The threshold is applied only after every detector has run.
  std::erase_if(found, [&](const DetectedPattern& p) { return p.confidence < min_confidence; });
  return found;
}

}  // namespace

// Reserving files to the artifact count means push_back never reallocates, so each file_path view
// taken from files.back() stays valid for detect_in.
std::vector<DetectedPattern> detect_code_patterns(std::span<const Artifact> artifacts, double min_confidence) {
  std::vector<std::string> files;
  files.reserve(artifacts.size());
  std::vector<detail::NamedSymbol> symbols;
  symbols.reserve(artifacts.size());
  for (const Artifact& a : artifacts) {
    files.push_back(qorra_core::path_display(a.file_path));
    symbols.push_back({a.symbol_name, a.qualified_name, a.kind, files.back(), a.line_start});
  }
  return detect_in(symbols, min_confidence);
}

AtlasResult<std::vector<DetectedPattern>> detect_patterns(storage::Repository& repository) {
  qorra_core::logging::Span span(kTarget, "detect_patterns");
  // The detectors read names, kinds and files only.
  auto artifacts = detail::load_symbol_names(repository);
  if (!artifacts) return std::unexpected(std::move(artifacts.error()));
  // With no artifacts the stored patterns are left untouched rather than cleared.
  if (artifacts->symbols.empty()) {
    QORRA_INFO(kTarget, "No artifacts found, skipping pattern detection");
    return std::vector<DetectedPattern>{};
  }
  QORRA_DEBUG(kTarget, "Retrieved artifacts for pattern detection", {"artifact_count", artifacts->symbols.size()});
  std::vector<DetectedPattern> patterns = detect_in(artifacts->symbols, 0.5);
  // The table is replaced only after detection succeeds; a storage failure returns its error
  // instead of the patterns.
  if (auto stored = replace_patterns(repository, patterns); !stored) return std::unexpected(std::move(stored.error()));
  QORRA_INFO(kTarget, "Detected patterns", {"pattern_count", patterns.size()});
  return patterns;
}

}  // namespace qorra_atlas::analysis
