// How a FastAPI project's endpoints spread over routers: the routers with
// their prefixes, modules, includes and endpoints, and the routes declared
// on the application itself.
//
// analyze_fastapi_router_topology is the engine operation: the staleness
// gate, the walk-and-parse driver (fastapi_walk.hpp), then
// build_router_topology, a pure function over the driver's definitions. The
// records are plain owned values. Threading: build_router_topology on any
// thread; the operation on the Atlas's thread with the interpreter lock held
// (it parses).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qorra_atlas/analysis/fastapi_walk.hpp"
#include "qorra_core/error.hpp"

namespace qorra_atlas {
class Atlas;
}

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

// The engine operation, inside the INFO span `analyze_fastapi_router_topology`
// (an ERROR event with the field `error` when it fails): gate, walk and parse,
// topology. The first error ends it. When the interpreter raised
// KeyboardInterrupt or SystemExit during a parse, that exception is left
// pending.
qorra_core::AtlasResult<RouterTopology> analyze_fastapi_router_topology(Atlas& atlas);

}  // namespace qorra_atlas::analysis
