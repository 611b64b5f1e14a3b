// The indexing engine bound to one project: construction, the scan, the
// staleness gate, searches, span reads, plain-text search, file glob and the
// path access check.
//
// Ownership: an Atlas owns its canonical root, its configuration and the
// repository (the project's one open database connection) for its whole
// life; dropping it closes the database. Threading: one thread at a time,
// with the interpreter lock held (the scan parses through the interpreter).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorra_atlas/records.hpp"
#include "qorra_atlas/scanner/path_access.hpp"
#include "qorra_atlas/span_hit.hpp"
#include "qorra_atlas/storage/repository.hpp"
#include "qorra_core/config.hpp"
#include "qorra_core/error.hpp"

namespace qorra_atlas {

class FileWatch;
struct FileProbe;
struct LastScan;

struct ScanStats {
  std::uint64_t files_scanned = 0;
  std::uint64_t files_parsed = 0;
  std::uint64_t files_failed = 0;
  std::uint64_t files_skipped = 0;
  std::uint64_t files_cached = 0;
  std::uint64_t artifacts_found = 0;
  std::map<std::string, std::uint64_t> artifacts_by_kind;

  void count_kind(ArtifactKind kind);
};

struct FailedFile {
  std::filesystem::path path;
  std::string error;
};

struct ScanResult {
  ScanStats stats;
  std::vector<FailedFile> failed_files;
  std::uint64_t duration_ms = 0;
};

class Atlas {
 public:
  // Makes the root canonical, reads the configuration, creates the .qorra
  // directory and opens (creating or migrating) the index.
  static qorra_core::AtlasResult<Atlas> create(const std::filesystem::path& project_root);

  Atlas(Atlas&&) noexcept = default;
  Atlas& operator=(Atlas&&) noexcept = default;

  const std::filesystem::path& root() const { return root_; }
  const qorra_core::Config& config() const { return config_; }
  storage::Repository& repository() { return repository_; }
  // <root>/.qorra/<db_filename>
  std::filesystem::path db_path() const;

  // The textual access check of a path (absolute or relative to the root).
  bool is_path_allowed(const std::filesystem::path& path) const;
  // The textual check and then the check of where the file really is (links
  // resolved): for every file that is about to be opened.
  bool may_open(const std::filesystem::path& path) const;
  const scanner::PathAccessPolicy& access() const { return access_; }

  // A rescan of the whole project that leaves the index as a full scan
  // would: a file unchanged since the last scan keeps its rows without a
  // parse when the last scan's records vouch for them, and every file is
  // parsed when they cannot (scan.cpp says when). When the interpreter
  // raised KeyboardInterrupt or SystemExit during a parse, returns an error
  // and leaves that Python exception pending. Holds the index's scan lock
  // throughout: while another process (or Atlas) scans the same index, waits
  // for it first (interpreter lock released, Ctrl-C honoured as above).
  qorra_core::AtlasResult<ScanResult> scan();
  // Rescans when the index is stale. When another scan of the index is
  // running, waits for it and rescans only if the index is still stale.
  qorra_core::AtlasResult<void> ensure_indexed();

  // When the last scan committed, in seconds since the epoch; nothing before the first.
  qorra_core::AtlasResult<std::optional<std::int64_t>> last_scan_time();

  qorra_core::AtlasResult<std::vector<Artifact>> search(std::string_view query, std::uint64_t limit);
  qorra_core::AtlasResult<std::vector<Artifact>> search_by_feature(std::string_view feature);
  qorra_core::AtlasResult<std::vector<SpanHit>> search_spans(std::string_view query, std::uint64_t limit);
  qorra_core::AtlasResult<std::vector<SpanHit>> grep_spans(std::string_view query, std::uint64_t limit,
                                                           const std::optional<std::string>& path_glob);
  qorra_core::AtlasResult<std::string> read_span(std::string_view file_path, std::uint64_t line_start,
                                                 std::uint64_t line_end, std::uint64_t max_bytes);
  qorra_core::AtlasResult<std::vector<std::filesystem::path>> glob_python_files(std::string_view pattern,
                                                                                std::uint64_t limit);

 private:
  Atlas(std::filesystem::path root, qorra_core::Config config, storage::Repository repository);

  // The scan itself; the caller holds the scan lock.
  qorra_core::AtlasResult<ScanResult> scan_locked();
  // One pass of it. With `reuse`, files unchanged since the last scan keep
  // their rows; nullopt when that turned out doubtful (nothing written).
  qorra_core::AtlasResult<std::optional<ScanResult>> scan_pass(bool reuse);
  // The staleness gate's verdict as "rescan or not", its reason logged.
  qorra_core::AtlasResult<bool> needs_rescan();
  // How the gate looks at the project's files: change notifications while
  // they vouch for them, else a walk compared with the last scan's summary.
  FileProbe file_probe(const LastScan& last);
  FileWatch& file_watch();
  qorra_core::AtlasResult<std::vector<SpanHit>> search_spans_inner(std::string_view query, std::uint64_t limit);
  // With skip_unreadable, a file that cannot be opened or read (not UTF-8)
  // is passed over with a WARN instead of failing the whole search.
  qorra_core::AtlasResult<std::vector<SpanHit>> grep_spans_inner(std::string_view query, std::uint64_t limit,
                                                                 const std::optional<std::string>& path_glob,
                                                                 bool skip_unreadable);
  // The span `grep_spans` with its fields, opened around a plain-text search.
  qorra_core::AtlasResult<std::vector<SpanHit>> grep_spans_in_span(std::string_view query, std::uint64_t limit,
                                                                   const std::optional<std::string>& path_glob,
                                                                   bool skip_unreadable);
  qorra_core::AtlasResult<std::string> read_span_inner(std::string_view file_path, std::uint64_t line_start,
                                                       std::uint64_t line_end, std::uint64_t max_bytes);

  std::filesystem::path root_;
  qorra_core::Config config_;
  scanner::PathAccessPolicy access_;  // the security rules, compiled once
  storage::Repository repository_;
  std::shared_ptr<FileWatch> watch_;  // made on first use
};

// Relative path text of a file: the root removed from its front (the whole
// path when it lies elsewhere), invalid UTF-8 replaced.
std::string relative_path_text(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace qorra_atlas
