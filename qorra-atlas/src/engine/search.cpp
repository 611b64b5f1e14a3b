// The staleness gate and the searches that pass it: artifact search, feature
// search and span search.
#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_map>

#include "qorra_atlas/atlas.hpp"
#include "qorra_atlas/scanner/walker.hpp"
#include "qorra_atlas/span_scoring.hpp"
#include "qorra_atlas/storage/caller_lookup.hpp"
#include "qorra_atlas/staleness.hpp"
#include "qorra_core/logging.hpp"
#include "qorra_core/utf8.hpp"
#include "last_scan.hpp"
#include "scan_lock.hpp"

namespace qorra_atlas {
namespace fs = std::filesystem;
using qorra_core::AtlasError;
using qorra_core::AtlasResult;

namespace {
constexpr const char* kTarget = "qorra_atlas";

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

std::int64_t repository_limit(std::uint64_t limit) {
  // The repository takes a signed limit; anything beyond its range means "all".
  return limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? -1
             : static_cast<std::int64_t>(limit);
}


}  // namespace

AtlasResult<void> Atlas::ensure_indexed() {
  qorra_core::logging::Span span(kTarget, "ensure_indexed");
  if (!config_.atlas.auto_scan_on_first_search) {
    QORRA_DEBUG(kTarget, "auto_scan_on_first_search disabled, skipping staleness check");
    return {};
  }
  // One scan at a time: when another process is rescanning, its fresh index
  // is what this search wants, so wait for it rather than scan beside it
  // (which would only fail on the database's write lock), and judge the
  // index again once a scan has committed.
  const fs::path lock_path = scan_lock_path(db_path());
  // Before the lock, so a scan's log is checkpointed once the lock is released.
  const auto checkpoint_after_lock = repository_.hold_checkpoints();
  for (;;) {
    const ScanStamp seen = ScanLock::stamp(lock_path);
    auto stale = needs_rescan();
    if (!stale) return std::unexpected(std::move(stale.error()));
    if (!*stale) return {};
    bool waited = false;
    auto lock = ScanLock::acquire(lock_path, waited, &seen);
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (lock->state() == ScanLock::State::Overtaken) continue;
    auto scanned = scan_locked();
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    lock->mark_committed();
    return {};
  }
}

AtlasResult<bool> Atlas::needs_rescan() {
  const LastScan last = LastScan::read(repository_);
  const StalenessInputs& inputs = last.staleness;
  // Only "none at all" matters here; counting every row would cost more
  // than the rest of the gate on a large index.
  auto any = repository_.has_artifacts();
  if (!any) return std::unexpected(std::move(any.error()));

  bool rescan = false;
  if (!*any && inputs.last_scan_time == 0) {
    QORRA_INFO(kTarget, "Index is empty, performing initial scan (zero-config mode)");
    rescan = true;
  } else {
    const StalenessVerdict verdict = check_staleness(inputs, root_, kMaxIndexAgeSecs, file_probe(last));
    if (std::holds_alternative<NoPreviousScan>(verdict)) {
      QORRA_INFO(kTarget, "No previous scan found, performing full scan");
      rescan = true;
    } else if (const auto* git = std::get_if<GitHeadChanged>(&verdict)) {
      QORRA_INFO(kTarget, "Git HEAD changed, rescanning", {"old_head", git->old_head}, {"new_head", git->new_head});
      rescan = true;
    } else if (std::holds_alternative<FilesModified>(verdict)) {
      QORRA_INFO(kTarget, "File modifications detected, rescanning");
      rescan = true;
    } else if (const auto* age = std::get_if<MaxAgeExceeded>(&verdict)) {
      QORRA_INFO(kTarget, "Index exceeded max age, rescanning", {"age_secs", age->age_secs},
                 {"max_secs", age->max_secs});
      rescan = true;
    } else {
      QORRA_DEBUG(kTarget, "Index is fresh, no scan needed");
    }
  }
  return rescan;
}

AtlasResult<std::vector<Artifact>> Atlas::search(std::string_view query, std::uint64_t limit) {
  qorra_core::logging::Span span(kTarget, "search", {{"query", query}, {"limit", limit}});
  // Matching the names needs only memory and the gate only the file system:
  // the match starts now and is used if the gate finds the index current.
  auto early = repository_.start_name_match(query, repository_limit(limit));
  if (auto gate = ensure_indexed(); !gate) return std::unexpected(std::move(gate.error()));
  QORRA_DEBUG(kTarget, "Searching artifacts", {"query", query}, {"limit", limit});
  auto found = repository_.search(query, repository_limit(limit), early);
  if (!found) return std::unexpected(std::move(found.error()));
  std::erase_if(*found, [this](const Artifact& a) { return !is_path_allowed(root_ / a.file_path); });
  return found;
}

AtlasResult<std::vector<Artifact>> Atlas::search_by_feature(std::string_view feature) {
  qorra_core::logging::Span span(kTarget, "search_by_feature", {{"feature", feature}});
  if (auto gate = ensure_indexed(); !gate) return std::unexpected(std::move(gate.error()));
  QORRA_DEBUG(kTarget, "Searching by feature", {"feature", feature});
  auto found = repository_.artifacts_by_feature(feature);
  if (!found) return std::unexpected(std::move(found.error()));
  std::erase_if(*found, [this](const Artifact& a) { return !is_path_allowed(root_ / a.file_path); });
  return found;
}

AtlasResult<std::vector<SpanHit>> Atlas::search_spans(std::string_view query, std::uint64_t limit) {
  qorra_core::logging::Span span(kTarget, "search_spans", {{"query", query}, {"limit", limit}});
  auto hits = search_spans_inner(query, limit);
  if (!hits) QORRA_ERROR(kTarget, "", {"error", hits.error().to_string()});
  return hits;
}

namespace {

struct HitKey {
  std::string file;
  std::uint64_t line_start;
  std::uint64_t line_end;
  bool operator==(const HitKey&) const = default;
};
struct HitKeyHash {
  std::size_t operator()(const HitKey& k) const noexcept {
    std::size_t h = std::hash<std::string>{}(k.file);
    h ^= std::hash<std::uint64_t>{}(k.line_start) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<std::uint64_t>{}(k.line_end) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};

std::uint64_t clamp_line(std::int64_t line) { return line > 0 ? static_cast<std::uint64_t>(line) : 0; }

}  // namespace

AtlasResult<std::vector<SpanHit>> Atlas::search_spans_inner(std::string_view query, std::uint64_t limit) {
  // The query must be valid UTF-8 to be trimmed as text; the binding layer only
  // ever passes Python str, but an engine caller may not.
  const std::string trimmed(qorra_core::trim_unicode_whitespace(qorra_core::utf8_lossy(query)));
  if (trimmed.empty() || limit == 0) return std::vector<SpanHit>{};
  const std::uint64_t candidate_limit = saturating_mul(limit, 4);
  // As in search(): the names are matched while the gate looks at the files.
  auto early = repository_.start_name_match(query, repository_limit(candidate_limit));
  if (auto gate = ensure_indexed(); !gate) return std::unexpected(std::move(gate.error()));

  const std::string q = unicode_lower(query);
  auto candidates = repository_.search(query, repository_limit(candidate_limit), early);
  if (!candidates) return std::unexpected(std::move(candidates.error()));

  // The call-graph bonus needs the callers of a few candidates only: they
  // are looked up in the index rather than loading every call edge.
  std::optional<storage::CallerLookup> callers;
  if (looks_like_symbol(trimmed) && !candidates->empty()) {
    auto prepared = storage::CallerLookup::prepare(repository_);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    callers = std::move(*prepared);
  }

  std::unordered_map<HitKey, SpanHit, HitKeyHash> table;
  for (std::size_t i = 0; i < candidates->size(); ++i) {
    const Artifact& a = (*candidates)[i];
    if (!is_path_allowed(root_ / a.file_path)) continue;
    float points = artifact_points(a, q);
    if (callers && kind_takes_call_bonus(a.kind)) {
      auto direct = callers->direct_callers(a.qualified_name);
      if (!direct) return std::unexpected(std::move(direct.error()));
      // The bonus counts at most 10 direct and 20 transitive callers.
      auto transitive = callers->count_transitive_callers(a.qualified_name, 5, 20);
      if (!transitive) return std::unexpected(std::move(transitive.error()));
      points += call_graph_bonus((*direct)->size(), *transitive);
    }
    HitKey key{qorra_core::path_display(a.file_path), clamp_line(a.line_start), clamp_line(a.line_end)};
    auto [entry, inserted] = table.try_emplace(key);
    if (inserted) {
      entry->second.file_path = a.file_path;
      entry->second.line_start = key.line_start;
      entry->second.line_end = key.line_end;
      entry->second.kind = std::string(artifact_kind_text(a.kind));
      entry->second.evidence_type = EvidenceType::Artifact;
    }
    entry->second.score += points + 1.0f / static_cast<float>(i + 1);
  }

  // A project file that is not UTF-8 (a legacy encoding) or vanished since
  // the walk must not make every span search fail: it is passed over.
  auto grep_hits = grep_spans_in_span(query, saturating_mul(candidate_limit, 2), std::nullopt, true);
  if (!grep_hits) return std::unexpected(std::move(grep_hits.error()));
  for (std::size_t j = 0; j < grep_hits->size(); ++j) {
    const SpanHit& g = (*grep_hits)[j];
    const std::string file_text = qorra_core::path_display(g.file_path);
    float bonus = 0.5f * (1.0f / static_cast<float>(j + 2));
    if (unicode_lower(file_text).find(q) != std::string::npos) bonus += 0.25f;
    HitKey key{file_text, g.line_start, g.line_end};
    auto [entry, inserted] = table.try_emplace(key);
    if (inserted) {
      entry->second.file_path = g.file_path;
      entry->second.line_start = g.line_start;
      entry->second.line_end = g.line_end;
      entry->second.evidence_type = EvidenceType::Grep;
    }
    entry->second.score += bonus;
  }

  std::vector<SpanHit> ranked;
  ranked.reserve(table.size());
  for (auto& [key, hit] : table) ranked.push_back(std::move(hit));
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const SpanHit& a, const SpanHit& b) { return a.score > b.score; });

  // One stale or unreadable candidate (a file deleted, shortened or no longer
  // UTF-8 since the last scan) must not sink the whole search: its hit is
  // dropped and the next one takes its place.
  std::vector<SpanHit> out;
  for (auto& hit : ranked) {
    if (out.size() >= limit) break;
    const std::uint64_t first = hit.line_start > 2 ? hit.line_start - 2 : 1;
    const std::string file_text = qorra_core::path_display(hit.file_path);
    // The read keeps its own span, but a failure here is handled (the hit is
    // dropped with a WARN), so it is not logged as an ERROR of the read.
    auto snippet = [&] {
      qorra_core::logging::Span read_scope(
          kTarget, "read_span", {{"line_start", first}, {"line_end", hit.line_end + 2}, {"file_path", file_text}});
      return read_span_inner(file_text, first, hit.line_end + 2, 8192);
    }();
    if (!snippet) {
      QORRA_WARN(kTarget, "Dropping span hit whose snippet cannot be read", {"file", file_text},
                 {"error", snippet.error().to_string()});
      continue;
    }
    hit.snippet = std::move(*snippet);
    out.push_back(std::move(hit));
  }
  return out;
}

}  // namespace qorra_atlas
