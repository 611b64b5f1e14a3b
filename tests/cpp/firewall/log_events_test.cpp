// The events a project firewall logs, read back from standard error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "qorra_core/logging.hpp"
#include "qorra_firewall/firewall.hpp"

namespace {

// Refuses every internal import, so the log line of a failed Atlas lookup can be checked.
class FailingLookup : public qorra_firewall::InternalImportLookup {
 public:
  std::expected<qorra_firewall::ValidationOutcome, qorra_firewall::FirewallError> check_internal_import(
      std::string_view) override {
    return std::unexpected(qorra_firewall::FirewallError::policy_error("atlas", "Atlas circuit breaker open"));
  }
};

// Console lines are coloured; compare the plain text.
std::string without_colours(const std::string& s) {
  // Drops each escape sequence from ESC through its closing m, since the loop's increment also
  // skips the m. An ESC with no m after it drops the rest of the string.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b') {
      while (i < s.size() && s[i] != 'm') ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

TEST(FirewallLogEvents, ConstructorChecksAndLookupFailures) {
  ::unsetenv("QORRA_LOG");
  // QORRA_LOG was cleared first, so the trace level set here does not depend on the caller's
  // environment.
  qorra_core::logging::init_logging("trace");

  const std::string file = (std::filesystem::temp_directory_path() / "qorra_fw_log_events.py").string();
  std::ofstream(file) << "import os\nimport pickle\nimport reqeusts\n";

  // Everything from construction to the last analysis goes to the captured stderr.
  testing::internal::CaptureStderr();
  const qorra_firewall::Firewall fw("/nonexistent/qorra-project", std::make_shared<FailingLookup>());
  ASSERT_TRUE(fw.check_import("os"));
  // Analysing an absent file fails, and this call must not log its own File analyzed event.
  ASSERT_FALSE(fw.analyze_file("/nonexistent/qorra-project/x.py"));
  // app.db reaches the failing lookup, which produces the validator's Atlas failure line.
  ASSERT_FALSE(fw.check_import("app.db"));
  ASSERT_TRUE(fw.analyze_file(file));
  const std::string out = without_colours(testing::internal::GetCapturedStderr());

  // Fragments rather than whole lines are matched. The file has os allowed, pickle blocked and
  // reqeusts flagged, which gives violations=2.
  const char* expected[] = {
      "No firewall policy found at /nonexistent/qorra-project/.qorra/firewall.yaml: Policy error in "
      "'/nonexistent/qorra-project/.qorra/firewall.yaml': No such file or directory (os error 2), using production "
      "defaults",
      "qorra_native::firewall",
      "Firewall initialized",
      "project=/nonexistent/qorra-project",
      "Import checked",
      "import=os",
      "allowed=true",
      "qorra_firewall::validator",
      "Atlas validation failed for app.db: Policy error in 'atlas': Atlas circuit breaker open",
      "File analyzed",
      "violations=2",
  };
  for (const char* text : expected) EXPECT_NE(out.find(text), std::string::npos) << text << "\n--- in ---\n" << out;
  EXPECT_NE(out.find("file=" + file), std::string::npos) << out;
  // A failed read logs nothing of its own (the caller raises it): one event only.
  EXPECT_EQ(out.find("File analyzed"), out.rfind("File analyzed")) << out;
  // The file is removed only when the earlier ASSERTs passed, since a failed ASSERT returns from
  // the test.
  std::filesystem::remove(file);
}

}  // namespace
