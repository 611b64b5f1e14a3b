// Function records: decorator tags, route paths, roles, router prefixes,
// response models, signatures, docstrings and yield detection.
#include "support.hpp"

namespace parser_test {
namespace {

using qorra_atlas::parser::DefinitionKind;
using qorra_atlas::parser::ParsedDefinition;
using Tags = std::vector<std::string>;

// Returns the first Function or Method record in parse order, moved out of the local result. If
// there is none, it records a non-fatal failure and returns a default record, so the calling test
// keeps running and fails on its own checks.
ParsedDefinition only_function(const std::string& source) {
  ParseResult r = parse_ok(source);
  for (auto& d : r.definitions) {
    if (d.kind == DefinitionKind::Function || d.kind == DefinitionKind::Method) return std::move(d);
  }
  ADD_FAILURE() << "no function in " << source;
  return {};
}

TEST(Functions, DecoratorTagsRoutePathsAndRoles) {
  struct Case {
    const char* decorators;
    Tags tags;
    std::optional<std::string> route_path;
    std::vector<std::uint8_t> roles;
  };
  // Each case puts its decorator lines above "def h(): pass". Tags build up in decorator order,
  // one group per decorator. The router tag is "router_" plus the receiver only when the receiver
  // is a bare name, so "api.public.get" gets none. The route path is the literal first positional
  // string of the lowest decorator that has one ("/b" over "/a"); keyword or computed paths give
  // none. Roles come out sorted and without repeats: two routes give a single 0, and middleware
  // over get gives 0 then 4.
  const Case cases[] = {
      {"@router.get('/items')", {"http_get", "fastapi_route", "router_router"}, "/items", {0}},
      {"@app.get", {"http_get", "fastapi_route", "router_app"}, std::nullopt, {0}},
      {"@router.GET('/x')", {"http_get", "fastapi_route", "router_router"}, "/x", {0}},
      {"@router.post('/a', response_model=User)\n@router.get('/b', response_model=User)",
       {"http_post", "fastapi_route", "router_router", "http_get", "fastapi_route", "router_router"}, "/b", {0}},
      {"@api.public.get('/x')", {"http_get", "fastapi_route"}, "/x", {0}},
      {"@router.get(path='/x')", {"http_get", "fastapi_route", "router_router"}, std::nullopt, {0}},
      {"@router.get(PREFIX + '/x')", {"http_get", "fastapi_route", "router_router"}, std::nullopt, {0}},
      {"@router.options('/o')\n@router.head('/h')", {"http_options", "fastapi_route", "router_router", "http_head",
                                                    "fastapi_route", "router_router"}, "/h", {0}},
      {"@app.on_event('startup')", {"fastapi_lifespan_startup", "router_app"}, "startup", {2}},
      {"@app.on_event('shutdown')", {"fastapi_lifespan_shutdown", "router_app"}, "shutdown", {3}},
      {"@app.on_event('ready')", {"router_app"}, "ready", {}},
      {"@app.middleware('http')", {"fastapi_middleware", "router_app"}, "http", {4}},
      {"@app.middleware('http')\n@app.get('/')", {"fastapi_middleware", "router_app", "http_get", "fastapi_route",
                                                  "router_app"}, "/", {0, 4}},
      {"@app.include_router", {"router_mount"}, std::nullopt, {}},
      {"@include_router", {}, std::nullopt, {}},
      {"@dataclass(frozen=True)", {"dataclass"}, std::nullopt, {}},
      {"@Contract\n@property\n@staticmethod", {"contract", "property", "staticmethod"}, std::nullopt, {}},
      {"@abc.abstractmethod\n@functools.wraps(f)", {}, std::nullopt, {}},
      {"@decorate('/first')\n@other", {}, "/first", {}},
  };
  for (const Case& c : cases) {
    // Each case's source is streamed after every expectation, so a failing case names itself.
    const std::string source = std::string(c.decorators) + "\ndef h(): pass\n";
    ParsedDefinition d = only_function(source);
    EXPECT_EQ(d.tags, c.tags) << source;
    EXPECT_EQ(d.route_path, c.route_path) << source;
    EXPECT_EQ(d.roles, c.roles) << source;
  }
}

TEST(Functions, RouterPrefixComesFromTheFirstRouterTag) {
  // The first router tag in decorator order picks the router: "up" has only "router_app", while
  // "mounted" lists "router_mount" before "router_app". Both APIRouter assignments are lower-case,
  // so they add no constant records and exactly two definitions remain.
  const std::string source =
      "app = APIRouter(prefix='/app')\nmount = APIRouter(prefix='/m')\n"
      "@app.on_event('startup')\ndef up(): pass\n"
      "@x.include_router\n@app.get('/')\ndef mounted(): pass\n";
  ParseResult r = parse_ok(source);
  ASSERT_EQ(r.definitions.size(), 2u);
  EXPECT_EQ(r.definitions[0].router_prefix, "/app");
  EXPECT_EQ(r.definitions[1].router_prefix, "/m");  // "router_mount" names the variable "mount"
}

TEST(Functions, ResponseModelsFromHttpMethodDecoratorsOnly) {
  ParsedDefinition d = only_function(dedent(R"(
    @router.post('/a', response_model=User)
    @router.get('/b', response_model=User)
    @router.put('/c', response_model=List[schemas.User])
    @router.api_route('/d', response_model=Other)
    @router.delete('/e', response_model=None)
    def h(): pass
  )"));
  // Models come from the post, get and put decorators in order. Repeats are dropped (User appears
  // once for post and get), and the subscript is kept as its source text. api_route is ignored,
  // and response_model=None yields nothing.
  EXPECT_EQ(d.response_models, (Tags{"User", "List[schemas.User]"}));
}

TEST(Functions, SignatureKindLinesAndAsync) {
  ParsedDefinition f = only_function("async def f(a, /, b, *args, c, **kw):\n    pass\n");
  // The signature keeps only ordinary positional parameters, dropping the positional-only a,
  // *args, the keyword-only c and **kw, while parameters still holds all five.
  EXPECT_EQ(f.signature, "f(b)");
  EXPECT_TRUE(f.is_async);
  EXPECT_EQ(f.kind, DefinitionKind::Function);
  EXPECT_EQ(f.line_start, 1);
  EXPECT_EQ(f.line_end, 2);
  EXPECT_EQ(f.parameters.size(), 5u);
  // Functions carry no field count; only the class records below set it.
  EXPECT_FALSE(f.field_count);

  ParsedDefinition m = only_function("class C:\n    def m(self, x=1):\n        pass\n");
  // Defaults are dropped from signatures and self stays, so x=1 shows as plain x.
  EXPECT_EQ(m.signature, "m(self, x)");
  EXPECT_EQ(m.kind, DefinitionKind::Method);
  EXPECT_EQ(m.scope, "C");

  ParsedDefinition g = only_function("def g(): pass\n");
  EXPECT_EQ(g.signature, "g()");
  // An undecorated function leaves every route-related field empty.
  EXPECT_TRUE(g.tags.empty() && g.roles.empty() && !g.route_path && !g.router_prefix && g.response_models.empty());
}

TEST(Functions, DocstringsAreTheFirstStatementsTextTrimmed) {
  struct Case {
    const char* body;
    std::optional<std::string> docstring;
  };
  // Case bodies are C++ escapes of Python escapes, so the parser sees a "\n" escape inside the
  // literal and decodes it itself. Trimming removes Unicode whitespace at both ends and keeps
  // inner text; a blank string gives an empty docstring rather than none. Bytes, f-strings,
  // non-strings and a string that is not the first statement give no docstring.
  const Case cases[] = {
      {"'  Hello\\n    world  '", "Hello\n    world"},
      {"'\\u3000\\u2028 wide \\xa0'", "wide"},
      {"'   '", ""},
      {"b'bytes'", std::nullopt},
      {"f'formatted'", std::nullopt},
      {"42", std::nullopt},
      {"x = 1\n    'second'", std::nullopt},
      {"'\\ud800'", std::nullopt},  // no UTF-8 form
  };
  for (const Case& c : cases) {
    const std::string source = std::string("def f():\n    ") + c.body + "\n";
    EXPECT_EQ(only_function(source).docstring, c.docstring) << source;
  }
}

TEST(Functions, YieldSearchSkipsNestedDefinitionsAndHandlers) {
  struct Case {
    const char* body;
    bool uses_yield;
  };
  // Every body sits inside "async def f()". Yield counts in plain statements, assignments, for
  // iterables, await operands, else branches and with bodies. It does not count inside a nested
  // def or class, an except handler, a with item or a call argument, as the false cases show.
  const Case cases[] = {
      {"yield 1", true},
      {"x = yield", true},
      {"for v in (yield): pass", true},
      {"await (yield)", true},
      {"yield from g()", true},
      {"if a:\n        pass\n    else:\n        yield", true},
      {"def inner():\n        yield 1", false},
      {"class K:\n        x = yield", false},
      {"try:\n        pass\n    except E:\n        yield", false},
      {"with f():\n        yield", true},
      {"with (yield):\n        pass", false},
      {"f((yield))", false},
      {"return 1", false},
  };
  for (const Case& c : cases) {
    const std::string source = std::string("async def f():\n    ") + c.body + "\n";
    EXPECT_EQ(only_function(source).uses_yield, c.uses_yield) << source;
  }
}

}  // namespace
}  // namespace parser_test
