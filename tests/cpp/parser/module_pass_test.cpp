// The module pass: router prefixes across mounts, constants, class records,
// visiting order with class scopes, and request models of routes.
#include "support.hpp"

namespace parser_test {
namespace {

using qorra_atlas::parser::DefinitionKind;
using qorra_atlas::parser::ParsedDefinition;

// Returns the first record with that name, or nullptr. The pointer points into r, so it stays
// valid only while r lives unchanged.
const ParsedDefinition* find_def(const ParseResult& r, std::string_view name) {
  for (const auto& d : r.definitions) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

TEST(ModulePass, RouterPrefixesFollowMountsInStatementOrder) {
  struct Case {
    const char* setup;
    const char* router;
    std::optional<std::string> prefix;
  };
  // Each mount prepends the prefix the mounting router has at that statement. When users is
  // mounted into api before api goes into app, users keeps "/api/x/users"; mounting api first
  // gives users "/top/api/x/users". A non-literal mount prefix is ignored, and an f-string router
  // prefix gives none. Only an APIRouter call, bare or through a module, creates a router. Only
  // the first target of a chained assignment is bound, and routers inside functions are not seen.
  const Case cases[] = {
      {"router = APIRouter(prefix='/users')\napp.include_router(router, prefix='/api')", "router", "/api/users"},
      {"router = APIRouter(prefix='/users')\napp.include_router(router)", "router", "/users"},
      {"router = APIRouter(prefix='/users')\napp.include_router(router, prefix=API_PREFIX)", "router", "/users"},
      {"router = APIRouter()\napp.include_router(router, prefix='/p')", "router", "/p"},
      {"router = APIRouter(prefix=f'/{x}')", "router", std::nullopt},
      {"api = APIRouter(prefix='/api')\nusers = APIRouter(prefix='/users')\n"
       "api.include_router(users, prefix='/x')\napp.include_router(api, prefix='/top')",
       "users", "/api/x/users"},
      {"api = APIRouter(prefix='/api')\nusers = APIRouter(prefix='/users')\n"
       "api.include_router(users, prefix='/x')\napp.include_router(api, prefix='/top')",
       "api", "/top/api"},
      {"api = APIRouter(prefix='/api')\nusers = APIRouter(prefix='/users')\n"
       "app.include_router(api, prefix='/top')\napi.include_router(users, prefix='/x')",
       "users", "/top/api/x/users"},
      {"r = make_router(prefix='/a')", "r", std::nullopt},
      {"r = fastapi.APIRouter(prefix='/a')", "r", "/a"},
      {"a = b = APIRouter(prefix='/x')", "a", "/x"},
      {"a = b = APIRouter(prefix='/x')", "b", std::nullopt},
      {"def factory():\n    r = APIRouter(prefix='/in')\n    return r", "r", std::nullopt},
      // A router declared after its mount is still known to the mount.
      {"app.include_router(late, prefix='/v1')\nlate = APIRouter(prefix='/late')", "late", "/v1/late"},
  };
  for (const Case& c : cases) {
    // Each case ends with a route on the router under test, so the route path is always "/{id}"
    // and only the prefix varies.
    const std::string source = std::string(c.setup) + "\n@" + c.router + ".get('/{id}')\ndef handler(): pass\n";
    ParseResult r = parse_ok(source);
    const ParsedDefinition* h = find_def(r, "handler");
    ASSERT_NE(h, nullptr) << source;
    EXPECT_EQ(h->router_prefix, c.prefix) << source;
    EXPECT_EQ(h->route_path, "/{id}");
  }
}

TEST(ModulePass, ConstantsAreUpperCaseModuleLevelAssignments) {
  struct Case {
    const char* source;
    std::vector<std::string> constants;
  };
  // Only module-level plain assignments to one name count, and only the first target of a chain. A
  // digit, a lower-case letter, an annotation, an augmented assignment, a tuple target, a class
  // body or an if block each exclude the name. "_" and upper-case non-ASCII letters qualify.
  const Case cases[] = {
      {"MAX_SIZE = 10", {"MAX_SIZE"}},
      {"MAX_2 = 1\nMax = 1\nmax_size = 1\nX: int = 1\nX += 1", {}},
      {"class C:\n    LIMIT = 5", {}},
      {"_ = 1", {"_"}},
      {"A = B = 1", {"A"}},
      {"A, B = 1, 2", {}},
      {"\xc3\x84\xc3\x96 = 1", {"\xc3\x84\xc3\x96"}},  // upper-case letters outside ASCII
      {"\xc3\xa4 = 1", {}},
      {"if True:\n    INSIDE = 1", {}},
  };
  for (const Case& c : cases) {
    ParseResult r = parse_ok(c.source);
    std::vector<std::string> names;
    for (const auto& d : r.definitions) {
      if (d.kind != DefinitionKind::Constant) continue;
      names.push_back(d.name);
      // Constants are one-line records with no tags, roles, docstring or counts.
      EXPECT_EQ(d.line_start, d.line_end);
      EXPECT_TRUE(d.tags.empty() && d.roles.empty() && !d.docstring && !d.field_count && !d.validator_count);
    }
    EXPECT_EQ(names, c.constants) << c.source;
  }
}

TEST(ModulePass, ClassRecordsWithCountsTagsAndSummaries) {
  ParseResult r = parse_ok(dedent(R"(
    @dataclass
    class Item(pydantic.BaseModel):
        """  An item.  """
        id: int
        name: str = 'x'
        tags: List[str] = []
        @field_validator('name')
        def check(cls, v): return v
        if DEBUG:
            debug: bool = True

    class Plain:
        pass

    class Child(Item):
        extra: int
  )"));
  const ParsedDefinition* item = find_def(r, "Item");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->kind, DefinitionKind::Class);
  // field_count counts the three annotated body fields but not the one under "if DEBUG"; the
  // single field_validator makes validator_count 1.
  EXPECT_EQ(item->field_count, 3u);
  EXPECT_EQ(item->validator_count, 1u);
  // The dataclass tag follows decorator order, and pydantic_model comes from the
  // pydantic.BaseModel base. bases keeps that base by its last attribute segment.
  EXPECT_EQ(item->tags, (std::vector<std::string>{"dataclass", "pydantic_model"}));
  EXPECT_EQ(item->bases, (std::vector<std::string>{"BaseModel"}));
  EXPECT_EQ(item->docstring, "An item.");
  EXPECT_EQ(item->line_start, 2);
  EXPECT_EQ(item->line_end, 10);
  // Summaries are compact JSON in field order. has_default is true for both fields with a value,
  // and a validator without a mode records null.
  EXPECT_EQ(item->pydantic_fields_summary,
            R"([{"name":"id","type_expr":"int","has_default":false},{"name":"name","type_expr":"str","has_default":true},)"
            R"({"name":"tags","type_expr":"List[str]","has_default":true}])");
  EXPECT_EQ(item->pydantic_validators_summary, R"([{"name":"check","kind":"field_validator","fields":["name"],"mode":null}])");
  // Class records carry no signature.
  EXPECT_FALSE(item->signature);

  const ParsedDefinition* plain = find_def(r, "Plain");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->field_count, 0u);
  EXPECT_EQ(plain->validator_count, 0u);
  // A plain class gets zero counts but no summary; summaries are only written for models.
  EXPECT_FALSE(plain->pydantic_fields_summary);

  // Only direct bases make a model.
  const ParsedDefinition* child = find_def(r, "Child");
  ASSERT_NE(child, nullptr);
  EXPECT_TRUE(child->tags.empty());
  EXPECT_FALSE(child->pydantic_fields_summary);
}

TEST(ModulePass, VisitOrderIsDepthFirstAndCarriesClassScope) {
  ParseResult r = parse_ok(dedent(R"(
    class Outer:
        class Inner:
            def m(self): pass
        def n(self):
            def nested(): pass
    def f():
        class Local: pass
    if TYPE_CHECKING:
        def hidden(): pass
    try:
        def also_hidden(): pass
    except ImportError:
        pass
  )"));
  std::vector<std::tuple<std::string, std::string, DefinitionKind>> got;
  for (const auto& d : r.definitions) got.emplace_back(d.scope, d.name, d.kind);
  // Definitions come out depth-first, with the dotted class path as scope. Functions nested in
  // functions or methods, classes inside functions, and definitions under if or try are not
  // recorded, so nested, Local, hidden and also_hidden are absent.
  const std::vector<std::tuple<std::string, std::string, DefinitionKind>> expected = {
      {"", "Outer", DefinitionKind::Class},
      {"Outer", "Inner", DefinitionKind::Class},
      {"Outer.Inner", "m", DefinitionKind::Method},
      {"Outer", "n", DefinitionKind::Method},
      {"", "f", DefinitionKind::Function},
  };
  EXPECT_EQ(got, expected);
}

TEST(ModulePass, RequestModelsAreTheFilesModelsInOrdinaryParameters) {
  ParseResult r = parse_ok(dedent(R"(
    class Item(BaseModel):
        name: str
    class UserCreate(BaseModel):
        name: str
    @router.post('/items')
    def create(items: list[Item], first: Item, user: UserCreate, tasks: BackgroundTasks,
               db: Item = Depends(get_db), other: Imported = None):
        pass
    def not_a_route(item: Item):
        pass
  )"));
  const ParsedDefinition* create = find_def(r, "create");
  ASSERT_NE(create, nullptr);
  // Only the route collects request models, and only from classes defined in this file. Item
  // appears once though two parameters name it. The Depends default excludes db, and
  // BackgroundTasks and the imported type add nothing.
  EXPECT_EQ(create->request_models, (std::vector<std::string>{"Item", "UserCreate"}));
  EXPECT_TRUE(find_def(r, "not_a_route")->request_models.empty());
}

}  // namespace
}  // namespace parser_test
