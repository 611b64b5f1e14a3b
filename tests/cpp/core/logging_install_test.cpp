/*
 * Tests init_logging. It takes its filter from QORRA_LOG, then the level argument, then "info",
 * installs only once, and writes coloured lines to descriptor 2. It also covers an already-taken
 * subscriber or classic-logger slot, and the fault hook that logs a PANIC line before chaining to
 * the handler set earlier. The LoggingTest fixture clears the global logging state and QORRA_LOG
 * before and after each test.
 */
#include <gtest/gtest.h>

#include <optional>

#include <fmt/format.h>

#include "log_test_support.hpp"

namespace {

using namespace qorra_test;
using ql::Level;
// Same level indices as the filter tests.
constexpr int D = 1, I = 2, W = 3, OFF = 5;

class LogInstall : public LoggingTest {};

struct TierCase {
  const char* name;
  std::optional<const char*> env;  // QORRA_LOG, nullopt = unset
  const char* level;
  int expect_max;  // the installed filter's most verbose level
};

// An env value that does not parse, or is not UTF-8, falls through to the level argument. An empty
// env value is a valid filter with no directives, so it enables nothing instead of falling
// through.
TEST_F(LogInstall, FilterComesFromEnvironmentThenLevelThenInfo) {
  const TierCase cases[] = {
      {"env wins over level", "debug", "warn", D},
      {"unparsable env falls back to level", "qorra=notalevel", "debug", D},
      {"env not UTF-8 falls back to level", "\xff", "warn", W},
      {"unset env uses level", std::nullopt, "warn", W},
      {"unparsable level falls back to info", std::nullopt, "loud", I},
      {"empty env enables nothing", "", "debug", OFF},
      {"empty level enables nothing", std::nullopt, "", OFF},
      {"empty pieces are skipped", std::nullopt, "error,,qorra_atlas=debug", D},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset per case because init_logging installs only once per process state.
    qld::reset_for_tests();
    if (c.env) {
      ::setenv("QORRA_LOG", *c.env, 1);
    } else {
      ::unsetenv("QORRA_LOG");
    }
    ql::init_logging(c.level);
    EXPECT_TRUE(qld::logging_initialized());
    const auto* sub = qld::global_subscriber();
    ASSERT_NE(sub, nullptr);
    // The installed filter's max_level is the observable trace of which source was used.
    EXPECT_EQ(sub->filter.max_level(), c.expect_max);
  }
}

// The second call ignores both the new QORRA_LOG and its argument, so the warn filter stays and
// Info remains disabled.
TEST_F(LogInstall, SecondCallChangesNothing) {
  ql::init_logging("warn");
  const auto* first = qld::global_subscriber();
  ::setenv("QORRA_LOG", "trace", 1);
  ql::init_logging("debug");
  EXPECT_EQ(qld::global_subscriber(), first);
  EXPECT_FALSE(ql::level_may_be_enabled(Level::Info));
}

// The capture starts after init, so the subscriber must reach descriptor 2 when each line is
// written; colour escapes appear even though the target is a file.
TEST_F(LogInstall, WritesColouredLinesToStandardErrorEvenWhenItIsAFile) {
  ql::init_logging("info,qorra_atlas=debug");
  StderrCapture cap;
  QORRA_DEBUG("qorra_atlas::scanner::walker", "Visiting", {"path", "a.py"});
  // qorra_firewall falls under the bare info level, so this debug record is dropped.
  QORRA_DEBUG("qorra_firewall", "hidden");
  ql::classic_log(Level::Info, "some_library", "classic record");
  // Classic records pass the same filter, so trace for qorra_atlas (enabled only to debug) is
  // dropped.
  ql::classic_log(Level::Trace, "qorra_atlas", "more verbose than the filter allows");
  const std::string out = cap.finish();
  EXPECT_NE(out.find("\x1b["), std::string::npos);
  std::vector<std::string> got;
  std::size_t start = 0;
  // Splits on newlines, and any trailing text without a newline is ignored.
  for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    got.push_back(mask_timestamp(strip_ansi(out.substr(start, nl - start))));
  }
  // Level names are right-aligned to five characters, so INFO gets an extra space.
  const std::vector<std::string> expected = {
      "<ts> DEBUG qorra_atlas::scanner::walker: Visiting path=a.py",
      "<ts>  INFO some_library: classic record",
  };
  EXPECT_EQ(got, expected);
}

// --- already-installed slots --------------------------------------------

int g_other_handler_calls = 0;
void other_handler(const ql::FaultInfo&) { ++g_other_handler_calls; }
void other_classic_logger(Level, std::string_view, std::string_view) {}

// With the subscriber slot taken, init returns before installing its fault hook and reports not
// initialised, on the first attempt and the retry alike.
TEST_F(LogInstall, ForeignSubscriberMakesInitReturnWithoutHookAndRetry) {
  auto foreign = std::make_unique<qld::Subscriber>();
  const qld::Subscriber* foreign_ptr = foreign.get();
  ASSERT_TRUE(qld::install_global_subscriber(std::move(foreign)));
  ql::set_fault_handler(&other_handler);
  for (int attempt = 0; attempt < 2; ++attempt) {
    ql::init_logging("info");
    EXPECT_FALSE(qld::logging_initialized());
    EXPECT_EQ(qld::global_subscriber(), foreign_ptr);
  }
  // The hook was never installed: our handler is still the current one.
  EXPECT_EQ(ql::set_fault_handler(&other_handler), &other_handler);
}

// The classic-logger slot is taken, but init still installs its subscriber first and then stops
// before the hook.
TEST_F(LogInstall, ForeignClassicLoggerLeavesSubscriberButNoHook) {
  ASSERT_TRUE(qld::install_classic_logger(&other_classic_logger));
  ql::set_fault_handler(&other_handler);
  ql::init_logging("info");
  EXPECT_FALSE(qld::logging_initialized());
  const auto* installed = qld::global_subscriber();
  ASSERT_NE(installed, nullptr);
  EXPECT_TRUE(ql::level_may_be_enabled(Level::Info));
  // The retry stops at the subscriber slot, now taken by the first attempt.
  ql::init_logging("debug");
  EXPECT_FALSE(qld::logging_initialized());
  EXPECT_EQ(qld::global_subscriber(), installed);
  // set_fault_handler returns the previous handler, so getting ours back shows the hook never
  // replaced it.
  EXPECT_EQ(ql::set_fault_handler(&other_handler), &other_handler);
}

// --- fault hook ----------------------------------------------------------

std::vector<std::string> g_previous_calls;
void recording_handler(const ql::FaultInfo& info) {
  g_previous_calls.push_back(fmt::format("{}|{}:{}:{}", info.message ? *info.message : std::string("<none>"),
                                         info.file, info.line, info.column));
}

struct FaultCase {
  const char* name;
  const char* filter;
  bool text_payload;
  const char* expected_line;  // nullptr: no line at all
};

// The PANIC line appears only when target qorra_core::logging is enabled at error, but the
// previous handler is called exactly once in every case, even when nothing is logged.
TEST_F(LogInstall, FaultHookLogsThenCallsPreviousHandler) {
  const FaultCase cases[] = {
      {"text payload", "info", true,
       "<ts> ERROR qorra_core::logging: PANIC - This is a bug in Qorra. Please report it. panic=true "
       "index out of range location=qorra-atlas/src/lib.cpp:12:7"},
      {"payload not a text", "error", false,
       "<ts> ERROR qorra_core::logging: PANIC - This is a bug in Qorra. Please report it. panic=true "
       "Unknown panic location=qorra-atlas/src/lib.cpp:12:7"},
      {"target disabled", "info,qorra_core::logging=off", true, nullptr},
      {"empty filter", "", true, nullptr},
  };
  const std::string payload = "index out of range";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qld::reset_for_tests();
    g_previous_calls.clear();
    // Set before init so the hook finds it as the handler to chain to.
    ql::set_fault_handler(&recording_handler);
    ql::init_logging(c.filter);
    ASSERT_TRUE(qld::logging_initialized());
    StderrCapture cap;
    // A null message prints "Unknown panic" in place of the text.
    ql::report_fault(ql::FaultInfo{c.text_payload ? &payload : nullptr, "qorra-atlas/src/lib.cpp", 12, 7});
    const std::string out = cap.finish();
    if (c.expected_line) {
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(out.back(), '\n');
      // The trailing newline is removed before masking so the whole line can be compared.
      EXPECT_EQ(mask_timestamp(strip_ansi(out.substr(0, out.size() - 1))), c.expected_line);
    } else {
      EXPECT_EQ(out, "");
    }
    const std::string expected_call =
        std::string(c.text_payload ? "index out of range" : "<none>") + "|qorra-atlas/src/lib.cpp:12:7";
    EXPECT_EQ(g_previous_calls, std::vector<std::string>{expected_call});
  }
}

// Before init, report_fault goes straight to the default handler, which writes a plain line to
// standard error.
TEST_F(LogInstall, DefaultHandlerWritesTheFaultToStandardError) {
  const std::string payload = "boom";
  StderrCapture cap;
  ql::report_fault(ql::FaultInfo{&payload, "a.cpp", 1, 2});
  EXPECT_EQ(cap.finish(), "internal fault at a.cpp:1:2: boom\n");
  // After init the hook chains to that same default handler.
  ql::init_logging("");
  StderrCapture cap2;
  // With the empty filter no log line appears, so the output is only the default handler's text.
  ql::report_fault(ql::FaultInfo{nullptr, "b.cpp", 3, 4});
  EXPECT_EQ(cap2.finish(), "internal fault at b.cpp:3:4: Unknown panic\n");
}

}  // namespace
