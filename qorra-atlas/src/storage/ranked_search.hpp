// The ranked name search as SQL: one statement over the whole table, or the
// same statement over ranges of ids, read on several connections at once and
// merged in the statement's order. Shared by the repository's .cpp files and
// their tests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qorra_atlas/records.hpp"
#include "qorra_atlas/storage/sqlite.hpp"
#include "qorra_core/error.hpp"

namespace qorra_atlas::storage::detail {

// Artifacts whose symbol name, qualified name, module path or file path is
// LIKE "%query%": exact symbol names first, then exact qualified names, then
// those two as prefixes, then the rest; by symbol name and id within each;
// at most `limit` (negative: all). Fails with the label of the failing step.
qorra_core::AtlasResult<std::vector<Artifact>> search_statement(Connection& connection, std::string_view query,
                                                                std::int64_t limit);

// What read_in_parts read: the rows search_statement gives for the table as
// each reader saw it, and the data_version each used reader read in the
// transaction its rows came from (readers[i] for every i below the size).
// When no connection has committed since (each of those readers' data_version
// unchanged), every part saw the same table, and the rows are its answer.
struct PartedRows {
  std::vector<std::int64_t> data_versions;
  std::vector<Artifact> artifacts;
};

// search_statement read by up to readers.size() connections at once, one
// range of ids each, each range on its own thread (the first on the caller's)
// and in its own read transaction. Ranges span at least `ids_per_part` ids, so
// a small table is read whole by the first reader. Nothing on any failure
// (the caller then runs the statement itself, which reports it).
std::optional<PartedRows> read_in_parts(std::span<Connection* const> readers, std::string_view query,
                                        std::int64_t limit, std::uint64_t ids_per_part);

}  // namespace qorra_atlas::storage::detail
