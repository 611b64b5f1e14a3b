// The text a file's record keeps of its parsed imports: every import reads
// back as parsed, and a text that is not one reads as absent (the scan then
// parses everything rather than resolving from a damaged record).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "scan_imports.hpp"

namespace qorra_atlas {
namespace {

parser::ParsedImport import_of(std::string module, std::vector<std::string> names, std::int64_t line,
                               std::int64_t level = 0, bool wildcard = false,
                               std::optional<std::string> alias = std::nullopt) {
  parser::ParsedImport imp;
  imp.module = std::move(module);
  imp.names = std::move(names);
  imp.alias = std::move(alias);
  imp.line = line;
  imp.level = level;
  imp.is_relative = level != 0;
  imp.is_wildcard = wildcard;
  return imp;
}

TEST(ImportsText, EveryImportReadsBackAsParsed) {
  const std::vector<std::vector<parser::ParsedImport>> cases = {
      {},
      {import_of("os", {}, 1)},
      {import_of("os.path", {}, 2, 0, false, "osp"), import_of("", {"a", "b"}, 3, 2),
       import_of("pkg.sub", {}, 4, 1, true), import_of("x", {"y"}, 0)},
      // Texts that look like the format's own separators, and names that are not ASCII.
      {import_of("12:ab 3", {"4 5", ":", ""}, 7, 0, false, std::string("")), import_of("módulo", {"nombre"}, 9)},
  };
  for (const auto& imports : cases) {
    const std::string text = imports_text(imports);
    const auto back = parse_imports_text(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, imports) << text;
  }
}

TEST(ImportsText, DamagedTextsReadAsAbsent) {
  const std::string good = imports_text(std::vector{import_of("os.path", {"join"}, 3, 0, false, "j")});
  for (const std::string& text : {std::string(), std::string("x"), std::string("-1 "), std::string("2 x"),
                                  good.substr(0, good.size() - 1), good + "0 ", good.substr(0, 2) + "99:a"}) {
    EXPECT_FALSE(parse_imports_text(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace qorra_atlas
