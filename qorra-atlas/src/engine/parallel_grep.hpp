// Plain-text search of many files on worker threads, answered in walk order.
//
// The caller hands over the files one by one in walk order (add) while the
// walk is still running; workers open, read and match them meanwhile, each
// file on its own, and the caller takes the per-file outcomes back in that
// order (finish) to build the hits exactly as a one-file-at-a-time search
// would: the first `limit` hits in walk order, and the first failure that a
// sequential reader would have met before its limit-th hit.
//
// Workers stop taking new files once the outcomes settled in walk order
// already hold `limit` hits (or, when failures end the search, a failure):
// nothing after that point can change the answer.
//
// Workers judge each file as the walk would have it judged (the access
// policy's text rules, then the path pattern on the relative path; a file
// that fails either is marked passed over, as is one denied when opened),
// then read it line by line with the 8192-byte reader. They never log and
// never touch the interpreter, so finish() lets go of the interpreter lock
// while it waits. A policy whose checks log (see checks_log) must not be
// given: the owner then judges the files itself before adding them.
//
// A file whose coding declaration names another codec than UTF-8 is decoded
// by the interpreter, under its lock, which a worker must not wait for: the
// owner holds it while it adds files and may join the workers holding it.
// Workers only mark such a file; finish() reads it on the owner's thread,
// with the lock held, once the workers are done. Until then the answer
// cannot settle past it, so the workers read on to the last file.
//
// Threading: construct, add and finish on one thread (the owner). The access
// policy must outlive the object. Destroying it without finish() stops the
// workers after the files they are reading and joins them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qorra_atlas/scanner/glob.hpp"
#include "qorra_atlas/scanner/path_access.hpp"
#include "qorra_core/error.hpp"

namespace qorra_atlas {

struct GrepFileOutcome {
  std::filesystem::path path;  // as added
  std::string rel;             // relative to the root (set unless passed over)
  // Matching line numbers in ascending order, at most `limit` of them.
  std::vector<std::uint64_t> lines;
  // The file is denied by the rules, does not match the path pattern, or
  // was denied when opened (a link out of the project or into a denied
  // place): it is passed over.
  bool passed_over = false;
  // What ended the reading of this file early, after `lines`: an open
  // failure (AtlasError::Io) or an unreadable line (AtlasError::Parse with
  // "Failed to read line {n}: {e}").
  std::optional<qorra_core::AtlasError> error;
  // Left by a worker for the owner: the file declares another codec than UTF-8.
  bool declared_encoding = false;
};

// Whether the policy's checks log (a denied-file pattern that does not
// compile makes each check that reaches it log a WARN).
bool checks_log(const scanner::PathAccessPolicy& access);

class ParallelGrep {
 public:
  // `stop_at_error`: a failure ends the whole search (so no file after it
  // needs reading); otherwise failed files are only reported.
  // `pattern`, when given, must outlive the object.
  ParallelGrep(const scanner::PathAccessPolicy& access, const scanner::GlobPattern* pattern, std::string query,
               std::uint64_t limit, bool stop_at_error);
  ParallelGrep(const ParallelGrep&) = delete;
  ParallelGrep& operator=(const ParallelGrep&) = delete;
  ~ParallelGrep();

  // The next file in walk order (its full path).
  void add(std::filesystem::path path);

  // Waits for the workers and returns one outcome per added file, in the
  // order added. Outcomes past the point where the answer was settled are
  // empty and must not be looked at: a caller that walks them in order, adds
  // their hits and stops at `limit` hits (or at a failure, with
  // stop_at_error) never reaches one. Rethrows what a worker threw.
  std::vector<GrepFileOutcome> finish();

 private:
  struct Job {
    GrepFileOutcome outcome;
    bool done = false;
  };

  void work();
  // Hands the files added so far to the workers (one lock, one wake-up).
  void publish();
  void read_file(Job& job) const;
  // Opens and searches a file already judged; `may_decode`: on the owner's
  // thread, where a declared codec may run.
  void read_lines(GrepFileOutcome& out, bool may_decode) const;
  // On the owner's thread after the workers: the files they left, in order,
  // up to where the answer is settled.
  void read_declared_files();
  // Under mutex_: moves the settled prefix on over finished jobs.
  void settle();
  void stop_workers();

  const scanner::PathAccessPolicy& access_;
  const scanner::GlobPattern* pattern_;
  const std::string query_;
  const std::uint64_t limit_;
  const bool stop_at_error_;
  const unsigned max_workers_;

  // Files added but not yet handed over: the walk is much faster per file
  // than a wake-up, so they are handed over in groups.
  std::vector<std::filesystem::path> pending_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;  // references stay valid as jobs are appended
  std::size_t next_job_ = 0;
  unsigned idle_ = 0;              // workers waiting for a file
  std::size_t settled_ = 0;        // jobs_[0, settled_) are done, none left for the owner
  std::uint64_t settled_hits_ = 0;  // hits in the settled jobs (saturating at limit_)
  bool answered_ = false;          // the settled jobs decide the result
  bool closing_ = false;           // no more jobs will be added
  bool left_for_owner_ = false;    // a job is marked declared_encoding
  std::exception_ptr failure_;
  std::vector<std::thread> workers_;
};

}  // namespace qorra_atlas
