/*
 * Decides whether a stored index is out of date by running checks in a fixed order: no earlier
 * scan, a moved git HEAD, a file newer than the last known newest mtime or a changed file set,
 * then age. The first check that fires is the verdict. The file checks come from caller-supplied
 * FileProbe callbacks, any of which may be empty.
 */
#include "qorra_atlas/staleness.hpp"

#include <chrono>

#include "qorra_atlas/git.hpp"
#include "qorra_core/logging.hpp"
#include "qorra_core/utf8.hpp"

namespace qorra_atlas {
namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "qorra_atlas::staleness";

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}
}  // namespace

// Reads an unsigned decimal with an optional leading '+'; empty text, any other character or a
// value past UINT64_MAX all give 0, so "+42" is 42 and "-5" is 0.
std::uint64_t parse_stored_mtime(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

ProbeFinding probe_files(const FileProbe& probe, std::uint64_t threshold) {
  if (probe.unchanged && probe.unchanged()) {
    QORRA_DEBUG(kTarget, "No file change reported since the last walk");
    return {};
  }
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t files_checked = 0;
  std::uint64_t newest_mtime = 0;
  ProbeFinding finding;
  if (probe.walk) {
    probe.walk([&](const fs::path& path, std::int64_t mtime_secs) {
      // Negative times are skipped and not counted as checked.
      if (mtime_secs < 0) return true;
      const auto mtime = static_cast<std::uint64_t>(mtime_secs);
      ++files_checked;
      if (mtime > newest_mtime) {
        newest_mtime = mtime;
        // Only a new maximum can pass the threshold, since the maximum stays at or below it until
        // exit; a time equal to the threshold is not newer, and returning false stops the walk.
        if (mtime > threshold) {
          QORRA_DEBUG(kTarget, "Found file newer than threshold, early exit",
                      {"path", qorra_core::path_display(path)}, {"mtime", mtime}, {"threshold", threshold});
          finding.newer = mtime;
          return false;
        }
      }
      return true;
    });
  }
  if (finding.newer) return finding;
  QORRA_DEBUG(kTarget, "mtime probe complete", {"files_checked", files_checked}, {"newest_mtime", newest_mtime},
              {"elapsed_ms", elapsed_ms(start)});
  // Reached only when no newer file was found; false unless the summary callback exists and
  // reports a mismatch.
  finding.files_changed = probe.matches_summary && !probe.matches_summary();
  return finding;
}

StalenessVerdict check_staleness(const StalenessInputs& inputs, const fs::path& root, std::uint64_t max_age_secs,
                                 const FileProbe& probe) {
  if (inputs.last_scan_time == 0) return NoPreviousScan{};

  if (inputs.last_git_commit) {
    // A HEAD that cannot be read falls through to the file checks rather than counting as a
    // change.
    if (auto current = git_head_commit(root); current && *current != *inputs.last_git_commit) {
      QORRA_DEBUG(kTarget, "Git HEAD changed", {"stored", *inputs.last_git_commit}, {"current", *current});
      return GitHeadChanged{*inputs.last_git_commit, std::move(*current)};
    }
  }

  const ProbeFinding finding = probe_files(probe, inputs.last_known_latest_mtime);
  if (finding.newer) {
    QORRA_DEBUG(kTarget, "File modified since last scan", {"newest", *finding.newer},
                {"last_known", inputs.last_known_latest_mtime});
    return FilesModified{};
  }
  if (finding.files_changed) {
    QORRA_DEBUG(kTarget, "Files added, removed or changed since last scan");
    return FilesModified{};
  }

  const auto now_secs = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  const std::uint64_t now = now_secs > 0 ? static_cast<std::uint64_t>(now_secs) : 0;
  // A clock before the epoch or behind the scan time gives age 0. Example: scan at 1000, now 4601,
  // max 3600 gives age 3601, which exceeds it; an age equal to the max is still fresh.
  const std::uint64_t age = now > inputs.last_scan_time ? now - inputs.last_scan_time : 0;
  if (age > max_age_secs) {
    QORRA_DEBUG(kTarget, "Index exceeded max age", {"age_secs", age}, {"max_secs", max_age_secs});
    return MaxAgeExceeded{age, max_age_secs};
  }
  return Fresh{};
}

}  // namespace qorra_atlas
