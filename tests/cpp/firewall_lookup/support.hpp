// Shared pieces of the lookup tests: a scripted index that records every
// search, a clock the test moves by hand, and log lines read back from
// standard error.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qorra_firewall/atlas_lookup.hpp"

namespace lookup_test {

using qorra_atlas::Artifact;
using qorra_core::AtlasError;
using qorra_core::AtlasResult;
using qorra_firewall::AtlasClient;
using qorra_firewall::AtlasClientOptions;
using qorra_firewall::CircuitState;
using qorra_firewall::FirewallError;
using qorra_firewall::IndexSearcher;
using qorra_firewall::LookupClock;
using qorra_firewall::ValidationOutcome;

Artifact artifact(std::string qualified_name, std::string module_path);

struct Search {
  std::string query;
  std::uint64_t limit;
  bool operator==(const Search&) const = default;
};

// What the scripted index knows; shared by the test and the index it opens.
struct IndexScript {
  // Answers a search; by default nothing is found.
  std::function<AtlasResult<std::vector<Artifact>>(const Search&)> answer = [](const Search&) {
    return AtlasResult<std::vector<Artifact>>(std::vector<Artifact>{});
  };
  bool fail_open = false;  // opening the index fails
  int opens = 0;
  std::vector<Search> searches;
};

class ScriptedIndex final : public IndexSearcher {
 public:
  explicit ScriptedIndex(std::shared_ptr<IndexScript> script) : script_(std::move(script)) {}
  AtlasResult<std::vector<Artifact>> search(std::string_view query, std::uint64_t limit) override {
    Search s{std::string(query), limit};
    script_->searches.push_back(s);
    return script_->answer(s);
  }

 private:
  std::shared_ptr<IndexScript> script_;
};

struct ManualClock {
  LookupClock::time_point now = LookupClock::time_point{} + std::chrono::hours(1);
  void advance(LookupClock::duration d) { now += d; }
};

// A client over a scripted index and a manual clock: cache 60 s, breaker of
// 3 failures and 30 s recovery.
struct ClientRig {
  explicit ClientRig(bool fail_open, std::uint64_t failure_threshold = 3);

  std::shared_ptr<IndexScript> script = std::make_shared<IndexScript>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<AtlasClient> client;
};

inline constexpr auto kTtl = std::chrono::seconds(60);
inline constexpr auto kRecovery = std::chrono::seconds(30);

AtlasResult<std::vector<Artifact>> found(std::vector<Artifact> artifacts);
AtlasResult<std::vector<Artifact>> search_error();

// Standard error with colours removed, between start() and finish().
class LogCapture {
 public:
  void start();
  std::string finish();
};

}  // namespace lookup_test
