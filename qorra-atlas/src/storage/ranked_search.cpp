#include "ranked_search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

#include "qorra_atlas/storage/repository.hpp"
#include "repository_internal.hpp"

namespace qorra_atlas::storage::detail {

using qorra_core::AtlasResult;

namespace {

constexpr std::string_view kMatch =
    "symbol_name LIKE ?1 OR qualified_name LIKE ?1 OR module_path LIKE ?1 OR file_path LIKE ?1";
constexpr std::string_view kRank =
    "CASE "
    "WHEN symbol_name = ?3 THEN 1 "
    "WHEN qualified_name = ?3 THEN 2 "
    "WHEN symbol_name LIKE ?3 || '%' THEN 3 "
    "WHEN qualified_name LIKE ?3 || '%' THEN 4 "
    "ELSE 5 END";

// After the 22 record columns (0 to 21), column 22 of a part's rows is its
// rank (kRank) and column 23 its id: with the symbol name, the whole ORDER BY
// key, so the parts can be merged exactly.
constexpr int kRankColumn = 22;
constexpr int kIdColumn = 23;

struct IdRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
};

struct RankedArtifact {
  std::int64_t rank = 0;
  std::int64_t id = 0;
  Artifact artifact;
};

struct Part {
  std::int64_t data_version = 0;
  std::vector<RankedArtifact> rows;
};

SqlResult<std::int64_t> data_version(Connection& connection) {
  return single_integer(connection, "PRAGMA data_version", "pragma");
}

// The smallest and largest id; nothing for an empty table.
SqlResult<std::optional<IdRange>> id_bounds(Connection& connection) {
  auto stmt = connection.prepare("SELECT min(id), max(id) FROM artifacts");
  QORRA_SQL_TRY(stmt);
  auto row = stmt->step();
  QORRA_SQL_TRY(row);
  if (!*row || stmt->column_is_null(0) || stmt->column_is_null(1)) return std::optional<IdRange>{};
  auto first = stmt->column_i64(0);
  QORRA_SQL_TRY(first);
  auto last = stmt->column_i64(1);
  QORRA_SQL_TRY(last);
  return std::optional<IdRange>{IdRange{*first, *last}};
}

// Consecutive ranges covering [bounds.first, bounds.last], as many as the
// readers allow with at least `ids_per_part` ids in each.
std::vector<IdRange> split_ids(IdRange bounds, std::size_t readers, std::uint64_t ids_per_part) {
  using Wide = unsigned __int128;
  const Wide width = static_cast<Wide>(static_cast<std::uint64_t>(bounds.last) -
                                       static_cast<std::uint64_t>(bounds.first)) + 1;
  const Wide wanted = width / std::max<std::uint64_t>(ids_per_part, 1);
  const std::size_t parts = static_cast<std::size_t>(std::clamp<Wide>(wanted, 1, std::max<std::size_t>(readers, 1)));
  std::vector<IdRange> ranges;
  ranges.reserve(parts);
  std::int64_t next = bounds.first;
  for (std::size_t i = 1; i <= parts; ++i) {
    const Wide end = width * i / parts;  // ids before the next range, counted from bounds.first
    const auto last = static_cast<std::int64_t>(static_cast<std::uint64_t>(bounds.first) +
                                                static_cast<std::uint64_t>(end - 1));
    ranges.push_back(IdRange{next, i == parts ? bounds.last : last});
    next = static_cast<std::int64_t>(static_cast<std::uint64_t>(last) + 1);
  }
  return ranges;
}

// One range's rows in the statement's order, with the key that orders them.
SqlResult<std::vector<RankedArtifact>> read_range(Connection& connection, const std::string& query,
                                                  std::int64_t limit, IdRange range) {
  static const std::string sql = fmt::format(
      "SELECT {}, {}, id FROM artifacts WHERE id BETWEEN ?4 AND ?5 AND ({}) "
      "ORDER BY {}, symbol_name, id LIMIT ?2",
      kArtifactColumns, kRank, kMatch, kRankColumn + 1);
  auto stmt = connection.prepare(sql);
  QORRA_SQL_TRY(stmt);
  QORRA_SQL_TRY(stmt->bind_all("%" + query + "%", limit, query, range.first, range.last));
  std::vector<RankedArtifact> rows;
  for (;;) {
    auto row = stmt->step();
    QORRA_SQL_TRY(row);
    if (!*row) break;
    auto rank = stmt->column_i64(kRankColumn);
    QORRA_SQL_TRY(rank);
    auto id = stmt->column_i64(kIdColumn);
    QORRA_SQL_TRY(id);
    auto artifact = row_to_artifact(*stmt);
    QORRA_SQL_TRY(artifact);
    rows.push_back(RankedArtifact{*rank, *id, std::move(*artifact)});
  }
  return rows;
}

// A range read by a reader of its own, in a read transaction of its own.
std::optional<Part> read_part(Connection& connection, const std::string& query, std::int64_t limit,
                              IdRange range) {
  auto snapshot = Transaction::begin(connection);
  if (!snapshot) return std::nullopt;
  auto version = data_version(connection);
  if (!version) return std::nullopt;
  auto rows = read_range(connection, query, limit, range);
  if (!rows || !snapshot->commit()) return std::nullopt;
  return Part{*version, std::move(*rows)};
}

// The parts' rows in the statement's order: rank, then symbol name as
// SQLite's BINARY collation compares it (bytes, then length, as
// std::string compares), then id, which no two rows share.
std::vector<Artifact> merge(std::vector<Part>& parts, std::int64_t limit) {
  std::vector<RankedArtifact> all;
  for (Part& part : parts) std::ranges::move(part.rows, std::back_inserter(all));
  std::ranges::sort(all, [](const RankedArtifact& a, const RankedArtifact& b) {
    return std::tie(a.rank, a.artifact.symbol_name, a.id) < std::tie(b.rank, b.artifact.symbol_name, b.id);
  });
  if (limit >= 0 && all.size() > static_cast<std::uint64_t>(limit)) all.resize(static_cast<std::size_t>(limit));
  std::vector<Artifact> out;
  out.reserve(all.size());
  for (RankedArtifact& r : all) out.push_back(std::move(r.artifact));
  return out;
}

}  // namespace

AtlasResult<std::vector<Artifact>> search_statement(Connection& connection, std::string_view query,
                                                    std::int64_t limit) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM artifacts WHERE {} ORDER BY {}, symbol_name, id LIMIT ?2", kArtifactColumns, kMatch, kRank);
  auto stmt = connection.prepare(sql);
  if (!stmt) return fail("prepare", stmt);
  auto bound = stmt->expect_parameters(3);
  if (bound) bound = stmt->bind_all(fmt::format("%{}%", query), limit, query);
  if (!bound) return fail("query", bound);
  std::vector<Artifact> artifacts;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail("read_row", row);
    if (!*row) break;
    auto artifact = row_to_artifact(*stmt);
    if (!artifact) return fail("read_row", artifact);
    artifacts.push_back(std::move(*artifact));
  }
  return artifacts;
}

std::optional<PartedRows> read_in_parts(std::span<Connection* const> readers, std::string_view query,
                                        std::int64_t limit, std::uint64_t ids_per_part) {
  if (readers.empty()) return std::nullopt;
  Connection& first = *readers.front();
  // The first reader's transaction holds while the others read: the bounds
  // and its own range come from one state of the table.
  auto snapshot = Transaction::begin(first);
  if (!snapshot) return std::nullopt;
  auto version = data_version(first);
  if (!version) return std::nullopt;
  auto bounds = id_bounds(first);
  if (!bounds) return std::nullopt;
  const std::vector<IdRange> ranges =
      *bounds ? split_ids(**bounds, readers.size(), ids_per_part) : std::vector<IdRange>{};
  if (ranges.size() <= 1) {
    auto rows = search_statement(first, query, limit);
    if (!rows || !snapshot->commit()) return std::nullopt;
    return PartedRows{{*version}, std::move(*rows)};
  }

  const std::string text(query);
  std::vector<std::future<std::optional<Part>>> others;
  try {
    for (std::size_t i = 1; i < ranges.size(); ++i) {
      others.push_back(std::async(std::launch::async, [reader = readers[i], &text, limit, range = ranges[i]] {
        return read_part(*reader, text, limit, range);
      }));
    }
  } catch (const std::system_error&) {
    return std::nullopt;  // no thread to be had; the started ones finish as the futures go
  }
  std::vector<Part> parts;
  parts.reserve(ranges.size());
  auto own = read_range(first, text, limit, ranges.front());
  bool complete = own && snapshot->commit();
  if (complete) parts.push_back(Part{*version, std::move(*own)});
  for (auto& other : others) {
    std::optional<Part> part = other.get();
    complete = complete && part;
    if (complete) parts.push_back(std::move(*part));
  }
  if (!complete) return std::nullopt;

  PartedRows out;
  for (const Part& part : parts) out.data_versions.push_back(part.data_version);
  out.artifacts = merge(parts, limit);
  return out;
}

}  // namespace qorra_atlas::storage::detail
