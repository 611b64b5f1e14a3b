#include "parallel_grep.hpp"

#include <Python.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "qorra_atlas/atlas.hpp"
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

// Files handed over to the workers at once, and taken by one worker at once.
constexpr std::size_t kGroup = 32;
constexpr std::size_t kClaim = 8;

unsigned worker_count() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 4 : cores;
}

}  // namespace

bool checks_log(const scanner::PathAccessPolicy& access) {
  return std::ranges::any_of(access.security().denied_file_patterns, [](const std::string& pattern) {
    return !scanner::GlobPattern::compile(pattern).has_value();
  });
}

ParallelGrep::ParallelGrep(const scanner::PathAccessPolicy& access, const scanner::GlobPattern* pattern,
                           std::string query, std::uint64_t limit, bool stop_at_error)
    : access_(access),
      pattern_(pattern),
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
  bool idle = false;
  {
    std::lock_guard lock(mutex_);
    for (fs::path& path : pending_) {
      jobs_.push_back(Job{GrepFileOutcome{std::move(path), {}, {}, false, std::nullopt}, false});
    }
    if (answered_) {
      pending_.clear();
      return;
    }
    idle = idle_ > 0;
  }
  pending_.clear();
  // A group is work for one worker: wake one that waits, else start one
  // more up to the number of cores (a small project starts few threads).
  if (idle) {
    wake_.notify_one();
  } else if (workers_.size() < max_workers_) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      if (workers_.empty()) throw;  // the ones running will read every file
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
  if (left_for_owner_) read_declared_files();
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
  std::vector<Job*> claimed;
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return answered_ || failure_ || closing_ || next_job_ < jobs_.size(); });
    --idle_;
    if (answered_ || failure_) return;
    if (next_job_ == jobs_.size()) return;  // closing, nothing left
    // A few files at a time: fewer turns of the lock, and still in order.
    claimed.clear();
    const std::size_t end = std::min(jobs_.size(), next_job_ + kClaim);
    for (; next_job_ < end; ++next_job_) claimed.push_back(&jobs_[next_job_]);
    lock.unlock();
    try {
      for (Job* job : claimed) read_file(*job);
    } catch (...) {
      lock.lock();
      if (!failure_) failure_ = std::current_exception();
      wake_.notify_all();
      return;
    }
    lock.lock();
    for (Job* job : claimed) {
      job->done = true;
      if (job->outcome.declared_encoding) left_for_owner_ = true;
    }
    settle();
  }
}

void ParallelGrep::settle() {
  while (!answered_ && settled_ < jobs_.size() && jobs_[settled_].done &&
         !jobs_[settled_].outcome.declared_encoding) {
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
  if (!access_.is_allowed(out.path)) {
    out.passed_over = true;
    return;
  }
  out.rel = relative_path_text(access_.root(), out.path);
  if (pattern_ != nullptr && !pattern_->matches(out.rel)) {
    out.passed_over = true;
    return;
  }
  read_lines(out, false);
}

void ParallelGrep::read_lines(GrepFileOutcome& out, bool may_decode) const {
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
  std::string why;
  std::uint64_t line = 1;
  if (!reader.read_source_encoding(why)) {
    out.error = AtlasError::parse(out.path, fmt::format("Failed to read line {}: {}", line, why));
    return;
  }
  if (!reader.encoding().is_utf8() && !may_decode) {
    out.declared_encoding = true;
    return;
  }
  if (reader.find_lines(query_, limit_, out.lines, line, why) == LineReader::Status::Error) {
    out.error = AtlasError::parse(out.path, fmt::format("Failed to read line {}: {}", line, why));
  }
}

void ParallelGrep::read_declared_files() {
  // The same walk as settle(), over every job now that all are done up to
  // where the answer settles.
  std::uint64_t hits = 0;
  for (Job& job : jobs_) {
    if (!job.done) return;
    GrepFileOutcome& out = job.outcome;
    if (out.declared_encoding) {
      out.declared_encoding = false;
      read_lines(out, true);
    }
    if (out.passed_over) continue;
    if (out.lines.size() >= limit_ - hits) return;
    hits += out.lines.size();
    if (out.error && stop_at_error_) return;
  }
}

}  // namespace qorra_atlas
