// The router tree of a FastAPI project from its parsed definitions: which
// router declares which endpoints, the prefix each router answers under, and
// which router includes which, inferred from how the prefixes nest.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "capsule_texts.hpp"
#include "qorra_atlas/analysis/fastapi_router_topology.hpp"

namespace qorra_atlas::analysis {
namespace {

namespace t = capsule_texts;

struct RouterRecord {
  std::vector<RouteEntry> endpoints;
  std::optional<std::string> prefix;
  std::set<std::string> modules;
  std::set<std::string> includes;
  bool is_app = false;
};

// Ordered by name, so the few choices that depend on the order in which
// routers are met come out the same every run.
using RouterMap = std::map<std::string, RouterRecord, std::less<>>;

RouterRecord& record_for(RouterMap& routers, std::string_view name, const std::optional<std::string>& prefix) {
  auto it = routers.find(name);
  if (it == routers.end()) {
    it = routers.emplace(std::string(name), RouterRecord{}).first;
    it->second.prefix = prefix;
    it->second.is_app = name == t::kRouterApp;
  } else if (!it->second.prefix && prefix) {
    it->second.prefix = prefix;
  }
  return it->second;
}

RouteEntry route_of(const DefinitionEntry& entry) {
  const parser::ParsedDefinition& def = entry.definition;
  RouteEntry route;
  // The module part and its dot are always written here, even for a file
  // whose module path is empty.
  route.qualified_name = entry.module_path.empty() ? "." + entry.qualified_name : entry.qualified_name;
  route.file_path = entry.file_path;
  constexpr std::string_view kHttp = "http_";
  for (const std::string& tag : def.tags) {
    if (tag.starts_with(kHttp)) route.http_methods.push_back(tag.substr(kHttp.size()));
  }
  std::sort(route.http_methods.begin(), route.http_methods.end());
  route.http_methods.erase(std::unique(route.http_methods.begin(), route.http_methods.end()),
                           route.http_methods.end());
  route.route_path = def.route_path;
  route.router_prefix = def.router_prefix;
  return route;
}

std::vector<std::string_view> prefix_pieces(std::string_view prefix) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= prefix.size()) {
    std::size_t slash = prefix.find('/', start);
    if (slash == std::string_view::npos) slash = prefix.size();
    if (slash > start) pieces.push_back(prefix.substr(start, slash - start));
    start = slash + 1;
  }
  return pieces;
}

// The router whose prefix is the longest beginning of `prefix` (equal
// prefixes included), other than `self`; empty when there is none.
std::string nearest_enclosing(const RouterMap& routers, std::string_view self, std::string_view prefix) {
  const std::string* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& [name, record] : routers) {
    if (name == self || !record.prefix || record.prefix->empty()) continue;
    const std::string& q = *record.prefix;
    if (q.size() > prefix.size() || !prefix.starts_with(q)) continue;
    if (best == nullptr || q.size() > best_len) {
      best = &name;
      best_len = q.size();
    }
  }
  return best ? *best : std::string();
}

// Which router includes `name`, creating the parent router that a nested
// prefix implies when no router answers under it. Empty: included by none.
std::string parent_of(RouterMap& routers, const std::string& name) {
  const std::optional<std::string> prefix = routers.find(name)->second.prefix;
  if (prefix && !prefix->empty()) {
    std::string parent = nearest_enclosing(routers, name, *prefix);
    if (!parent.empty()) return parent;
    const auto pieces = prefix_pieces(*prefix);
    if (pieces.size() >= 2) {
      std::string parent_prefix;
      for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        parent_prefix.push_back('/');
        parent_prefix.append(pieces[i]);
      }
      const std::string parent_name(pieces.front());
      record_for(routers, parent_name, parent_prefix);
      return parent_name;
    }
  }
  if (name != t::kRouterApp && routers.contains(std::string_view(t::kRouterApp))) return t::kRouterApp;
  return {};
}

bool by_qualified_name(const RouteEntry& a, const RouteEntry& b) { return a.qualified_name < b.qualified_name; }

}  // namespace

RouterTopology build_router_topology(const std::vector<DefinitionEntry>& entries) {
  RouterTopology topology;
  RouterMap routers;
  for (const DefinitionEntry& entry : entries) {
    if (!is_endpoint(entry.definition)) continue;
    RouteEntry route = route_of(entry);
    const std::string_view name = router_name_of(entry.definition).value_or(t::kRouterUnscoped);
    RouterRecord& record = record_for(routers, name, route.router_prefix);
    record.modules.insert(entry.module_path);
    if (record.is_app) topology.direct_app_routes.push_back(route);
    record.endpoints.push_back(std::move(route));
  }

  std::vector<std::string> names;
  names.reserve(routers.size());
  for (const auto& [name, record] : routers) names.push_back(name);
  for (const std::string& name : names) {
    const std::string parent = parent_of(routers, name);
    if (!parent.empty()) routers.find(parent)->second.includes.insert(name);
  }

  topology.routers.reserve(routers.size());
  for (auto& [name, record] : routers) {
    RouterEntry& out = topology.routers.emplace_back();
    out.name = name;
    out.prefix = std::move(record.prefix);
    out.modules.assign(record.modules.begin(), record.modules.end());
    out.includes.assign(record.includes.begin(), record.includes.end());
    out.endpoints = std::move(record.endpoints);
    std::stable_sort(out.endpoints.begin(), out.endpoints.end(), by_qualified_name);
    out.is_app = record.is_app;
  }
  std::stable_sort(topology.direct_app_routes.begin(), topology.direct_app_routes.end(), by_qualified_name);
  return topology;
}

}  // namespace qorra_atlas::analysis
