/*
 * Checks how parsed imports and calls of one source file become edges. Each import is resolved
 * against a module map built from the project's files, and each edge keeps the source file, alias
 * and wildcard flag. Each call becomes an edge whose caller name starts with the file's dotted
 * module name. The helpers fill only the import fields the cases compare, and give fixed line
 * numbers.
 */
#include <gtest/gtest.h>

#include "qorra_atlas/edges.hpp"

namespace qorra_atlas {
namespace {

using parser::ParsedCall;
using parser::ParsedImport;

ParsedImport plain(std::string module, std::optional<std::string> alias = std::nullopt) {
  ParsedImport imp;
  imp.module = std::move(module);
  imp.alias = std::move(alias);
  imp.line = 1;
  return imp;
}

ParsedImport from(std::string module, std::vector<std::string> names, int level = 0, bool wildcard = false) {
  ParsedImport imp;
  imp.module = std::move(module);
  imp.names = std::move(names);
  imp.level = level;
  imp.is_relative = level > 0;
  imp.is_wildcard = wildcard;
  imp.line = 2;
  return imp;
}

struct Expected {
  std::string import_name;
  std::string target_file;
  ImportType type;
};

TEST(ImportEdges, ResolveTargetsThroughTheModuleMap) {
  const std::filesystem::path root = "/p";
  const std::vector<std::filesystem::path> files = {"/p/pkg/sub/mod.py", "/p/pkg/util.py", "/p/pkg/sub/a.py"};
  // Paths are taken relative to root "/p", so the map holds pkg.sub.mod, pkg.util and pkg.sub.a.
  const ModuleMap modules = build_module_map(files, root);

  struct Case {
    const char* name;
    ParsedImport import;
    std::vector<Expected> edges;
  };
  // Every case is imported from pkg/sub/mod.py. A name absent from the map still gets a target
  // made from its dots, e.g. os.path gives os/path.py. Level 1 resolves in pkg.sub and level 2 in
  // pkg. For pkg.util.load the target is pkg/util.py, the module file in the map. Level 4 climbs
  // past the top and leaves the bare name z.
  const Case cases[] = {
      {"plain with alias", plain("os.path", "p"), {{"os.path", "os/path.py", ImportType::Module}}},
      {"from names", from("os", {"path", "sep"}),
       {{"os.path", "os/path.py", ImportType::From}, {"os.sep", "os/sep.py", ImportType::From}}},
      {"relative sibling module", from("", {"a"}, 1), {{"pkg.sub.a", "pkg/sub/a.py", ImportType::Relative}}},
      {"relative parent function", from("util", {"load"}, 2),
       {{"pkg.util.load", "pkg/util.py", ImportType::Relative}}},
      {"wildcard", from("pkg.util", {}, 0, true), {{"pkg.util", "pkg/util.py", ImportType::Wildcard}}},
      {"climbs past the top", from("", {"z"}, 4), {{"z", "z.py", ImportType::Relative}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ImportEdge> out;
    build_import_edges("pkg/sub/mod.py", std::span(&c.import, 1), modules, out);
    ASSERT_EQ(out.size(), c.edges.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].import_name, c.edges[i].import_name);
      EXPECT_EQ(out[i].target_file, c.edges[i].target_file);
      EXPECT_EQ(out[i].import_type, c.edges[i].type);
      EXPECT_EQ(out[i].source_file, "pkg/sub/mod.py");
      EXPECT_EQ(out[i].alias, c.import.alias);
      EXPECT_EQ(out[i].is_wildcard, c.import.is_wildcard);
    }
  }
}

// In pkg/__init__.py, level 1 names pkg itself rather than its parent, so util resolves to
// pkg.util.
TEST(ImportEdges, InitModuleResolvesAgainstItsPackage) {
  const ModuleMap modules = build_module_map(std::vector<std::filesystem::path>{"/p/pkg/util.py"}, "/p");
  std::vector<ImportEdge> out;
  const ParsedImport imp = from("util", {"load"}, 1);
  build_import_edges("pkg/__init__.py", std::span(&imp, 1), modules, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].import_name, "pkg.util.load");
  EXPECT_EQ(out[0].target_file, "pkg/util.py");
}

// Both files name module x: module_name_of drops both .py endings and treats a backslash as a
// separator, and the file listed later takes the name.
TEST(ModuleMap, LaterFileWithTheSameModuleNameWins) {
  const ModuleMap modules =
      build_module_map(std::vector<std::filesystem::path>{"/p/x.py", "/p/x.py.py"}, "/p");
  EXPECT_EQ(modules.at("x"), "x.py.py");
  EXPECT_EQ(module_name_of("a/b\\c.py.py"), "a.b.c");
}

// The fourth field set yields an Async call and the fifth a Method call; with neither set the call
// is Direct. An empty caller scope leaves the module name alone as the caller.
TEST(CallEdges, CallerCarriesModuleAndScope) {
  std::vector<ParsedCall> calls = {
      {"Store.save_all", "self.save", 10, false, true},
      {"run", "fetch", 11, true, false},
      {"run", "helper", 12, false, false},
      {"", "setup", 1, false, false},
  };
  std::vector<CallEdge> out;
  build_call_edges("pkg/sub/mod.py", calls, out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].caller_qualified_name, "pkg.sub.mod.Store.save_all");
  EXPECT_EQ(out[0].callee_qualified_name, "self.save");
  EXPECT_EQ(out[0].call_type, CallType::Method);
  EXPECT_EQ(out[1].call_type, CallType::Async);
  EXPECT_EQ(out[2].call_type, CallType::Direct);
  EXPECT_EQ(out[3].caller_qualified_name, "pkg.sub.mod");
  EXPECT_EQ(out[3].caller_file, "pkg/sub/mod.py");
  EXPECT_EQ(out[3].line_number, 1);
}

}  // namespace
}  // namespace qorra_atlas
