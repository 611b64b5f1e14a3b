// Artifact building: paths, module paths, features, qualified names with
// class scope, kinds, HTTP methods and dependency lists.
#include "qorra_atlas/parser/artifact.hpp"

#include "support.hpp"

namespace parser_test {
namespace {

using qorra_atlas::Artifact;
using qorra_atlas::ArtifactKind;
using qorra_atlas::parser::DefinitionKind;
using qorra_atlas::parser::ParsedDefinition;
using qorra_atlas::parser::ParsedParameter;

// Pins path rules that are easy to break. Every ".py" ending is dropped ("pkg/mod.py.py" gives
// "pkg.mod"). Empty segments stay ("app//x.py" gives "app..x" with feature ""). Backslashes become
// dots in the module path but give no feature. The feature is the segment after "features/" when
// present, otherwise the one after "app/", and it keeps ".py" when that segment is the file name.
TEST(Artifacts, ModulePathsAndFeaturesFromPaths) {
  struct Case {
    const char* path;
    const char* module;
    std::optional<std::string> feature;
  };
  const Case cases[] = {
      {"app/api/users.py", "app.api.users", "api"},
      {"src/core/db.py", "src.core.db", std::nullopt},
      {"app/features/billing/api.py", "app.features.billing.api", "billing"},
      {"features/x.py", "features.x", "x.py"},
      {"lib/features/x.py", "lib.features.x", "x.py"},
      {"app/main.py", "app.main", "main.py"},
      {"tools/run.py", "tools.run", std::nullopt},
      {"app/Core/x.py", "app.Core.x", "Core"},
      {"app//x.py", "app..x", ""},
      {"pkg/mod.py.py", "pkg.mod", std::nullopt},
      {"pkg/__init__.py", "pkg.__init__", std::nullopt},
      {"app\\win\\x.py", "app.win.x", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qorra_atlas::parser::module_path_of(c.path), c.module) << c.path;
    EXPECT_EQ(qorra_atlas::parser::feature_from_path(c.path), c.feature) << c.path;
  }
  // A trailing slash on the root makes no difference to the result.
  EXPECT_EQ(qorra_atlas::parser::relative_path_text("/proj", "/proj/app/x.py"), "app/x.py");
  EXPECT_EQ(qorra_atlas::parser::relative_path_text("/proj/", "/proj/app/x.py"), "app/x.py");
  // "/proj" is a byte prefix of "/project" but not a whole path segment of it, so the path is
  // returned unchanged.
  EXPECT_EQ(qorra_atlas::parser::relative_path_text("/proj", "/project/x.py"), "/project/x.py");
  // Runs of slashes collapse to one.
  EXPECT_EQ(qorra_atlas::parser::relative_path_text("/proj", "/proj//app///x.py"), "app/x.py");
  EXPECT_EQ(qorra_atlas::parser::relative_path_text("/proj", "/proj/app/sub/"), "app/sub/");
  // "." and ".." segments are kept as written, not resolved.
  EXPECT_EQ(qorra_atlas::parser::relative_path_text("/proj", "/proj/./app/../x.py"), "./app/../x.py");
  // An absolute path gives a leading empty segment, and so a leading dot.
  EXPECT_EQ(qorra_atlas::parser::module_path_of("/srv/x.py"), ".srv.x");
}

// The expected kinds show the rules. A route needs an http_ tag together with fastapi_route to
// become an Endpoint, while http_method is taken from any http_ tag ("http_" alone gives "").
// Between contract and pydantic_model, the first tag listed wins. async turns a function into
// AsyncFunction but leaves a method as Method. A method with route tags is still an Endpoint.
TEST(Artifacts, KindsFromTagsThenDefinitionKind) {
  struct Case {
    std::vector<std::string> tags;
    DefinitionKind kind;
    bool is_async;
    ArtifactKind expected;
    std::optional<std::string> http_method;
  };
  const Case cases[] = {
      {{"http_get", "fastapi_route", "router_api"}, DefinitionKind::Function, false, ArtifactKind::Endpoint, "get"},
      {{"http_patch", "fastapi_route", "router_r"}, DefinitionKind::Function, false, ArtifactKind::Endpoint, "patch"},
      {{"http_patch"}, DefinitionKind::Function, false, ArtifactKind::Function, "patch"},
      {{"http_"}, DefinitionKind::Function, false, ArtifactKind::Function, ""},
      {{"contract", "pydantic_model"}, DefinitionKind::Class, false, ArtifactKind::Contract, std::nullopt},
      {{"pydantic_model", "contract"}, DefinitionKind::Class, false, ArtifactKind::Model, std::nullopt},
      {{}, DefinitionKind::Function, true, ArtifactKind::AsyncFunction, std::nullopt},
      {{}, DefinitionKind::Method, true, ArtifactKind::Method, std::nullopt},
      {{"http_get", "fastapi_route"}, DefinitionKind::Method, false, ArtifactKind::Endpoint, "get"},
      {{}, DefinitionKind::Constant, false, ArtifactKind::Constant, std::nullopt},
      {{"dataclass"}, DefinitionKind::Class, false, ArtifactKind::Class, std::nullopt},
  };
  for (const Case& c : cases) {
    ParseResult pr;
    ParsedDefinition d;
    d.name = "x";
    d.tags = c.tags;
    d.kind = c.kind;
    d.is_async = c.is_async;
    pr.definitions.push_back(d);
    // One definition named x in "/p/m.py", so each case yields exactly one artifact.
    auto arts = qorra_atlas::parser::build_artifacts("/p", std::move(pr), "/p/m.py");
    ASSERT_EQ(arts.size(), 1u);
    EXPECT_EQ(arts[0].kind, c.expected);
    EXPECT_EQ(arts[0].http_method, c.http_method);
    // Tags are passed through unchanged whatever kind they select.
    EXPECT_EQ(arts[0].tags, c.tags);
  }
}

TEST(Artifacts, FromAParsedFile) {
  const std::string source = dedent(R"(
    class Order:
        """An order."""
        def save(self): pass
        class Line:
            def save(self): pass
    class Invoice:
        def save(self): pass
    @router.get('/o', response_model=Order)
    async def get_order(db = Depends(get_db), db2 = Depends(get_db), user = Security(get_user), x = Depends()):
        pass
  )");
  auto r = parse_source(source);
  ASSERT_TRUE(r);
  const std::string hash = r->hash;
  // The file lies under "/proj/app/shop", which sets the module path "app.shop.orders" and the
  // feature "shop" checked below.
  auto arts = qorra_atlas::parser::build_artifacts("/proj", std::move(*r), "/proj/app/shop/orders.py");
  std::vector<std::string> names;
  for (const Artifact& a : arts) names.push_back(a.qualified_name);
  // Methods and nested classes keep their class scope, so none collide.
  EXPECT_EQ(names, (std::vector<std::string>{"app.shop.orders.Order", "app.shop.orders.Order.save",
                                             "app.shop.orders.Order.Line", "app.shop.orders.Order.Line.save",
                                             "app.shop.orders.Invoice", "app.shop.orders.Invoice.save",
                                             "app.shop.orders.get_order"}));
  const Artifact& order = arts[0];
  EXPECT_EQ(order.symbol_name, "Order");
  EXPECT_EQ(order.file_path, "app/shop/orders.py");
  EXPECT_EQ(order.module_path, "app.shop.orders");
  EXPECT_EQ(order.feature, "shop");
  EXPECT_EQ(order.docstring, "An order.");
  EXPECT_FALSE(order.hash);
  EXPECT_EQ(arts[1].symbol_name, "save");
  EXPECT_EQ(arts[1].kind, ArtifactKind::Method);

  const Artifact& ep = arts.back();
  EXPECT_EQ(ep.kind, ArtifactKind::Endpoint);
  EXPECT_EQ(ep.http_method, "get");
  EXPECT_EQ(ep.route_path, "/o");
  // The signature lists parameter names only and drops their defaults.
  EXPECT_EQ(ep.signature, "get_order(db, db2, user, x)");
  // get_db appears once even though two parameters use it. Security() targets count as direct
  // dependencies too. A bare Depends() adds no name.
  EXPECT_EQ(ep.direct_dependencies, (std::vector<std::string>{"get_db", "get_user"}));
  EXPECT_EQ(ep.security_dependencies, (std::vector<std::string>{"get_user"}));
  EXPECT_EQ(ep.response_models, (std::vector<std::string>{"Order"}));
  // Building artifacts fills no chain; analyze_fastapi_dependencies fills it.
  EXPECT_TRUE(ep.dependency_chain.empty());
  EXPECT_EQ(ep.line_start, 9);
}

}  // namespace
}  // namespace parser_test
