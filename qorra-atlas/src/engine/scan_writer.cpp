/*
 * Writes a scan's rows through one write batch on a serial worker thread, and decides when those
 * writes begin. write() wraps each chunk in a task that submit() holds until start() posts open()
 * first, then the held tasks in order. run() keeps the first failure and turns every later task
 * into a no-op. finish() waits for the worker to go idle, then stops it, cancelling queued writes
 * if the wait was interrupted.
 */
#include "scan_writer.hpp"

#include <utility>

#include "qorra_core/signal_wait.hpp"

namespace qorra_atlas {

using qorra_core::AtlasError;
using qorra_core::AtlasResult;

void ChunkWriter::write(Chunk& chunk) {
  submit([this, &chunk] {
    // The first failing step returns and the rest of the chunk is skipped.
    run([&]() -> AtlasResult<void> {
      if (auto r = batch_->upsert_artifacts(chunk.artifacts); !r) return r;
      if (auto r = batch_->delete_file_imports(chunk.files); !r) return r;
      if (auto r = batch_->store_imports(chunk.imports); !r) return r;
      if (auto r = batch_->delete_file_calls(chunk.files); !r) return r;
      return batch_->store_call_edges(chunk.calls);
    });
    // Counted even when the write was skipped or failed, so the scan can free the chunk either
    // way.
    written_.fetch_add(1, std::memory_order_release);
  });
}

void ChunkWriter::start() {
  started_ = true;
  // Posted ahead of the held tasks, so the batch exists (or error_ is set) before any chunk's
  // write runs.
  worker_.post([this] { run([&] { return open(); }); });
  for (auto& task : held_) worker_.post(std::move(task));
  held_.clear();
}

AtlasResult<void> ChunkWriter::finish() {
  if (!started_) start();
  // The wait runs in slices so that a pending signal can end it; done is false only on
  // interruption.
  const bool done = qorra_core::wait_for_signals(
      [this](std::chrono::milliseconds slice) { return worker_.wait_idle_for(slice); });
  stop_worker(!done);
  if (!done) return std::unexpected(AtlasError::database("transaction", "interrupted"));
  if (error_) return std::unexpected(std::move(*error_));
  return {};
}

ChunkWriter::~ChunkWriter() { stop_worker(true); }

void ChunkWriter::stop_worker(bool cancel) {
  // A second call, such as the destructor after finish(), does nothing.
  if (std::exchange(worker_stopped_, true)) return;
  if (!cancel) {
    worker_.finish();
    return;
  }
  storage::Connection& connection = repository_.connection();
  // Lets a write blocked on the database's lock return before the worker is cancelled.
  connection.cancel_waits();
  worker_.cancel();
  connection.resume_waits();
}

AtlasResult<void> ChunkWriter::open() {
  auto batch = repository_.begin_batch();
  if (!batch) return std::unexpected(std::move(batch.error()));
  batch_.emplace(std::move(*batch));
  std::vector<std::string> indexed;
  if (recorded_ != nullptr) {
    indexed = *recorded_;
  } else {
    auto read = repository_.indexed_files();
    if (!read) return std::unexpected(std::move(read.error()));
    indexed = std::move(*read);
  }
  // Files the index holds rows for that the project no longer has
  // (deleted, renamed, now ignored or denied).
  std::vector<std::string> gone;
  // For example, indexed {a, b} with present {a}: a goes to had_rows_ and b to gone.
  for (auto& file : indexed) {
    if (present_.contains(file)) {
      had_rows_.insert(std::move(file));
    } else {
      gone.push_back(std::move(file));
    }
  }
  return batch_->delete_file_rows(gone);
}

void ChunkWriter::submit(std::move_only_function<void()> task) {
  if (started_) {
    worker_.post(std::move(task));
  } else {
    held_.push_back(std::move(task));
  }
}

void ChunkWriter::run(const std::function<AtlasResult<void>()>& write) {
  // Once a failure is kept, every later task skips its write.
  if (error_) return;
  try {
    if (auto done = write(); !done) {
      error_ = std::move(done.error());
      failed_.store(true, std::memory_order_release);
    }
  } catch (...) {
    // The worker hands the exception to finish(); stop the parse meanwhile.
    failed_.store(true, std::memory_order_release);
    throw;
  }
}

bool WritePacer::time_to_start(std::uint64_t parsed_bytes, std::size_t artifacts, std::size_t edges,
                               std::uint64_t held_bytes) const {
  if (held_bytes >= kMaxHeldBytes) return true;
  // Every byte the walk saw is parsed (files may have grown since): no reason to wait.
  if (parsed_bytes >= total_bytes_) return parsed_bytes != 0 || artifacts + edges != 0;
  if (parsed_bytes == 0) return false;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const double done = static_cast<double>(parsed_bytes) / static_cast<double>(total_bytes_);
  // For example, with 2 s elapsed at done 0.25, parse_left is 6 s; 150,000 artifacts and no edges
  // at row_cost 1.0 give write_all 1.5 / 0.25 = 6 s, so the writes start.
  const double parse_left = elapsed * (1.0 - done) / done;
  const double write_all =
      row_cost_ * (static_cast<double>(artifacts) / kArtifactsPerSecond + static_cast<double>(edges) / kEdgesPerSecond) /
      done;
  return parse_left <= write_all;
}

std::uint64_t held_size(const Artifact& a) {
  std::uint64_t n = sizeof(Artifact) + a.symbol_name.size() + a.qualified_name.size() +
                    a.file_path.native().size() * 2 + a.module_path.size();
  for (const auto* text : {&a.signature, &a.docstring, &a.hash, &a.pydantic_fields_summary,
                           &a.pydantic_validators_summary}) {
    if (*text) n += (*text)->size();
  }
  for (const auto& tag : a.tags) n += sizeof(std::string) + tag.size();
  return n;
}

std::uint64_t held_size(const ImportEdge& e) {
  return sizeof(ImportEdge) + e.source_file.size() + e.target_file.size() + e.import_name.size();
}

std::uint64_t held_size(const CallEdge& e) {
  return sizeof(CallEdge) + e.caller_qualified_name.size() + e.callee_qualified_name.size() + e.caller_file.size();
}

}  // namespace qorra_atlas
