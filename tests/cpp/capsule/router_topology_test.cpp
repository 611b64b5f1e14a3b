// The router tree built from hand-made definitions: the cases a Python
// fixture cannot produce (role-only endpoints, parents created for one
// router and then reused by another).
#include <gtest/gtest.h>

#include "qorra_atlas/analysis/fastapi_router_topology.hpp"

namespace qorra_atlas::analysis {
namespace {

DefinitionEntry endpoint(std::string module, std::string name, std::vector<std::string> tags,
                         std::optional<std::string> prefix = std::nullopt) {
  DefinitionEntry e;
  e.definition.name = name;
  e.definition.tags = std::move(tags);
  e.definition.router_prefix = std::move(prefix);
  e.module_path = module;
  e.file_path = module + ".py";
  e.qualified_name = module.empty() ? name : module + "." + name;
  return e;
}

const RouterEntry* find(const RouterTopology& t, std::string_view name) {
  for (const auto& r : t.routers) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

TEST(RouterTopology, EndpointsByRoleOrTagAndTheirMethods) {
  std::vector<DefinitionEntry> entries;
  entries.push_back(endpoint("m", "roles_only", {}));
  entries.back().definition.roles = {0};
  entries.push_back(endpoint("m", "tagged", {"http_post", "fastapi_route", "http_", "http_get", "http_post",
                                             "router_", "router_api"}));
  entries.push_back(endpoint("m", "helper", {"http_get"}));  // neither role nor route tag
  entries.push_back(endpoint("", "rootless", {"fastapi_route"}));
  const RouterTopology t = build_router_topology(entries);
  ASSERT_EQ(t.routers.size(), 2u);
  const RouterEntry* unscoped = find(t, "unscoped");
  ASSERT_NE(unscoped, nullptr);
  ASSERT_EQ(unscoped->endpoints.size(), 2u);
  // The module part's dot is written even without a module path.
  EXPECT_EQ(unscoped->endpoints[0].qualified_name, ".rootless");
  EXPECT_EQ(unscoped->endpoints[1].qualified_name, "m.roles_only");
  EXPECT_TRUE(unscoped->endpoints[1].http_methods.empty());
  EXPECT_EQ(unscoped->modules, (std::vector<std::string>{"", "m"}));
  const RouterEntry* api = find(t, "api");
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->endpoints[0].http_methods, (std::vector<std::string>{"", "get", "post"}));
  EXPECT_TRUE(t.direct_app_routes.empty());
}

TEST(RouterTopology, ImpliedParentsAreReusedAndTakeAPrefix) {
  std::vector<DefinitionEntry> entries;
  entries.push_back(endpoint("svc.api", "root", {"fastapi_route", "router_api"}));  // api, no prefix
  entries.push_back(endpoint("svc.items", "items", {"fastapi_route", "router_items"}, "/api/shop/items"));
  entries.push_back(endpoint("svc.zeta", "zeta", {"fastapi_route", "router_zeta"}, "/api/shop/zeta/deep"));
  entries.push_back(endpoint("svc.app", "home", {"fastapi_route", "router_app"}));
  const RouterTopology t = build_router_topology(entries);
  const RouterEntry* api = find(t, "api");
  ASSERT_NE(api, nullptr);
  // api had no prefix of its own: it takes the one items implies, and then
  // encloses zeta's prefix too.
  EXPECT_EQ(api->prefix, "/api/shop");
  EXPECT_EQ(api->includes, (std::vector<std::string>{"items", "zeta"}));
  const RouterEntry* app = find(t, "app");
  ASSERT_NE(app, nullptr);
  EXPECT_TRUE(app->is_app);
  // api was looked at first (names ascending), before it had a prefix.
  EXPECT_EQ(app->includes, (std::vector<std::string>{"api"}));
  ASSERT_EQ(t.direct_app_routes.size(), 1u);
  EXPECT_EQ(t.direct_app_routes[0].qualified_name, "svc.app.home");
}

TEST(RouterTopology, EqualNamesKeepWalkOrder) {
  std::vector<DefinitionEntry> entries;
  entries.push_back(endpoint("b", "same", {"fastapi_route", "router_r", "http_get"}, "/first"));
  entries.push_back(endpoint("a", "x", {"fastapi_route", "router_r"}, "/second"));
  entries.push_back(endpoint("b", "same", {"fastapi_route", "router_r", "http_put"}, "/third"));
  const RouterTopology t = build_router_topology(entries);
  const RouterEntry* r = find(t, "r");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->prefix, "/first");
  ASSERT_EQ(r->endpoints.size(), 3u);
  EXPECT_EQ(r->endpoints[0].qualified_name, "a.x");
  EXPECT_EQ(r->endpoints[1].http_methods, std::vector<std::string>{"get"});
  EXPECT_EQ(r->endpoints[2].http_methods, std::vector<std::string>{"put"});
}

}  // namespace
}  // namespace qorra_atlas::analysis
