/*
 * Exercises SerialWorker as a background thread that runs posted closures one at a time in posting
 * order. finish() drains the queue and rethrows a task's exception once. cancel() or destruction
 * waits for the running task and discards the queued ones.
 */
#include "serial_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qorra_atlas {
namespace {

TEST(SerialWorker, RunsEveryTaskInOrderOffTheOwnerThreadBeforeFinishReturns) {
  std::vector<int> seen;  // touched only by the worker until finish() returns
  std::thread::id ran_on;
  SerialWorker worker;
  for (int i = 0; i < 1000; ++i) {
    worker.post([&seen, &ran_on, i] {
      seen.push_back(i);
      ran_on = std::this_thread::get_id();
    });
  }
  // finish() must return only after the last task ran, because seen and ran_on are read here
  // without any lock.
  worker.finish();
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
  // ran_on holds the thread of the last task, which differs from the owner's thread.
  EXPECT_NE(ran_on, std::this_thread::get_id());
  worker.finish();  // a second finish is harmless
}

TEST(SerialWorker, AThrowingTaskEndsTheWorkAndFinishRethrowsIt) {
  std::vector<int> seen;
  SerialWorker worker;
  worker.post([&] { seen.push_back(1); });
  worker.post([] { throw std::runtime_error("disk on fire"); });
  // This task never runs: once a task throws, the queued work after it is dropped, so seen ends as
  // {1}.
  worker.post([&] { seen.push_back(3); });
  try {
    worker.finish();
    FAIL() << "finish() did not rethrow";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk on fire");
  }
  EXPECT_EQ(seen, std::vector<int>{1});
  worker.finish();  // rethrown once only
}

// Waits for the running task, never starts the queued ones.
class SerialWorkerCancel : public testing::TestWithParam<bool> {};

TEST_P(SerialWorkerCancel, FinishesTheRunningTaskAndDropsTheQueuedOnes) {
  const bool cancel_explicitly = GetParam();
  // Declared outside the worker's scope so this thread outlives the worker and is joined only
  // after cancellation returned.
  std::thread unblock;
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> ran{0};
  auto owned = std::make_shared<int>(7);  // queued tasks own data: dropping them frees it
  {
    SerialWorker worker;
    // The first task signals that it started and then blocks until released, so the other ten are
    // still queued when the worker is cancelled.
    worker.post([&] {
      started.set_value();
      released.wait();
      ++ran;
    });
    for (int i = 0; i < 10; ++i) worker.post([&ran, owned] { ran += *owned; });
    // Waiting here makes sure the first task is running, not queued, before cancel or destruction.
    started.get_future().wait();
    // Release comes from another thread after 20 ms, so cancellation has to wait on a task still
    // in progress.
    unblock = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      release.set_value();
    });
    if (cancel_explicitly) worker.cancel();  // else the destructor cancels
  }
  unblock.join();
  // Only the running task counted; each dropped task would have added 7.
  EXPECT_EQ(ran.load(), 1);
  // Only the test still owns the int, so the dropped closures were destroyed, not merely skipped.
  EXPECT_EQ(owned.use_count(), 1);
}

// Runs the cancel test twice: true for an explicit cancel(), false for the destructor.
INSTANTIATE_TEST_SUITE_P(CancelOrDestroy, SerialWorkerCancel, testing::Bool());

}  // namespace
}  // namespace qorra_atlas
