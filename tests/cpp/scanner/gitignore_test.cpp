/*
 * Checks the gitignore rule parser and the git config reader with table-driven cases. Each rule
 * text is parsed by IgnoreFile::parse and matched against one path, expecting None, Ignore or
 * Whitelist. Malformed lines must be reported with their line number and dropped while the valid
 * lines still apply. git_config_value is given whole config texts and must return the last
 * core.excludesfile value, or nothing.
 */
#include "qorra_atlas/scanner/gitignore.hpp"

#include <string>

#include <gtest/gtest.h>

#include "qorra_atlas/scanner/git_excludes.hpp"

namespace {

using qorra_atlas::scanner::IgnoreFile;
using qorra_atlas::scanner::IgnoreLineError;
using qorra_atlas::scanner::IgnoreMatch;

// Short aliases keep the case table narrow; kKeep is the result a matching '!' line produces.
constexpr auto kNone = IgnoreMatch::None;
constexpr auto kIgnore = IgnoreMatch::Ignore;
constexpr auto kKeep = IgnoreMatch::Whitelist;

struct RuleCase {
  const char* rules;
  const char* path;  // relative to the file's directory
  // Patterns with a trailing '/' match only directories, so "build/" ignores "build" only when
  // this is true.
  bool is_dir;
  IgnoreMatch expected;
};

TEST(Gitignore, RulesFollowGitSemantics) {
  // Paths are relative, with no leading '/', so anchored rules such as "/build" are matched
  // against the first component.
  const RuleCase cases[] = {
      // No '/' but a trailing one: the last component, at any depth.
      {"*.pyc", "a/b/c.pyc", false, kIgnore},
      {"*.pyc", "c.pyc", false, kIgnore},
      {"build/", "build", false, kNone},
      {"build/", "build", true, kIgnore},
      {"build/", "src/build", true, kIgnore},
      // A '/' at the start or inside anchors to the file's directory.
      {"/build", "build", true, kIgnore},
      {"/build", "src/build", true, kNone},
      {"doc/frotz", "doc/frotz", false, kIgnore},
      {"doc/frotz", "a/doc/frotz", false, kNone},
      // '*', '?' and sets stop at '/'.
      {"/a*", "ab", false, kIgnore},
      {"/a*", "a/b", false, kNone},
      {"x/a*", "x/a/b", false, kNone},
      {"/a?b", "a/b", false, kNone},
      {"/a[/]b", "a/b", false, kNone},
      // '**' forms.
      {"**/foo", "foo", false, kIgnore},
      {"**/foo", "a/b/foo", false, kIgnore},
      {"abc/**", "abc/x/y", false, kIgnore},
      {"abc/**", "abc", true, kNone},
      {"a/**/b", "a/b", false, kIgnore},
      {"a/**/b", "a/x/y/b", false, kIgnore},
      {"a**b", "a/x/b", false, kNone},
      {"a**b", "axxb", false, kIgnore},
      // Negation: the last matching line decides.
      {"*.log\n!keep.log", "keep.log", false, kKeep},
      {"*.log\n!keep.log", "x.log", false, kIgnore},
      {"!keep.log\n*.log", "keep.log", false, kIgnore},
      // Comments, escapes and blanks.
      {"# comment\n\n", "# comment", false, kNone},
      {"\\#foo", "#foo", false, kIgnore},
      {"\\!important", "!important", false, kIgnore},
      {"foo\\ ", "foo ", false, kIgnore},
      {"foo  ", "foo", false, kIgnore},
      {"foo.py\r\n", "foo.py", false, kIgnore},
      {"[[:digit:]]x", "1x", false, kIgnore},
      {"[!a]x", "bx", false, kIgnore},
      {"[^a]x", "ax", false, kNone},
      {"Foo", "foo", false, kNone},
      {"**", "any/thing", false, kIgnore},
      {"!", "x", false, kNone},
  };
  // Each case parses its own IgnoreFile, so rules never carry over from one case to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rules) + " ~ " + c.path);
    const auto file = IgnoreFile::parse(c.rules);
    EXPECT_EQ(file.match(c.path, c.is_dir), c.expected);
  }
}

TEST(Gitignore, LinesThatDoNotCompileAreReportedAndLeftOut) {
  std::vector<IgnoreLineError> errors;
  const auto file = IgnoreFile::parse("ok.py\n[abc\nx\\", &errors);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].line, 2u);
  EXPECT_EQ(errors[0].text, "[abc");
  EXPECT_EQ(errors[1].line, 3u);
  // size() counts compiled rules only, so the two rejected lines leave 1.
  EXPECT_EQ(file.size(), 1u);
  EXPECT_EQ(file.match("ok.py", false), kIgnore);
}

struct ConfigCase {
  const char* text;
  // nullopt means no matching key was found in a plain [core] section.
  std::optional<std::string> expected;
};

TEST(GitConfig, ReadsTheLastCoreExcludesFile) {
  // Section and key names compare case-insensitively, and a later [core] overrides an earlier one.
  // Quoted values drop their trailing comment, and the doubled backslash in the source is two in
  // the config, which unescape to one. A subsection such as [core "sub"] does not count.
  const ConfigCase cases[] = {
      {"[core]\n\texcludesFile = ~/.gitignore_global\n", "~/.gitignore_global"},
      {"[CORE]\nEXCLUDESFILE=/a/b\n", "/a/b"},
      {"[core]\nexcludesfile = /first\n[user]\nname = x\n[core]\nexcludesfile = /second\n", "/second"},
      {"[core] excludesfile = /same/line\n", "/same/line"},
      {"[core]\nexcludesfile = \"/with space/f\" # note\n", "/with space/f"},
      {"[core]\nexcludesfile = /a\\\\b ; trailing\n", "/a\\b"},
      {"[user]\nexcludesfile = /not/core\n", std::nullopt},
      {"[core \"sub\"]\nexcludesfile = /sub\n", std::nullopt},
      {"# [core]\n; excludesfile = /x\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Section and key are passed in lowercase, yet the [CORE]/EXCLUDESFILE case still has to be
    // found.
    EXPECT_EQ(qorra_atlas::scanner::git_config_value(c.text, "core", "excludesfile"), c.expected);
  }
}

}  // namespace
