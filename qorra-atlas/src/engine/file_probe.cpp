// The staleness gate's look at the project's files: while the change
// notifications of the last walk vouch that nothing changed, no walk at all;
// otherwise one walk of exactly the files a scan indexes (same walker, ignore
// rules, size limit and access check), each checked against the recorded
// newest time and folded into a summary compared with the last scan's.
//
// On a large tree the per-file rules cost more than the walk itself, so when
// nothing could log from them (DEBUG off, every denied_file_pattern valid)
// the walk only lists the files and the rules are applied on several threads
// afterwards. Those threads touch no Python object and log nothing.
#include <algorithm>
#include <memory>
#include <thread>

#include "file_summary.hpp"
#include "file_watch.hpp"
#include "last_scan.hpp"
#include "qorra_atlas/atlas.hpp"
#include "qorra_atlas/scanner/glob.hpp"
#include "qorra_atlas/scanner/walker.hpp"
#include "qorra_atlas/staleness.hpp"
#include "qorra_core/logging.hpp"

namespace qorra_atlas {
namespace fs = std::filesystem;
using qorra_core::AtlasResult;

namespace {
constexpr const char* kTarget = "qorra_atlas::staleness";
// Below this many files the threads cost more than they save.
constexpr std::size_t kParallelFromFiles = 2000;
constexpr unsigned kMaxThreads = 8;

struct ProbeState {
  std::optional<std::string> summary;  // the last scan's
  std::string baseline;                // what a matching walk lets the watches vouch for
  bool matches = true;
};

bool all_valid(const std::vector<std::string>& patterns) {
  return std::ranges::all_of(patterns, [](const std::string& p) { return scanner::GlobPattern::compile(p).has_value(); });
}
}  // namespace

FileWatch& Atlas::file_watch() {
  if (!watch_) watch_ = std::make_shared<FileWatch>(root_);
  return *watch_;
}

FileProbe Atlas::file_probe(const LastScan& last) {
  auto state = std::make_shared<ProbeState>();
  if (last.summary) {
    state->summary = *last.summary;
    state->baseline = last.watch_baseline();
  }
  FileWatch& watch = file_watch();
  FileProbe probe;
  probe.unchanged = [state, &watch] { return state->summary && watch.quiet(state->baseline); };
  probe.walk = [this, state, &watch](const ProbeFileVisitor& visit) {
    watch.begin();
    auto config = scanner::walker_config_for(root_, config_.atlas);
    if (!config) {
      watch.abandon();
      return;  // no evidence of change
    }
    std::optional<std::int64_t> walk_start;
    if (state->summary) walk_start = FileSummary::walk_start_of(*state->summary);
    const auto may_read = [this](const fs::path& path) { return may_open(path); };
    const auto new_summary = [&] { return FileSummary(root_.native(), *walk_start, may_read); };
    std::optional<FileSummary> current;
    if (walk_start) current.emplace(new_summary());

    const bool judge_later = !qorra_core::logging::level_may_be_enabled(qorra_core::logging::Level::Debug) &&
                             all_valid(config_.security.denied_file_patterns);
    std::vector<scanner::WalkedFile> listed;
    bool stopped = false;
    scanner::WalkCallbacks callbacks;
    callbacks.report_found = false;  // the probe is not a listing
    callbacks.caller_applies_filter = judge_later;
    callbacks.on_directory = [&watch](const std::string& dir) { watch.watch_directory(dir); };
    callbacks.on_file = [&](const scanner::WalkedFile& file) {
      if (judge_later) {
        listed.push_back(file);
        return scanner::WalkControl::Continue;
      }
      // The text rules only, as the scan's summary: resolving every link
      // here would cost more than the whole rest of a search.
      if (!is_path_allowed(file.path)) return scanner::WalkControl::Continue;
      watch.note_file(file);
      if (current) current->add(file);
      if (visit(file.path, file.identity.mtime_secs())) return scanner::WalkControl::Continue;
      stopped = true;
      return scanner::WalkControl::Stop;
    };
    auto walked = scanner::walk_python_files_each(*config, callbacks);
    if (walked && judge_later) {
      // The ignore filter and the access rules, then the summary, in slices
      // of the list; the newest-time check and the watch's notes after, in
      // walk order.
      std::vector<char> kept(listed.size(), 0);
      const unsigned threads =
          listed.size() < kParallelFromFiles ? 1u : std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
      std::vector<std::optional<FileSummary>> parts(threads);
      const auto judge = [&](unsigned part) {
        if (current) parts[part].emplace(new_summary());
        const std::size_t begin = listed.size() * part / threads;
        const std::size_t end = listed.size() * (part + 1) / threads;
        for (std::size_t i = begin; i < end; ++i) {
          const scanner::WalkedFile& file = listed[i];
          if (config->filter.is_ignored(file.path) || !is_path_allowed(file.path)) continue;
          kept[i] = 1;
          if (parts[part]) parts[part]->add(file);
        }
      };
      {
        std::vector<std::jthread> workers;
        for (unsigned part = 1; part < threads; ++part) workers.emplace_back(judge, part);
        judge(0);
      }
      if (current) {
        for (const auto& part : parts) current->merge(*part);
      }
      for (std::size_t i = 0; i < listed.size() && !stopped; ++i) {
        if (!kept[i]) continue;
        watch.note_file(listed[i]);
        if (!visit(listed[i].path, listed[i].identity.mtime_secs())) stopped = true;
      }
    }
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
