// How a FastAPI project's endpoints spread over routers: the routers with
// their prefixes, modules, includes and endpoints, and the routes declared
// on the application itself.
//
// build_router_topology is a pure function over the definitions of the
// walk-and-parse driver; the records are plain owned values. Threading: any
// thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qorra_atlas/analysis/fastapi_walk.hpp"

namespace qorra_atlas::analysis {

struct RouteEntry {
  std::string qualified_name;
  std::string file_path;
  std::vector<std::string> http_methods;  // ascending, once each
  std::optional<std::string> route_path;
  std::optional<std::string> router_prefix;
};

struct RouterEntry {
  std::string name;
  std::optional<std::string> prefix;
  std::vector<std::string> modules;   // ascending, once each
  std::vector<std::string> includes;  // ascending, once each
  std::vector<RouteEntry> endpoints;  // ascending by qualified name
  bool is_app = false;
};

struct RouterTopology {
  std::vector<RouterEntry> routers;            // ascending by name
  std::vector<RouteEntry> direct_app_routes;   // ascending by qualified name
};

// `entries` in walk order, a file's definitions in source order: that order
// decides which prefix a router keeps when its endpoints disagree.
RouterTopology build_router_topology(const std::vector<DefinitionEntry>& entries);

}  // namespace qorra_atlas::analysis
