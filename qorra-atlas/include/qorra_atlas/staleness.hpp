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

// Visits every file the scan indexes (walked and allowed), in walk order,
// with each file's modification time in whole seconds since the epoch
// (negative: before it). The visitor returns false to stop the walk.
using ProbeFileVisitor = std::function<bool(const std::filesystem::path&, std::int64_t mtime_secs)>;
using ProbeWalk = std::function<void(const ProbeFileVisitor& visit)>;

// How the gate looks at the project's files.
struct FileProbe {
  FileProbe() = default;
  FileProbe(ProbeWalk w) : walk(std::move(w)) {}  // NOLINT: a walk alone is a probe

  // When set and true, nothing the walk would see changed since a walk that
  // found the index current (change notifications vouch for it): no walk.
  std::function<bool()> unchanged;
  ProbeWalk walk;
  // When set, asked after a walk that reached its end: whether the walked
  // files are exactly those the last scan recorded, unchanged. A walk that
  // failed gives no evidence of change (true).
  std::function<bool()> matches_summary;
};

struct ProbeFinding {
  std::optional<std::uint64_t> newer;  // the first file newer than the threshold: its time
  bool files_changed = false;          // added, removed, renamed or changed files
};

// The newer-file probe and the comparison with the last scan's summary. The
// walk always runs to its end (or to the first newer file): on a large tree
// as on a small one, every change is seen.
ProbeFinding probe_files(const FileProbe& probe, std::uint64_t threshold);

StalenessVerdict check_staleness(const StalenessInputs& inputs, const std::filesystem::path& root,
                                 std::uint64_t max_age_secs, const FileProbe& probe);

// Parses a stored "last_known_latest_mtime": unsigned decimal, optional '+';
// anything else (empty, signed, non-digit, overflow) gives 0.
std::uint64_t parse_stored_mtime(std::string_view text);

}  // namespace qorra_atlas
