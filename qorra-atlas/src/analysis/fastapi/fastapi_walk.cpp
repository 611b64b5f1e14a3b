/*
 * Collects every definition found in the project's Python files. It walks the atlas root, drops
 * each file that atlas.may_open refuses, parses the rest, and flattens each parsed definition into
 * a DefinitionEntry with its qualified name, relative file path and module path. A file that fails
 * to parse is logged and skipped; an interrupt stops the walk and returns its error. The
 * predicates classify a definition from its roles and tags, and the router topology uses them to
 * sort endpoints into routers.
 */
#include "qorra_atlas/analysis/fastapi_walk.hpp"

#include <Python.h>

#include <algorithm>

#include "qorra_atlas/atlas.hpp"
#include "qorra_atlas/edges.hpp"
#include "qorra_atlas/parser/python_ast.hpp"
#include "qorra_atlas/scanner/walker.hpp"
#include "qorra_core/collector_pause.hpp"
#include "qorra_core/logging.hpp"
#include "qorra_core/utf8.hpp"

namespace qorra_atlas::analysis {
namespace fs = std::filesystem;
using qorra_core::AtlasResult;

namespace {

constexpr const char* kTarget = "qorra_atlas";

// Roles are stored as raw uint8_t values, so the enum is cast before the lookup.
bool has_role(const parser::ParsedDefinition& def, parser::FastapiRole role) {
  return std::ranges::find(def.roles, static_cast<std::uint8_t>(role)) != def.roles.end();
}

// For example, module "app.api", scope "Users" and name "get" give "app.api.Users.get". An empty
// module gives "Users.get", and with both module and scope empty the result is just "get". The
// extra 2 reserved bytes are the two dots.
std::string qualified_name_of(const std::string& module_path, const parser::ParsedDefinition& def) {
  std::string out;
  out.reserve(module_path.size() + def.scope.size() + def.name.size() + 2);
  if (!module_path.empty()) out.append(module_path).push_back('.');
  if (!def.scope.empty()) out.append(def.scope).push_back('.');
  out.append(def.name);
  return out;
}

}  // namespace

// A definition counts as an endpoint through the Route role or through a "fastapi_route" tag;
// either one is enough.
bool is_endpoint(const parser::ParsedDefinition& def) {
  return has_role(def, parser::FastapiRole::Route) || std::ranges::find(def.tags, "fastapi_route") != def.tags.end();
}

bool is_middleware(const parser::ParsedDefinition& def) { return has_role(def, parser::FastapiRole::Middleware); }

bool is_lifespan_handler(const parser::ParsedDefinition& def) {
  return has_role(def, parser::FastapiRole::LifespanStartup) || has_role(def, parser::FastapiRole::LifespanShutdown);
}

// The first tag that is longer than "router_" decides the name, so "router_users" gives "users"
// and a bare "router_" tag is skipped. The returned view points into def's tag and is only valid
// while def is alive.
std::optional<std::string_view> router_name_of(const parser::ParsedDefinition& def) {
  constexpr std::string_view kPrefix = "router_";
  for (const std::string& tag : def.tags) {
    if (tag.size() > kPrefix.size() && tag.starts_with(kPrefix)) return std::string_view(tag).substr(kPrefix.size());
  }
  return std::nullopt;
}

AtlasResult<std::vector<DefinitionEntry>> walk_fastapi_definitions(const Atlas& atlas,
                                                                   const FastapiWalkEvents& events) {
  const qorra_core::AtlasConfig& settings = atlas.config().atlas;
  auto parser = parser::PythonParser::create(parser::ParserOptions{.max_file_size = settings.max_file_size});
  // Creating the parser can fail, and that error is passed back before any file is walked.
  if (!parser) return std::unexpected(std::move(parser.error().error));

  auto walker = scanner::walker_config_for(atlas.root(), settings);
  if (!walker) return std::unexpected(std::move(walker.error()));
  auto walked = scanner::walk_python_files(*walker);
  if (!walked) return std::unexpected(std::move(walked.error()));

  // Files are filtered before any parse, so a refused file is never opened; it is only logged at
  // debug level.
  std::vector<fs::path> kept;
  kept.reserve(walked->size());
  for (fs::path& path : *walked) {
    // The textual rules, then where the file really is: it is about to be opened.
    if (atlas.may_open(path)) {
      kept.push_back(std::move(path));
    } else {
      QORRA_DEBUG(kTarget, events.denied, {"file", qorra_core::path_display(path)});
    }
  }

  std::vector<DefinitionEntry> entries;
  // The pause object lives until the function returns, so it is released on every exit, including
  // the early interrupt return.
  const qorra_core::CycleCollectorPause collector_paused;
  for (const fs::path& path : kept) {
    auto parsed = parser->parse_file(path);
    if (!parsed) {
      // KeyboardInterrupt / SystemExit: stop and let it reach the caller.
      if (parsed.error().interrupted) return std::unexpected(std::move(parsed.error().error));
      QORRA_WARN(kTarget, events.parse_failed, {"file", qorra_core::path_display(path)},
                 {"error", parsed.error().error.to_string()});
      continue;
    }
    // The relative path and module name are computed once per file and copied into each entry from
    // that file.
    std::string file_path = relative_path_text(atlas.root(), path);
    std::string module_path = module_name_of(file_path);
    for (parser::ParsedDefinition& def : parsed->definitions) {
      DefinitionEntry& entry = entries.emplace_back();
      // The qualified name has to be built before def is moved into the entry, because the move
      // may leave def's strings empty.
      entry.qualified_name = qualified_name_of(module_path, def);
      entry.definition = std::move(def);
      entry.file_path = file_path;
      entry.module_path = module_path;
    }
  }
  return entries;
}

}  // namespace qorra_atlas::analysis
