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
  bool parsed = false;     // false: the parse failed, so the file is parsed again next time
  std::int64_t rows = 0;       // distinct qualified names the file defines
  std::int64_t call_rows = 0;  // distinct call edges (caller, callee, line) it makes
  std::map<std::string, std::uint64_t> kinds;  // artifacts built, by kind text
};

// The records of the last scan, by relative path text; absent when there are
// none usable under `key` (the settings that decide what a parse builds).
qorra_core::AtlasResult<std::optional<std::unordered_map<std::string, FileRecord>>> load_file_records(
    storage::Repository& repository, const std::string& key);

// Replaces every record with `records` under `key`; with no records (a scan
// whose rows cannot vouch for the next one), the next scan parses everything.
qorra_core::AtlasResult<void> store_file_records(storage::Repository& repository, const std::string& key,
                                                 const std::vector<std::pair<std::string, FileRecord>>& records,
                                                 bool replace_all);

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
