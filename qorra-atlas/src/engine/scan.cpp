// The scan pipeline: walk, access check, parse, artifacts and edges, store.
//
// A scan leaves the index equal to the project: rows of files that are gone
// (or now ignored or denied) are removed, and each parsed file's artifacts
// and edges are exactly this scan's. A file unchanged since the last scan
// (same size and times, or the same content where the times cannot tell)
// keeps its rows without a parse when the last scan's records vouch for them
// (scan_records.hpp): the index ends as a full scan would leave it. A file
// that fails to parse keeps its previous rows. Every write of a scan goes into one transaction, made on a
// worker thread while this thread goes on parsing and committed at the end,
// so a scan that fails or is interrupted changes nothing.
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "qorra_atlas/atlas.hpp"
#include "qorra_atlas/edges.hpp"
#include "qorra_atlas/git.hpp"
#include "qorra_atlas/parser/artifact.hpp"
#include "qorra_atlas/parser/fastapi_dependencies.hpp"
#include "qorra_atlas/parser/python_ast.hpp"
#include "qorra_atlas/scanner/ignore_filter.hpp"
#include "qorra_atlas/scanner/real_path.hpp"
#include "qorra_atlas/scanner/walker.hpp"
#include "qorra_core/collector_pause.hpp"
#include "qorra_core/logging.hpp"
#include "qorra_core/utf8.hpp"
#include "file_summary.hpp"
#include "file_watch.hpp"
#include "last_scan.hpp"
#include "scan_artifacts.hpp"
#include "scan_imports.hpp"
#include "scan_lock.hpp"
#include "scan_records.hpp"
#include "serial_worker.hpp"

namespace qorra_atlas {
namespace fs = std::filesystem;
using qorra_core::AtlasError;
using qorra_core::AtlasResult;

namespace {
constexpr const char* kTarget = "qorra_atlas";
// The batches below are the repository's own writes; their events keep its target.
constexpr const char* kRepositoryTarget = "qorra_atlas::storage::repository";

// Rows of a few parsed files, written together so the statements are
// prepared per chunk rather than per file.
struct Chunk {
  std::size_t parsed = 0;
  std::vector<std::string> files;  // path texts whose edges this chunk replaces
  std::vector<Artifact> artifacts;
  std::vector<ImportEdge> imports;
  std::vector<CallEdge> calls;
};
constexpr std::size_t kChunkFiles = 16;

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
// A chunk belongs to the writer from write() until written() counts it (or
// finish() returns); the first failure stops every later write (the batch
// has rolled back by then).
class ChunkWriter {
 public:
  ChunkWriter(storage::Repository& repository, const std::unordered_set<std::string>& present,
              const std::vector<std::string>* recorded)
      : repository_(repository), present_(present), recorded_(recorded) {}

  void write(Chunk& chunk) {
    submit([this, &chunk] {
      run([&]() -> AtlasResult<void> {
        if (auto r = batch_->upsert_artifacts(chunk.artifacts); !r) return r;
        if (auto r = batch_->delete_file_imports(chunk.files); !r) return r;
        if (auto r = batch_->store_imports(chunk.imports); !r) return r;
        if (auto r = batch_->delete_file_calls(chunk.files); !r) return r;
        return batch_->store_call_edges(chunk.calls);
      });
      written_.fetch_add(1, std::memory_order_release);
    });
  }

  // How many chunks, in the order given to write(), the writer is done with.
  // The scan frees them on its own thread: freeing them here would contend
  // with its allocations for the allocator's lock all through the parse.
  std::size_t written() const { return written_.load(std::memory_order_acquire); }

  bool started() const { return started_; }
  void start() {
    started_ = true;
    worker_.post([this] { run([&] { return open(); }); });
    for (auto& task : held_) worker_.post(std::move(task));
    held_.clear();
  }

  bool failed() const { return failed_.load(std::memory_order_acquire); }

  // Waits for every write; returns the first failure.
  AtlasResult<void> finish() {
    if (!started_) start();
    worker_.finish();
    if (error_) return std::unexpected(std::move(*error_));
    return {};
  }

  // After a successful finish(): the open batch, and the project's files
  // that had rows when it opened.
  storage::WriteBatch& batch() { return *batch_; }
  const std::unordered_set<std::string>& had_rows() const { return had_rows_; }

 private:
  AtlasResult<void> open() {
    auto batch = repository_.begin_batch_immediate();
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
    for (auto& file : indexed) {
      if (present_.contains(file)) {
        had_rows_.insert(std::move(file));
      } else {
        gone.push_back(std::move(file));
      }
    }
    return batch_->delete_file_rows(gone);
  }

  void submit(std::move_only_function<void()> task) {
    if (started_) {
      worker_.post(std::move(task));
    } else {
      held_.push_back(std::move(task));
    }
  }

  template <class Write>
  void run(Write&& write) {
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

  storage::Repository& repository_;
  const std::unordered_set<std::string>& present_;
  const std::vector<std::string>* recorded_;
  bool started_ = false;
  std::vector<std::move_only_function<void()>> held_;
  // The worker's until finish() returns.
  std::optional<storage::WriteBatch> batch_;  // rolls back when dropped uncommitted
  std::unordered_set<std::string> had_rows_;
  std::optional<AtlasError> error_;
  std::atomic<bool> failed_{false};
  std::atomic<std::size_t> written_{0};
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
                     std::uint64_t held_bytes) const {
    if (held_bytes >= kMaxHeldBytes) return true;
    // Every byte the walk saw is parsed (files may have grown since): no reason to wait.
    if (parsed_bytes >= total_bytes_) return parsed_bytes != 0 || artifacts + edges != 0;
    if (parsed_bytes == 0) return false;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double done = static_cast<double>(parsed_bytes) / static_cast<double>(total_bytes_);
    const double parse_left = elapsed * (1.0 - done) / done;
    const double write_all = row_cost_ *
                             (static_cast<double>(artifacts) / kArtifactsPerSecond +
                              static_cast<double>(edges) / kEdgesPerSecond) / done;
    return parse_left <= write_all;
  }

 private:
  static constexpr double kArtifactsPerSecond = 100'000;
  static constexpr double kEdgesPerSecond = 150'000;
  static constexpr std::uint64_t kMaxHeldBytes = 64 * 1024 * 1024;
  std::uint64_t total_bytes_;
  double row_cost_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// About the memory a row takes while held: the record and its longer texts.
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

}  // namespace

AtlasResult<ScanResult> Atlas::scan() {
  bool waited = false;
  auto lock = ScanLock::acquire(scan_lock_path(db_path()), waited);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto scanned = scan_locked();
  if (scanned) lock->mark_committed();
  return scanned;
}

AtlasResult<ScanResult> Atlas::scan_locked() {
  qorra_core::logging::Span span(kTarget, "scan");
  auto reused = scan_pass(true);
  if (!reused) return std::unexpected(std::move(reused.error()));
  if (*reused) return std::move(**reused);
  // Keeping the unchanged files' rows could have left an index other than a
  // full scan's (a name now defined in two files, an endpoint or dependency
  // to analyse): that pass wrote nothing, so parse everything.
  QORRA_DEBUG(kTarget, "Rescanning every file: stored rows cannot be reused");
  auto full = scan_pass(false);
  if (!full) return std::unexpected(std::move(full.error()));
  return std::move(**full);
}

AtlasResult<std::optional<ScanResult>> Atlas::scan_pass(bool reuse) {
  const auto start = std::chrono::steady_clock::now();
  ScanResult result;

  auto walker_config = scanner::walker_config_for(root_, config_.atlas);
  if (!walker_config) return std::unexpected(std::move(walker_config.error()));

  std::vector<fs::path> kept;
  std::vector<std::uint64_t> kept_bytes;
  std::vector<scanner::WalkedFile> kept_walked;  // what the walk saw of each kept file
  // The newest time covers the files the staleness probe looks at: walked and
  // allowed by the rules' text (the probe skips the costlier real-path check).
  std::uint64_t newest_mtime = 0;
  // What the gate compares its own walk with, and the watches that let it
  // skip that walk while nothing changes.
  const std::int64_t walk_start_ns = wall_clock_ns();
  FileSummary summary(root_.native(), walk_start_ns, [this](const fs::path& path) { return may_open(path); });
  FileWatch& watch = file_watch();
  watch.begin();
  // Real paths of the directories met so far: a deep file costs one lookup, not one per ancestor.
  scanner::RealPathCache real_paths;
  scanner::WalkCallbacks callbacks;
  callbacks.on_directory = [&watch](const std::string& dir) { watch.watch_directory(dir); };
  callbacks.on_file = [&](const scanner::WalkedFile& file) {
    const bool allowed = is_path_allowed(file.path);
    if (allowed) {
      summary.add(file);
      watch.note_file(file);
    }
    if (const std::int64_t mtime = file.identity.mtime_secs(); allowed && mtime > 0) {
      newest_mtime = std::max(newest_mtime, static_cast<std::uint64_t>(mtime));
    }
    if (!allowed || !access_.is_real_path_allowed(file.path, real_paths)) {
      QORRA_DEBUG(kTarget, "Skipping file denied by security configuration during scan",
                  {"file", qorra_core::path_display(file.path)});
    } else {
      kept.push_back(file.path);
      kept_bytes.push_back(file.identity.size);
      kept_walked.push_back(file);
    }
    return scanner::WalkControl::Continue;
  };
  if (auto walked = scanner::walk_python_files_each(*walker_config, callbacks); !walked) {
    return std::unexpected(std::move(walked.error()));
  }

  QORRA_INFO(kTarget, "Found security-allowed Python files", {"file_count", kept.size()});
  result.stats.files_scanned = kept.size();

  auto parser = parser::PythonParser::create(parser::ParserOptions{.max_file_size = config_.atlas.max_file_size});
  if (!parser) return std::unexpected(std::move(parser.error().error));

  const ModuleMap modules = build_module_map(kept, root_);

  // The project's files now, by path text. The writer removes the rows of
  // every other file the index holds (deleted, renamed, now ignored or denied).
  std::unordered_set<std::string> present;
  present.reserve(kept.size());
  std::vector<std::string> relative;
  relative.reserve(kept.size());
  for (const auto& path : kept) {
    relative.push_back(relative_path_text(root_, path));
    present.insert(relative.back());
  }
  // What the last scan parsed. Its records vouch for the rows of the files
  // that did not change; files added, removed or renamed (or now ignored or
  // denied) are parsed or dropped, and the kept files' import edges that
  // their coming or going changes are built again (scan_imports.hpp). A change
  // of what a parse builds (the size limit, the interpreter whose parser
  // reads the files; storage adds the records' own layout) gets everything parsed.
  const std::string records_settings = record_settings(config_.atlas);
  std::optional<storage::ScanFileRecords> records;
  std::int64_t records_run = 0;
  if (reuse && present.size() == relative.size()) {
    auto run = storage::last_scan_run(repository_);
    if (!run) return std::unexpected(std::move(run.error()));
    records_run = *run;
    auto loaded = storage::load_scan_records(repository_, records_settings);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    records = std::move(*loaded);
  }
  // The files kept without a parse, and those among them with artifacts the
  // dependency analysis may change.
  std::unordered_set<std::string> kept_files;
  std::vector<std::string> kept_subject_files;
  // Files gone since the last scan (the writer removes their rows), and the
  // module names of the files that came or went: the kept files' imports of
  // those may resolve to other files now.
  std::vector<std::string> gone;
  std::unordered_set<std::string> changed_modules;
  if (records) {
    for (const auto& [file, record] : *records) {
      if (!present.contains(file)) {
        changed_modules.insert(module_name_of(file));
        gone.push_back(file);
      }
    }
    for (const auto& file : relative) {
      if (!records->contains(file)) changed_modules.insert(module_name_of(file));
    }
  }
  // The records this scan makes: of every file, or with reuse only of those parsed.
  storage::ScanFileRecordList new_records;
  // Rows the index must hold after the scan if no qualified name is defined
  // in two files: each parsed or reused file's distinct names (plus the old
  // rows failed files keep, counted at the end).
  std::uint64_t expected_rows = 0;
  std::uint64_t expected_calls = 0;  // the same for call edges (caller, callee, line)
  std::vector<std::string> failed_relative;

  // Only for pacing the writes: an index that has rows is mostly replaced.
  auto had_index = repository_.has_artifacts();
  if (!had_index) return std::unexpected(std::move(had_index.error()));

  std::deque<Chunk> chunks;  // a deque never moves a chunk the writer holds
  chunks.emplace_back();
  std::size_t freed = 0;  // chunks written and dropped from the front
  // Declared after the chunks: an early return stops the writer (and rolls
  // its batch back) before the chunks it may be writing go.
  std::vector<std::string> recorded;
  if (records) {
    recorded.reserve(records->size());
    for (const auto& [file, record] : *records) recorded.push_back(file);
  }
  ChunkWriter writer(repository_, present, records ? &recorded : nullptr);
  // What the dependency analysis and the removal of stale rows need of the
  // artifacts once their rows are written.
  ScanArtifacts built_artifacts;
  // The dependency analysis only needs the calls of HTTPException.
  std::vector<CallEdge> exception_calls;
  std::size_t import_count = 0;
  std::size_t call_count = 0;
  // Path texts met twice: the earlier file's artifacts are stale for the later.
  std::unordered_set<std::string> repeated;
  // Path texts whose old edges a chunk already deletes. Two files can share
  // one text (names that are not UTF-8 are shown lossily); a later chunk must
  // not delete the rows an earlier one wrote for it.
  std::unordered_set<std::string> replaced;
  std::uint64_t total_bytes = 0;
  for (std::uint64_t size : kept_bytes) total_bytes += size;
  std::uint64_t parsed_bytes = 0;
  std::uint64_t held_bytes = 0;  // of the rows built while the writes are held
  const WritePacer pacer(total_bytes, *had_index);

  std::optional<qorra_core::CycleCollectorPause> collector_paused(std::in_place);
  for (std::size_t i = 0; i < kept.size() && !writer.failed(); ++i) {
    const fs::path& path = kept[i];
    std::string& rel = relative[i];
    if (!writer.started() &&
        pacer.time_to_start(parsed_bytes, built_artifacts.count(), import_count + call_count, held_bytes)) {
      writer.start();
    }
    parsed_bytes += kept_bytes[i];
    if (records) {
      if (auto it = records->find(rel); it != records->end() && unchanged(it->second, kept_walked[i])) {
        // Unchanged since the last scan: its rows stay as they are.
        ++result.stats.files_cached;
        ++result.stats.files_parsed;
        for (const auto& [kind, n] : it->second.kinds) {
          result.stats.artifacts_by_kind[kind] += n;
          result.stats.artifacts_found += n;
        }
        expected_rows += static_cast<std::uint64_t>(it->second.rows);
        expected_calls += static_cast<std::uint64_t>(it->second.call_rows);
        kept_files.insert(rel);
        if (it->second.subjects != 0) kept_subject_files.push_back(rel);
        if (!it->second.content_hash.empty()) {
          // Vouched for by its content: once its times can vouch for it, record
          // them, so later scans need not read it.
          FileRecord fresh = record_identity(kept_walked[i], walk_start_ns);
          if (fresh.content_hash.empty()) {
            fresh.parsed = true;
            fresh.rows = it->second.rows;
            fresh.call_rows = it->second.call_rows;
            fresh.subjects = it->second.subjects;
            fresh.kinds = it->second.kinds;
            new_records.emplace_back(rel, std::move(fresh));
          }
        }
        continue;
      }
    }
    // Taken before the parse reads the file (it may hash the content).
    FileRecord record = record_identity(kept_walked[i], walk_start_ns);
    auto parsed = parser->parse_file(path);
    if (!parsed) {
      if (parsed.error().interrupted) {
        // KeyboardInterrupt / SystemExit: stop here and let it reach the caller.
        return std::unexpected(std::move(parsed.error().error));
      }
      std::string error = parsed.error().error.to_string();
      QORRA_WARN(kTarget, "Failed to parse file", {"file", qorra_core::path_display(path)}, {"error", error});
      ++result.stats.files_failed;
      result.failed_files.push_back(FailedFile{path, std::move(error)});
      failed_relative.push_back(rel);
      new_records.emplace_back(rel, std::move(record));
      continue;
    }
    ++result.stats.files_parsed;
    Chunk& chunk = chunks.back();
    const std::size_t imports_before = chunk.imports.size();
    const std::size_t calls_before = chunk.calls.size();
    build_import_edges(rel, parsed->imports, modules, chunk.imports);
    record.imports = imports_text(parsed->imports);
    build_call_edges(rel, parsed->calls, chunk.calls);
    import_count += chunk.imports.size() - imports_before;
    call_count += chunk.calls.size() - calls_before;
    for (std::size_t c = calls_before; c < chunk.calls.size(); ++c) {
      if (parser::is_http_exception_call(chunk.calls[c])) exception_calls.push_back(chunk.calls[c]);
      if (!writer.started()) held_bytes += held_size(chunk.calls[c]);
    }
    if (!writer.started()) {
      for (std::size_t k = imports_before; k < chunk.imports.size(); ++k) held_bytes += held_size(chunk.imports[k]);
    }
    std::vector<Artifact> built = parser::build_artifacts(root_, std::move(*parsed), path);
    if (replaced.insert(rel).second) {
      chunk.files.push_back(rel);
    } else {
      repeated.insert(rel);
    }
    record.parsed = true;
    {
      std::unordered_set<std::string_view> names;
      for (const auto& artifact : built) {
        names.insert(artifact.qualified_name);
        ++record.kinds[std::string(artifact_kind_text(artifact.kind))];
      }
      record.rows = static_cast<std::int64_t>(names.size());
      expected_rows += names.size();
      std::unordered_set<std::string> keys;
      for (std::size_t c = calls_before; c < chunk.calls.size(); ++c) {
        const CallEdge& e = chunk.calls[c];
        keys.insert(fmt::format("{}\n{}\n{}", e.caller_qualified_name, e.callee_qualified_name, e.line_number));
      }
      record.call_rows = static_cast<std::int64_t>(keys.size());
      expected_calls += keys.size();
    }
    const std::size_t subjects_before = built_artifacts.subject_count();
    built_artifacts.begin_file(rel);
    for (auto& artifact : built) {
      result.stats.count_kind(artifact.kind);
      built_artifacts.add(artifact);
      if (!writer.started()) held_bytes += held_size(artifact);
      chunk.artifacts.push_back(std::move(artifact));
    }
    record.subjects = static_cast<std::int64_t>(built_artifacts.subject_count() - subjects_before);
    // The analysis of a kept file's subjects starts from their rows: a
    // subject whose row is not its own (or not its alone) needs the parse.
    if (built_artifacts.file_shares_subject_name(subjects_before)) record.parsed = false;
    built_artifacts.end_file();
    new_records.emplace_back(std::move(rel), std::move(record));
    if (++chunk.parsed >= kChunkFiles) {
      writer.write(chunk);
      chunks.emplace_back();
    }
    // The rows are only needed until written: give their memory back while the scan goes on.
    for (const std::size_t done = writer.written(); freed < done; ++freed) chunks.pop_front();
  }
  collector_paused.reset();
  if (chunks.back().parsed != 0) writer.write(chunks.back());
  if (auto written = writer.finish(); !written) return std::unexpected(std::move(written.error()));
  storage::WriteBatch& batch = writer.batch();
  if (records) {
    // Read before the transaction began: another scan committed since has
    // rows the records do not describe.
    auto run = storage::last_scan_run(repository_);
    if (!run) return std::unexpected(std::move(run.error()));
    if (*run != records_run) return std::optional<ScanResult>{};
  }

  chunks.clear();

  if (result.stats.files_cached != 0) {
    const auto is_kept = [&](const std::string& file) { return kept_files.contains(file); };
    if (!changed_modules.empty()) {
      auto refreshed = refresh_import_edges(repository_, batch, modules, changed_modules, is_kept);
      if (!refreshed) return std::unexpected(std::move(refreshed.error()));
      if (!refreshed->complete) return std::optional<ScanResult>{};
    }
    // The dependency analysis sees every artifact: the kept files' it can use come from their rows.
    if (built_artifacts.has_subjects() || !kept_subject_files.empty()) {
      if (auto r = load_kept_analysis_inputs(repository_, built_artifacts, kept_subject_files, is_kept,
                                             exception_calls);
          !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
  }

  // The analysis changes only artifacts that have dependencies or are
  // endpoints. They were written as parsed; write again those whose row is theirs.
  if (auto rewrite = built_artifacts.analyze(exception_calls); !rewrite.empty()) {
    if (auto r = batch.upsert_artifacts(rewrite); !r) return std::unexpected(std::move(r.error()));
  }
  // The artifacts each parsed file keeps; the rest of its old rows go. Only
  // a file that had rows before this scan (or shares its path text with an
  // earlier file of this scan) can have stale ones.
  const auto kept_names = built_artifacts.kept_names(
      [&](const std::string& file) { return writer.had_rows().contains(file) || repeated.contains(file); });
  if (auto r = batch.delete_stale_artifacts(kept_names); !r) return std::unexpected(std::move(r.error()));

  // The count, the staleness keys and the scan-run row go into the scan's
  // transaction too: a scan that fails anywhere, down to the commit, leaves
  // the index exactly as it was, and one that commits is recorded with it.
  auto stored = repository_.count_artifacts();
  if (!stored) return std::unexpected(std::move(stored.error()));
  const std::uint64_t processed = result.stats.artifacts_found;
  const auto stored_count = static_cast<std::uint64_t>(*stored);

  // Whether the rows can vouch for the next scan: every name defined in one
  // file only (else which file's row stays depends on the walk order, and a
  // reused file could lose or regain a row), no two files sharing a path text.
  // (Call edges are keyed by caller name and line, not file, so the same holds for them.)
  auto counts = storage::count_rows(repository_, failed_relative);
  if (!counts) return std::unexpected(std::move(counts.error()));
  const bool vouches = repeated.empty() && present.size() == relative.size() &&
                       stored_count == expected_rows + counts->files_artifacts &&
                       counts->calls == expected_calls + counts->files_calls;
  if (result.stats.files_cached != 0) {
    if (!vouches) return std::optional<ScanResult>{};
    if (auto r = storage::update_scan_records(repository_, records_settings, new_records, gone); !r) {
      return std::unexpected(std::move(r.error()));
    }
  } else if (auto r = vouches ? storage::replace_scan_records(repository_, records_settings, new_records)
                              : storage::clear_scan_records(repository_);
             !r) {
    return std::unexpected(std::move(r.error()));
  }
  result.stats.artifacts_found = stored_count;

  const std::string summary_text = summary.text();
  if (auto r = record_last_scan(repository_, root_, newest_mtime, summary_text); !r) {
    return std::unexpected(std::move(r.error()));
  }
  result.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());

  const auto commit = git_head_commit(root_);
  const auto branch = git_branch_name(root_);
  if (auto r = repository_.record_scan_run(result.stats.artifacts_found, result.stats.files_scanned,
                                           result.stats.files_failed, result.duration_ms, commit, branch);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = batch.commit(); !r) return std::unexpected(std::move(r.error()));
  watch.settle(watch_baseline(summary_text, newest_mtime));

  QORRA_DEBUG(kRepositoryTarget, "Stored artifacts", {"count", built_artifacts.count()});
  QORRA_DEBUG(kRepositoryTarget, "Stored imports", {"count", import_count});
  QORRA_DEBUG(kRepositoryTarget, "Stored call edges", {"count", call_count});
  QORRA_INFO(kTarget, "Stored imports and calls", {"import_count", import_count}, {"call_count", call_count});
  if (processed > stored_count) {
    QORRA_DEBUG(kTarget, "Some artifacts had duplicate qualified_names and were merged", {"processed", processed},
                {"stored", stored_count}, {"duplicates", processed - stored_count});
  }
  QORRA_INFO(kTarget, "Scan complete", {"artifacts", result.stats.artifacts_found},
             {"files_parsed", result.stats.files_parsed}, {"files_failed", result.stats.files_failed},
             {"duration_ms", result.duration_ms});
  return std::optional<ScanResult>{std::move(result)};
}

}  // namespace qorra_atlas
