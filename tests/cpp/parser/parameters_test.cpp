// Parameters: order and kinds, annotation and default texts, Depends /
// Security / Annotated aliases / security schemes, BackgroundTasks and Body.
#include "support.hpp"

namespace parser_test {
namespace {

using qorra_atlas::parser::ParsedParameter;

// Moves the parameter list out of the first record named f, so prelude definitions are skipped.
// With no f, it records a non-fatal failure and returns an empty list.
std::vector<ParsedParameter> params_of(const std::string& source) {
  ParseResult r = parse_ok(source);
  for (auto& d : r.definitions) {
    if (d.name == "f") return std::move(d.parameters);
  }
  ADD_FAILURE() << "no f in " << source;
  return {};
}

TEST(Parameters, OrderKindsAndDefaults) {
  // Parameters come in declaration order across all five kinds. Defaults match from the right
  // within the positional group, so a has none while b and c get theirs.
  auto ps = params_of("def f(a, b=1, /, c=2, *args, d, e=3, **kw): pass\n");
  ASSERT_EQ(ps.size(), 7u);
  const char* names[] = {"a", "b", "c", "args", "d", "e", "kw"};
  for (std::size_t i = 0; i < ps.size(); ++i) EXPECT_EQ(ps[i].name, names[i]);
  EXPECT_FALSE(ps[0].default_value);
  // Defaults are kept as ast.dump text, not as their source text.
  EXPECT_EQ(ps[1].default_value, "Constant(value=1)");
  EXPECT_EQ(ps[2].default_value, "Constant(value=2)");
  EXPECT_TRUE(ps[3].is_vararg && !ps[3].default_value);
  EXPECT_TRUE(ps[4].is_kwonly && !ps[4].default_value);
  EXPECT_TRUE(ps[5].is_kwonly);
  EXPECT_EQ(ps[5].default_value, "Constant(value=3)");
  EXPECT_TRUE(ps[6].is_kwarg);
  EXPECT_FALSE(ps[0].is_vararg || ps[0].is_kwonly || ps[0].is_kwarg);
}

TEST(Parameters, AnnotationTextsAreStableAstDumps) {
  auto ps = params_of("def f(x: Optional[List[models.User]] | None = Depends(deps.get_db)): pass\n");
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].annotation,
            "BinOp(left=Subscript(value=Name(id='Optional', ctx=Load()), slice=Subscript(value=Name(id='List', "
            "ctx=Load()), slice=Attribute(value=Name(id='models', ctx=Load()), attr='User', ctx=Load()), ctx=Load()), "
            "ctx=Load()), op=BitOr(), right=Constant(value=None))");
  // Names are gathered in walk order: a subscript's value before its slice, and an attribute's
  // final name before the name it is taken from. The None constant adds nothing.
  EXPECT_EQ(ps[0].annotation_names, (std::vector<std::string>{"Optional", "List", "User", "models"}));
  // A dependency named through its module is kept as the dotted name.
  EXPECT_EQ(ps[0].dependency, "deps.get_db");
  EXPECT_TRUE(ps[0].is_dependency);
}

TEST(Parameters, DependencyMarkersAndFlags) {
  struct Case {
    const char* param;
    std::optional<std::string> dependency;
    bool is_dependency, is_security, is_background_tasks;
  };
  // These aliases and schemes are module-level, so parameters can reach Depends or Security
  // through them by name.
  const std::string prelude =
      "CurrentUser = Annotated[User, Depends(get_user)]\n"
      "Admin = typing.Annotated[User, Security(get_admin)]\n"
      "oauth2_scheme = OAuth2PasswordBearer(tokenUrl='token')\n"
      "bearer = security.OAuth2PasswordBearer(tokenUrl='token')\n"
      "mine = MyOAuth2PasswordBearer(tokenUrl='token')\n";
  // Depends with no positional argument marks a dependency but names none, and a dependency
  // keyword is not read; yet Depends() inside Annotated marks nothing. An OAuth2PasswordBearer
  // instance, bare or through a module, makes Depends count as security; another class name does
  // not. When annotation and default both carry a marker, the annotation names the dependency and
  // either one makes it security. A BackgroundTasks annotation must be the bare name, while a call
  // default counts in either form.
  const Case cases[] = {
      {"db: Database = Depends(get_db)", "get_db", true, false, false},
      {"db = fastapi.Depends(get_db)", "get_db", true, false, false},
      {"user: User = Security(get_current_user, scopes=['me'])", "get_current_user", true, true, false},
      {"x: T = Depends()", std::nullopt, true, false, false},
      {"x: T = Depends(dependency=get_db)", std::nullopt, true, false, false},
      {"x: Annotated[T, Depends()]", std::nullopt, false, false, false},
      {"user: CurrentUser", "get_user", true, false, false},
      {"user: Admin", "get_admin", true, true, false},
      {"token: str = Depends(oauth2_scheme)", "oauth2_scheme", true, true, false},
      {"token: str = Depends(bearer)", "bearer", true, true, false},
      {"token: str = Depends(mine)", "mine", true, false, false},
      {"user: Annotated[User, Security(get_user)] = Depends(other)", "get_user", true, true, false},
      {"user: Annotated[User, Depends(get_user)] = Security(other)", "get_user", true, true, false},
      {"tasks: BackgroundTasks", std::nullopt, false, false, true},
      {"tasks: fastapi.BackgroundTasks", std::nullopt, false, false, false},
      {"tasks = BackgroundTasks()", std::nullopt, false, false, true},
      {"tasks = fastapi.BackgroundTasks()", std::nullopt, false, false, true},
      {"db = Depends(deps.get_db)", "deps.get_db", true, false, false},
      {"user = Security(app.auth.get_user)", "app.auth.get_user", true, true, false},
      {"user: Annotated[User, Depends(auth.get_user)]", "auth.get_user", true, false, false},
      // Any other expression is kept as its dump, the same on every run.
      {"db = Depends(make().get_db)",
       "Attribute(value=Call(func=Name(id='make', ctx=Load()), args=[], keywords=[]), attr='get_db', ctx=Load())",
       true, false, false},
      {"db = Depends(make_dep())", "Call(func=Name(id='make_dep', ctx=Load()), args=[], keywords=[])", true, false,
       false},
      {"x = MyDepends(get_db)", std::nullopt, false, false, false},
      {"x: int = 5", std::nullopt, false, false, false},
  };
  for (const Case& c : cases) {
    const std::string source = prelude + "def f(" + c.param + "): pass\n";
    auto ps = params_of(source);
    ASSERT_EQ(ps.size(), 1u) << c.param;
    EXPECT_EQ(ps[0].dependency, c.dependency) << c.param;
    EXPECT_EQ(ps[0].is_dependency, c.is_dependency) << c.param;
    EXPECT_EQ(ps[0].is_security, c.is_security) << c.param;
    EXPECT_EQ(ps[0].is_background_tasks, c.is_background_tasks) << c.param;
  }
}

TEST(Parameters, BodyMarkers) {
  struct Case {
    const char* param;
    bool is_body;
    std::optional<bool> embed;
  };
  // Body marks the parameter through its default or inside Annotated, even after another marker.
  // embed is read only from a literal True or False, so 1 or a name leave it unset.
  const Case cases[] = {
      {"item: Item = Body(..., embed=True)", true, true},
      {"item: Item = Body(embed=False)", true, false},
      {"item: Item = Body(...)", true, std::nullopt},
      {"item: Item = fastapi.Body(..., embed=1)", true, std::nullopt},
      {"item: Item = Body(..., embed=EMBED)", true, std::nullopt},
      {"item: Annotated[Item, Body(embed=True)]", true, true},
      {"item: Annotated[Item, Query(), Body()]", true, std::nullopt},
      {"item: Item = Query()", false, std::nullopt},
      {"item: Item", false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto ps = params_of(std::string("def f(") + c.param + "): pass\n");
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(ps[0].is_body, c.is_body) << c.param;
    EXPECT_EQ(ps[0].body_embed, c.embed) << c.param;
  }
}

TEST(Parameters, AnnotationNames) {
  struct Case {
    const char* annotation;
    std::vector<std::string> names;
  };
  // A string annotation yields no names. Callable's argument list is flattened in order, and None
  // in a union is dropped.
  const Case cases[] = {
      {"schemas.User", {"User", "schemas"}},
      {"'User'", {}},
      {"dict[str, list[Item]]", {"dict", "str", "list", "Item"}},
      {"Callable[[A, B], C]", {"Callable", "A", "B", "C"}},
      {"A | B | None", {"A", "B"}},
  };
  for (const Case& c : cases) {
    auto ps = params_of(std::string("def f(x: ") + c.annotation + "): pass\n");
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(ps[0].annotation_names, c.names) << c.annotation;
  }
}

}  // namespace
}  // namespace parser_test
