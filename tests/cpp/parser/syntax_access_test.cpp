// Reading the syntax tree: dotted names, text and integer reads with their
// error texts, and the native ast.dump.
#include "support.hpp"

namespace parser_test {
namespace {

using qorra_atlas::parser::NodeKind;

// Tests the shared SyntaxReader on nodes made by expr_node: dotted_name over names and attribute
// chains, the checked and optional text and integer reads with their error messages, node kinds,
// and dump against the interpreter's ast.dump. The dotted_name table shows that only the trailing
// run of names after a call or subscript is kept, and that is_attribute follows whether the top
// node is an attribute. Failed reads are also checked to leave no Python exception pending.
TEST(SyntaxAccess, DottedNameOfNamesAndAttributeChains) {
  struct Case {
    const char* expr;
    const char* text;
    bool is_attribute;
  };
  const Case cases[] = {
      {"foo", "foo", false},
      {"a.b.foo", "a.b.foo", true},
      {"self.db.query", "self.db.query", true},
      {"make().run", "run", true},
      {"get_app().router.get", "router.get", true},
      {"x[0].y", "y", true},
      {"handlers[0]", "", false},
      {"f()", "", false},
      {"(lambda: 1)", "", false},
  };
  for (const Case& c : cases) {
    PyRef node = expr_node(c.expr);
    ASSERT_TRUE(node) << c.expr;
    auto d = reader().dotted_name(node.get());
    EXPECT_EQ(d.text, c.text) << c.expr;
    EXPECT_EQ(d.is_attribute, c.is_attribute) << c.expr;
  }
}

TEST(SyntaxAccess, VeryLongAttributeChainIsReadWithoutRecursion) {
  std::string expr = "a";
  // 5000 segments give a chain of 5000 nested Attribute nodes under one Name.
  for (int i = 0; i < 5000; ++i) expr += ".b";
  // ast.parse itself needs the higher limit to build so deep a tree; the old limit is put back at
  // once so later tests run with the normal one.
  run_python("import sys; _old_limit = sys.getrecursionlimit(); sys.setrecursionlimit(100000)");
  PyRef node = expr_node(expr);
  run_python("sys.setrecursionlimit(_old_limit)");
  ASSERT_TRUE(node);
  auto d = reader().dotted_name(node.get());
  // All 5001 names must come back in order, matching the input text exactly.
  EXPECT_EQ(d.text, expr);
}

TEST(SyntaxAccess, TextAndIntegerReadsReportTheInterpreterError) {
  auto& r = reader();
  PyRef none_constant = expr_node("None");
  // A None constant's value is not a str, so the checked read fails with the cast error, and
  // opt_str yields nothing for the same node.
  auto text = r.get_str(none_constant.get(), r.n().value);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message,
            "Failed to extract string from 'value': TypeError: 'NoneType' object cannot be cast as 'str'");
  EXPECT_FALSE(r.opt_str(none_constant.get(), r.n().value));

  PyRef name = expr_node("x");
  // The ctx of a Name is a Load node, which has no lineno, so the integer read fails with a Parse
  // error carrying no path.
  PyRef ctx = PyRef::steal(PyObject_GetAttrString(name.get(), "ctx"));
  auto line = r.get_int(ctx.get(), r.n().lineno);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().kind, qorra_core::AtlasError::Kind::Parse);
  EXPECT_TRUE(line.error().path.empty());
  EXPECT_EQ(line.error().message, "Failed to get attribute 'lineno': AttributeError: 'Load' object has no attribute 'lineno'");
  EXPECT_FALSE(r.opt_int(ctx.get(), r.n().lineno));
  EXPECT_EQ(r.get_int(name.get(), r.n().lineno).value_or(-1), 1);

  // The doubled backslash hands the escape to Python, giving a lone surrogate that cannot be
  // encoded as UTF-8, so get_str fails with UnicodeEncodeError.
  PyRef text_constant = expr_node("'\\ud800'");
  auto surrogate = r.get_str(text_constant.get(), r.n().value);
  ASSERT_FALSE(surrogate);
  EXPECT_TRUE(surrogate.error().message.starts_with("Failed to extract string from 'value': UnicodeEncodeError: "));
  EXPECT_FALSE(PyErr_Occurred());
}

TEST(SyntaxAccess, NodeKindsComeFromTheTypeName) {
  EXPECT_EQ(reader().kind(expr_node("a.b").get()), NodeKind::Attribute);
  EXPECT_EQ(reader().kind(expr_node("f(x)").get()), NodeKind::Call);
  EXPECT_EQ(reader().kind(expr_node("x if y else z").get()), NodeKind::IfExp);
  EXPECT_EQ(reader().kind(expr_node("x[1:2]").get()), NodeKind::Subscript);
  // An f-string parses to a kind the reader does not list, so it is Other, like a non-node such as
  // None.
  EXPECT_EQ(reader().kind(expr_node("f'{x}'").get()), NodeKind::Other);
  EXPECT_EQ(reader().kind(Py_None), NodeKind::Other);
}

// The native dump must give exactly the interpreter's ast.dump text.
TEST(SyntaxAccess, DumpMatchesAstDumpOnEveryExpressionOfRealModules) {
  // Collects every expr, arguments and keyword node from three standard modules' sources, plus
  // snippets for bytes, large floats, complex numbers, ellipsis, f-string formats, slices,
  // lambdas, starred items, yield, unary and conditional expressions, and records ast.dump of
  // each.
  run_python(R"PY(
import ast, inspect, typing, dataclasses
_nodes = []
for _mod in (inspect, typing, dataclasses):
    _tree = ast.parse(open(_mod.__file__, encoding='utf-8').read())
    _nodes.extend(n for n in ast.walk(_tree) if isinstance(n, (ast.expr, ast.arguments, ast.keyword)))
for _src in ("b'x\\x00'", "1.5e300", "3j", "...", "f'{a!r:>{w}}'", "x[1:2, ::3]", "lambda *a, b=2, **k: 0",
             "[*a, *b]", "{**d}", "(yield)", "not a", "a if b else c", "u'x'", "True", "-0.0"):
    _nodes.append(ast.parse(_src, mode='eval').body)
_dumps = [ast.dump(n) for n in _nodes]
)PY");
  PyRef nodes = eval_python("_nodes");
  PyRef dumps = eval_python("_dumps");
  ASSERT_TRUE(nodes && dumps);
  const Py_ssize_t count = PyList_GET_SIZE(nodes.get());
  // More than 10000 nodes shows the module sources were actually read.
  ASSERT_GT(count, 10000);
  for (Py_ssize_t i = 0; i < count; ++i) {
    auto ours = reader().dump(PyList_GET_ITEM(nodes.get(), i));
    ASSERT_TRUE(ours) << ours.error().message;
    const char* theirs = PyUnicode_AsUTF8(PyList_GET_ITEM(dumps.get(), i));
    // ASSERT stops at the first mismatch instead of reporting thousands of rows.
    ASSERT_EQ(*ours, theirs);
  }
  reader().end_tree();
}

}  // namespace
}  // namespace parser_test
