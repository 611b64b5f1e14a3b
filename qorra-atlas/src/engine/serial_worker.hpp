// One background thread that runs posted tasks in order. The scan uses it to
// write the index while the calling thread goes on parsing.
//
// A task that throws ends the work: the tasks after it are dropped and
// finish() rethrows the exception on the owner's thread (a C++ exception
// must not end the process from a thread nobody catches on).
//
// Threading: post/wait_idle_for/finish/cancel from one thread (the owner); tasks run on
// the worker's thread, one at a time, in the order posted. Whatever a task
// touches must not be touched by the owner until finish() or cancel() has
// returned, which joins the thread and so publishes the tasks' writes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace qorra_atlas {

class SerialWorker {
 public:
  SerialWorker() : thread_([this] { run(); }) {}
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;
  // Drops what has not started yet: an owner leaving early wants no more work done.
  ~SerialWorker() { cancel(); }

  void post(std::move_only_function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

  // Waits up to `timeout` for every posted task to have run (or the work to
  // have ended on a throw); true when none is left.
  template <class Rep, class Period>
  bool wait_idle_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return (tasks_.empty() && !running_) || stopped_; });
  }

  // Runs every posted task, then ends the thread; rethrows what a task threw.
  void finish() {
    stop(false);
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }
  // Ends the thread after the running task; queued tasks are dropped.
  void cancel() { stop(true); }

 private:
  void stop(bool drop_pending) {
    {
      std::lock_guard lock(mutex_);
      if (drop_pending) tasks_.clear();
      closing_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void run() {
    for (;;) {
      std::move_only_function<void()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
        if (tasks_.empty()) {  // closing and drained
          stopped_ = true;
          idle_.notify_all();
          return;
        }
        task = std::move(tasks_.front());
        tasks_.pop_front();
        running_ = true;
      }
      try {
        task();
      } catch (...) {
        std::lock_guard lock(mutex_);
        failure_ = std::current_exception();
        tasks_.clear();
        running_ = false;
        stopped_ = true;
        idle_.notify_all();
        return;
      }
      std::lock_guard lock(mutex_);
      running_ = false;
      if (tasks_.empty()) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;  // a task finished with none left, or the work ended
  std::deque<std::move_only_function<void()>> tasks_;
  bool closing_ = false;
  bool running_ = false;  // a task is running
  bool stopped_ = false;  // the thread is done
  std::exception_ptr failure_;  // the worker's until the thread is joined
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace qorra_atlas
