// Expression rendering and the Pydantic field and validator summaries.
#include "support.hpp"

namespace parser_test {
namespace {

using qorra_atlas::parser::ParsedDefinition;

// Checks two parser outputs: render_expression, which turns an expression node from expr_node into
// a short text, and the JSON field and validator summaries that parse_ok attaches to the first
// definition of a class based on BaseModel. Each table row is rendered or parsed and compared
// exactly, and the input is printed after every expectation so a failing row can be found. The
// expected texts show what rendering leaves out: non-string constants, None, arguments of calls,
// list displays, and anything before the last attribute of a call result.
TEST(Render, SourceLikeTexts) {
  struct Case {
    const char* expr;
    const char* text;
  };
  const Case cases[] = {
      {"str", "str"},
      {"typing.Optional[int]", "typing.Optional[int]"},
      {"Dict[str, List[int]]", "Dict[str, List[int]]"},
      {"Literal['a', 'b']", "Literal[a, b]"},
      {"Literal[1, 2]", "Literal[, ]"},
      {"str | None", "str | "},
      {"int | str", "int | str"},
      {"a + b", "a | b"},
      {"Annotated[str, Field(max_length=3)]", "Annotated[str, ]"},
      {"Callable[[int], str]", "Callable[, str]"},
      {"tuple[()]", "tuple[]"},
      {"[A, B]", ""},
      {"'models.User'", "models.User"},
      {"f().x", "x"},
      {"None", ""},
  };
  for (const Case& c : cases) {
    PyRef node = expr_node(c.expr);
    ASSERT_TRUE(node) << c.expr;
    // The result is checked before it is dereferenced, so a failed render stops that row instead
    // of reading an error as text.
    auto text = qorra_atlas::parser::render_expression(reader(), node.get());
    ASSERT_TRUE(text) << c.expr;
    EXPECT_EQ(*text, c.text) << c.expr;
  }
}

TEST(Render, MissingPartsAreErrors) {
  // The Subscript is built with no slice field at all, so reading it raises inside the reader.
  run_python("import ast\n_broken = ast.Subscript(value=ast.Name(id='x'))");
  PyRef broken = eval_python("_broken");
  auto text = qorra_atlas::parser::render_expression(reader(), broken.get());
  ASSERT_FALSE(text);
  // The message is the interpreter's exception type and text joined by ": ".
  EXPECT_EQ(text.error().message, "AttributeError: 'Subscript' object has no attribute 'slice'");
  // The reader must clear the interpreter's error indicator after turning it into an error value,
  // or the exception would still be pending in later calls.
  EXPECT_FALSE(PyErr_Occurred());
}

// The body is appended under a fixed class header, so each case's lines must be indented to sit
// inside the class; a parse with no definitions gives nullopt rather than a failure.
std::optional<std::string> summary(const std::string& class_body, bool validators) {
  ParseResult r = parse_ok("class M(BaseModel):\n" + class_body);
  if (r.definitions.empty()) return std::nullopt;
  const ParsedDefinition& d = r.definitions.front();
  return validators ? d.pydantic_validators_summary : d.pydantic_fields_summary;
}

TEST(Pydantic, FieldSummaries) {
  struct Case {
    const char* body;
    std::optional<std::string> json;
  };
  const Case cases[] = {
      {"    b: int\n    a: str = 'x'\n    c: float\n",
       R"([{"name":"a","type_expr":"str","has_default":true},{"name":"b","type_expr":"int","has_default":false},)"
       R"({"name":"c","type_expr":"float","has_default":false}])"},
      {"    x: str | None = None\n", R"([{"name":"x","type_expr":"str | ","has_default":true}])"},
      {"    x: Literal[1]\n", R"([{"name":"x","type_expr":"Literal[]","has_default":false}])"},
      {"    x: Field()\n", R"([{"name":"x","type_expr":null,"has_default":false}])"},
      {"    self.x: int\n", R"([{"name":"x","type_expr":"int","has_default":false}])"},
      {"    if DEBUG:\n        x: int\n", std::nullopt},
      {"    q: 'a\"b\\\\c'\n", R"([{"name":"q","type_expr":"a\"b\\c","has_default":false}])"},
      {"    pass\n", std::nullopt},
  };
  // The optional is compared whole, so "no summary" (nullopt) and any JSON text are told apart.
  for (const Case& c : cases) EXPECT_EQ(summary(c.body, false), c.json) << c.body;
}

TEST(Pydantic, ValidatorSummariesAndCounts) {
  struct Case {
    const char* body;
    std::optional<std::string> json;
  };
  // These rows show field names sorted ('b', 'a' becomes ["a","b"]), mode read only from a literal
  // string keyword (pre=True and MODE give null), starred arguments dropped, entries sorted by
  // function name, and one entry per validator decorator on a stacked method.
  const Case cases[] = {
      {"    @field_validator('b', 'a', mode='before')\n    def check(cls, v): pass\n",
       R"([{"name":"check","kind":"field_validator","fields":["a","b"],"mode":"before"}])"},
      {"    @model_validator(mode='after')\n    def m(self): pass\n",
       R"([{"name":"m","kind":"model_validator","fields":[],"mode":"after"}])"},
      {"    @validator('x', pre=True)\n    def v(cls, x): pass\n",
       R"([{"name":"v","kind":"validator","fields":["x"],"mode":null}])"},
      {"    @pydantic.field_validator('x')\n    def v(cls, x): pass\n",
       R"([{"name":"v","kind":"field_validator","fields":["x"],"mode":null}])"},
      {"    @validator\n    def v(cls, x): pass\n", R"([{"name":"v","kind":"validator","fields":[],"mode":null}])"},
      {"    @field_validator(*NAMES)\n    def v(cls, x): pass\n",
       R"([{"name":"v","kind":"field_validator","fields":[],"mode":null}])"},
      {"    @field_validator('a', mode=MODE)\n    def v(cls, x): pass\n",
       R"([{"name":"v","kind":"field_validator","fields":["a"],"mode":null}])"},
      {"    @field_validator('x')\n    def check_b(cls, v): pass\n    @validator('y')\n    def check_a(cls, v): pass\n",
       R"([{"name":"check_a","kind":"validator","fields":["y"],"mode":null},)"
       R"({"name":"check_b","kind":"field_validator","fields":["x"],"mode":null}])"},
      {"    @model_validator(mode='after')\n    @field_validator('x')\n    def both(cls, v): pass\n",
       R"([{"name":"both","kind":"field_validator","fields":["x"],"mode":null},)"
       R"({"name":"both","kind":"model_validator","fields":[],"mode":"after"}])"},
      {"    @classmethod\n    def c(cls): pass\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(summary(c.body, true), c.json) << c.body;

  // Two methods are parsed, one plain classmethod and one with two validator-like decorators, and
  // the count is expected to be 1.
  ParseResult r = parse_ok("class M(BaseModel):\n    @classmethod\n    def c(cls): pass\n"
                           "    @x.field_validator('a')\n    @field_validator('b')\n    def d(cls): pass\n");
  EXPECT_EQ(r.definitions.front().validator_count, 1u);
}

}  // namespace
}  // namespace parser_test
