// Where an index-backed check of the project's own imports plugs into the
// validator.
//
// The validator refers every import path under the policy's internal prefixes
// to an InternalImportLookup when it has one, and answers Unknown when it has
// none (a firewall made from Python has none).
//
// Threading and re-entrancy: answering may search the project's index, and a
// search may rescan the project, which calls back into the Python interpreter
// (and so may run arbitrary Python code, including code that uses this very
// firewall). An implementation therefore must not hold any lock of its own
// across the index call: take it only around reads and updates of its cache
// and breaker state, and release it before searching. The validator holds no
// lock while calling.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string_view>

#include "qorra_firewall/error.hpp"
#include "qorra_firewall/outcome.hpp"
#include "qorra_firewall/policy.hpp"

namespace qorra_firewall {

class InternalImportLookup {
 public:
  virtual ~InternalImportLookup() = default;

  // Judges one whole import path (e.g. "app.models.user"): Allowed when the
  // project has such a module, Blocked carrying InternalNotFound (with
  // suggestions) when it has not, or an error (PolicyError with config_path
  // "atlas") when the index cannot answer and the lookup fails closed.
  virtual std::expected<ValidationOutcome, FirewallError> check_internal_import(std::string_view module) = 0;
};

// What an index-backed lookup needs to know, resolved against the project.
struct InternalLookupSettings {
  // The project whose index is searched.
  std::filesystem::path project_root;
  std::chrono::seconds cache_ttl{300};
  bool fail_open = true;
};

// Resolves the policy's `atlas` block for the project at `project_root`. A
// relative `db_path` (the default "atlas.sqlite" among them) is taken inside
// `<project_root>/.qorra/`, never relative to the process's working directory;
// the index's project is the parent of the directory holding the database, so
// the default gives `project_root` itself and an absolute
// /srv/app/.qorra/atlas.sqlite gives /srv/app.
InternalLookupSettings internal_lookup_settings(const std::filesystem::path& project_root,
                                                const policy::AtlasConfig& atlas);

}  // namespace qorra_firewall
