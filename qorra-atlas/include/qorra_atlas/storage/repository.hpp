// The repository: the storage layer over a project's one index connection.
//
// Every failure is an AtlasError::Database whose context names the failing
// operation or step (for example "insert_call_edge"); opening can also fail
// with the AtlasError::Migration of a failed schema step.
//
// Every transaction that writes begins "BEGIN IMMEDIATE" and rolls back
// whole on any failure; a write of many rows prepares its insert once and
// reuses it for every group of rows, and every row one call writes carries
// the same timestamp text. Reads run in autocommit mode, one statement each,
// unless a read needs one snapshot for several statements (the name search,
// the first search's readers); no statement and no transaction survives
// between calls.
//
// While the repository has the index open, the index keeps a write-ahead
// log (src/storage/write_ahead_log.hpp): readers in other processes never
// wait for this connection's writes, and its own reads never wait for
// theirs. The connection then holds a shared lock on the file as long as it
// lives. After each commit the log is checkpointed (see hold_checkpoints();
// a large write's log is copied on a thread and a connection of its own);
// closing folds it back and, for the last connection, returns the file to
// the rollback journal. A lock wait lasts at most 5 s per lock attempt and
// ends on Ctrl-C (sqlite.hpp).
//
// Ownership and lifetime: a Repository owns its connection and closes it
// when dropped. A WriteBatch borrows the Repository and must be dropped or
// committed before it. Threading: one thread at a time (the connection is
// opened without SQLite's mutex); an EarlyNameMatch works on a thread of its
// own, on the name copy or on read-only connections of its own, and so does
// the log's checkpoint.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorra_atlas/records.hpp"
#include "qorra_atlas/storage/graphs.hpp"
#include "qorra_atlas/storage/name_search.hpp"
#include "qorra_atlas/storage/sqlite.hpp"
#include "qorra_core/error.hpp"

namespace qorra_atlas::storage {

class WriteAheadLog;

// The 22 record columns in Artifact's field order, as every artifact read selects them.
inline constexpr std::string_view kArtifactColumns =
    "symbol_name, qualified_name, kind, file_path, module_path, signature, docstring, feature, "
    "tags, hash, line_start, line_end, http_method, route_path, router_prefix, "
    "direct_dependencies, dependency_chain, security_dependencies, request_models, "
    "response_models, pydantic_fields_summary, pydantic_validators_summary";

// One row selected with kArtifactColumns (in that order, from column 0) to an
// Artifact. Fails on a column of the wrong storage class; a list column whose
// text is not a JSON array of strings reads as an empty list.
SqlResult<Artifact> row_to_artifact(const Statement& row);

// The search text stored with an artifact: symbol name, qualified name, kind
// text, then signature, docstring and feature when present, then the tags,
// joined by single spaces.
std::string artifact_text_blob(const Artifact& artifact);

class Repository;

// A file's path text and the qualified names of the artifacts it now defines.
struct FileArtifacts {
  std::string file;
  std::vector<std::string> names;
};

// One write transaction spanning several operations, for a caller that must
// apply a whole set of changes or none (a scan replacing a project's rows).
// Each operation uses the same labels as its Repository counterpart. After
// any failure the transaction has been rolled back and every later call
// fails; dropping the batch uncommitted rolls it back.
class WriteBatch {
 public:
  WriteBatch(WriteBatch&&) noexcept = default;
  WriteBatch& operator=(WriteBatch&&) = delete;

  // Upserts by qualified_name: a new name inserts a row, a known one updates
  // every column but id, qualified_name and created_at. Label "upsert_artifact".
  qorra_core::AtlasResult<void> upsert_artifacts(std::span<const Artifact> artifacts);
  // Replace by key. Labels "insert_import" / "insert_call_edge".
  qorra_core::AtlasResult<void> store_imports(std::span<const ImportEdge> edges);
  qorra_core::AtlasResult<void> store_call_edges(std::span<const CallEdge> edges);

  // Removes every row that a scan of these files wrote: artifacts by
  // file_path, import edges by source_file, call edges by caller_file.
  // Label "delete_file_rows".
  qorra_core::AtlasResult<void> delete_file_rows(std::span<const std::string> files);
  // Removes the import edges (by source_file) or the call edges (by
  // caller_file) of these files only, so each edge table can be replaced in
  // the transaction that writes it. Labels "delete_file_imports" /
  // "delete_file_calls".
  qorra_core::AtlasResult<void> delete_file_imports(std::span<const std::string> files);
  qorra_core::AtlasResult<void> delete_file_calls(std::span<const std::string> files);
  // Removes the artifacts stored for `file` whose qualified name is not in
  // `keep`. Run it after upserting the file's new artifacts, so a definition
  // that moved to another file keeps its row. Label "delete_stale_artifacts".
  qorra_core::AtlasResult<void> delete_stale_artifacts(std::string_view file,
                                                       std::span<const std::string> keep);
  // The same for many files, in order, with one prepared statement.
  qorra_core::AtlasResult<void> delete_stale_artifacts(std::span<const FileArtifacts> files);

  // Label "commit"; a failed COMMIT is rolled back.
  qorra_core::AtlasResult<void> commit();

 private:
  friend class Repository;
  WriteBatch(Connection& connection, Transaction transaction)
      : connection_(&connection), transaction_(std::move(transaction)) {}
  qorra_core::AtlasResult<void> check_open() const;
  qorra_core::AtlasError fail(std::string_view label, SqlError error);

  Connection* connection_;
  Transaction transaction_;
};

class Repository {
 public:
  Repository(Repository&&) noexcept;
  // Closes this repository's own connection first, as dropping it would.
  Repository& operator=(Repository&&) noexcept;
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;
  // Checkpoints the log and, when this is the index's last connection,
  // returns the file to the rollback journal; neither waits for a lock (only
  // for other closers' turns, see open()). When the index's path no
  // longer names the file it has open, closes removing nothing, once it has
  // checkpointed the log through the files it has open.
  ~Repository();

  // Opens or creates the database file, switches foreign keys on, applies
  // the current schema script (as one "BEGIN IMMEDIATE" transaction, when
  // anything of it is missing) and the migration chain, then switches to
  // the write-ahead log when that can be done without waiting (otherwise
  // the connection works in the rollback journal, logged at DEBUG). Labels
  // "open", "pragma", "schema"; migration errors pass through unchanged.
  //
  // With `turns`, connections of one index take turns where their steps by
  // the index's path would otherwise meet (each function returns what
  // releases its turn when destroyed, empty for none):
  //   creating  taken by an open that finds the index file empty, and held
  //             to the end of the open: a log left at the path by a file that
  //             is no longer there (an index renamed away while a connection
  //             still has it open) is removed before the first read, which
  //             would take it for this index's own, and never a log another
  //             connection has just begun for the new index. Without a turn
  //             (none given, or none had) the two cannot be told apart: an
  //             open that finds such a log fails ("open", naming the files),
  //             before anything reads through, maps or removes it.
  //   closing   taken by a closing connection whose switch back to the
  //             rollback journal failed because others were open, before it
  //             tries once more, and held until it has closed: closers that
  //             take turns leave the index at rest even when they close at
  //             the same moment (each alone would see the others still open).
  // Neither is taken once the index's path no longer names the file this
  // connection has open.
  using TakeTurn = std::function<std::shared_ptr<void>()>;
  struct Turns {
    TakeTurn creating;
    TakeTurn closing;
  };
  //
  // An open whose file is moved away (removed, renamed, replaced) before
  // its log was taken fails ("open", "the index file <path> was moved or
  // removed while it was being opened; try again"): the path may name
  // another index by now, which opening again would answer from.
  static qorra_core::AtlasResult<Repository> open(const std::filesystem::path& path, Turns turns = {});
  // Whether `error` is that failure of open().
  static bool moved_while_opening(const qorra_core::AtlasError& error);

  // While a hold lives, the checkpoint that follows a commit waits for its
  // end: a scan holds one for as long as it holds the scan lock, so the
  // checkpoint (which may wait for readers of older snapshots, at most the
  // busy budget) runs once the lock is released. Holds nest. Must not
  // outlive the repository. A connection that stayed in the rollback
  // journal at open tries the switch to the log again here (without waiting).
  class CheckpointHold {
   public:
    CheckpointHold(CheckpointHold&& other) noexcept : log_(std::exchange(other.log_, nullptr)) {}
    CheckpointHold& operator=(CheckpointHold&&) = delete;
    ~CheckpointHold();

   private:
    friend class Repository;
    explicit CheckpointHold(WriteAheadLog* log);
    WriteAheadLog* log_;
  };
  CheckpointHold hold_checkpoints();
  // Whether this connection uses the write-ahead log (for tests).
  bool uses_write_ahead_log() const { return log_ != nullptr; }
  // Waits for the checkpoint that follows a commit, which runs on a thread
  // of its own (for tests; closing waits for it too).
  void wait_for_checkpoint();

  // ---- artifacts ----
  // One transaction. Labels "transaction", "upsert_artifact", "commit".
  qorra_core::AtlasResult<void> upsert_artifacts(std::span<const Artifact> artifacts);
  // Artifacts whose symbol name, qualified name, module path or file path is
  // LIKE %query%, ranked: exact symbol name, exact qualified name, symbol
  // name prefix, qualified name prefix, the rest; then by symbol name. The
  // query is not escaped ("%" and "_" act as wildcards). Rows equal in both
  // keys come by id. A negative limit means no limit. Labels "prepare",
  // "query", "read_row".
  //
  // Answered from an in-memory copy of the searched columns (see
  // name_search.hpp), checked against the database's change counters on
  // every call, so writes by this or any other connection show at once; the
  // SQL statement answers whenever the copy cannot (inside a transaction of
  // this connection, unusual queries or data), and the first search of the
  // repository, so the copy is built by the second.
  qorra_core::AtlasResult<std::vector<Artifact>> search(std::string_view query,
                                                        std::int64_t limit);

  // The part of a search that needs no write, started on a thread of its
  // own so the caller can do other work meanwhile (the staleness gate walks
  // the project): with a current copy, matching and ranking the names in
  // it; for the repository's first search, which builds no copy, the search
  // statement itself, on read-only connections of its own that its threads
  // alone use until they finish (a large table is read in ranges of ids on
  // several at once, and the ranges' rows merged). Empty when neither applies (the copy is
  // not current, the query is one the copy does not answer, this
  // connection is inside a transaction). Destroying it interrupts the
  // statement and waits for the threads.
  class EarlyNameMatch {
   public:
    EarlyNameMatch() = default;
    EarlyNameMatch(EarlyNameMatch&&) noexcept = default;
    EarlyNameMatch& operator=(EarlyNameMatch&&) = delete;
    ~EarlyNameMatch();

   private:
    friend class Repository;
    // The statement's rows, and the data_version of readers_[i] read in the
    // transaction its share of them came from, for each reader used.
    struct StatementRows {
      std::vector<std::int64_t> data_versions;
      std::vector<Artifact> artifacts;
    };

    const NameSearchIndex* index_ = nullptr;
    DataStamp stamp_;
    std::string query_;
    std::int64_t limit_ = 0;
    std::future<std::vector<std::int64_t>> ids_;
    // Before rows_, so the threads have finished with them before they close.
    std::vector<std::unique_ptr<Connection>> readers_;
    std::future<std::optional<StatementRows>> rows_;
  };
  EarlyNameMatch start_name_match(std::string_view query, std::int64_t limit);
  // search(), using the early match when nothing has changed since it started
  // (same copy, same counters, same query and limit; for the statement, no
  // connection has committed since it read); otherwise as search().
  qorra_core::AtlasResult<std::vector<Artifact>> search(std::string_view query, std::int64_t limit,
                                                        EarlyNameMatch& early);
  // Artifacts whose feature or kind text equals `feature`, by file and line.
  qorra_core::AtlasResult<std::vector<Artifact>> artifacts_by_feature(std::string_view feature);
  // Every artifact, by file_path then line_start.
  qorra_core::AtlasResult<std::vector<Artifact>> load_artifacts();
  // Label "count".
  qorra_core::AtlasResult<std::int64_t> count_artifacts();
  // Whether the table holds any row, without counting them all (the gate
  // runs before every search). Label "count", as count_artifacts.
  qorra_core::AtlasResult<bool> has_artifacts();

  // ---- edges ----
  // One transaction each. Labels "transaction", "insert_import" /
  // "insert_call_edge", "commit".
  qorra_core::AtlasResult<void> store_imports(std::span<const ImportEdge> edges);
  qorra_core::AtlasResult<void> store_call_edges(std::span<const CallEdge> edges);
  // Whole-table loads. Labels "prepare", "query", "read_row".
  qorra_core::AtlasResult<ImportGraph> load_imports();
  qorra_core::AtlasResult<CallGraph> load_call_graph();

  // ---- metadata and scan runs ----
  // Absent when the key has no row. Label "get_metadata".
  qorra_core::AtlasResult<std::optional<std::string>> get_metadata(std::string_view key);
  // Inserts or replaces. Label "set_metadata".
  qorra_core::AtlasResult<void> set_metadata(std::string_view key, std::string_view value);
  // Appends a completed scan_runs row and returns its id. Label "record_scan_run".
  qorra_core::AtlasResult<std::int64_t> record_scan_run(std::uint64_t artifacts_found,
                                                        std::uint64_t files_scanned,
                                                        std::uint64_t files_failed,
                                                        std::uint64_t duration_ms,
                                                        const std::optional<std::string>& git_commit,
                                                        const std::optional<std::string>& git_branch);
  // Unix seconds of the newest recorded scan (highest id); absent when there
  // is none or its time does not read as an integer. Label "last_scan".
  qorra_core::AtlasResult<std::optional<std::int64_t>> last_scan_time();

  // ---- whole-scan maintenance ----
  // Starts a write transaction holding the write lock at once ("BEGIN
  // IMMEDIATE", waiting up to the busy budget), so a batch that first reads
  // what it is about to replace reads what no other writer can change.
  // Label "transaction".
  qorra_core::AtlasResult<WriteBatch> begin_batch();
  // Every file text the index holds rows for (artifacts, import sources,
  // call files), ascending. Label "indexed_files".
  qorra_core::AtlasResult<std::vector<std::string>> indexed_files();
  // delete_file_rows in a transaction of its own.
  qorra_core::AtlasResult<void> delete_file_rows(std::span<const std::string> files);

  // The connection, for the code of storage and of the analyses that runs
  // statements of its own (the scan's records and kept rows, the patterns
  // table, the impact and graph reads). Owned by the repository; valid while
  // it lives. A transaction that writes on it begins IMMEDIATE.
  Connection& connection() { return connection_; }

  // True when the file at the index's path is no longer the one this
  // connection has open (renamed over, moved or removed since the open).
  bool file_replaced();

 private:
  explicit Repository(Connection connection);
  // Leaves the write-ahead log (see ~Repository) and closes the connection.
  void close();


 public:
  // The rows of `artifacts` this connection changed since the copy was last
  // brought up to date, as SQLite reports each row change to the connection.
  // Behind a pointer: SQLite keeps its address, which must survive moves.
  struct RowChangeLog {
    std::mutex mutex;           // the scan's writer thread writes too
    std::uint64_t changes = 0;  // row changes reported, all tables
    std::vector<std::int64_t> artifact_ids;
    std::size_t cap = 0;        // more ids than this: rebuild instead
    bool overflowed = false;
  };

 private:
  // Brings the copy up to the state `stamp` describes: reads again the rows
  // this connection changed when that is the only change, else rebuilds.
  // Inside the caller's read transaction. False when no copy could be made.
  bool refresh_name_index(const DataStamp& stamp);
  bool patch_name_index(const DataStamp& stamp);

  // The search from the in-memory copy; nullopt when the SQL statement has
  // to answer instead.
  std::optional<qorra_core::AtlasResult<std::vector<Artifact>>> search_in_memory(
      std::string_view query, std::int64_t limit, EarlyNameMatch* early = nullptr);
  // The first search's statement on a connection of its own (EarlyNameMatch).
  void start_early_statement(EarlyNameMatch& early, std::string_view query, std::int64_t limit);
  // Its rows, when they are still the table's; nullopt otherwise. Fails
  // only when Ctrl-C ended the wait for them (the interpreter's exception
  // is then pending).
  qorra_core::AtlasResult<std::optional<std::vector<Artifact>>> take_early_statement(std::string_view query,
                                                                                     std::int64_t limit,
                                                                                     EarlyNameMatch& early);
  qorra_core::AtlasResult<std::vector<Artifact>> search_in_sql(std::string_view query,
                                                               std::int64_t limit);

  // Before the connection, so it outlives it: SQLite reports to it until closed.
  std::unique_ptr<RowChangeLog> changes_;
  Connection connection_;
  // After the connection: its commit hook goes before the connection closes.
  std::unique_ptr<WriteAheadLog> log_;
  TakeTurn close_turn_;
  std::unique_ptr<NameSearchIndex> name_index_;
  std::uint64_t name_index_changes_ = 0;  // changes_->changes the copy accounts for
  bool searched_ = false;                 // a search has run: the next may build the copy

 public:
  // How many times the copy was built from the whole table (for tests).
  std::uint64_t name_index_builds() const { return name_index_builds_; }

 private:
  std::uint64_t name_index_builds_ = 0;
};

}  // namespace qorra_atlas::storage
