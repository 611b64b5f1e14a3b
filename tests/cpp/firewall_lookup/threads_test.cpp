// The index is never used by two lookups at once, and no lookup holds a lock
// while the index runs Python code: a second thread waits with the
// interpreter lock released, a re-entrant lookup on the same thread gets an
// answer instead of a deadlock.
#include <Python.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "support.hpp"

namespace lookup_test {
namespace {

using Kind = ValidationOutcome::Kind;

TEST(LookupThreads, ReentrantLookupSeesTheIndexAsUnavailable) {
  struct Case {
    bool fail_open;
    bool inner_allowed;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.fail_open);
    ClientRig rig(c.fail_open);
    AtlasClient* client = rig.client.get();
    std::optional<std::expected<ValidationOutcome, FirewallError>> inner;
    rig.script->answer = [&](const Search& s) {
      // Code run during a rescan (a signal handler, say) checks another import.
      if (s.query == "app.outer") inner = client->check_internal_import("app.inner");
      return found({artifact(s.query + ".X", s.query)});
    };
    auto outer = client->check_internal_import("app.outer");
    ASSERT_TRUE(outer);
    EXPECT_EQ(outer->kind, Kind::Allowed);
    ASSERT_TRUE(inner.has_value());
    if (c.inner_allowed) {
      ASSERT_TRUE(*inner);
      EXPECT_EQ((*inner)->kind, Kind::Allowed);
    } else {
      ASSERT_FALSE(*inner);
      EXPECT_EQ(inner->error().to_string(),
                "Policy error in 'atlas': Atlas index is in use by a lookup further up this thread");
    }
    // Not the index's fault: the breaker did not count it, and nothing was
    // cached, so the inner module is searched when asked again.
    EXPECT_EQ(client->failure_count(), 0u);
    EXPECT_EQ(client->check_internal_import("app.inner")->kind, Kind::Allowed);
    EXPECT_EQ(rig.script->searches, (std::vector<Search>{{"app.outer", 1}, {"app.inner", 1}}));
  }
}

TEST(LookupThreads, WaiterGivesUpTheInterpreterLockSoTheHolderCanFinish) {
  ASSERT_TRUE(PyGILState_Check());
  ClientRig rig(false);
  std::atomic<bool> searching{false};
  std::atomic<int> active{0};
  std::atomic<int> most_active{0};
  rig.script->answer = [&](const Search& s) {
    const int now = ++active;
    most_active = std::max(most_active.load(), now);
    if (s.query == "app.slow") {
      searching = true;
      // Like a rescan: Python code that lets other threads take the interpreter.
      PyRun_SimpleString("import time\ntime.sleep(0.3)\n");
    }
    --active;
    return found({artifact(s.query + ".X", s.query)});
  };

  std::optional<std::expected<ValidationOutcome, FirewallError>> slow;
  std::thread holder([&] {
    PyGILState_STATE state = PyGILState_Ensure();
    slow = rig.client->check_internal_import("app.slow");
    PyGILState_Release(state);
  });
  Py_BEGIN_ALLOW_THREADS
  while (!searching) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Py_END_ALLOW_THREADS

  // The holder is inside its search (asleep in Python): this lookup must wait
  // for the index without keeping the interpreter from the holder.
  auto fast = rig.client->check_internal_import("app.fast");

  Py_BEGIN_ALLOW_THREADS
  holder.join();
  Py_END_ALLOW_THREADS

  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->kind, Kind::Allowed);
  ASSERT_TRUE(slow.has_value() && *slow);
  EXPECT_EQ((*slow)->kind, Kind::Allowed);
  EXPECT_EQ(most_active.load(), 1);
  EXPECT_EQ(rig.script->searches, (std::vector<Search>{{"app.slow", 1}, {"app.fast", 1}}));
  EXPECT_EQ(rig.script->opens, 1);
}

}  // namespace
}  // namespace lookup_test
