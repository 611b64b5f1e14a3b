// How a scan writes its rows: in chunks of a few parsed files, on a worker
// thread, in one transaction that the scan commits at its end (ChunkWriter);
// and when the writes start (WritePacer).
//
// Private to the engine. Both are owned by one scan pass and driven from its
// thread; a chunk handed to ChunkWriter::write belongs to the writer until
// written() counts it (or finish() returns).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "qorra_atlas/records.hpp"
#include "qorra_atlas/storage/repository.hpp"
#include "qorra_core/error.hpp"
#include "serial_worker.hpp"

namespace qorra_atlas {

// Rows of a few parsed files, written together so the statements are
// prepared per chunk rather than per file.
struct Chunk {
  std::size_t parsed = 0;
  std::vector<std::string> files;  // path texts whose edges this chunk replaces
  std::vector<Artifact> artifacts;
  std::vector<ImportEdge> imports;
  std::vector<CallEdge> calls;
};
inline constexpr std::size_t kChunkFiles = 16;

// Writes chunks on a worker thread, in one transaction. The first write
// takes the database's write lock until the scan commits, keeping other
// processes from writing (and, once the page cache spills, from reading)
// meanwhile. So writes are held back until start(): the scan starts them
// when the rest of the parse should take about as long as writing all rows,
// and the lock is held about as long as the writes themselves take.
// The transaction opens holding the lock and only then reads which files the
// index holds rows for, so another process's scan committed during the parse
// is seen: rows of files now gone are removed, and files that have rows get
// their stale artifacts removed. A rescan that keeps files passes the files
// the last scan's records describe instead (reading them from the rows takes
// longer than the rest of a small rescan): those are the files with rows
// unless another scan committed since, which makes that rescan give way.
// The first failure stops every later write (the batch has rolled back by then).
class ChunkWriter {
 public:
  // `present`: the project's files now, by path text; `recorded`: the files
  // the last scan's records describe (null: read the files with rows). Both
  // borrowed until finish() returns.
  ChunkWriter(storage::Repository& repository, const std::unordered_set<std::string>& present,
              const std::vector<std::string>* recorded)
      : repository_(repository), present_(present), recorded_(recorded) {}

  void write(Chunk& chunk);

  // How many chunks, in the order given to write(), the writer is done with.
  // The scan frees them on its own thread: freeing them here would contend
  // with its allocations for the allocator's lock all through the parse.
  std::size_t written() const { return written_.load(std::memory_order_acquire); }

  bool started() const { return started_; }
  void start();

  bool failed() const { return failed_.load(std::memory_order_acquire); }

  // Waits for every write; returns the first failure. Ctrl-C ends the wait
  // (the interpreter's exception is then pending and the result an error):
  // the writes still under way are cancelled, and what was written stays in
  // the batch, uncommitted.
  qorra_core::AtlasResult<void> finish();

  // Cancels a write still under way (one waiting for the database's lock
  // ends at once) before the worker is joined.
  ~ChunkWriter();
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  // After a successful finish(): the open batch, and the project's files
  // that had rows when it opened.
  storage::WriteBatch& batch() { return *batch_; }
  const std::unordered_set<std::string>& had_rows() const { return had_rows_; }

 private:
  qorra_core::AtlasResult<void> open();
  void submit(std::move_only_function<void()> task);
  // Ends the worker's thread; with `cancel`, drops its queued writes and
  // ends the one under way.
  void stop_worker(bool cancel);
  void run(const std::function<qorra_core::AtlasResult<void>()>& write);

  storage::Repository& repository_;
  const std::unordered_set<std::string>& present_;
  const std::vector<std::string>* recorded_;
  bool started_ = false;
  std::vector<std::move_only_function<void()>> held_;
  // The worker's until finish() returns.
  std::optional<storage::WriteBatch> batch_;  // rolls back when dropped uncommitted
  std::unordered_set<std::string> had_rows_;
  std::optional<qorra_core::AtlasError> error_;
  std::atomic<bool> failed_{false};
  std::atomic<std::size_t> written_{0};
  bool worker_stopped_ = false;
  SerialWorker worker_;  // last: joined before the members above go away
};

// When to start the held writes: once the parse still to come, judged by the
// time the bytes parsed so far took, is no longer than writing every row,
// judged by the rows so far. The write rates are kept on the slow side of
// what the index reaches on a small machine, so the writes rather start
// early (holding the lock a little longer) than outlast the parse.
// Rows held back take memory: once they take more than kMaxHeldBytes the
// writes start anyway, so a large project holds the lock longer instead of
// keeping most of its rows in memory.
class WritePacer {
 public:
  // Replacing rows costs about a quarter more per row than writing them
  // fresh: the old rows are updated or deleted as the new ones go in.
  WritePacer(std::uint64_t total_bytes, bool replacing)
      : total_bytes_(total_bytes), row_cost_(replacing ? 1.25 : 1.0) {}

  bool time_to_start(std::uint64_t parsed_bytes, std::size_t artifacts, std::size_t edges,
                     std::uint64_t held_bytes) const;

 private:
  static constexpr double kArtifactsPerSecond = 100'000;
  static constexpr double kEdgesPerSecond = 150'000;
  static constexpr std::uint64_t kMaxHeldBytes = 64 * 1024 * 1024;
  std::uint64_t total_bytes_;
  double row_cost_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// About the memory a row takes while held: the record and its longer texts.
std::uint64_t held_size(const Artifact& a);
std::uint64_t held_size(const ImportEdge& e);
std::uint64_t held_size(const CallEdge& e);

}  // namespace qorra_atlas
