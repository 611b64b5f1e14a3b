// Whether the index still describes the project: the ordered checks of the
// staleness gate (previous scan, git HEAD, newer files, age).
//
// check_staleness never fails: every failure inside it counts as no evidence
// of change. It logs its details at DEBUG under qorra_atlas::staleness.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace qorra_atlas {

struct StalenessInputs {
  std::optional<std::string> last_git_commit;
  std::uint64_t last_scan_time = 0;  // 0: never scanned
  std::uint64_t last_known_latest_mtime = 0;
};

struct Fresh {};
struct NoPreviousScan {};
struct GitHeadChanged {
  std::string old_head;
  std::string new_head;
};
struct FilesModified {};
struct MaxAgeExceeded {
  std::uint64_t age_secs = 0;
  std::uint64_t max_secs = 0;
};
using StalenessVerdict = std::variant<Fresh, NoPreviousScan, GitHeadChanged, FilesModified, MaxAgeExceeded>;

inline constexpr std::uint64_t kMaxIndexAgeSecs = 3600;

// Visits the files whose modification times the last scan recorded, in walk
// order, with each file's modification time in whole seconds since the epoch
// (negative: before it). The visitor returns false to stop the walk; the walk
// also polls should_stop before each entry it looks at.
using ProbeFileVisitor = std::function<bool(const std::filesystem::path&, std::int64_t mtime_secs)>;
using ProbeWalk = std::function<void(const ProbeFileVisitor& visit, const std::function<bool()>& should_stop)>;

// The newer-file probe: the modification time (whole seconds) of the first
// visited file newer than `threshold`, or absent when none was found within
// the 50 ms budget.
std::optional<std::uint64_t> probe_newer_file(const ProbeWalk& walk, std::uint64_t threshold);

StalenessVerdict check_staleness(const StalenessInputs& inputs, const std::filesystem::path& root,
                                 std::uint64_t max_age_secs, const ProbeWalk& walk);

// Parses a stored "last_known_latest_mtime": unsigned decimal, optional '+';
// anything else (empty, signed, non-digit, overflow) gives 0.
std::uint64_t parse_stored_mtime(std::string_view text);

}  // namespace qorra_atlas
