// What the last committed scan saw of the project, as the index keeps it.
// This file alone reads and writes these entries (the records table through
// storage/scan_records.hpp):
//
//   metadata "last_known_latest_mtime"  the newest modification time, in whole
//                                       seconds, of the files the scan walked
//                                       and the access rules' text allows
//   metadata "last_git_commit"          git HEAD then; kept when git gave none
//   metadata "scanned_files_summary"    the walked files folded into one text
//                                       (file_summary.hpp)
//   scan_runs                           one row per scan: the newest one's
//                                       time is the index's age, its id tells
//                                       whether another scan committed since
//                                       the records were read
//   scan_files, "scan_file_records_key" each file's record, made under the
//                                       settings record_settings() names
//
// The staleness gate reads them (LastScan::read), as does Atlas::last_scan_time
// for the index's health; the scan writes them inside
// its transaction (record_last_scan and the records), and the change watches
// vouch for a walk that matched them (watch_baseline).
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
