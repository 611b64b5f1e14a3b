// The record reader on a small model that uses every value form, and the
// parser's limits on hostile documents.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "qorra_core/yaml/node.hpp"
#include "qorra_core/yaml/record.hpp"

namespace yaml = qorra_core::yaml;

namespace {

// Read from the exact lower-case texts in EnumTexts<Scope>. The case "enum case differs" shows
// that "Endpoint" is rejected.
enum class Scope { Endpoint, BackgroundTask };

struct Pattern {
  std::string pattern;
  bool prefix = false;
  // Being optional lets null give nullopt, while a quoted '' gives an engaged empty text.
  std::optional<std::string> category;
  std::vector<Scope> scopes;
};

struct Quota {
  std::optional<std::uint64_t> max_items;
  // Keeps 3 when the key is absent from a present limits mapping.
  std::uint64_t retries = 3;
};

struct Section {
  bool enabled = true;
  bool warn = false;  // per-key default differs from the section default below
  Quota limits;
};

struct Doc {
  std::string version;
  // A present section key does not start from this value. The tests expect warn to be false when
  // section is empty or {}.
  Section section{true, true, {}};  // the value when the key is absent
  std::vector<Pattern> patterns;
};

}  // namespace

namespace qorra_core::yaml {
template <>
struct EnumTexts<Scope> {
  // The "expected one of" error text lists the variants in this array's order.
  static constexpr std::array<std::pair<std::string_view, Scope>, 2> values{{
      {"endpoint", Scope::Endpoint},
      {"background_task", Scope::BackgroundTask},
  }};
};
template <>
struct Reader<Pattern> {
  static Status read(const Node& n, Pattern& out) {
    // The function-local static builds the spec once and reuses it on every read. required makes
    // an absent key a "missing field" error, while field keeps the member's default. The key
    // is_prefix_match fills the member prefix.
    static const auto spec = RecordSpec<Pattern>("Pattern")
                                 .required("pattern", &Pattern::pattern)
                                 .field("is_prefix_match", &Pattern::prefix)
                                 .field("category", &Pattern::category)
                                 .field("scopes", &Pattern::scopes);
    return spec.read(n, out);
  }
};
template <>
struct Reader<Quota> {
  static Status read(const Node& n, Quota& out) {
    // limits is itself a record, read through Reader<Quota>.
    static const auto spec =
        RecordSpec<Quota>("Quota").field("max_items", &Quota::max_items).field("retries", &Quota::retries);
    return spec.read(n, out);
  }
};
template <>
struct Reader<Section> {
  static Status read(const Node& n, Section& out) {
    static const auto spec = RecordSpec<Section>("Section")
                                 .field("enabled", &Section::enabled)
                                 .field("warn", &Section::warn)
                                 .field("limits", &Section::limits);
    return spec.read(n, out);
  }
};
template <>
struct Reader<Doc> {
  static Status read(const Node& n, Doc& out) {
    // The name given to RecordSpec is the one that appears in errors such as "expected struct
    // Doc".
    static const auto spec = RecordSpec<Doc>("Doc")
                                 .required("version", &Doc::version)
                                 .field("section", &Doc::section)
                                 .field("patterns", &Doc::patterns);
    return spec.read(n, out);
  }
};
}  // namespace qorra_core::yaml

namespace {

yaml::Result<Doc> read(std::string_view text) { return yaml::read_document<Doc>(text); }

TEST(YamlRecord, ValueFormsKeepRawTextAndDefaults) {
  // 0x10 is hex for 16. TRUE is accepted as a boolean. The quoted '' is an empty text. ~ is
  // literal in the required text field, while null clears the optional one.
  auto doc = read(
      "version: 2.0\n"
      "section:\n"
      "  limits: {max_items: 0x10}\n"
      "patterns:\n"
      "  - pattern: requests.\n"
      "    is_prefix_match: TRUE\n"
      "    category: ''\n"
      "    scopes: [endpoint, background_task]\n"
      "  - {pattern: ~, category: null}\n");
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_EQ(doc->version, "2.0");  // never turned into a number
  // Present but without `warn`: the per-key default, not the section default.
  EXPECT_TRUE(doc->section.enabled);
  EXPECT_FALSE(doc->section.warn);
  EXPECT_EQ(doc->section.limits.max_items, 16u);
  // retries is absent, so it keeps its default of 3.
  EXPECT_EQ(doc->section.limits.retries, 3u);
  ASSERT_EQ(doc->patterns.size(), 2u);
  EXPECT_TRUE(doc->patterns[0].prefix);
  EXPECT_EQ(doc->patterns[0].category, std::optional<std::string>(""));  // quoted empty is a text
  EXPECT_EQ(doc->patterns[0].scopes, (std::vector<Scope>{Scope::Endpoint, Scope::BackgroundTask}));
  EXPECT_EQ(doc->patterns[1].pattern, "~");  // a text field takes ~ literally
  // Here null on an optional field gives nullopt, unlike ~ on the text field above.
  EXPECT_EQ(doc->patterns[1].category, std::nullopt);
}

TEST(YamlRecord, AbsentEmptyAndEmptyMappingSections) {
  auto absent = read("version: x\n");
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->section.warn);  // section default
  EXPECT_TRUE(absent->patterns.empty());

  // An empty value and an empty mapping or list are treated alike. Both give the per-key defaults
  // and no patterns.
  for (const char* text : {"version: x\nsection:\npatterns:\n", "version: x\nsection: {}\npatterns: []\n"}) {
    auto doc = read(text);
    ASSERT_TRUE(doc) << text;
    EXPECT_FALSE(doc->section.warn) << text;  // per-key default
    EXPECT_TRUE(doc->patterns.empty()) << text;
  }

  // An empty value for a required text counts as present and reads as "". It does not raise a
  // missing-field error.
  auto empty_version = read("version:\n");
  ASSERT_TRUE(empty_version);
  EXPECT_EQ(empty_version->version, "");

  // Unlisted keys are skipped whatever their shape, even when repeated like Enabled. The owner key
  // inside section is skipped too, while warn is still read.
  auto unlisted = read("version: x\nEnabled: [1, {a: b}]\nEnabled: 2\nsection: {owner: me, warn: true}\n");
  ASSERT_TRUE(unlisted) << unlisted.error().to_string();
  EXPECT_TRUE(unlisted->section.warn);
}

struct ErrorCase {
  const char* name;
  const char* text;
  const char* message;  // expected display text
};

TEST(YamlRecord, ErrorsNameTheProblem) {
  const ErrorCase cases[] = {
      {"empty document misses required", "", "missing field `version`"},
      {"only comments", "# nothing\n\n", "missing field `version`"},
      {"only a document marker", "---\n", "missing field `version` at line 2 column 1"},
      {"root is a sequence", "- a\n", "invalid type: sequence, expected struct Doc at line 1 column 1"},
      {"root is null", "~\n", "invalid type: null, expected struct Doc at line 1 column 1"},
      {"record given null", "version: x\nsection: ~\n",
       "invalid type: null, expected struct Section at line 2 column 10"},
      {"record given a quoted empty text", "version: x\nsection: ''\n",
       "invalid type: string \"\", expected struct Section at line 2 column 10"},
      {"list given null", "version: x\npatterns: null\n",
       "invalid type: null, expected a sequence at line 2 column 11"},
      {"bare text as list element", "version: x\npatterns: [a]\n",
       "invalid type: string \"a\", expected struct Pattern at line 2 column 12"},
      {"empty list element", "version: x\npatterns:\n  -\n", "missing field `pattern` at line 3 column 4"},
      {"duplicate listed key", "version: x\nversion: y\n", "duplicate field `version` at line 2 column 1"},
      {"missing required in element", "version: x\npatterns: [{category: c}]\n",
       "missing field `pattern` at line 2 column 12"},
      {"flag is not a boolean", "version: x\nsection: {warn: yes}\n",
       "invalid type: string \"yes\", expected a boolean at line 2 column 17"},
      {"flag left empty", "version: x\nsection:\n  warn:\n",
       "invalid type: empty value, expected a boolean at line 3 column 8"},
      {"quoted boolean", "version: x\nsection: {warn: 'true'}\n",
       "invalid type: string \"true\", expected a boolean at line 2 column 17"},
      {"negative count", "version: x\nsection: {limits: {max_items: -1}}\n",
       "invalid value: integer `-1`, expected a non-negative integer at line 2 column 31"},
      {"fractional count", "version: x\nsection: {limits: {retries: 1.5}}\n",
       "invalid type: floating point `1.5`, expected a non-negative integer at line 2 column 29"},
      {"count overflow", "version: x\nsection: {limits: {retries: 18446744073709551616}}\n",
       "invalid value: integer `18446744073709551616`, expected an integer that fits in 64 bits at line 2 column "
       "29"},
      {"enum case differs", "version: x\npatterns: [{pattern: p, scopes: [Endpoint]}]\n",
       "unknown variant `Endpoint`, expected one of `endpoint` or `background_task` at line 2 column 34"},
      {"enum empty", "version: x\npatterns: [{pattern: p, scopes: ['']}]\n",
       "unknown variant ``, expected one of `endpoint` or `background_task` at line 2 column 34"},
      {"key is not a scalar", "version: x\n? [a]\n: b\n",
       "invalid type: sequence, expected field identifier at line 2 column 3"},
      {"syntax error", "version: [x\n", "did not find expected ',' or ']'"},
      {"two documents", "version: x\n---\nversion: y\n",
       "deserializing from YAML containing more than one document is not supported"},
  };
  for (const auto& c : cases) {
    auto doc = read(c.text);
    ASSERT_FALSE(doc) << c.name;
    const std::string shown = doc.error().to_string();
    // The syntax-error message carries more detail than is pinned, so it is checked as a
    // substring.
    if (std::string_view(c.name) == "syntax error") {
      EXPECT_NE(shown.find(c.message), std::string::npos) << c.name << ": " << shown;
    } else {
      EXPECT_EQ(shown, c.message) << c.name;
    }
  }
}

TEST(YamlParse, ScalarStylesAndEmptinessStayDistinct) {
  // Key a has an empty value, b is a quoted empty text, and c is null. d is a literal block, and e
  // is a double-quoted escape.
  auto root = yaml::parse_document("a:\nb: ''\nc: ~\nd: |\n  x\ne: \"\\t\"\n");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->entry_count(), 5u);
  // An empty value, a quoted empty text and a null are three separate states of a node.
  EXPECT_TRUE(root->value_at(0).is_empty_value());
  EXPECT_FALSE(root->value_at(1).is_empty_value());
  EXPECT_FALSE(root->value_at(1).is_null());
  EXPECT_TRUE(root->value_at(2).is_null());
  EXPECT_FALSE(root->value_at(2).is_empty_value());
  // The literal block keeps its single final newline.
  EXPECT_EQ(root->value_at(3).text, "x\n");
  // The double-quoted YAML escape \t decodes to a tab character.
  EXPECT_EQ(root->value_at(4).text, "\t");
}

TEST(YamlParse, AliasesExpandIntoCopies) {
  // base is an unlisted key, yet its anchor can still be used. Each *p expands into its own copy
  // of the mapping.
  auto doc = read("version: x\nbase: &p {pattern: shared, is_prefix_match: true}\npatterns: [*p, *p]\n");
  ASSERT_TRUE(doc) << doc.error().to_string();
  ASSERT_EQ(doc->patterns.size(), 2u);
  EXPECT_EQ(doc->patterns[1].pattern, "shared");
  EXPECT_TRUE(doc->patterns[1].prefix);
}

// a0 holds ten scalars, and each later ai holds ten aliases of the one before. So ai expands to
// 10^(i+1) scalars. With 3 levels that is 10 + 100 + 1000 = 1110 scalars in total, while level 9
// reaches a8 at 10^9.
std::string billion_laughs(int levels) {
  std::string text = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i < levels; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) text += (k ? ", *a" : "*a") + std::to_string(i - 1);
    text += "]\n";
  }
  return text;
}

TEST(YamlParse, HostileDocumentsFailInsteadOfExploding) {
  // A modest use of aliases is within the budget.
  EXPECT_TRUE(yaml::parse_document(billion_laughs(3)));

  auto laughs = yaml::parse_document(billion_laughs(9));
  ASSERT_FALSE(laughs);
  EXPECT_NE(laughs.error().message.find("aliases expand to more than 10000 nodes"), std::string::npos);

  // The message field holds the text without the location that to_string adds.
  auto deep_flow = yaml::parse_document(std::string(100000, '[') + std::string(100000, ']'));
  ASSERT_FALSE(deep_flow);
  EXPECT_EQ(deep_flow.error().message, "nesting deeper than 128 levels");

  std::string block;
  // Line i is indented i spaces, so each k nests under the one before, giving 200 levels.
  for (int i = 0; i < 200; ++i) block += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
  auto deep_block = yaml::parse_document(block);
  ASSERT_FALSE(deep_block);
  EXPECT_EQ(deep_block.error().message, "nesting deeper than 128 levels");

  // An alias that would push a deep subtree past the limit counts too.
  std::string nested = "a: &d " + std::string(100, '[') + std::string(100, ']') + "\nb: " + std::string(40, '[') +
                       "*d" + std::string(40, ']') + "\n";
  // The anchored sequence is 100 levels deep and is used inside 40 more, which is over 128.
  // Neither nesting is over the limit on its own.
  auto deep_alias = yaml::parse_document(nested);
  ASSERT_FALSE(deep_alias);
  EXPECT_EQ(deep_alias.error().message, "nesting deeper than 128 levels");

  // A node cannot refer to itself: its anchor is not defined until it is complete.
  auto recursive = yaml::parse_document("a: &x [*x]\n");
  ASSERT_FALSE(recursive);
  // Column 8 is the position of *x in "a: &x [*x]".
  EXPECT_EQ(recursive.error().to_string(), "unknown anchor `x` at line 1 column 8");

  yaml::Limits tight;
  // A mapping holding one sequence fits in depth 2, but a second nested sequence exceeds it.
  tight.max_depth = 2;
  EXPECT_TRUE(yaml::parse_document("a: [b]\n", tight));
  EXPECT_FALSE(yaml::parse_document("a: [[b]]\n", tight));
}

}  // namespace
