// The staleness gate's look at the project's files: while the change
// notifications of the last walk vouch that nothing changed, no walk at all;
// otherwise one walk of exactly the files a scan indexes (same walker, ignore
// rules, size limit and access check), each checked against the recorded
// newest time and folded into a summary compared with the last scan's.
#include <memory>

#include "file_summary.hpp"
#include "file_watch.hpp"
#include "qorra_atlas/atlas.hpp"
#include "qorra_atlas/scanner/walker.hpp"
#include "qorra_atlas/staleness.hpp"
#include "qorra_core/logging.hpp"

namespace qorra_atlas {
using qorra_core::AtlasResult;

AtlasResult<scanner::WalkerConfig> make_walker_config(const Atlas& atlas);

namespace {
constexpr const char* kTarget = "qorra_atlas::staleness";

struct ProbeState {
  std::optional<std::string> summary;  // the last scan's
  std::string baseline;                // what a matching walk lets the watches vouch for
  bool matches = true;
};

}  // namespace

FileWatch& Atlas::file_watch() {
  if (!watch_) watch_ = std::make_shared<FileWatch>(root_);
  return *watch_;
}

FileProbe Atlas::file_probe(std::uint64_t threshold) {
  auto state = std::make_shared<ProbeState>();
  if (auto stored = repository_.get_metadata(kFileSummaryKey); stored && *stored) {
    state->summary = std::move(**stored);
    state->baseline = watch_baseline(*state->summary, threshold);
  }
  FileWatch& watch = file_watch();
  FileProbe probe;
  probe.unchanged = [state, &watch] { return state->summary && watch.quiet(state->baseline); };
  probe.walk = [this, state, &watch](const ProbeFileVisitor& visit) {
    watch.begin();
    auto config = make_walker_config(*this);
    if (!config) {
      watch.abandon();
      return;  // no evidence of change
    }
    std::optional<FileSummary> current;
    if (state->summary) {
      if (auto start = FileSummary::walk_start_of(*state->summary)) {
        current.emplace(root_.native(), *start, [this](const std::filesystem::path& path) { return may_open(path); });
      }
    }
    bool stopped = false;
    scanner::WalkCallbacks callbacks;
    callbacks.report_found = false;  // the probe is not a listing
    callbacks.on_directory = [&watch](const std::string& dir) { watch.watch_directory(dir); };
    callbacks.on_file = [&](const scanner::WalkedFile& file) {
      // The text rules only, as the scan's summary: resolving every link
      // here would cost more than the whole rest of a search.
      if (!is_path_allowed(file.path)) return scanner::WalkControl::Continue;
      watch.note_file(file);
      if (current) current->add(file);
      if (visit(file.path, file.mtime_secs)) return scanner::WalkControl::Continue;
      stopped = true;
      return scanner::WalkControl::Stop;
    };
    auto walked = scanner::walk_python_files_each(*config, callbacks);
    if (!walked || stopped) {
      watch.abandon();
      return;  // a failed walk is no evidence; a newer file already decided
    }
    if (!current) {
      QORRA_DEBUG(kTarget, "No file summary recorded by the last scan");
      state->matches = false;
    } else {
      state->matches = current->text() == *state->summary;
    }
    if (state->matches) {
      watch.settle(state->baseline);
    } else {
      watch.abandon();
    }
  };
  probe.matches_summary = [state] { return state->matches; };
  return probe;
}

}  // namespace qorra_atlas
