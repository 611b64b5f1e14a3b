/*
 * Reads and writes the index metadata that records what the last scan saw, and formats the
 * baseline text the change watches compare against. LastScan::read gathers three metadata entries
 * and the repository's last scan time, leaving defaults for any that fail to read or are absent.
 * record_last_scan writes the same entries back.
 */
#include "last_scan.hpp"

#include <Python.h>

#include <fmt/format.h>

#include "qorra_atlas/atlas.hpp"
#include "qorra_atlas/git.hpp"

namespace qorra_atlas {

namespace {
constexpr std::string_view kLatestMtimeKey = "last_known_latest_mtime";
constexpr std::string_view kGitCommitKey = "last_git_commit";
constexpr std::string_view kSummaryKey = "scanned_files_summary";
}  // namespace

LastScan LastScan::read(storage::Repository& repository) {
  LastScan last;
  StalenessInputs& s = last.staleness;
  // Both the read and the entry must be present; otherwise the default stays.
  if (auto v = repository.get_metadata(kLatestMtimeKey); v && *v) s.last_known_latest_mtime = parse_stored_mtime(**v);
  // A stored empty commit is treated like no commit.
  if (auto v = repository.get_metadata(kGitCommitKey); v && *v && !(*v)->empty()) s.last_git_commit = std::move(**v);
  // A zero or negative scan time is left unset.
  if (auto v = repository.last_scan_time(); v && *v && **v > 0) s.last_scan_time = static_cast<std::uint64_t>(**v);
  if (auto v = repository.get_metadata(kSummaryKey); v && *v) last.summary = std::move(**v);
  return last;
}

qorra_core::AtlasResult<std::optional<std::int64_t>> Atlas::last_scan_time() { return repository_.last_scan_time(); }

std::string LastScan::watch_baseline() const {
  return qorra_atlas::watch_baseline(summary.value_or(""), staleness.last_known_latest_mtime);
}

std::string watch_baseline(std::string_view summary, std::uint64_t newest_mtime) {
  // For example, summary "abc" and time 1700 give "abc\n1700"; an absent summary gives "\n1700".
  return fmt::format("{}\n{}", summary, newest_mtime);
}

qorra_core::AtlasResult<void> record_last_scan(storage::Repository& repository, const std::filesystem::path& root,
                                               std::uint64_t newest_mtime, std::string_view summary) {
  if (auto r = repository.set_metadata(kLatestMtimeKey, std::to_string(newest_mtime)); !r) return r;
  // When git gives no commit, the stored commit is not overwritten.
  if (auto commit = git_head_commit(root)) {
    if (auto r = repository.set_metadata(kGitCommitKey, *commit); !r) return r;
  }
  return repository.set_metadata(kSummaryKey, summary);
}

std::string record_settings(const qorra_core::AtlasConfig& atlas) {
  // The size limit and the interpreter version this was built against, joined by a space. A change
  // in either one changes the text.
  return fmt::format("{} {}", atlas.max_file_size, PY_VERSION);
}

}  // namespace qorra_atlas
