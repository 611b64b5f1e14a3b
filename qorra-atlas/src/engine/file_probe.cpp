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

// One walk of the probe, visiting each file the scan would index and folding
// it into a summary made like the last scan's.
class ProbeWalker {
 public:
  ProbeWalker(const Atlas& atlas, FileWatch& watch, ProbeState& state) : atlas_(atlas), watch_(watch), state_(state) {}

  void run(const ProbeFileVisitor& visit) {
    watch_.begin();
    auto config = scanner::walker_config_for(atlas_.root(), atlas_.config().atlas);
    if (!config) {
      watch_.abandon();
      return;  // no evidence of change
    }
    if (state_.summary) walk_start_ = FileSummary::walk_start_of(*state_.summary);
    if (walk_start_) current_.emplace(new_summary());
    judge_later_ = !qorra_core::logging::level_may_be_enabled(qorra_core::logging::Level::Debug) &&
                   all_valid(atlas_.config().security.denied_file_patterns);
    scanner::WalkCallbacks callbacks;
    callbacks.report_found = false;  // the probe is not a listing
    callbacks.caller_applies_filter = judge_later_;
    callbacks.on_directory = [this](const std::string& dir) { watch_.watch_directory(dir); };
    callbacks.on_file = [&](const scanner::WalkedFile& file) { return on_file(file, visit); };
    auto walked = scanner::walk_python_files_each(*config, callbacks);
    if (walked && judge_later_) visit_listed(*config, visit);
    if (!walked || stopped_) {
      watch_.abandon();
      return;  // a failed walk is no evidence; a newer file already decided
    }
    settle();
  }

 private:
  FileSummary new_summary() const {
    return FileSummary(atlas_.root().native(), *walk_start_,
                       [this](const fs::path& path) { return atlas_.may_open(path); });
  }

  scanner::WalkControl on_file(const scanner::WalkedFile& file, const ProbeFileVisitor& visit) {
    if (judge_later_) {
      listed_.push_back(file);
      return scanner::WalkControl::Continue;
    }
    // The text rules only, as the scan's summary: resolving every link
    // here would cost more than the whole rest of a search.
    if (!atlas_.is_path_allowed(file.path)) return scanner::WalkControl::Continue;
    watch_.note_file(file);
    if (current_) current_->add(file);
    if (visit(file.path, file.identity.mtime_secs())) return scanner::WalkControl::Continue;
    stopped_ = true;
    return scanner::WalkControl::Stop;
  }

  // The ignore filter and the access rules, then the summary, in slices of
  // the list; the newest-time check and the watch's notes after, in walk order.
  void visit_listed(const scanner::WalkerConfig& config, const ProbeFileVisitor& visit) {
    const std::vector<char> kept = judge_listed(config);
    for (std::size_t i = 0; i < listed_.size() && !stopped_; ++i) {
      if (!kept[i]) continue;
      watch_.note_file(listed_[i]);
      if (!visit(listed_[i].path, listed_[i].identity.mtime_secs())) stopped_ = true;
    }
  }

  std::vector<char> judge_listed(const scanner::WalkerConfig& config) {
    std::vector<char> kept(listed_.size(), 0);
    const unsigned threads =
        listed_.size() < kParallelFromFiles ? 1u : std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
    std::vector<std::optional<FileSummary>> parts(threads);
    const auto judge = [&](unsigned part) {
      if (current_) parts[part].emplace(new_summary());
      const std::size_t begin = listed_.size() * part / threads;
      const std::size_t end = listed_.size() * (part + 1) / threads;
      for (std::size_t i = begin; i < end; ++i) {
        const scanner::WalkedFile& file = listed_[i];
        if (config.filter.is_ignored(file.path) || !atlas_.is_path_allowed(file.path)) continue;
        kept[i] = 1;
        if (parts[part]) parts[part]->add(file);
      }
    };
    {
      std::vector<std::jthread> workers;
      for (unsigned part = 1; part < threads; ++part) workers.emplace_back(judge, part);
      judge(0);
    }
    if (current_) {
      for (const auto& part : parts) current_->merge(*part);
    }
    return kept;
  }

  // A walk that reached its end: whether it saw what the last scan recorded.
  void settle() {
    if (!current_) {
      QORRA_DEBUG(kTarget, "No file summary recorded by the last scan");
      state_.matches = false;
    } else {
      state_.matches = current_->text() == *state_.summary;
    }
    if (state_.matches) {
      watch_.settle(state_.baseline);
    } else {
      watch_.abandon();
    }
  }

  const Atlas& atlas_;
  FileWatch& watch_;
  ProbeState& state_;
  std::optional<std::int64_t> walk_start_;
  std::optional<FileSummary> current_;
  bool judge_later_ = false;
  std::vector<scanner::WalkedFile> listed_;
  bool stopped_ = false;
};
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
  probe.walk = [this, state, &watch](const ProbeFileVisitor& visit) { ProbeWalker(*this, watch, *state).run(visit); };
  probe.matches_summary = [state] { return state->matches; };
  return probe;
}

}  // namespace qorra_atlas
