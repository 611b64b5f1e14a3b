// The internal-import lookup backed by the project's own code index.
//
// An AtlasClient answers "does the project have this module?" by searching
// the project's Atlas, which it opens at the first lookup that needs it and
// keeps (a failed open is tried again next time). Answers are cached per
// module text for `cache_ttl`; a circuit breaker stops searching a failing
// index for `recovery_timeout` after `failure_threshold` failures. When the
// index cannot answer, the client lets the import through (fail open) or
// returns PolicyError with config_path "atlas" (fail closed).
//
// Log events: WARN "Atlas circuit breaker open, allowing {module}" and
// "... treating {module} as unavailable", ERROR "Atlas query failed for
// {module}: {error}" (target qorra_firewall::atlas).
//
// Ownership and threading: shared by reference counting. A search may rescan
// the project, which runs Python code (the parser goes through `ast`), and
// Python may switch threads or run a signal handler in between. So no lock of
// the client is held across a search: the index is checked out for the search
// and handed back afterwards. A lookup from another thread that finds it
// checked out waits for it with the interpreter lock released; a lookup that
// re-enters from the thread holding it treats the index as unavailable. The
// cache and breaker state have locks of their own, each taken for one read
// or one update. Everything here needs the interpreter lock when the index is
// the real Atlas.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "qorra_atlas/records.hpp"
#include "qorra_core/error.hpp"
#include "qorra_firewall/internal_lookup.hpp"
#include "qorra_firewall/policy.hpp"

namespace qorra_firewall {

enum class CircuitState : std::uint8_t { Closed = 0, Open = 1, HalfOpen = 2 };

// What the client asks of the project's index.
class IndexSearcher {
 public:
  virtual ~IndexSearcher() = default;
  virtual qorra_core::AtlasResult<std::vector<qorra_atlas::Artifact>> search(std::string_view query,
                                                                             std::uint64_t limit) = 0;
};

// Opens the index of the project at a root. Called lazily, outside every lock.
using IndexOpener =
    std::function<qorra_core::AtlasResult<std::unique_ptr<IndexSearcher>>(const std::filesystem::path& project_root)>;

// The project's Atlas (Atlas::create on the root, then Atlas::search).
IndexOpener atlas_index_opener();

using LookupClock = std::chrono::steady_clock;

struct AtlasClientOptions {
  // The project searched, how long answers stay cached, and the failure policy.
  InternalLookupSettings settings;
  std::uint64_t failure_threshold = 5;
  LookupClock::duration recovery_timeout = std::chrono::seconds(30);
  // Empty: atlas_index_opener().
  IndexOpener open_index;
  // Empty: LookupClock::now.
  std::function<LookupClock::time_point()> now;
};

class AtlasClient final : public InternalImportLookup {
 public:
  explicit AtlasClient(AtlasClientOptions options);
  AtlasClient(const AtlasClient&) = delete;
  AtlasClient& operator=(const AtlasClient&) = delete;

  // A client for the project at `project_root` with the policy's `atlas`
  // settings: a relative db_path lies in <project_root>/.qorra/, so the
  // default searches that project, never the process's working directory.
  static std::shared_ptr<AtlasClient> for_project(const std::filesystem::path& project_root,
                                                  const policy::AtlasConfig& atlas);

  std::expected<ValidationOutcome, FirewallError> check_internal_import(std::string_view module) override;

  const std::filesystem::path& project_root() const { return settings_.project_root; }
  CircuitState circuit_state() const;
  std::uint64_t failure_count() const { return failure_count_.load(); }

 private:
  struct CacheEntry {
    bool exists = false;
    std::vector<std::string> suggestions;
    LookupClock::time_point cached_at;
  };
  // Why a search gave no answer: the index's error, or (none) the index was
  // checked out by a lookup further up this thread's stack.
  struct SearchFailure {
    std::optional<qorra_core::AtlasError> error;
  };
  using SearchResult = std::expected<std::vector<qorra_atlas::Artifact>, SearchFailure>;

  std::optional<CacheEntry> fresh_entry(std::string_view module) const;
  void store_answer(std::string_view module, bool exists);
  void store_suggestions(std::string_view module, const std::vector<std::string>& suggestions);

  std::expected<bool, FirewallError> query_existence(std::string_view module);
  std::expected<ValidationOutcome, FirewallError> query_failed(std::string_view module, FirewallError error);
  ValidationOutcome not_found(std::string_view module);

  // Checks the index out, opening it if needed, searches with no lock held,
  // hands it back, and records the answer in the breaker.
  SearchResult search_index(std::string_view query, std::uint64_t limit);
  std::optional<std::unique_ptr<IndexSearcher>> check_out_index();
  void hand_back_index(std::unique_ptr<IndexSearcher> index);

  bool breaker_open() const;
  void record_failure();
  void record_success();

  InternalLookupSettings settings_;
  std::uint64_t failure_threshold_;
  LookupClock::duration recovery_timeout_;
  IndexOpener open_index_;
  std::function<LookupClock::time_point()> now_;

  // The lazily opened index and who holds it.
  std::mutex index_mutex_;
  std::condition_variable index_returned_;
  std::unique_ptr<IndexSearcher> index_;
  bool index_checked_out_ = false;
  std::thread::id index_holder_;

  mutable std::shared_mutex state_mutex_;
  CircuitState state_ = CircuitState::Closed;
  std::atomic<std::uint64_t> failure_count_{0};
  mutable std::shared_mutex last_failure_mutex_;
  std::optional<LookupClock::time_point> last_failure_;

  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  mutable std::shared_mutex cache_mutex_;
  std::unordered_map<std::string, CacheEntry, StringHash, std::equal_to<>> cache_;
};

}  // namespace qorra_firewall
