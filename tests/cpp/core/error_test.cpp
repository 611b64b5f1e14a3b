/*
 * Checks the display text of each AtlasError factory and how CoreError::from_atlas_error maps it
 * to a CoreError kind with its own text. A path that is not valid UTF-8 shows the replacement
 * character in both forms. CoreError::other shows its text with no prefix.
 */
#include <gtest/gtest.h>

#include "qorra_core/error.hpp"

using qorra_core::AtlasError;
using qorra_core::CoreError;

namespace {

// One factory call with its own display text, plus the kind and text expected after conversion to
// CoreError.
struct ErrorCase {
  const char* name;
  AtlasError error;
  const char* display;
  CoreError::Kind core_kind;
  const char* core_display;
};

TEST(ErrorText, DisplayAndConversionOfEveryKind) {
  const ErrorCase cases[] = {
      {"walk", AtlasError::walk("src/a", "denied"), "Failed to walk directory 'src/a': denied",
       CoreError::Kind::Io, "I/O error: Failed to walk src/a: denied"},
      {"parse", AtlasError::parse("a.py", "bad"), "Failed to parse Python file 'a.py': bad",
       CoreError::Kind::Parse, "Parse error in a.py: bad"},
      {"syntax", AtlasError::syntax("a.py", 7, "m"), "Syntax error in 'a.py' at line 7: m", CoreError::Kind::Parse,
       "Parse error in a.py: Line 7: m"},
      {"database", AtlasError::database("open", "m"), "Database error in open: m", CoreError::Kind::Database,
       "Database error: open: m"},
      {"migration", AtlasError::migration(7, 8, "m"), "Schema migration failed from v7 to v8: m",
       CoreError::Kind::Database, "Database error: Migration failed (v7 -> v8): m"},
      {"file_not_found", AtlasError::file_not_found("/x/y"), "File not found: /x/y",
       CoreError::Kind::ProjectNotFound, "Project not found: /x/y"},
      {"file_too_large", AtlasError::file_too_large("big.py", 2000, 1000),
       "File 'big.py' exceeds maximum size (2000 > 1000 bytes)", CoreError::Kind::Io,
       "I/O error: File big.py too large (2000 bytes, max 1000)"},
      {"invalid_encoding", AtlasError::invalid_encoding("a.py", "bad byte"),
       "File 'a.py' has invalid encoding: bad byte", CoreError::Kind::Parse,
       "Parse error in a.py: Encoding error: bad byte"},
      {"project_root", AtlasError::project_root_not_found("/p"), "Could not detect project root from '/p'",
       CoreError::Kind::ProjectNotFound, "Project not found: /p"},
      {"io", AtlasError::io_errno(2), "I/O error: No such file or directory (os error 2)", CoreError::Kind::Io,
       "I/O error: No such file or directory (os error 2)"},
      {"unavailable", AtlasError::unavailable("gone", false),
       "Atlas unavailable: gone. The index cannot be guaranteed valid.", CoreError::Kind::Database,
       "Database error: Atlas unavailable: gone (recoverable: false)"},
      {"unavailable_recoverable", AtlasError::unavailable("busy", true),
       "Atlas unavailable: busy. The index cannot be guaranteed valid.", CoreError::Kind::Database,
       "Database error: Atlas unavailable: busy (recoverable: true)"},
      {"stale", AtlasError::stale("old"), "Atlas index is stale: old", CoreError::Kind::Database,
       "Database error: Index stale: old"},
      {"schema", AtlasError::schema_version_mismatch(3, 9), "Schema version 3 is incompatible (expected 9)",
       CoreError::Kind::Database, "Database error: Schema version 3 incompatible (expected 9)"},
      {"analysis_config", AtlasError::analysis_config(".qorra/f.yaml", "bad"),
       "Analysis config error in '.qorra/f.yaml': bad", CoreError::Kind::InvalidArgument,
       "Invalid argument: Analysis config error in '.qorra/f.yaml': bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.to_string(), c.display);
    // Converts the error and checks the kind separately from the text, so a wrong mapping fails
    // even when the wording matches.
    const CoreError core = CoreError::from_atlas_error(c.error);
    EXPECT_EQ(core.kind, c.core_kind);
    EXPECT_EQ(core.to_string(), c.core_display);
  }
}

TEST(ErrorText, PathsWithInvalidUtf8ShowReplacementCharacter) {
  // Byte 0xFF cannot appear in UTF-8, so it is replaced by U+FFFD, whose UTF-8 bytes are EF BF BD,
  // while the other characters stay unchanged.
  const AtlasError e = AtlasError::file_not_found(std::string("a\xff.py"));
  EXPECT_EQ(e.to_string(), "File not found: a\xEF\xBF\xBD.py");
  EXPECT_EQ(CoreError::from_atlas_error(e).to_string(), "Project not found: a\xEF\xBF\xBD.py");
}

TEST(ErrorText, OtherShowsTextAlone) {
  // An empty message stays empty, with no prefix added.
  EXPECT_EQ(CoreError::other("").to_string(), "");
  EXPECT_EQ(CoreError::other("JSON serialization error: x").to_string(), "JSON serialization error: x");
  // Unlike other, invalid_argument adds its "Invalid argument: " prefix.
  EXPECT_EQ(CoreError::invalid_argument("v").to_string(), "Invalid argument: v");
}

}  // namespace
