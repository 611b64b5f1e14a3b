// What the last committed scan saw of the project, as the index keeps it,
// and who reads and writes each entry:
//
//   metadata "last_known_latest_mtime"  the newest modification time, in whole
//                                       seconds, of the files the scan walked
//                                       and the access rules' text allows
//   metadata "last_git_commit"          git HEAD then; kept when git gave none
//   metadata "scanned_files_summary"    the walked files folded into one text
//                                       (file_summary.hpp)
//     These three are written by record_last_scan and read by
//     LastScan::read (both below) through the repository's metadata calls;
//     the schema gives the first two their values before any scan.
//
//   scan_runs                           one row per scan, appended by the
//                                       scan (ScanPass::record_run, through
//                                       Repository::record_scan_run). The
//                                       newest row's time is the index's age:
//                                       Repository::last_scan_time reads it,
//                                       for LastScan::read and for
//                                       Atlas::last_scan_time (the index's
//                                       health). Its id tells the scan
//                                       whether another scan committed since
//                                       it read the records:
//                                       storage::last_scan_run reads it.
//   scan_files, "scan_file_records_key" each file's record, made under the
//                                       settings record_settings() names; the
//                                       scan reads and writes them through
//                                       storage/scan_records.hpp
//
// The staleness gate reads what LastScan::read gives; the scan writes every
// entry inside its transaction; the change watches vouch for a walk that
// matched the summary and the newest time (watch_baseline).
//
// Private to the engine. Plain values and functions; the repository's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qorra_atlas/staleness.hpp"
#include "qorra_atlas/storage/repository.hpp"
#include "qorra_core/config.hpp"
#include "qorra_core/error.hpp"

namespace qorra_atlas {

struct LastScan {
  // The newest time, the commit and the scan's completion time.
  StalenessInputs staleness;
  std::optional<std::string> summary;  // absent: none recorded

  // A read that fails gives what an absent entry gives.
  static LastScan read(storage::Repository& repository);

  // What the change watches vouch for after a walk matched this scan.
  std::string watch_baseline() const;
};

// The summary and the newest recorded time a walk was checked against, together.
std::string watch_baseline(std::string_view summary, std::uint64_t newest_mtime);

// Writes the newest time, the commit git reports for `root` (when it gives
// one) and the summary, in that order; the first failure ends it.
qorra_core::AtlasResult<void> record_last_scan(storage::Repository& repository, const std::filesystem::path& root,
                                               std::uint64_t newest_mtime, std::string_view summary);

// What decides what a parse builds, so the records made under other settings
// vouch for nothing: the size limit and the interpreter whose parser reads
// the files.
std::string record_settings(const qorra_core::AtlasConfig& atlas);

}  // namespace qorra_atlas
