// Stored texts of the record enumerations and the list-column form.
#include <gtest/gtest.h>

#include "qorra_atlas/records.hpp"
#include "qorra_atlas/storage/text_list.hpp"

namespace {

using namespace qorra_atlas;
using qorra_atlas::storage::decode_text_list;
using qorra_atlas::storage::encode_text_list;

// Each kind's text must parse back to the same kind; the cases below then show that parsing is
// case-sensitive and lenient: "CLASS", an empty text and "endpoint " with a trailing space all
// fall back to Function.
TEST(Records, ArtifactKindTextsRoundTripAndLenientRead) {
  for (ArtifactKind kind : kAllArtifactKinds) {
    EXPECT_EQ(parse_artifact_kind(artifact_kind_text(kind)), kind) << artifact_kind_text(kind);
  }
  struct Case {
    const char* text;
    ArtifactKind kind;
  } cases[] = {
      {"typealias", ArtifactKind::TypeAlias},  {"type_alias", ArtifactKind::TypeAlias},
      {"Function", ArtifactKind::Function},    {"CLASS", ArtifactKind::Function},
      {"", ArtifactKind::Function},            {"endpoint ", ArtifactKind::Function},
      {"async_function", ArtifactKind::AsyncFunction},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_artifact_kind(c.text), c.kind) << c.text;
  // Both "typealias" and "type_alias" parse to TypeAlias, but writing it back always gives the
  // single form "type_alias".
  EXPECT_EQ(artifact_kind_text(parse_artifact_kind("typealias")), "type_alias");
  // The enumerator's number is pinned, so reordering ArtifactKind breaks this test.
  EXPECT_EQ(static_cast<int>(ArtifactKind::TypeAlias), 8);
}

// Unknown or differently cased import texts ("From", "") read as Module, and "star" is a second
// spelling of Wildcard.
TEST(Records, ImportAndCallTypeLenientRead) {
  struct ImportCase {
    const char* text;
    ImportType type;
  } imports[] = {{"from", ImportType::From},         {"wildcard", ImportType::Wildcard},
                 {"star", ImportType::Wildcard},     {"relative", ImportType::Relative},
                 {"module", ImportType::Module},     {"", ImportType::Module},
                 {"From", ImportType::Module}};
  for (const auto& c : imports) EXPECT_EQ(parse_import_type(c.text), c.type) << c.text;
  // Writing after reading the "star" spelling gives "wildcard".
  EXPECT_EQ(import_type_text(parse_import_type("star")), "wildcard");

  struct CallCase {
    const char* text;
    CallType type;
  } calls[] = {{"direct", CallType::Direct}, {"async", CallType::Async},
               {"callback", CallType::Callback}, {"method", CallType::Method},
               {"super", CallType::Super},   {"static", CallType::Static},
               {"Async", CallType::Direct},  {"lambda", CallType::Direct}};
  // Call types fall back to Direct for any text not matched exactly, such as "Async" or "lambda".
  for (const auto& c : calls) EXPECT_EQ(parse_call_type(c.text), c.type) << c.text;
}

// A tag already present is ignored, and the first insertion order holds: b, a, b stores b, a.
TEST(Records, AddTagKeepsOrderAndSkipsDuplicates) {
  Artifact a;
  a.add_tag("b");
  a.add_tag("a");
  a.add_tag("b");
  EXPECT_EQ(a.tags, (std::vector<std::string>{"b", "a"}));
}

TEST(TextList, EncodesCompactlyWithStandardEscapes) {
  struct Case {
    std::vector<std::string> items;
    std::string encoded;
  } cases[] = {
      {{}, "[]"},
      {{"a", "b"}, R"(["a","b"])"},
      {{"say \"hi\"\nnext"}, R"(["say \"hi\"\nnext"])"},
      {{"back\\slash\ttab"}, R"(["back\\slash\ttab"])"},
      {{std::string("\x01\x1f", 2)}, R"(["\u0001\u001f"])"},
      {{"caf\xc3\xa9 \xe2\x86\x92"}, "[\"caf\xc3\xa9 \xe2\x86\x92\"]"},  // UTF-8 kept as is
      {{"", "/"}, R"(["","/"])"},
  };
  // Every encoded form must also decode to the same items, so each case checks both directions.
  for (const auto& c : cases) {
    EXPECT_EQ(encode_text_list(c.items), c.encoded);
    EXPECT_EQ(decode_text_list(c.encoded), c.items) << c.encoded;
  }
}

// Anything that is not a JSON array of strings (unterminated, bare string, mixed numbers) decodes
// to an empty list rather than failing.
TEST(TextList, AnythingButAnArrayOfStringsReadsAsEmpty) {
  for (const char* text : {"", "null", "{}", R"({"a":"b"})", "[1,2]", R"(["a",1])", "[\"a\"",
                           "not json", "\"a\""}) {
    EXPECT_TRUE(decode_text_list(text).empty()) << text;
  }
  // Decoding accepts spaces around items, though encoding never writes them.
  EXPECT_EQ(decode_text_list(R"([ "a", "b" ])"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
