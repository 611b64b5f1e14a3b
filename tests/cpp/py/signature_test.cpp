// Reading parameter lists from the text signatures at the head of docs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qorra_native/signature.hpp"

namespace qorra_native {
namespace {

// Tests Signature::from_doc and split_doc, which read a text signature of the form name(params)
// followed by a "--" line at the head of a doc string. Each accepted row gives the expected
// parameter names, how many are required, whether a leading $self marks a method, whether **kwargs
// is present, the signature text and the body left after the blank line. Each rejected doc must
// make from_doc fail and put a message naming the function into the error text.
struct Accepted {
  const char* name;
  const char* doc;
  std::vector<std::string> params;
  std::size_t required;
  bool is_method;
  bool var_kwargs;
  const char* text_signature;
  const char* body;
};

TEST(SignatureTest, ReadsParameterLists) {
  const Accepted cases[] = {
      {"version", "version()\n--\n\nGet it.", {}, 0, false, false, "()", "Get it."},
      {"init_logging", "init_logging(level=None)\n--\n\n", {"level"}, 0, false, false, "(level=None)", ""},
      {"read_span", "read_span($self, file_path, line_start, line_end, max_bytes=None)\n--\n\n",
       {"file_path", "line_start", "line_end", "max_bytes"}, 3, true, false,
       "($self, file_path, line_start, line_end, max_bytes=None)", ""},
      {"capsule", "capsule($self, **kwargs)\n--\n\n", {}, 0, true, true, "($self, **kwargs)", ""},
      {"scan", "scan($self)\n--\n\nScan.\n\nReturns:\n    dict", {}, 0, true, false, "($self)",
       "Scan.\n\nReturns:\n    dict"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    std::string error;
    // The second argument is the qualified name, which display_name is expected to repeat with
    // "()" added.
    auto sig = Signature::from_doc(c.name, std::string("Cls.") + c.name, c.doc, &error);
    ASSERT_TRUE(sig) << error;
    std::vector<std::string> names;
    for (const auto& p : sig->params) names.push_back(p.name);
    EXPECT_EQ(names, c.params);
    EXPECT_EQ(sig->required, c.required);
    EXPECT_EQ(sig->is_method, c.is_method);
    EXPECT_EQ(sig->var_kwargs, c.var_kwargs);
    EXPECT_EQ(sig->text_signature, c.text_signature);
    EXPECT_EQ(sig->body, c.body);
    EXPECT_EQ(sig->display_name, std::string("Cls.") + c.name + "()");
  }
}

TEST(SignatureTest, RejectsMalformedDocs) {
  const struct {
    const char* name;
    const char* doc;
  } cases[] = {
      {"search", "Search for artifacts."},                       // no text signature
      {"search", "find(query)\n--\n\n"},                         // another name
      {"search", "search(query)\n\n"},                           // no "--" line
      {"search", "search(limit=None, query)\n--\n\n"},           // required after optional
      {"search", "search(query, query)\n--\n\n"},                // repeated name
      {"search", "search(query, $self)\n--\n\n"},                // $self not first
      {"search", "search(**kwargs, query)\n--\n\n"},             // **kwargs not last
      {"search", "search(1st)\n--\n\n"},                         // not an identifier
      {"search", "search(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q)\n--\n\n"},  // too many
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    std::string error;
    // Each row fails for its one listed reason; the last row, with 17 parameters, is rejected for
    // its count alone.
    EXPECT_FALSE(Signature::from_doc(c.name, c.name, c.doc, &error));
    // The error names "search", the name passed in, even when the doc itself names another
    // function.
    EXPECT_NE(error.find("bad text signature for search"), std::string::npos) << error;
  }
}

TEST(SignatureTest, SplitsDocsLikeTheInterpreter) {
  // The signature is the first line only: a ")\n--" further down belongs to the prose.
  auto parts = split_doc("f", "f(x) computes.\nSee g(y)\n--\n\nmore");
  // The first line, "f(x) computes.", is not a bare signature, so nothing is taken and the whole
  // doc stays as body.
  EXPECT_TRUE(parts.text_signature.empty());
  EXPECT_EQ(parts.body, "f(x) computes.\nSee g(y)\n--\n\nmore");
  parts = split_doc("Atlas", "Atlas(project_root)\n--\n\nAtlas - index.");
  // The signature keeps its parentheses but drops the name, and the body starts after the "--"
  // line and the blank line.
  EXPECT_EQ(parts.text_signature, "(project_root)");
  EXPECT_EQ(parts.body, "Atlas - index.");
}

}  // namespace
}  // namespace qorra_native
