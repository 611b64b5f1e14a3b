#include "parallel_grep.hpp"

#include <Python.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "qorra_atlas/text_files.hpp"

namespace qorra_atlas {
namespace fs = std::filesystem;
using qorra_core::AtlasError;

namespace {

// Lets other Python threads run while this one only waits for the workers.
// Engine code may also run without an interpreter (native tests): then there
// is no lock to let go of.
class InterpreterLockReleased {
 public:
  InterpreterLockReleased() {
    if (Py_IsInitialized() != 0 && PyGILState_Check() != 0) saved_ = PyEval_SaveThread();
  }
  InterpreterLockReleased(const InterpreterLockReleased&) = delete;
  InterpreterLockReleased& operator=(const InterpreterLockReleased&) = delete;
  ~InterpreterLockReleased() {
    if (saved_ != nullptr) PyEval_RestoreThread(saved_);
  }

 private:
  PyThreadState* saved_ = nullptr;
};

constexpr std::size_t kGroup = 32;

unsigned worker_count() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 4 : cores;
}

}  // namespace

ParallelGrep::ParallelGrep(const scanner::PathAccessPolicy& access, std::string query, std::uint64_t limit,
                           bool stop_at_error)
    : access_(access),
      query_(std::move(query)),
      limit_(limit),
      stop_at_error_(stop_at_error),
      max_workers_(worker_count()) {}

ParallelGrep::~ParallelGrep() { stop_workers(); }

void ParallelGrep::add(fs::path path) {
  pending_.push_back(std::move(path));
  if (pending_.size() >= kGroup) publish();
}

void ParallelGrep::publish() {
  if (pending_.empty()) return;
  std::size_t total = 0;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    for (fs::path& path : pending_) jobs_.push_back(Job{GrepFileOutcome{std::move(path), {}, false, std::nullopt}, false});
    total = jobs_.size();
    if (answered_) total = 0;
    wake = idle_ > 0;
  }
  pending_.clear();
  if (wake) wake_.notify_all();
  // One worker per file up to the number of cores: a small project starts few threads.
  while (workers_.size() < max_workers_ && workers_.size() < total) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      if (workers_.empty()) throw;  // the ones running will read every file
      break;
    }
  }
}

std::vector<GrepFileOutcome> ParallelGrep::finish() {
  publish();
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  {
    InterpreterLockReleased unlocked;
    for (std::thread& worker : workers_) worker.join();
  }
  workers_.clear();
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  std::vector<GrepFileOutcome> outcomes;
  outcomes.reserve(jobs_.size());
  for (Job& job : jobs_) outcomes.push_back(std::move(job.outcome));
  return outcomes;
}

void ParallelGrep::stop_workers() {
  {
    std::lock_guard lock(mutex_);
    answered_ = true;
    closing_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
}

void ParallelGrep::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return answered_ || failure_ || closing_ || next_job_ < jobs_.size(); });
    --idle_;
    if (answered_ || failure_) return;
    if (next_job_ == jobs_.size()) return;  // closing, nothing left
    Job& job = jobs_[next_job_++];
    lock.unlock();
    try {
      read_file(job);
    } catch (...) {
      lock.lock();
      if (!failure_) failure_ = std::current_exception();
      wake_.notify_all();
      return;
    }
    lock.lock();
    job.done = true;
    settle();
  }
}

void ParallelGrep::settle() {
  while (!answered_ && settled_ < jobs_.size() && jobs_[settled_].done) {
    const GrepFileOutcome& outcome = jobs_[settled_].outcome;
    ++settled_;
    if (outcome.passed_over) continue;
    // A file holds at most limit_ hits, so this cannot overflow.
    if (outcome.lines.size() >= limit_ - settled_hits_) {
      settled_hits_ = limit_;
      answered_ = true;
    } else {
      settled_hits_ += outcome.lines.size();
      if (outcome.error && stop_at_error_) answered_ = true;
    }
  }
  if (answered_) wake_.notify_all();
}

void ParallelGrep::read_file(Job& job) const {
  GrepFileOutcome& out = job.outcome;
  auto opened = access_.open(out.path);
  if (!opened) {
    if (opened.error().kind == AtlasError::Kind::Unavailable) {
      out.passed_over = true;
    } else {
      out.error = std::move(opened.error());
    }
    return;
  }
  LineReader reader = LineReader::adopt(opened->release());
  std::string line, why;
  for (std::uint64_t n = 1;; ++n) {
    const auto status = reader.next(line, why);
    if (status == LineReader::Status::End) return;
    if (status == LineReader::Status::Error) {
      out.error = AtlasError::parse(out.path, fmt::format("Failed to read line {}: {}", n, why));
      return;
    }
    if (line.find(query_) == std::string::npos) continue;
    out.lines.push_back(n);
    if (out.lines.size() >= limit_) return;
  }
}

}  // namespace qorra_atlas
