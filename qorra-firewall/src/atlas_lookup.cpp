/*
 * AtlasClient answers internal-import checks by searching the project's index, remembering each
 * answer for `cache_ttl`, and guarding the index with a circuit breaker. A check first consults
 * the cache, then `query_existence`, which goes through `search_index`: that checks out the one
 * shared index object (opening it on demand), searches with no lock held, hands it back and
 * records success or failure for the breaker. A not-found answer is completed with suggestions
 * from a second search on the last dotted segment, cached beside the answer. The cache, the index
 * slot and the breaker state each have their own mutex, and the failure count is atomic.
 */
#include "qorra_firewall/atlas_lookup.hpp"

#include <Python.h>

#include <fmt/format.h>

#include "qorra_atlas/atlas.hpp"
#include "qorra_core/logging.hpp"

namespace qorra_firewall {

namespace {

constexpr std::string_view kLogTarget = "qorra_firewall::atlas";

// Adapts an owned Atlas to the IndexSearcher interface so tests can substitute another searcher
// through the opener.
class AtlasSearcher final : public IndexSearcher {
 public:
  explicit AtlasSearcher(qorra_atlas::Atlas atlas) : atlas_(std::move(atlas)) {}
  qorra_core::AtlasResult<std::vector<qorra_atlas::Artifact>> search(std::string_view query,
                                                                     std::uint64_t limit) override {
    return atlas_.search(query, limit);
  }

 private:
  qorra_atlas::Atlas atlas_;
};

// The text after the last '.', the whole text without one: the symbol part
// of a dotted module, searched for similar names.
std::string_view last_segment(std::string_view module) {
  const std::size_t dot = module.rfind('.');
  return dot == std::string_view::npos ? module : module.substr(dot + 1);
}

// Whether this thread holds the interpreter lock (so must drop it to wait).
bool holds_interpreter_lock() { return Py_IsInitialized() != 0 && PyGILState_Check() != 0; }

}  // namespace

// The default opener, used when the options give none; a creation error is passed back unchanged.
IndexOpener atlas_index_opener() {
  return [](const std::filesystem::path& root) -> qorra_core::AtlasResult<std::unique_ptr<IndexSearcher>> {
    auto atlas = qorra_atlas::Atlas::create(root);
    if (!atlas) return std::unexpected(std::move(atlas.error()));
    return std::make_unique<AtlasSearcher>(std::move(*atlas));
  };
}

AtlasClient::AtlasClient(AtlasClientOptions options)
    : settings_(std::move(options.settings)),
      failure_threshold_(options.failure_threshold),
      recovery_timeout_(options.recovery_timeout),
      open_index_(options.open_index ? std::move(options.open_index) : atlas_index_opener()),
      now_(options.now ? std::move(options.now) : [] { return LookupClock::now(); }) {}

std::shared_ptr<AtlasClient> AtlasClient::for_project(const std::filesystem::path& project_root,
                                                      const policy::AtlasConfig& atlas) {
  AtlasClientOptions options;
  options.settings = internal_lookup_settings(project_root, atlas);
  return std::make_shared<AtlasClient>(std::move(options));
}

CircuitState AtlasClient::circuit_state() const {
  std::shared_lock lock(state_mutex_);
  return state_;
}

// ---- lookup ----

std::expected<ValidationOutcome, FirewallError> AtlasClient::check_internal_import(std::string_view module) {
  // A fresh cache hit answers without touching the index or the breaker.
  if (auto entry = fresh_entry(module)) {
    if (entry->exists) return ValidationOutcome::allowed();
    return not_found(module);
  }
  auto exists = query_existence(module);
  // Failures are never stored, so only real yes/no answers reach the cache.
  if (!exists) return query_failed(module, std::move(exists.error()));
  store_answer(module, *exists);
  if (*exists) return ValidationOutcome::allowed();
  return not_found(module);
}

std::expected<bool, FirewallError> AtlasClient::query_existence(std::string_view module) {
  // While the breaker is open the index is not searched at all: fail_open allows the import,
  // otherwise the lookup fails closed.
  if (breaker_open()) {
    if (settings_.fail_open) {
      QORRA_WARN(kLogTarget, fmt::format("Atlas circuit breaker open, allowing {}", module));
      return true;
    }
    QORRA_WARN(kLogTarget, fmt::format("Atlas circuit breaker open, treating {} as unavailable", module));
    return std::unexpected(FirewallError::policy_error("atlas", "Atlas circuit breaker open"));
  }
  SearchResult found = search_index(module, 1);
  if (!found) {
    // A failure with no engine error comes only from `check_out_index` refusing a nested checkout
    // on this thread.
    if (!found.error().error) {
      return std::unexpected(
          FirewallError::policy_error("atlas", "Atlas index is in use by a lookup further up this thread"));
    }
    return std::unexpected(FirewallError::policy_error("atlas", found.error().error->to_string()));
  }
  for (const qorra_atlas::Artifact& a : *found) {
    // A prefix test with limit 1: only the top hit counts, and "app.mod" is found by an artifact
    // whose module_path is "app.models".
    if (std::string_view(a.qualified_name).starts_with(module) || std::string_view(a.module_path).starts_with(module)) {
      return true;
    }
  }
  return false;
}

std::expected<ValidationOutcome, FirewallError> AtlasClient::query_failed(std::string_view module,
                                                                          FirewallError error) {
  QORRA_ERROR(kLogTarget, fmt::format("Atlas query failed for {}: {}", module, error.debug_string()));
  // Nothing is cached: the next lookup asks the index again.
  if (settings_.fail_open) return ValidationOutcome::allowed();
  return std::unexpected(std::move(error));
}

ValidationOutcome AtlasClient::not_found(std::string_view module) {
  std::vector<std::string> suggestions;
  // An empty cached list counts as no suggestions, so the index is searched again next time.
  auto entry = fresh_entry(module);
  if (entry && !entry->suggestions.empty()) {
    suggestions = std::move(entry->suggestions);
  } else {
    // Suggestions are a courtesy: a failure here never fails the lookup.
    if (!breaker_open()) {
      if (SearchResult found = search_index(last_segment(module), 5)) {
        suggestions.reserve(found->size());
        for (qorra_atlas::Artifact& a : *found) suggestions.push_back(std::move(a.qualified_name));
      }
    }
    // Only updates an entry `store_answer` already made; with no such entry the suggestions are
    // not kept.
    store_suggestions(module, suggestions);
  }
  return ValidationOutcome::blocked(FirewallError::internal_not_found(std::string(module), std::move(suggestions)));
}

// ---- cache ----

std::optional<AtlasClient::CacheEntry> AtlasClient::fresh_entry(std::string_view module) const {
  std::optional<CacheEntry> entry;
  {
    std::shared_lock lock(cache_mutex_);
    auto it = cache_.find(module);
    if (it == cache_.end()) return std::nullopt;
    entry = it->second;
  }
  // An expired entry stays in the map; it is just ignored until `store_answer` overwrites it.
  if (now_() - entry->cached_at >= settings_.cache_ttl) return std::nullopt;
  return entry;
}

void AtlasClient::store_answer(std::string_view module, bool exists) {
  CacheEntry entry{exists, {}, now_()};
  std::unique_lock lock(cache_mutex_);
  auto it = cache_.find(module);
  if (it != cache_.end()) {
    it->second = std::move(entry);
  } else {
    cache_.emplace(std::string(module), std::move(entry));
  }
}

void AtlasClient::store_suggestions(std::string_view module, const std::vector<std::string>& suggestions) {
  std::unique_lock lock(cache_mutex_);
  auto it = cache_.find(module);
  if (it != cache_.end()) it->second.suggestions = suggestions;
}

// ---- the index ----

AtlasClient::SearchResult AtlasClient::search_index(std::string_view query, std::uint64_t limit) {
  // No value means this thread already holds the index (a nested lookup); waiting would deadlock
  // on itself.
  auto checked_out = check_out_index();
  if (!checked_out) return std::unexpected(SearchFailure{});
  std::unique_ptr<IndexSearcher> index = std::move(*checked_out);

  qorra_core::AtlasResult<std::vector<qorra_atlas::Artifact>> found;
  // The slot is empty until an open succeeds, so each search retries opening after a failed one; a
  // null searcher counts as a failure.
  if (!index) {
    auto opened = open_index_(settings_.project_root);
    if (opened && *opened) {
      index = std::move(*opened);
    } else {
      // The engine's own reason is not shown: callers see one fixed text.
      found = std::unexpected(qorra_core::AtlasError::database("initialize", "Failed to initialize Atlas"));
    }
  }
  if (index) found = index->search(query, limit);
  // Handed back before the breaker is updated, so waiting threads can proceed; a failed open hands
  // back null.
  hand_back_index(std::move(index));

  if (found) {
    record_success();
    return std::move(*found);
  }
  record_failure();
  return std::unexpected(SearchFailure{std::move(found.error())});
}

std::optional<std::unique_ptr<IndexSearcher>> AtlasClient::check_out_index() {
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock lock(index_mutex_);
  if (index_checked_out_ && index_holder_ == me) return std::nullopt;
  if (index_checked_out_) {
    const auto returned = [this] { return !index_checked_out_; };
    // The holder's search may call into Python, so a waiter holding the interpreter lock must
    // release it or both threads stall.
    if (holds_interpreter_lock()) {
      // The holder may need the interpreter to finish its search.
      lock.unlock();
      PyThreadState* saved = PyEval_SaveThread();
      lock.lock();
      index_returned_.wait(lock, returned);
      index_checked_out_ = true;
      index_holder_ = me;
      std::unique_ptr<IndexSearcher> index = std::move(index_);
      // The mutex is dropped before retaking the interpreter lock, because that may block on a
      // thread that needs the mutex to hand the index back.
      lock.unlock();
      PyEval_RestoreThread(saved);
      return index;
    }
    index_returned_.wait(lock, returned);
  }
  index_checked_out_ = true;
  index_holder_ = me;
  // Moving out leaves the slot empty while checked out; `hand_back_index` refills it.
  return std::move(index_);
}

void AtlasClient::hand_back_index(std::unique_ptr<IndexSearcher> index) {
  {
    std::lock_guard lock(index_mutex_);
    // The slot is empty while checked out, so the returned object goes back; returning null leaves
    // it empty for the next open attempt.
    if (!index_) index_ = std::move(index);
    index_checked_out_ = false;
    index_holder_ = std::thread::id();
  }
  // Notified after the lock is released; one waiter is enough since only one can check the index
  // out.
  index_returned_.notify_one();
}

// ---- circuit breaker ----

bool AtlasClient::breaker_open() const {
  {
    std::shared_lock lock(state_mutex_);
    if (state_ != CircuitState::Open) return false;
  }
  std::optional<LookupClock::time_point> last;
  {
    std::shared_lock lock(last_failure_mutex_);
    last = last_failure_;
  }
  return last && now_() - *last < recovery_timeout_;
}

void AtlasClient::record_failure() {
  // Failures during the open window are not counted and do not extend it.
  if (breaker_open()) return;
  {
    std::unique_lock lock(state_mutex_);
    // After the window, a failure in Open moves to HalfOpen; the count was never reset, so it is
    // already at the threshold and reopens at once with a new failure time.
    if (state_ == CircuitState::Open) state_ = CircuitState::HalfOpen;
  }
  const std::uint64_t failures = failure_count_.fetch_add(1) + 1;
  {
    std::unique_lock lock(last_failure_mutex_);
    last_failure_ = now_();
  }
  // With a threshold of 5, the fifth failure since the last success opens the breaker.
  if (failures >= failure_threshold_) {
    std::unique_lock lock(state_mutex_);
    state_ = CircuitState::Open;
  }
}

void AtlasClient::record_success() {
  // A success resets the count and closes the breaker, except while the open window lasts.
  if (breaker_open()) return;
  failure_count_.store(0);
  std::unique_lock lock(state_mutex_);
  state_ = CircuitState::Closed;
}

}  // namespace qorra_firewall
