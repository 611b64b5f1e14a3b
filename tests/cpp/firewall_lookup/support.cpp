/*
 * Sets up what the lookup tests share. A global test environment starts the Python interpreter and
 * logging before any test runs. Helpers build artifacts and search results. `ClientRig` connects
 * an `AtlasClient` to a shared `IndexScript` and `ManualClock` through the option callbacks, so
 * the test and the client see the same state. `LogCapture` reads back standard error with colour
 * sequences removed.
 */
#include "support.hpp"

#include <Python.h>

#include <cstdlib>

#include "qorra_core/logging.hpp"

namespace lookup_test {

namespace {

class PythonEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The interpreter is started only if nothing has started it already, so this setup can run
    // inside a process that already has Python.
    if (!Py_IsInitialized()) Py_Initialize();
    ::unsetenv("QORRA_LOG");
    // At warn level, the WARN and ERROR lines that the failure-policy tests search for reach
    // standard error.
    qorra_core::logging::init_logging("warn");
  }
};

// Registering the environment during static initialisation makes gtest run its `SetUp` once,
// before the first test.
[[maybe_unused]] const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

}  // namespace

Artifact artifact(std::string qualified_name, std::string module_path) {
  Artifact a;
  a.qualified_name = std::move(qualified_name);
  a.module_path = std::move(module_path);
  // The symbol is the text after the last dot, so "app.models.user.User" gives "User". With no
  // dot, `rfind` returns npos, npos + 1 wraps to 0, and the whole name is kept.
  a.symbol_name = a.qualified_name.substr(a.qualified_name.rfind('.') + 1);
  return a;
}

ClientRig::ClientRig(bool fail_open, std::uint64_t failure_threshold) {
  AtlasClientOptions options;
  options.settings.project_root = "/project";
  options.settings.cache_ttl = kTtl;
  options.settings.fail_open = fail_open;
  options.failure_threshold = failure_threshold;
  options.recovery_timeout = kRecovery;
  // Each open is counted. When `fail_open` is set, the open fails with a root-not-found error,
  // whose text the tests expect the client to hide.
  options.open_index = [script = script](const std::filesystem::path&)
      -> AtlasResult<std::unique_ptr<IndexSearcher>> {
    ++script->opens;
    if (script->fail_open) return std::unexpected(AtlasError::project_root_not_found("/project"));
    return std::make_unique<ScriptedIndex>(script);
  };
  // The client reads time only from the manual clock, so cache expiry and breaker recovery move
  // only when a test calls `advance`.
  options.now = [clock = clock] { return clock->now; };
  client = std::make_shared<AtlasClient>(std::move(options));
}

// The vector converts implicitly into a successful result.
AtlasResult<std::vector<Artifact>> found(std::vector<Artifact> artifacts) { return artifacts; }

AtlasResult<std::vector<Artifact>> search_error() {
  return std::unexpected(AtlasError::database("search", "disk I/O error"));
}

void LogCapture::start() { testing::internal::CaptureStderr(); }

std::string LogCapture::finish() {
  const std::string raw = testing::internal::GetCapturedStderr();
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // An escape byte starts a colour sequence such as ESC[31m. The loop skips up to the 'm', and
    // the loop's increment then drops the 'm' itself. An escape with no 'm' after it drops the
    // rest of the text.
    if (raw[i] == '\x1b') {
      while (i < raw.size() && raw[i] != 'm') ++i;
      continue;
    }
    out += raw[i];
  }
  return out;
}

}  // namespace lookup_test
