/*
 * Turns one file's parsed definitions into Artifact records that carry the file's relative path,
 * dotted module path and feature name. build_artifacts works out those three once per file from
 * the root and the file, then moves each definition's fields into an Artifact. Along the way it
 * derives the qualified name, artifact kind, HTTP method and de-duplicated dependency lists. The
 * path helpers are text transforms chained in that order: relative_path_text, then module_path_of
 * (through path_to_module_path), and feature_from_path.
 */
#include "qorra_atlas/parser/artifact.hpp"

#include <algorithm>

#include "qorra_core/logging.hpp"
#include "qorra_core/utf8.hpp"

namespace qorra_atlas::parser {

namespace {

constexpr std::string_view kTarget = "qorra_atlas::artifact";

// Exact-match linear search; build_artifacts uses it to keep dependency lists free of repeats
// while keeping first-seen order.
bool has_text(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

// Every '/' or '\\' becomes '.', so "app/users/api" gives "app.users.api"; nothing else,
// extensions included, is touched.
std::string path_to_module_path(std::string_view text) {
  std::string out(text);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '/' || c == '\\'; }, '.');
  return out;
}

// Returns the file's path below root as '/'-joined text, e.g. root "proj" and file
// "proj/app/api.py" give "app/api.py"; when root's components are not a leading run of the file's,
// the whole file path is displayed instead.
std::string relative_path_text(const std::filesystem::path& root, const std::filesystem::path& file) {
  auto r = root.begin();
  auto r_end = root.end();
  // "a/b/" ends in an empty component; it is no part of the comparison.
  if (r != r_end && std::prev(r_end)->empty()) --r_end;
  auto f = file.begin();
  for (; r != r_end; ++r, ++f) {
    // The file ran out or differs before root did, so root is not a leading part of it.
    if (f == file.end() || *f != *r) return qorra_core::path_display(file);
  }
  // Plain names joined with '/' are what appending them one by one gives;
  // the appends re-split the growing path each time, which a deep file pays
  // for once per ancestor. Anything else (a trailing '/', a root) appends.
  std::string joined;
  bool plain = true;
  for (auto g = f; g != file.end(); ++g) {
    const std::string& part = g->native();
    if (part.empty() || part == "/") {
      plain = false;
      break;
    }
    if (!joined.empty()) joined.push_back('/');
    joined.append(part);
  }
  if (plain) return qorra_core::utf8_lossy(joined);
  std::filesystem::path rest;
  for (; f != file.end(); ++f) rest /= *f;
  return qorra_core::path_display(rest);
}

// Strips every trailing ".py", then turns separators into dots: "app/users/api.py" gives
// "app.users.api" and "a/b.py.py" gives "a.b".
std::string module_path_of(std::string_view relative_text) {
  while (relative_text.ends_with(".py")) relative_text.remove_suffix(3);
  return path_to_module_path(relative_text);
}

// Splits on '/', keeping empty parts. A "features" part that is not last yields the part after it,
// so "app/features/billing/api.py" gives "billing". Otherwise a path under "app" or "src" yields
// its second part unless that part is in the shared list: "src/users/x.py" gives "users" and
// "src/core/x.py" gives none.
std::optional<std::string> feature_from_path(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    parts.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "features") return std::string(parts[i + 1]);
  }
  if (parts.size() >= 2 && (parts[0] == "app" || parts[0] == "src")) {
    constexpr std::string_view kShared[] = {"lib", "core", "tests", "utils", "common", "__pycache__"};
    if (std::find(std::begin(kShared), std::end(kShared), parts[1]) != std::end(kShared)) return std::nullopt;
    return std::string(parts[1]);
  }
  return std::nullopt;
}

// Tags are checked in their order and the first route, contract or model tag decides, so tags
// "http_get" then "contract" make an Endpoint; without such a tag the definition kind decides,
// with async functions getting their own kind.
ArtifactKind artifact_kind_of(const ParsedDefinition& def) {
  for (const std::string& tag : def.tags) {
    if (tag == "http_get" || tag == "http_put" || tag == "http_post" || tag == "http_delete" ||
        tag == "fastapi_route") {
      return ArtifactKind::Endpoint;
    }
    if (tag == "contract") return ArtifactKind::Contract;
    if (tag == "pydantic_model") return ArtifactKind::Model;
  }
  switch (def.kind) {
    case DefinitionKind::Class: return ArtifactKind::Class;
    case DefinitionKind::Method: return ArtifactKind::Method;
    case DefinitionKind::Constant: return ArtifactKind::Constant;
    case DefinitionKind::Function: return def.is_async ? ArtifactKind::AsyncFunction : ArtifactKind::Function;
  }
  return ArtifactKind::Function;
}

// Takes result by value so each definition's strings are moved into its Artifact rather than
// copied; the relative path, module and feature are shared by every artifact of the file.
std::vector<Artifact> build_artifacts(const std::filesystem::path& root, ParseResult result,
                                      const std::filesystem::path& file) {
  const std::string relative = relative_path_text(root, file);
  const std::string module = module_path_of(relative);
  const std::optional<std::string> feature = feature_from_path(relative);
  const std::filesystem::path file_path(relative);

  std::vector<Artifact> out;
  out.reserve(result.definitions.size());
  for (ParsedDefinition& def : result.definitions) {
    Artifact a;
    a.symbol_name = def.name;
    // Definitions inside classes carry their class scope, so two classes'
    // methods of one name stay two artifacts and match call-edge callers.
    a.qualified_name.reserve(module.size() + def.scope.size() + def.name.size() + 2);
    a.qualified_name.append(module).push_back('.');
    if (!def.scope.empty()) a.qualified_name.append(def.scope).push_back('.');
    a.qualified_name.append(def.name);
    a.kind = artifact_kind_of(def);
    a.file_path = file_path;
    a.module_path = module;
    a.signature = std::move(def.signature);
    a.docstring = std::move(def.docstring);
    a.feature = feature;
    // Read before the tags are moved out below: the first "http_" tag supplies the method, so
    // "http_get" gives "get".
    for (const std::string& tag : def.tags) {
      if (tag.size() >= 5 && tag.starts_with("http_")) {
        a.http_method = tag.substr(5);
        break;
      }
    }
    a.tags = std::move(def.tags);
    a.line_start = def.line_start;
    a.line_end = def.line_end;
    a.route_path = std::move(def.route_path);
    a.router_prefix = std::move(def.router_prefix);
    // Only parameters marked as dependencies that name one count; repeats are dropped, and
    // security ones also go to their own list, each in first-seen order.
    for (const ParsedParameter& p : def.parameters) {
      if (!p.is_dependency || !p.dependency) continue;
      if (!has_text(a.direct_dependencies, *p.dependency)) a.direct_dependencies.push_back(*p.dependency);
      if (p.is_security && !has_text(a.security_dependencies, *p.dependency)) {
        a.security_dependencies.push_back(*p.dependency);
      }
    }
    a.request_models = std::move(def.request_models);
    a.response_models = std::move(def.response_models);
    a.pydantic_fields_summary = std::move(def.pydantic_fields_summary);
    a.pydantic_validators_summary = std::move(def.pydantic_validators_summary);
    out.push_back(std::move(a));
  }
  QORRA_DEBUG(kTarget, "Processed artifacts", qorra_core::logging::debug_field("file", qorra_core::path_display(file)),
              {"count", static_cast<std::uint64_t>(out.size())});
  return out;
}

}  // namespace qorra_atlas::parser
