// What a scan records of each file it indexed, so the next scan can keep the
// rows of the files that did not change instead of parsing them again; and
// what a rescan reads back (and rewrites) of the rows of the files it keeps.
//
// The records are the table scan_files and the metadata key
// "scan_file_records_key": the layout of the table and the settings the
// records were made under (what decides what a parse builds). Records made
// under another layout or other settings read as none, and the scan that
// then parses everything replaces them whole, table included: that is how
// the table changes its layout. It is created by the first scan that
// records, not by the schema script, and it stays outside the versioned
// schema (the schema version does not move for it): it only caches what a
// full scan can always rebuild, so an index stays readable by every build of
// the same schema version, each of which writes or replaces the records by
// its own layout (columns added since have defaults, so an older build can
// still write its records into a newer table).
//
// Every call borrows the repository for its length only. The writes and the
// reads that vouch for a rescan run inside the scan's write batch (the
// connection's open transaction); one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qorra_atlas/file_identity.hpp"
#include "qorra_atlas/records.hpp"
#include "qorra_core/error.hpp"

namespace qorra_atlas::storage {

class Repository;

// One file's record, by its relative path text.
struct ScanFileRecord {
  FileIdentity identity;
  // Hex digest of the content, taken before the parse, for a file whose
  // times cannot vouch for it; empty otherwise.
  std::string content_hash;
  // false: the file is parsed again next time.
  bool parsed = false;
  std::int64_t rows = 0;       // distinct qualified names the file defines
  std::int64_t call_rows = 0;  // distinct call edges (caller, callee, line) it makes
  std::int64_t subjects = 0;   // artifacts the dependency analysis may change
  std::map<std::string, std::uint64_t> kinds;  // artifacts built, by kind text
  // The file's parsed imports as text. Not loaded with the records
  // (read_record_imports); absent when stored: keep the stored text.
  std::optional<std::string> imports;
};
using ScanFileRecords = std::unordered_map<std::string, ScanFileRecord>;
using ScanFileRecordList = std::vector<std::pair<std::string, ScanFileRecord>>;

// ---- the records ----

// The records stored under `settings`; absent when there are none, or they
// were made under other settings or another layout of the table. Label
// "load_file_records" (a metadata read fails as get_metadata does).
qorra_core::AtlasResult<std::optional<ScanFileRecords>> load_scan_records(Repository& repository,
                                                                         std::string_view settings);

// Stores `records` under `settings` in place of every record (the table is
// made anew in this build's layout). Label "store_file_records".
qorra_core::AtlasResult<void> replace_scan_records(Repository& repository, std::string_view settings,
                                                   const ScanFileRecordList& records);
// Leaves no record: the next scan parses everything. Label as above.
qorra_core::AtlasResult<void> clear_scan_records(Repository& repository);
// Stores `records` over the records of the same paths (a record without
// imports text keeps the stored one) and drops the records of `gone`; the
// stored records were made under `settings`. Label as above.
qorra_core::AtlasResult<void> update_scan_records(Repository& repository, std::string_view settings,
                                                  const ScanFileRecordList& records,
                                                  std::span<const std::string> gone);

// The stored imports text of the file with relative path text `path`
// (absent: none stored). Label "read_record_imports".
qorra_core::AtlasResult<std::optional<std::string>> read_record_imports(Repository& repository,
                                                                        const std::string& path);

// The id of the last scan run recorded (0: none). Records read outside the
// scan's transaction vouch for its rows only if this is the same inside it.
// Label "last_scan_run".
qorra_core::AtlasResult<std::int64_t> last_scan_run(Repository& repository);

// ---- the rows a rescan keeps ----

// Rows in the call table, and the artifact and call rows whose file is one
// of `files` (each text once). Label "count_rows".
struct RowCounts {
  std::uint64_t calls = 0;
  std::uint64_t files_artifacts = 0;
  std::uint64_t files_calls = 0;
};
qorra_core::AtlasResult<RowCounts> count_rows(Repository& repository, const std::vector<std::string>& files);

// The source files of the import rows named `module` or a name below it
// (module + "." ...), in row order, a file once per such row. Label
// "refresh_import_edges".
qorra_core::AtlasResult<std::vector<std::string>> importing_files(Repository& repository,
                                                                  const std::string& module);
// The import rows whose source is `file` (a NULL wildcard flag reads as
// false). Label "refresh_import_edges".
qorra_core::AtlasResult<std::vector<ImportEdge>> import_rows_of(Repository& repository, const std::string& file);
// Removes the import rows of `file` with these keys (target file, import
// name, line). Label "refresh_import_edges".
struct ImportRowKey {
  std::string target_file;
  std::string import_name;
  std::int64_t line_number = 0;
};
qorra_core::AtlasResult<void> delete_import_rows(Repository& repository, const std::string& file,
                                                 std::span<const ImportRowKey> keys);

// The artifacts of `files` (in that order, each file's rows in table order)
// that are endpoints or have direct dependencies as their rows hold them.
// Label "load_kept_analysis_inputs".
qorra_core::AtlasResult<std::vector<Artifact>> endpoints_and_dependents_of(Repository& repository,
                                                                           std::span<const std::string> files);
// Each artifact row whose symbol name is one of `symbols`, by symbol in that
// order. Label "load_kept_analysis_inputs".
struct NamedArtifact {
  std::string symbol_name;
  std::string qualified_name;
  std::string module_path;
  std::string file_path;
};
qorra_core::AtlasResult<std::vector<NamedArtifact>> artifacts_with_symbols(Repository& repository,
                                                                           std::span<const std::string> symbols);
// Each call row made by one of `callers` (callee, file and line read; the
// call type left at its default), by caller in that order. Label
// "load_kept_analysis_inputs".
qorra_core::AtlasResult<std::vector<CallEdge>> calls_by_callers(Repository& repository,
                                                                std::span<const std::string> callers);

}  // namespace qorra_atlas::storage
