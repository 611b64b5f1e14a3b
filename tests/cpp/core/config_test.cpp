/*
 * Tests that Config::from_toml turns TOML text into effective configuration values, and that
 * Config::load reads `.qorra/config.toml` under a project root. The table-driven test builds each
 * expected result from Config::defaults() plus a per-case change. For rejected text, it instead
 * checks that the returned reason contains an expected fragment. The ConfigLoad fixture gives each
 * test a fresh temporary root and a subscriber capturing WARN and above, so a test can assert both
 * the returned configuration and the lines logged. TearDown restores owner permissions before
 * removing the root, because one test strips them.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "log_test_support.hpp"
#include "qorra_core/config.hpp"

namespace {

namespace fs = std::filesystem;
using qorra_core::Config;
using namespace qorra_test;

// One from_toml case: `name` labels failures through SCOPED_TRACE, and `text` is the whole file
// body handed to the parser.
struct TomlCase {
  const char* name;
  std::string text;
  // Applied to the defaults to give the expected result; ignored on failure.
  std::function<void(Config&)> change;
  // Non-empty: the text must be rejected with a reason containing this.
  const char* error = "";
};

// Used both for files that leave the defaults intact and for every failure case, where the change
// is never applied.
void no_change(Config&) {}

// Concatenates n copies of piece, giving an empty string for n = 0, so deeply nested inputs can be
// generated rather than written out.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ConfigFromToml, FilesToEffectiveValues) {
  // 50,000 parts would overflow the reader's stack; 200 already passes the cap.
  const std::string deep_dotted_key = "a" + repeat(".a", 50000) + " = 1\n";
  // A header of 201 parts ("[a" followed by 200 ".a"), past the 128-level cap.
  const std::string deep_header = "[a" + repeat(".a", 200) + "]\n";
  // 200 inline tables each opened by "{b = " and closed by 200 braces around the value 1.
  const std::string deep_inline = "a = " + repeat("{b = ", 200) + "1" + repeat("}", 200) + "\n";
  // 200 nested empty arrays, with no scalar inside at all.
  const std::string deep_arrays = "a = " + repeat("[", 200) + repeat("]", 200) + "\n";
  // 100 parts in all ("x" plus 99 ".x"), followed by a real atlas section to show that the rest of
  // the file still takes effect.
  const std::string dotted_100 = "x" + repeat(".x", 99) + " = 1\n[atlas]\ndb_filename = \"d.db\"\n";
  const TomlCase cases[] = {
      {"empty file", "", no_change},
      {"one atlas key", "[atlas]\nmax_file_size = 2000000\n",
       [](Config& c) { c.atlas.max_file_size = 2000000; }},
      {"every atlas key",
       "[atlas]\nignore_patterns = [\"build\", \"dist\"]\nmax_file_size = 0\nparallel_workers = 0\n"
       "db_filename = \"x.db\"\nincremental = false\nextract_docstrings = false\ndetect_endpoints = false\n"
       "detect_contracts = false\nauto_scan_on_first_search = false\ntrack_git_commit = false\n",
       [](Config& c) {
         // Positional aggregate initialisation follows the declaration order of the atlas fields,
         // matching the key order in the text; reordering those fields changes what these values
         // mean.
         c.atlas = {{"build", "dist"}, 0, 0, "x.db", false, false, false, false, false, false};
       }},
      {"lists replace the defaults whole",
       "[security]\nallowed_extensions = [\"py\"]\ndenied_directories = []\nstrict_mode = true\n",
       [](Config& c) {
         // An explicit list, even an empty one, replaces the default list rather than merging with
         // it.
         c.security.allowed_extensions = {"py"};
         c.security.denied_directories = {};
         c.security.strict_mode = true;
       }},
      {"empty ignore_patterns", "[atlas]\nignore_patterns = []\n", [](Config& c) { c.atlas.ignore_patterns = {}; }},
      {"list keeps file order", "[security]\ndenied_file_patterns = [\"z*\", \"a*\", \"z*\"]\n",
       [](Config& c) { c.security.denied_file_patterns = {"z*", "a*", "z*"}; }},
      {"inert sections keep their values",
       "[logging]\nlevel = \"loud\"\nformat = \"\"\ninclude_location = true\ninclude_target = false\n"
       "[firewall]\nenabled = true\nallowed_deps_file = \"a.txt\"\nblocked_deps_file = \"b.txt\"\n"
       "typosquat_detection = false\ntyposquat_threshold = -3.5\n"
       "[governance]\nrequire_index = true\ncritical_paths = [\"api/\"]\nmin_artifacts_per_critical_path = 0\n"
       "fail_closed_on_unavailable = true\nmax_index_age_seconds = 60\n",
       [](Config& c) {
         // Strings such as "loud" and "" are stored as written, so this section's values are not
         // checked against known levels or formats.
         c.logging = {"loud", "", true, false};
         c.firewall = {true, fs::path("a.txt"), fs::path("b.txt"), false, -3.5};
         c.governance = {true, {"api/"}, 0, true, 60};
       }},
      {"integer accepted as float", "[firewall]\ntyposquat_threshold = 1\n",
       [](Config& c) { c.firewall.typosquat_threshold = 1.0; }},
      {"misspelled key skipped", "[atlas]\nmax_filesize = 5\n", no_change},
      {"section names match case", "[Atlas]\nmax_file_size = 5\n", no_change},
      {"unknown sections skipped whatever they hold", "other = -1\n[tool]\nx = [1, \"a\"]\n", no_change},
      {"dotted keys", "atlas.db_filename = \"dotted.sqlite\"\n",
       [](Config& c) { c.atlas.db_filename = "dotted.sqlite"; }},
      {"inline table", "security = { strict_mode = true }\n", [](Config& c) { c.security.strict_mode = true; }},
      {"array form in declared order", "atlas = [[\"a\"], 5]\n",
       [](Config& c) {
         // In array form, elements fill the section's fields by position, first ignore_patterns
         // and then max_file_size.
         c.atlas.ignore_patterns = {"a"};
         c.atlas.max_file_size = 5;
       }},
      {"array form ignores extra elements", "logging = [\"debug\", \"json\", true, false, \"extra\", 1]\n",
       [](Config& c) { c.logging = {"debug", "json", true, false}; }},
      {"empty array form", "security = []\n", no_change},
      {"date-time section reads as empty table", "atlas = 1979-05-27T07:32:00Z\ngovernance = 07:32:00\n",
       no_change},
      // Every failure discards the whole file, valid sections included.
      {"negative unsigned", "[security]\nstrict_mode = true\n[atlas]\nmax_file_size = -1\n", no_change,
       "atlas.max_file_size"},
      {"float for unsigned", "[atlas]\nmax_file_size = 1.5\n", no_change, "atlas.max_file_size"},
      {"string for boolean", "[security]\nstrict_mode = \"true\"\n", no_change, "security.strict_mode"},
      {"integer for boolean", "[atlas]\nincremental = 1\n", no_change, "atlas.incremental"},
      {"string for unsigned", "[governance]\nmax_index_age_seconds = \"5\"\n", no_change,
       "governance.max_index_age_seconds"},
      {"string for float", "[firewall]\ntyposquat_threshold = \"0.9\"\n", no_change,
       "firewall.typosquat_threshold"},
      {"non-string list element", "[governance]\ncritical_paths = [\"a\", 1]\n", no_change,
       "governance.critical_paths"},
      {"string for list", "[atlas]\nignore_patterns = \"x\"\n", no_change, "atlas.ignore_patterns"},
      {"integer for path", "[firewall]\nallowed_deps_file = 3\n", no_change, "firewall.allowed_deps_file"},
      {"section as a string", "logging = \"debug\"\n", no_change, "logging"},
      {"section as a boolean", "security = false\n", no_change, "security"},
      {"bad element in array form", "atlas = [5]\n", no_change, "atlas.ignore_patterns"},
      {"array of tables section", "[[atlas]]\nmax_file_size = 5\n", no_change, "atlas.ignore_patterns"},
      {"same key twice", "[atlas]\nmax_file_size = 1\nmax_file_size = 2\n", no_change, "TOML syntax error"},
      {"table header twice", "[atlas]\nmax_file_size = 1\n[atlas]\nparallel_workers = 2\n", no_change,
       "TOML syntax error"},
      {"not TOML", "[atlas\n", no_change, "TOML syntax error"},
      {"not UTF-8", "[atlas]\ndb_filename = \"a\xff\"\n", no_change, "UTF-8"},
      // Nesting past the cap is refused before the TOML reader (which recurses) sees it.
      {"deep dotted key", deep_dotted_key, no_change, "nest deeper than 128 levels"},
      {"deep table header", deep_header, no_change, "nest deeper than 128 levels"},
      {"deep inline tables", deep_inline, no_change, "nest deeper than 128 levels"},
      {"deep arrays", deep_arrays, no_change, "nest deeper than 128 levels"},
      // Well below the cap: an unknown top-level key, skipped as usual.
      {"dotted key of 100 parts", dotted_100, [](Config& c) { c.atlas.db_filename = "d.db"; }},
  };
  // A failure case checks only the reason; a success case compares the whole Config, so any field
  // changed beyond the stated ones fails too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    // On rejection from_toml returns an empty optional and writes the reason into `why`.
    const auto got = Config::from_toml(c.text, &why);
    // A non-empty error fragment marks a case that must be refused.
    if (*c.error != '\0') {
      EXPECT_FALSE(got.has_value());
      EXPECT_NE(why.find(c.error), std::string::npos) << why;
      continue;
    }
    // ASSERT returns from the whole test, so the remaining cases are skipped once a valid file
    // fails to parse.
    ASSERT_TRUE(got.has_value()) << why;
    // Each case states only the fields it touches; everything else must equal the defaults.
    Config expected = Config::defaults();
    c.change(expected);
    EXPECT_TRUE(*got == expected);
  }
}

// Config::load on real files: the effective values and whether one WARN is logged.
class ConfigLoad : public LoggingTest {
 protected:
  // Only WARN and above reach `lines`. The directory name combines the process id with a counter
  // so parallel processes and successive tests never share a root, and remove_all clears anything
  // left by an earlier interrupted run.
  void SetUp() override {
    LoggingTest::SetUp();
    install("warn");
    root_ = fs::temp_directory_path() / fmt::format("qorra_config_{}_{}", ::getpid(), counter_++);
    fs::remove_all(root_);
    fs::create_directories(root_ / ".qorra");
  }
  void TearDown() override {
    // Owner permissions go back on `.qorra` first, since UnreadableFileWarns sets them to none and
    // remove_all could not then descend into it.
    fs::permissions(root_ / ".qorra", fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
    LoggingTest::TearDown();
  }

 public:
  // Binary mode writes the bytes exactly, including invalid UTF-8, and truncates any earlier file;
  // the temporary stream closes at the end of the statement, before load reads it.
  void write(std::string_view text) {
    std::ofstream(root_ / ".qorra" / "config.toml", std::ios::binary) << text;
  }
  fs::path file() const { return root_ / ".qorra" / "config.toml"; }

 protected:
  fs::path root_;
  // Shared by every ConfigLoad test in the process, so each SetUp gets a new directory name.
  static inline int counter_ = 0;
};

// Covers three forms of absence: the directory exists without the file, the directory is gone, and
// `.qorra` is a regular file.
TEST_F(ConfigLoad, MissingFileGivesDefaultsSilently) {
  EXPECT_TRUE(Config::load(root_) == Config::defaults());
  fs::remove_all(root_ / ".qorra");
  EXPECT_TRUE(Config::load(root_) == Config::defaults());
  // A file where the .qorra directory should be: still "no config file".
  std::ofstream(root_ / ".qorra") << "x";
  EXPECT_TRUE(Config::load(root_) == Config::defaults());
  // None of the three absences may log anything.
  EXPECT_TRUE(lines.empty());
}

TEST_F(ConfigLoad, ValidFileIsReadWithoutWarning) {
  write("[atlas]\ndb_filename = \"index.db\"\n[security]\nstrict_mode = true\n");
  const Config c = Config::load(root_);
  EXPECT_EQ(c.atlas.db_filename, "index.db");
  EXPECT_TRUE(c.security.strict_mode);
  EXPECT_TRUE(lines.empty());
}

// Every case must fall back to the defaults and log exactly one WARN naming the path and reason.
// For the size cap, 1 + 1048576 + 1 bytes gives 1048578. The sparse file is 1 << 40 =
// 1099511627776 bytes, and the comma expression creates it empty before resizing.
TEST_F(ConfigLoad, UnusableFileGivesDefaultsAndOneWarning) {
  struct Case {
    const char* name;
    std::function<void(ConfigLoad&)> make;
    const char* reason;
  };
  const Case cases[] = {
      {"bad type", [](ConfigLoad& t) { t.write("[security]\nstrict_mode = true\n[atlas]\nmax_file_size = -1\n"); },
       "reason=atlas.max_file_size: expected a non-negative integer, found -1"},
      {"syntax error", [](ConfigLoad& t) { t.write("[atlas]\nx = 1\nx = 2\n"); }, "reason=TOML syntax error at line 3"},
      {"not UTF-8", [](ConfigLoad& t) { t.write("# \xc3\x28\n"); }, "reason=the file is not valid UTF-8"},
      {"a directory", [](ConfigLoad& t) { fs::create_directory(t.file()); }, "reason=Is a directory (os error 21)"},
      {"a FIFO", [](ConfigLoad& t) { ASSERT_EQ(::mkfifo(t.file().c_str(), 0600), 0); },
       "reason=not a regular file"},
      {"over the size cap", [](ConfigLoad& t) { t.write("#" + std::string(1024 * 1024, 'x') + "\n"); },
       "reason=the file is 1048578 bytes, more than the 1048576 bytes allowed"},
      // Sparse: costs no disk, and must cost no memory either.
      {"huge sparse file", [](ConfigLoad& t) { fs::resize_file((t.write(""), t.file()), 1ull << 40); },
       "reason=the file is 1099511627776 bytes, more than the 1048576 bytes allowed"},
      {"deep dotted key", [](ConfigLoad& t) { t.write("a" + repeat(".a", 50000) + " = 1\n"); },
       "reason=tables, arrays or dotted keys nest deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all also clears a directory or FIFO left by the previous case, not only a regular
    // file.
    fs::remove_all(file());
    // Cleared so the single-line check counts only this case's output.
    lines.clear();
    c.make(*this);
    EXPECT_TRUE(Config::load(root_) == Config::defaults());
    const auto got = plain_lines();
    ASSERT_EQ(got.size(), 1u);
    // The message is fixed text followed by the full path and then the reason, with INFO-width
    // padding before WARN.
    EXPECT_TRUE(got[0].starts_with("<ts>  WARN qorra_core: Config file could not be used; using the default "
                                   "configuration path=" +
                                   file().string() + " reason="))
        << got[0];
    EXPECT_NE(got[0].find(c.reason), std::string::npos) << got[0];
  }
}

TEST_F(ConfigLoad, UnreadableFileWarns) {
  // Permission bits do not stop root, so the file would be read and no warning logged.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files regardless of permissions";
  write("[atlas]\n");
  fs::permissions(file(), fs::perms::none);
  EXPECT_TRUE(Config::load(root_) == Config::defaults());
  ASSERT_EQ(lines.size(), 1u);
  // Raw lines carry colour escapes, which would split the reason text.
  EXPECT_NE(strip_ansi(lines[0]).find("reason=Permission denied (os error 13)"), std::string::npos);
  // A directory we cannot search: the file may be there, so say so.
  lines.clear();
  // Without search permission on the directory the file cannot even be checked, yet load still
  // warns exactly once rather than treating the file as absent.
  fs::permissions(root_ / ".qorra", fs::perms::none);
  EXPECT_TRUE(Config::load(root_) == Config::defaults());
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
