// The scan pipeline: walk, access check, parse, artifacts and edges, store.
//
// A scan leaves the index equal to the project: rows of files that are gone
// (or now ignored or denied) are removed, and each parsed file's artifacts
// and edges are exactly this scan's. A file unchanged since the last scan
// (same identity, or the same content where its times cannot tell) keeps its
// rows without a parse when the last scan's records vouch for them
// (storage/scan_records.hpp): the index ends as a full scan would leave it. A
// file that fails to parse keeps its previous rows. Every write of a scan
// goes into one transaction, made on a worker thread while this thread goes
// on parsing and committed at the end, so a scan that fails or is
// interrupted changes nothing.
//
// A pass runs five stages over one ScanPass (its state lives in the object,
// each stage a method): walk, classify, parse_and_write,
// reconcile_kept_files, record_and_commit.
//
// When a rescan parses everything (each condition is checked by the function
// named beside it):
//
//   no records usable: none, made under other settings or
//     another layout of the record table ..................... load_records()
//   two files share one path text (names that are not UTF-8) .. load_records()
//   another scan committed after the records were read ....... check_records_current()
//   files came or went and a kept file's recorded imports
//     cannot be read back ...................................... refresh_kept_imports()
//   the rows cannot vouch for the files kept (a name or a
//     call defined in two files, a path text met twice) ....... store_records()
//
// load_records() decides before anything is parsed, and the pass goes on
// keeping nothing. The others find it once the writes are made: the pass
// gives up (its transaction rolls back) and Atlas::scan_locked runs a pass
// that keeps nothing. That pass reads no records, so it has none to doubt
// and never gives up (ScanPass::give_up checks it where a stage gives up,
// scan_locked where the pass ends). Apart from these, a file is parsed on
// its own when its record says its rows cannot stand for it (its parse
// failed, or one of its artifacts the dependency analysis may change shares
// its qualified name).
// However many files changed, a rescan keeps what it can: a pass that keeps
// nothing costs as much once every file changed and more before
// (bench/rescan_bench.py).
#include <Python.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "qorra_atlas/atlas.hpp"
#include "qorra_atlas/edges.hpp"
#include "qorra_atlas/git.hpp"
#include "qorra_atlas/parser/artifact.hpp"
#include "qorra_atlas/parser/fastapi_dependencies.hpp"
#include "qorra_atlas/parser/python_ast.hpp"
#include "qorra_atlas/scanner/real_path.hpp"
#include "qorra_atlas/scanner/walker.hpp"
#include "qorra_atlas/storage/scan_records.hpp"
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
#include "scan_writer.hpp"

namespace qorra_atlas {
namespace fs = std::filesystem;
using qorra_core::AtlasError;
using qorra_core::AtlasResult;

namespace {
constexpr const char* kTarget = "qorra_atlas";
// The batches below are the repository's own writes; their events keep its target.
constexpr const char* kRepositoryTarget = "qorra_atlas::storage::repository";

// What a stage found: go on, or give the pass up for one that keeps nothing
// (this pass's writes roll back). Stages give up through ScanPass::give_up.
enum class Outcome { Continue, KeepNothing };

// One pass of a scan. The stages run in order and hand on what they found
// through the members below, grouped by the stage that fills them.
class ScanPass {
 public:
  // With `reuse`, files unchanged since the last scan may keep their rows.
  ScanPass(Atlas& atlas, FileWatch& watch, bool reuse)
      : atlas_(atlas), repository_(atlas.repository()), root_(atlas.root()), watch_(watch), reuse_(reuse) {}

  // The pass's result; nullopt when it gave up (nothing it wrote stays).
  AtlasResult<std::optional<ScanResult>> run();

 private:
  AtlasResult<void> walk();
  AtlasResult<void> classify();
  AtlasResult<void> parse_and_write();
  AtlasResult<Outcome> reconcile_kept_files();
  AtlasResult<Outcome> record_and_commit();

  // classify()
  AtlasResult<void> load_records();
  void find_files_that_came_or_went();
  // parse_and_write()
  void start_writes_when_due(std::uint64_t parsed_bytes);
  bool keep_unchanged(std::size_t i);
  AtlasResult<void> parse_file(std::size_t i);
  void add_edges(const std::string& rel, const parser::ParseResult& parsed, Chunk& chunk, FileRecord& record);
  void add_artifacts(const std::string& rel, std::vector<Artifact> built, std::size_t calls_before, Chunk& chunk,
                     FileRecord& record);
  void hand_on_chunk(Chunk& chunk);
  // reconcile_kept_files()
  AtlasResult<Outcome> check_records_current();
  AtlasResult<Outcome> refresh_kept_imports(storage::WriteBatch& batch);
  AtlasResult<void> analyze_and_prune(storage::WriteBatch& batch);
  // record_and_commit()
  AtlasResult<Outcome> store_records(std::uint64_t stored_count);
  AtlasResult<void> record_run(storage::WriteBatch& batch);
  void log_stored(std::uint64_t processed, std::uint64_t stored) const;
  // KeepNothing, from a stage that found the records cannot vouch for the
  // files kept (`why` says how). Only a pass that read records can find
  // that: from one that keeps nothing it is an internal error, since the
  // pass that would replace it is the same.
  AtlasResult<Outcome> give_up(std::string_view why) const;

  Atlas& atlas_;
  storage::Repository& repository_;
  const fs::path& root_;
  FileWatch& watch_;
  const bool reuse_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  ScanResult result_;

  // walk(): the files the access check allows, in walk order, and what the
  // gate compares its own walk with.
  std::vector<scanner::WalkedFile> files_;
  std::int64_t walk_start_ns_ = 0;
  std::optional<FileSummary> summary_;
  // The newest time covers the files the staleness probe looks at: walked and
  // allowed by the rules' text (the probe skips the costlier real-path check).
  std::uint64_t newest_mtime_ = 0;

  // classify()
  std::optional<parser::PythonParser> parser_;
  ModuleMap modules_;
  // Each file's path text, and the project's files now as a set: the writer
  // removes the rows of every other file the index holds.
  std::vector<std::string> relative_;
  std::unordered_set<std::string> present_;
  // What the last scan parsed, when its records may vouch for the rows of the
  // files that did not change, and the run they belong to.
  std::optional<storage::ScanFileRecords> records_;
  std::int64_t records_run_ = 0;
  // Recorded files the project no longer has (the writer removes their rows),
  // and the module names of the files that came or went: the kept files'
  // imports of those may resolve to other files now.
  std::vector<std::string> gone_;
  std::unordered_set<std::string> changed_modules_;

  // parse_and_write()
  // The records this pass makes: of every file, or with reuse only of those parsed.
  storage::ScanFileRecordList new_records_;
  // The files kept without a parse, and those among them with artifacts the
  // dependency analysis may change.
  std::unordered_set<std::string> kept_files_;
  std::vector<std::string> kept_subject_files_;
  // Rows the index must hold after the scan if no qualified name is defined
  // in two files: each parsed or kept file's distinct names (plus the old
  // rows failed files keep, counted at the end); the same for call edges
  // (caller, callee, line).
  std::uint64_t expected_rows_ = 0;
  std::uint64_t expected_calls_ = 0;
  std::vector<std::string> failed_relative_;
  // What the dependency analysis and the removal of stale rows need of the
  // artifacts once their rows are written; the analysis only needs the calls
  // of HTTPException.
  ScanArtifacts built_;
  std::vector<CallEdge> exception_calls_;
  std::size_t import_count_ = 0;
  std::size_t call_count_ = 0;
  // Path texts met twice: the earlier file's artifacts are stale for the later.
  std::unordered_set<std::string> repeated_;
  // Path texts whose old edges a chunk already deletes. Two files can share
  // one text (names that are not UTF-8 are shown lossily); a later chunk must
  // not delete the rows an earlier one wrote for it.
  std::unordered_set<std::string> replaced_;
  std::uint64_t held_bytes_ = 0;  // of the rows built while the writes are held
  std::optional<WritePacer> pacer_;
  std::vector<std::string> recorded_;  // the files the records describe, for the writer
  std::deque<Chunk> chunks_;           // a deque never moves a chunk the writer holds
  std::size_t freed_ = 0;              // chunks written and dropped from the front
  // Last: on an early return the writer stops (and rolls its batch back)
  // before the chunks it may be writing go.
  std::optional<ChunkWriter> writer_;
};

AtlasResult<std::optional<ScanResult>> ScanPass::run() {
  if (auto r = walk(); !r) return std::unexpected(std::move(r.error()));
  if (auto r = classify(); !r) return std::unexpected(std::move(r.error()));
  if (auto r = parse_and_write(); !r) return std::unexpected(std::move(r.error()));
  auto reconciled = reconcile_kept_files();
  if (!reconciled) return std::unexpected(std::move(reconciled.error()));
  if (*reconciled == Outcome::KeepNothing) return std::optional<ScanResult>{};
  auto committed = record_and_commit();
  if (!committed) return std::unexpected(std::move(committed.error()));
  if (*committed == Outcome::KeepNothing) return std::optional<ScanResult>{};
  return std::optional<ScanResult>{std::move(result_)};
}

// ---- walk ----

// Lists the project's Python files and keeps those the access check allows;
// folds the files the rules' text allows into the summary and hands them and
// the directories walked to the change watches.
AtlasResult<void> ScanPass::walk() {
  auto walker_config = scanner::walker_config_for(root_, atlas_.config().atlas);
  if (!walker_config) return std::unexpected(std::move(walker_config.error()));
  walk_start_ns_ = wall_clock_ns();
  summary_.emplace(root_.native(), walk_start_ns_, [this](const fs::path& path) { return atlas_.may_open(path); });
  watch_.begin();
  // Real paths of the directories met so far: a deep file costs one lookup, not one per ancestor.
  scanner::RealPathCache real_paths;
  scanner::WalkCallbacks callbacks;
  callbacks.on_directory = [this](const std::string& dir) { watch_.watch_directory(dir); };
  callbacks.on_file = [&](const scanner::WalkedFile& file) {
    const bool allowed = atlas_.is_path_allowed(file.path);
    if (allowed) {
      summary_->add(file);
      watch_.note_file(file);
    }
    if (const std::int64_t mtime = file.identity.mtime_secs(); allowed && mtime > 0) {
      newest_mtime_ = std::max(newest_mtime_, static_cast<std::uint64_t>(mtime));
    }
    if (!allowed || !atlas_.access().is_real_path_allowed(file.path, real_paths)) {
      QORRA_DEBUG(kTarget, "Skipping file denied by security configuration during scan",
                  {"file", qorra_core::path_display(file.path)});
    } else {
      files_.push_back(file);
    }
    return scanner::WalkControl::Continue;
  };
  if (auto walked = scanner::walk_python_files_each(*walker_config, callbacks); !walked) {
    return std::unexpected(std::move(walked.error()));
  }
  QORRA_INFO(kTarget, "Found security-allowed Python files", {"file_count", files_.size()});
  result_.stats.files_scanned = files_.size();
  return {};
}

// ---- classify ----

// Makes the parser and the module map, and tells which files may keep their
// rows: those the last scan's records describe, unless the pass keeps nothing.
AtlasResult<void> ScanPass::classify() {
  auto parser = parser::PythonParser::create(parser::ParserOptions{.max_file_size = atlas_.config().atlas.max_file_size});
  if (!parser) return std::unexpected(std::move(parser.error().error));
  parser_.emplace(std::move(*parser));
  {
    std::vector<fs::path> paths;
    paths.reserve(files_.size());
    for (const auto& file : files_) paths.push_back(file.path);
    modules_ = build_module_map(paths, root_);
  }
  present_.reserve(files_.size());
  relative_.reserve(files_.size());
  for (const auto& file : files_) {
    relative_.push_back(relative_path_text(root_, file.path));
    present_.insert(relative_.back());
  }
  if (auto r = load_records(); !r) return r;
  find_files_that_came_or_went();
  return {};
}

// The last scan's records, when they can vouch for anything: not when two
// files share one path text, and none (the pass keeps nothing) when there
// are none or they were made under other settings (record_settings) or
// another layout of the record table.
AtlasResult<void> ScanPass::load_records() {
  if (!reuse_ || present_.size() != relative_.size()) return {};
  auto run = storage::last_scan_run(repository_);
  if (!run) return std::unexpected(std::move(run.error()));
  records_run_ = *run;
  auto loaded = storage::load_scan_records(repository_, record_settings(atlas_.config().atlas));
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  records_ = std::move(*loaded);
  return {};
}

// Files added, removed or renamed (or now ignored or denied) are parsed or
// dropped, and the kept files' import edges that their coming or going
// changes are built again (scan_imports.hpp).
void ScanPass::find_files_that_came_or_went() {
  if (!records_) return;
  for (const auto& [file, record] : *records_) {
    if (!present_.contains(file)) {
      changed_modules_.insert(module_name_of(file));
      gone_.push_back(file);
    }
  }
  for (const auto& file : relative_) {
    if (!records_->contains(file)) changed_modules_.insert(module_name_of(file));
  }
}

// ---- parse and write ----

// Keeps or parses each file in walk order, handing the rows to the writer in
// chunks; waits for the writes.
AtlasResult<void> ScanPass::parse_and_write() {
  // Only for pacing the writes: an index that has rows is mostly replaced.
  auto had_index = repository_.has_artifacts();
  if (!had_index) return std::unexpected(std::move(had_index.error()));
  chunks_.emplace_back();
  if (records_) {
    recorded_.reserve(records_->size());
    for (const auto& [file, record] : *records_) recorded_.push_back(file);
  }
  writer_.emplace(repository_, present_, records_ ? &recorded_ : nullptr);
  std::uint64_t total_bytes = 0;
  for (const auto& file : files_) total_bytes += file.identity.size;
  pacer_.emplace(total_bytes, *had_index);
  std::uint64_t parsed_bytes = 0;
  {
    qorra_core::CycleCollectorPause collector_paused;
    for (std::size_t i = 0; i < files_.size() && !writer_->failed(); ++i) {
      start_writes_when_due(parsed_bytes);
      parsed_bytes += files_[i].identity.size;
      if (keep_unchanged(i)) continue;
      if (auto r = parse_file(i); !r) return r;
    }
  }
  if (chunks_.back().parsed != 0) writer_->write(chunks_.back());
  return writer_->finish();
}

void ScanPass::start_writes_when_due(std::uint64_t parsed_bytes) {
  if (!writer_->started() && pacer_->time_to_start(parsed_bytes, built_.count(), import_count_ + call_count_, held_bytes_)) {
    writer_->start();
  }
}

// A file the records describe as it is now keeps its rows: counted from its record.
bool ScanPass::keep_unchanged(std::size_t i) {
  if (!records_) return false;
  const std::string& rel = relative_[i];
  const auto it = records_->find(rel);
  if (it == records_->end() || !unchanged(it->second, files_[i])) return false;
  const FileRecord& record = it->second;
  ++result_.stats.files_cached;
  ++result_.stats.files_parsed;
  for (const auto& [kind, n] : record.kinds) {
    result_.stats.artifacts_by_kind[kind] += n;
    result_.stats.artifacts_found += n;
  }
  expected_rows_ += static_cast<std::uint64_t>(record.rows);
  expected_calls_ += static_cast<std::uint64_t>(record.call_rows);
  kept_files_.insert(rel);
  if (record.subjects != 0) kept_subject_files_.push_back(rel);
  if (!record.content_hash.empty()) {
    // Vouched for by its content: once its times can vouch for it, record
    // them, so later scans need not read it.
    FileRecord fresh = record_identity(files_[i], walk_start_ns_);
    if (fresh.content_hash.empty()) {
      fresh.parsed = true;
      fresh.rows = record.rows;
      fresh.call_rows = record.call_rows;
      fresh.subjects = record.subjects;
      fresh.kinds = record.kinds;
      new_records_.emplace_back(rel, std::move(fresh));
    }
  }
  return true;
}

// Parses one file and adds its rows to the current chunk. A file that does
// not parse is counted and keeps its old rows; only an interrupt (the
// interpreter's exception left pending) fails.
AtlasResult<void> ScanPass::parse_file(std::size_t i) {
  const fs::path& path = files_[i].path;
  std::string& rel = relative_[i];
  // Taken before the parse reads the file (it may hash the content).
  FileRecord record = record_identity(files_[i], walk_start_ns_);
  auto parsed = parser_->parse_file(path);
  if (!parsed) {
    if (parsed.error().interrupted) {
      // KeyboardInterrupt / SystemExit: stop here and let it reach the caller.
      return std::unexpected(std::move(parsed.error().error));
    }
    std::string error = parsed.error().error.to_string();
    QORRA_WARN(kTarget, "Failed to parse file", {"file", qorra_core::path_display(path)}, {"error", error});
    ++result_.stats.files_failed;
    result_.failed_files.push_back(FailedFile{path, std::move(error)});
    failed_relative_.push_back(rel);
    new_records_.emplace_back(rel, std::move(record));
    return {};
  }
  ++result_.stats.files_parsed;
  Chunk& chunk = chunks_.back();
  const std::size_t calls_before = chunk.calls.size();
  add_edges(rel, *parsed, chunk, record);
  std::vector<Artifact> built = parser::build_artifacts(root_, std::move(*parsed), path);
  if (replaced_.insert(rel).second) {
    chunk.files.push_back(rel);
  } else {
    repeated_.insert(rel);
  }
  add_artifacts(rel, std::move(built), calls_before, chunk, record);
  new_records_.emplace_back(std::move(rel), std::move(record));
  hand_on_chunk(chunk);
  return {};
}

// The file's import edges, then its call edges, into the chunk; its imports
// as text into its record.
void ScanPass::add_edges(const std::string& rel, const parser::ParseResult& parsed, Chunk& chunk,
                         FileRecord& record) {
  const std::size_t imports_before = chunk.imports.size();
  const std::size_t calls_before = chunk.calls.size();
  build_import_edges(rel, parsed.imports, modules_, chunk.imports);
  record.imports = imports_text(parsed.imports);
  build_call_edges(rel, parsed.calls, chunk.calls);
  import_count_ += chunk.imports.size() - imports_before;
  call_count_ += chunk.calls.size() - calls_before;
  const bool held = !writer_->started();
  for (std::size_t c = calls_before; c < chunk.calls.size(); ++c) {
    if (parser::is_http_exception_call(chunk.calls[c])) exception_calls_.push_back(chunk.calls[c]);
    if (held) held_bytes_ += held_size(chunk.calls[c]);
  }
  if (held) {
    for (std::size_t k = imports_before; k < chunk.imports.size(); ++k) held_bytes_ += held_size(chunk.imports[k]);
  }
}

// The file's artifacts into the chunk and the scan's counts; what its record
// says of them (rows, call rows, kinds, subjects).
void ScanPass::add_artifacts(const std::string& rel, std::vector<Artifact> built, std::size_t calls_before,
                             Chunk& chunk, FileRecord& record) {
  record.parsed = true;
  {
    std::unordered_set<std::string_view> names;
    for (const auto& artifact : built) {
      names.insert(artifact.qualified_name);
      ++record.kinds[std::string(artifact_kind_text(artifact.kind))];
    }
    record.rows = static_cast<std::int64_t>(names.size());
    expected_rows_ += names.size();
    std::unordered_set<std::string> keys;
    for (std::size_t c = calls_before; c < chunk.calls.size(); ++c) {
      const CallEdge& e = chunk.calls[c];
      keys.insert(fmt::format("{}\n{}\n{}", e.caller_qualified_name, e.callee_qualified_name, e.line_number));
    }
    record.call_rows = static_cast<std::int64_t>(keys.size());
    expected_calls_ += keys.size();
  }
  const std::size_t subjects_before = built_.subject_count();
  built_.begin_file(rel);
  for (auto& artifact : built) {
    result_.stats.count_kind(artifact.kind);
    built_.add(artifact);
    if (!writer_->started()) held_bytes_ += held_size(artifact);
    chunk.artifacts.push_back(std::move(artifact));
  }
  record.subjects = static_cast<std::int64_t>(built_.subject_count() - subjects_before);
  // The analysis of a kept file's subjects starts from their rows: a
  // subject whose row is not its own (or not its alone) needs the parse.
  if (built_.file_shares_subject_name(subjects_before)) record.parsed = false;
  built_.end_file();
}

// A full chunk goes to the writer; chunks written are dropped.
void ScanPass::hand_on_chunk(Chunk& chunk) {
  if (++chunk.parsed >= kChunkFiles) {
    writer_->write(chunk);
    chunks_.emplace_back();
  }
  // The rows are only needed until written: give their memory back while the scan goes on.
  for (const std::size_t done = writer_->written(); freed_ < done; ++freed_) chunks_.pop_front();
}

// ---- reconcile kept files ----

// Inside the transaction the writes opened: makes the kept files' rows what a
// parse would have made of them (import targets, dependency analysis), and
// removes the artifacts the parsed files no longer define.
AtlasResult<Outcome> ScanPass::reconcile_kept_files() {
  storage::WriteBatch& batch = writer_->batch();
  auto current = check_records_current();
  if (!current || *current == Outcome::KeepNothing) return current;
  chunks_.clear();
  if (!kept_files_.empty()) {
    auto refreshed = refresh_kept_imports(batch);
    if (!refreshed || *refreshed == Outcome::KeepNothing) return refreshed;
    // The dependency analysis sees every artifact: the kept files' it can use come from their rows.
    if (built_.has_subjects() || !kept_subject_files_.empty()) {
      if (auto r = load_kept_analysis_inputs(repository_, built_, kept_subject_files_,
                                             [this](const std::string& file) { return kept_files_.contains(file); },
                                             exception_calls_);
          !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
  }
  if (auto r = analyze_and_prune(batch); !r) return std::unexpected(std::move(r.error()));
  return Outcome::Continue;
}

// The records were read before the transaction began: another scan committed
// since has rows they do not describe.
AtlasResult<Outcome> ScanPass::check_records_current() {
  if (!records_) return Outcome::Continue;
  auto run = storage::last_scan_run(repository_);
  if (!run) return std::unexpected(std::move(run.error()));
  if (*run != records_run_) return give_up("another scan committed after the records were read");
  return Outcome::Continue;
}

// Files came or went: the kept files that import their module names get
// their import edges built again from their recorded imports, or, when one's
// record cannot be read back, the pass keeps nothing.
AtlasResult<Outcome> ScanPass::refresh_kept_imports(storage::WriteBatch& batch) {
  if (changed_modules_.empty()) return Outcome::Continue;
  auto refreshed = refresh_import_edges(repository_, batch, modules_, changed_modules_,
                                        [this](const std::string& file) { return kept_files_.contains(file); });
  if (!refreshed) return std::unexpected(std::move(refreshed.error()));
  if (!refreshed->complete) return give_up("a kept file's recorded imports cannot be read back");
  return Outcome::Continue;
}

AtlasResult<void> ScanPass::analyze_and_prune(storage::WriteBatch& batch) {
  // The analysis changes only artifacts that have dependencies or are
  // endpoints. They were written as parsed; write again those whose row is theirs.
  if (auto rewrite = built_.analyze(exception_calls_); !rewrite.empty()) {
    if (auto r = batch.upsert_artifacts(rewrite); !r) return r;
  }
  // The artifacts each parsed file keeps; the rest of its old rows go. Only
  // a file that had rows before this scan (or shares its path text with an
  // earlier file of this scan) can have stale ones.
  const auto kept_names = built_.kept_names(
      [this](const std::string& file) { return writer_->had_rows().contains(file) || repeated_.contains(file); });
  return batch.delete_stale_artifacts(kept_names);
}

// ---- record and commit ----

// The count, the records, what the last scan saw and the scan-run row go into
// the scan's transaction too: a scan that fails anywhere, down to the commit,
// leaves the index exactly as it was, and one that commits is recorded with it.
AtlasResult<Outcome> ScanPass::record_and_commit() {
  auto stored = repository_.count_artifacts();
  if (!stored) return std::unexpected(std::move(stored.error()));
  const std::uint64_t processed = result_.stats.artifacts_found;
  const auto stored_count = static_cast<std::uint64_t>(*stored);
  auto recorded = store_records(stored_count);
  if (!recorded || *recorded == Outcome::KeepNothing) return recorded;
  result_.stats.artifacts_found = stored_count;

  const std::string summary_text = summary_->text();
  if (auto r = record_last_scan(repository_, root_, newest_mtime_, summary_text); !r) {
    return std::unexpected(std::move(r.error()));
  }
  result_.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
  if (auto r = record_run(writer_->batch()); !r) return std::unexpected(std::move(r.error()));
  watch_.settle(watch_baseline(summary_text, newest_mtime_));
  log_stored(processed, stored_count);
  return Outcome::Continue;
}

// Whether the rows can vouch for the next scan: every name defined in one
// file only (else which file's row stays depends on the walk order, and a
// kept file could lose or regain a row), no two files sharing a path text.
// (Call edges are keyed by caller name and line, not file, so the same holds
// for them.) A pass that kept files and cannot vouch keeps nothing instead.
AtlasResult<Outcome> ScanPass::store_records(std::uint64_t stored_count) {
  auto counts = storage::count_rows(repository_, failed_relative_);
  if (!counts) return std::unexpected(std::move(counts.error()));
  const bool vouches = repeated_.empty() && present_.size() == relative_.size() &&
                       stored_count == expected_rows_ + counts->files_artifacts &&
                       counts->calls == expected_calls_ + counts->files_calls;
  const std::string settings = record_settings(atlas_.config().atlas);
  if (!kept_files_.empty()) {
    if (!vouches) return give_up("the rows cannot vouch for the files kept");
    if (auto r = storage::update_scan_records(repository_, settings, new_records_, gone_); !r) {
      return std::unexpected(std::move(r.error()));
    }
  } else if (auto r = vouches ? storage::replace_scan_records(repository_, settings, new_records_)
                              : storage::clear_scan_records(repository_);
             !r) {
    return std::unexpected(std::move(r.error()));
  }
  return Outcome::Continue;
}

// The scan-run row with git's commit and branch, then the commit.
AtlasResult<void> ScanPass::record_run(storage::WriteBatch& batch) {
  const auto commit = git_head_commit(root_);
  const auto branch = git_branch_name(root_);
  if (auto r = repository_.record_scan_run(result_.stats.artifacts_found, result_.stats.files_scanned,
                                           result_.stats.files_failed, result_.duration_ms, commit, branch);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  return batch.commit();
}

AtlasResult<Outcome> ScanPass::give_up(std::string_view why) const {
  if (!records_) {
    return std::unexpected(AtlasError::internal(fmt::format("a scan pass that keeps no rows gave up: {}", why)));
  }
  return Outcome::KeepNothing;
}

void ScanPass::log_stored(std::uint64_t processed, std::uint64_t stored) const {
  QORRA_DEBUG(kRepositoryTarget, "Stored artifacts", {"count", built_.count()});
  QORRA_DEBUG(kRepositoryTarget, "Stored imports", {"count", import_count_});
  QORRA_DEBUG(kRepositoryTarget, "Stored call edges", {"count", call_count_});
  QORRA_INFO(kTarget, "Stored imports and calls", {"import_count", import_count_}, {"call_count", call_count_});
  if (processed > stored) {
    QORRA_DEBUG(kTarget, "Some artifacts had duplicate qualified_names and were merged", {"processed", processed},
                {"stored", stored}, {"duplicates", processed - stored});
  }
  QORRA_INFO(kTarget, "Scan complete", {"artifacts", result_.stats.artifacts_found},
             {"files_parsed", result_.stats.files_parsed}, {"files_failed", result_.stats.files_failed},
             {"duration_ms", result_.duration_ms});
}

}  // namespace

AtlasResult<ScanResult> Atlas::scan() {
  // Declared before the lock, so the log is checkpointed once it is released.
  const auto checkpoint_after_lock = repository_.hold_checkpoints();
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
  if (!*full) return std::unexpected(AtlasError::internal("a scan that keeps no rows gave up"));
  return std::move(**full);
}

AtlasResult<std::optional<ScanResult>> Atlas::scan_pass(bool reuse) { return ScanPass(*this, file_watch(), reuse).run(); }

}  // namespace qorra_atlas
