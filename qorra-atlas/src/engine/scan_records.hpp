// What the last committed scan parsed, file by file, so the next scan can
// keep the rows of the files that did not change instead of parsing them
// again. Kept in a table of its own (made by the scan when missing); an index
// without it, or whose records were made under other settings, simply gets
// every file parsed.
//
// Private to the engine. Read and written on the scan's thread, inside the
// scan's transaction for the writes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "qorra_atlas/scanner/walker.hpp"
#include "qorra_atlas/storage/repository.hpp"
#include "qorra_core/error.hpp"

namespace qorra_atlas {

struct FileRecord {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::int64_t inode = 0;
  // Hex digest of the content, taken before the parse, for a file whose
  // times cannot vouch for it (it changed about when the walk began);
  // empty otherwise.
  std::string content_hash;
  // false: the file is parsed again next time (its parse failed, or its
  // rows cannot stand for it: see `subjects`).
  bool parsed = false;
  std::int64_t rows = 0;       // distinct qualified names the file defines
  std::int64_t call_rows = 0;  // distinct call edges (caller, callee, line) it makes
  // Artifacts the dependency analysis may change (endpoints and artifacts
  // with direct dependencies). A reused file's are read back from their rows
  // for the analysis, which takes each one's row for it: a file where one of
  // them shares its qualified name with another artifact is never reused.
  std::int64_t subjects = 0;
  std::map<std::string, std::uint64_t> kinds;  // artifacts built, by kind text
  // The file's parsed imports (imports_text), so its import edges can be
  // resolved again when other files come or go. Not loaded with the
  // records (read_record_imports); absent when stored: keep the stored text.
  std::optional<std::string> imports;
};

// The records of the last scan, by relative path text; absent when there are
// none usable under `key` (the settings that decide what a parse builds).
qorra_core::AtlasResult<std::optional<std::unordered_map<std::string, FileRecord>>> load_file_records(
    storage::Repository& repository, const std::string& key);

// Stores `records` under `key`: with `replace_all` in place of every record
// (with no records, a scan whose rows cannot vouch for the next one, the next
// scan parses everything); else over the records of the same paths, and the
// records of `gone` (files the project no longer has) are dropped.
qorra_core::AtlasResult<void> store_file_records(storage::Repository& repository, const std::string& key,
                                                 const std::vector<std::pair<std::string, FileRecord>>& records,
                                                 bool replace_all, std::span<const std::string> gone = {});

// The stored imports text of the file with relative path text `path`
// (absent: none stored).
qorra_core::AtlasResult<std::optional<std::string>> read_record_imports(storage::Repository& repository,
                                                                        const std::string& path);

// The id of the last scan run recorded (0: none). Records read outside the
// scan's transaction vouch for its rows only if this is the same inside it.
qorra_core::AtlasResult<std::int64_t> last_scan_run(storage::Repository& repository);

// Rows in the call table, and the artifact and call rows whose file is one
// of `files` (each text once).
struct RowCounts {
  std::uint64_t calls = 0;
  std::uint64_t files_artifacts = 0;
  std::uint64_t files_calls = 0;
};
qorra_core::AtlasResult<RowCounts> count_rows(storage::Repository& repository, const std::vector<std::string>& files);

// The record's identity fields for a walked file; `walk_start_ns` decides
// whether the times can vouch for it or its content must be hashed (before
// it is parsed).
FileRecord record_identity(const scanner::WalkedFile& file, std::int64_t walk_start_ns);

// Whether `file`, as walked now, is the file `record` describes.
bool unchanged(const FileRecord& record, const scanner::WalkedFile& file);

}  // namespace qorra_atlas
