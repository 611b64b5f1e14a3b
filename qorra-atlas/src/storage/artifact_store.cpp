#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "qorra_atlas/storage/repository.hpp"
#include "qorra_atlas/storage/text_list.hpp"
#include "qorra_core/logging.hpp"
#include "qorra_core/signal_wait.hpp"
#include "qorra_core/utf8.hpp"
#include "ranked_search.hpp"
#include "repository_internal.hpp"
#include "write_ahead_log.hpp"

namespace qorra_atlas::storage {

using qorra_core::AtlasError;
using qorra_core::AtlasResult;

namespace {

std::optional<std::string> to_owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// Prepares `sql`, binds through `bind`, and reads every row as an artifact.
template <class Bind>
AtlasResult<std::vector<Artifact>> query_artifacts(Connection& connection, const std::string& sql,
                                                   int parameters, Bind&& bind) {
  auto stmt = connection.prepare(sql);
  if (!stmt) return detail::fail("prepare", stmt);
  auto bound = stmt->expect_parameters(parameters);
  if (bound) bound = bind(*stmt);
  if (!bound) return detail::fail("query", bound);

  std::vector<Artifact> artifacts;
  for (;;) {
    auto row = stmt->step();
    if (!row) return detail::fail("read_row", row);
    if (!*row) break;
    auto artifact = row_to_artifact(*stmt);
    if (!artifact) return detail::fail("read_row", artifact);
    artifacts.push_back(std::move(*artifact));
  }
  return artifacts;
}

}  // namespace

SqlResult<Artifact> row_to_artifact(const Statement& row) {
  Artifact a;
  auto text = [&](int index, std::string& out) -> SqlResult<void> {
    auto value = row.column_text(index);
    if (!value) return std::unexpected(std::move(value.error()));
    out.assign(*value);
    return {};
  };
  auto optional_text = [&](int index, std::optional<std::string>& out) -> SqlResult<void> {
    auto value = row.column_optional_text(index);
    if (!value) return std::unexpected(std::move(value.error()));
    out = to_owned(*value);
    return {};
  };
  auto integer = [&](int index, std::int64_t& out) -> SqlResult<void> {
    auto value = row.column_i64(index);
    if (!value) return std::unexpected(std::move(value.error()));
    out = *value;
    return {};
  };
  auto list = [&](int index, std::vector<std::string>& out) -> SqlResult<void> {
    auto value = row.column_text(index);
    if (!value) return std::unexpected(std::move(value.error()));
    out = decode_text_list(*value);
    return {};
  };
  auto kind = [&]() -> SqlResult<void> {
    auto value = row.column_text(2);
    if (!value) return std::unexpected(std::move(value.error()));
    a.kind = parse_artifact_kind(*value);
    return {};
  };
  auto path = [&]() -> SqlResult<void> {
    auto value = row.column_text(3);
    if (!value) return std::unexpected(std::move(value.error()));
    a.file_path = std::filesystem::path(std::string(*value));
    return {};
  };

  QORRA_SQL_TRY(text(0, a.symbol_name));
  QORRA_SQL_TRY(text(1, a.qualified_name));
  QORRA_SQL_TRY(kind());
  QORRA_SQL_TRY(path());
  QORRA_SQL_TRY(text(4, a.module_path));
  QORRA_SQL_TRY(optional_text(5, a.signature));
  QORRA_SQL_TRY(optional_text(6, a.docstring));
  QORRA_SQL_TRY(optional_text(7, a.feature));
  QORRA_SQL_TRY(list(8, a.tags));
  QORRA_SQL_TRY(optional_text(9, a.hash));
  QORRA_SQL_TRY(integer(10, a.line_start));
  QORRA_SQL_TRY(integer(11, a.line_end));
  QORRA_SQL_TRY(optional_text(12, a.http_method));
  QORRA_SQL_TRY(optional_text(13, a.route_path));
  QORRA_SQL_TRY(optional_text(14, a.router_prefix));
  QORRA_SQL_TRY(list(15, a.direct_dependencies));
  QORRA_SQL_TRY(list(16, a.dependency_chain));
  QORRA_SQL_TRY(list(17, a.security_dependencies));
  QORRA_SQL_TRY(list(18, a.request_models));
  QORRA_SQL_TRY(list(19, a.response_models));
  QORRA_SQL_TRY(optional_text(20, a.pydantic_fields_summary));
  QORRA_SQL_TRY(optional_text(21, a.pydantic_validators_summary));
  return a;
}

AtlasResult<void> Repository::upsert_artifacts(std::span<const Artifact> artifacts) {
  auto batch = begin_batch();
  if (!batch) return std::unexpected(std::move(batch.error()));
  if (auto done = batch->upsert_artifacts(artifacts); !done) return done;
  if (auto done = batch->commit(); !done) return done;
  QORRA_DEBUG(detail::kRepositoryTarget, "Stored artifacts", {"count", artifacts.size()});
  return {};
}

AtlasResult<std::vector<Artifact>> Repository::search(std::string_view query,
                                                      std::int64_t limit) {
  EarlyNameMatch none;
  return search(query, limit, none);
}

AtlasResult<std::vector<Artifact>> Repository::search(std::string_view query, std::int64_t limit,
                                                      EarlyNameMatch& early) {
  std::optional<AtlasResult<std::vector<Artifact>>> found;
  auto early_rows = take_early_statement(query, limit, early);
  if (!early_rows) return std::unexpected(std::move(early_rows.error()));
  if (*early_rows) found = std::move(**early_rows);
  if (!found) found = search_in_memory(query, limit, &early);
  if (!found) found = search_in_sql(query, limit);
  if (*found) {
    QORRA_DEBUG(detail::kRepositoryTarget, "Search results", {"query", query},
                {"count", (*found)->size()});
  }
  return std::move(*found);
}

AtlasResult<std::vector<Artifact>> Repository::search_in_sql(std::string_view query,
                                                             std::int64_t limit) {
  return detail::search_statement(connection_, query, limit);
}

namespace {

// Longer queries go to SQL, which also owns the error for a pattern beyond
// its LIKE length limit.
constexpr std::size_t kLongestInMemoryQuery = 4096;
// The first search reads a large table on up to this many connections (one
// per core), each range spanning at least kIdsPerEarlyReader ids: fewer rows
// cost less to read on one thread than to hand out.
constexpr unsigned kMostEarlyReaders = 8;
constexpr std::uint64_t kIdsPerEarlyReader = 16384;

bool read_name_row(Statement& stmt, NameSearchIndex::Row& row) {
  auto id = stmt.column_i64(0);
  if (!id) return false;
  row.id = *id;
  std::string* fields[] = {&row.symbol_name, &row.qualified_name, &row.module_path, &row.file_path};
  for (int i = 0; i < 4; ++i) {
    auto text = stmt.column_text(i + 1);
    if (!text) return false;
    fields[i]->assign(*text);
  }
  return true;
}

SqlResult<std::int64_t> pragma_integer(Connection& connection, std::string_view sql) {
  return detail::single_integer(connection, sql, "pragma");
}

SqlResult<DataStamp> read_stamp(Connection& connection) {
  auto pragma = [&](std::string_view sql) { return pragma_integer(connection, sql); };
  DataStamp stamp;
  auto data = pragma("PRAGMA data_version");
  QORRA_SQL_TRY(data);
  auto schema = pragma("PRAGMA schema_version");
  QORRA_SQL_TRY(schema);
  stamp.data_version = *data;
  stamp.schema_version = *schema;
  stamp.total_changes = sqlite3_total_changes64(connection.handle());
  return stamp;
}

// Reads the searched columns of every row, in id order. A row the copy
// cannot stand for leaves the index marked unusable; a failing statement is
// an error.
SqlResult<std::unique_ptr<NameSearchIndex>> build_name_index(Connection& connection,
                                                              const DataStamp& stamp) {
  auto index = std::make_unique<NameSearchIndex>(stamp);
  auto stmt = connection.prepare(
      "SELECT id, symbol_name, qualified_name, module_path, file_path FROM artifacts ORDER BY id");
  QORRA_SQL_TRY(stmt);
  NameSearchIndex::Row row;
  for (;;) {
    auto step = stmt->step();
    QORRA_SQL_TRY(step);
    if (!*step) break;
    if (!read_name_row(*stmt, row)) {
      index->mark_unusable();
      return index;
    }
    index->add(row);
  }
  return index;
}

// SQLite's report of one row written by this connection (insert, update or
// delete, whether later committed or rolled back). Rows it does not report
// (a DELETE without WHERE, rows a REPLACE pushes out) are not counted in the
// connection's total changes either, or are counted there without a report:
// the totals then disagree and the copy is rebuilt.
void note_row_change(void* context, int, const char* database, const char* table, sqlite3_int64 rowid) {
  auto& log = *static_cast<Repository::RowChangeLog*>(context);
  const std::lock_guard lock(log.mutex);
  ++log.changes;
  if (log.overflowed || std::strcmp(table, "artifacts") != 0 || std::strcmp(database, "main") != 0) return;
  if (log.artifact_ids.size() >= log.cap) {
    log.overflowed = true;
    std::vector<std::int64_t>().swap(log.artifact_ids);
    return;
  }
  log.artifact_ids.push_back(rowid);
}

}  // namespace

namespace {

bool answered_in_memory(std::string_view query) {
  return query.size() <= kLongestInMemoryQuery && query.find('\0') == std::string_view::npos &&
         qorra_core::is_valid_utf8(query);
}

}  // namespace

Repository::Repository(Connection connection)
    : changes_(std::make_unique<RowChangeLog>()), connection_(std::move(connection)) {
  sqlite3_update_hook(connection_.handle(), note_row_change, changes_.get());
}

bool Repository::patch_name_index(const DataStamp& stamp) {
  if (!name_index_ || !name_index_->usable()) return false;
  const DataStamp& held = name_index_->stamp();
  if (held.data_version != stamp.data_version || held.schema_version != stamp.schema_version) return false;
  std::vector<std::int64_t> ids;
  {
    const std::lock_guard lock(changes_->mutex);
    // Every row change since the copy was made must be one SQLite reported.
    const std::uint64_t counted = static_cast<std::uint64_t>(stamp.total_changes - held.total_changes);
    if (changes_->overflowed || stamp.total_changes < held.total_changes ||
        changes_->changes - name_index_changes_ != counted) {
      return false;
    }
    ids.swap(changes_->artifact_ids);
    name_index_changes_ = changes_->changes;
  }
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (!ids.empty()) {
    auto stmt = connection_.prepare(
        "SELECT id, symbol_name, qualified_name, module_path, file_path FROM artifacts WHERE id = ?1");
    if (!stmt) return false;
    NameSearchIndex::Row row;
    for (std::int64_t id : ids) {
      if (!stmt->reset() || !stmt->bind_i64(1, id)) return false;
      auto step = stmt->step();
      if (!step) return false;
      if (!*step) {
        name_index_->remove(id);
        continue;
      }
      if (!read_name_row(*stmt, row)) {
        name_index_->mark_unusable();
        break;
      }
      name_index_->add(row);
    }
  }
  // Replaced rows leave their texts behind: past a point a rebuild is cheaper to search.
  if (name_index_->garbage() > name_index_->size() / 4 + 1024) return false;
  name_index_->set_stamp(stamp);
  return true;
}

bool Repository::refresh_name_index(const DataStamp& stamp) {
  if (name_index_ && name_index_->stamp() == stamp) return true;
  if (patch_name_index(stamp)) return true;
  std::uint64_t changes_at_build = 0;
  {
    const std::lock_guard lock(changes_->mutex);
    std::vector<std::int64_t>().swap(changes_->artifact_ids);
    changes_->overflowed = false;
    changes_at_build = changes_->changes;
  }
  auto built = build_name_index(connection_, stamp);
  if (!built) {
    name_index_.reset();
    return false;
  }
  name_index_ = std::move(*built);
  ++name_index_builds_;
  name_index_changes_ = changes_at_build;
  const std::lock_guard lock(changes_->mutex);
  // A rescan that rewrites most of the table is cheaper to follow by a rebuild.
  changes_->cap = std::max<std::size_t>(4096, name_index_->size() / 2);
  return true;
}

Repository::EarlyNameMatch::~EarlyNameMatch() {
  // The statement's rows are of no use once the search is given up.
  if (rows_.valid()) {
    for (const auto& reader : readers_) sqlite3_interrupt(reader->handle());
  }
}

Repository::EarlyNameMatch Repository::start_name_match(std::string_view query, std::int64_t limit) {
  EarlyNameMatch early;
  if (connection_.in_transaction()) return early;
  if (!searched_) {
    start_early_statement(early, query, limit);
    return early;
  }
  if (!answered_in_memory(query)) return early;
  if (!name_index_ || !name_index_->usable()) return early;
  auto stamp = read_stamp(connection_);
  if (!stamp || name_index_->stamp() != *stamp) return early;
  early.index_ = name_index_.get();
  early.stamp_ = *stamp;
  early.query_ = std::string(query);
  early.limit_ = limit;
  // The copy is only read, and it is not replaced before the match is taken
  // or dropped: both happen in search_in_memory, which waits for it first.
  try {
    early.ids_ = std::async(std::launch::async, [index = early.index_, q = early.query_, limit] {
      return index->top_ids(q, limit);
    });
  } catch (const std::system_error&) {
    return EarlyNameMatch{};  // no thread to be had: the search matches by itself
  }
  return early;
}

void Repository::start_early_statement(EarlyNameMatch& early, std::string_view query, std::int64_t limit) {
  const char* file = sqlite3_db_filename(connection_.handle(), "main");
  if (file == nullptr || *file == '\0') return;  // no file another connection could open
  // The readers open the index by its path: only while the path still names
  // the file this connection has open are their rows this index's. Checked
  // again once they are open, in case it was replaced meanwhile.
  if (file_replaced()) return;
  // Read-only, and without a busy timeout: when a writer holds the file,
  // the search's own statement waits for it instead. A large table is read
  // by several readers at once, one range of ids each.
  const unsigned readers = std::clamp(std::thread::hardware_concurrency(), 1u, kMostEarlyReaders);
  for (unsigned i = 0; i < readers; ++i) {
    auto opened = Connection::open(file, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!opened) break;
    early.readers_.push_back(std::make_unique<Connection>(std::move(*opened)));
  }
  if (early.readers_.empty()) return;
  if (file_replaced()) {
    early.readers_.clear();
    return;
  }
  std::vector<Connection*> connections;
  for (const auto& reader : early.readers_) connections.push_back(reader.get());
  // The rows and the data versions they were read at; nothing on any
  // failure (the search then runs the statement itself, which reports the
  // failure as it always does).
  auto read = [connections = std::move(connections), q = std::string(query),
               limit]() -> std::optional<EarlyNameMatch::StatementRows> {
    auto rows = detail::read_in_parts(connections, q, limit, kIdsPerEarlyReader);
    if (!rows) return std::nullopt;
    return EarlyNameMatch::StatementRows{std::move(rows->data_versions), std::move(rows->artifacts)};
  };
  try {
    early.rows_ = std::async(std::launch::async, std::move(read));
  } catch (const std::system_error&) {
    early.readers_.clear();
    return;  // no thread to be had: the search runs the statement itself
  }
  early.query_ = std::string(query);
  early.limit_ = limit;
}

AtlasResult<std::optional<std::vector<Artifact>>> Repository::take_early_statement(std::string_view query,
                                                                                   std::int64_t limit,
                                                                                   EarlyNameMatch& early) {
  using Rows = std::optional<std::vector<Artifact>>;
  if (!early.rows_.valid()) return Rows{};
  // Waited for in slices, so that Ctrl-C ends the wait and stops the readers.
  const bool ready = qorra_core::wait_for_signals(
      [&](std::chrono::milliseconds slice) { return early.rows_.wait_for(slice) == std::future_status::ready; });
  if (!ready) {
    for (const auto& reader : early.readers_) reader->cancel_waits();
    early.rows_.wait();
    early.readers_.clear();
    return std::unexpected(AtlasError::database("query", "interrupted"));
  }
  auto rows = early.rows_.get();
  const auto readers = std::move(early.readers_);
  if (!rows || early.query_ != query || early.limit_ != limit || connection_.in_transaction()) {
    return Rows{};
  }
  // A reader's data_version moves with every commit of any other
  // connection, this one's included: unchanged for every reader since its
  // rows were read, all of them saw one state of the table, and it is the
  // table's state now, after whatever the gate did.
  for (std::size_t i = 0; i < rows->data_versions.size(); ++i) {
    auto now = pragma_integer(*readers[i], "PRAGMA data_version");
    if (!now || *now != rows->data_versions[i]) return Rows{};
  }
  searched_ = true;
  return Rows{std::move(rows->artifacts)};
}

std::optional<AtlasResult<std::vector<Artifact>>> Repository::search_in_memory(
    std::string_view query, std::int64_t limit, EarlyNameMatch* early) {
  // Whatever happens below, the early match is finished before the copy can change.
  if (early && early->ids_.valid()) early->ids_.wait();
  // Building the copy reads the whole table and costs a few times one
  // search statement, which pays off only from a second search on: the
  // first search (all a tool that asks one question per process makes) is
  // the statement's, which gives the same answer.
  if (!std::exchange(searched_, true)) return std::nullopt;
  if (!answered_in_memory(query)) return std::nullopt;
  // Inside an open transaction of this connection the rows may still be
  // rolled back, which no counter records: the copy must not see them.
  if (connection_.in_transaction()) return std::nullopt;
  // One read transaction pins the snapshot: the stamp, the copy and the rows
  // read by id all describe the same state of the table.
  auto snapshot = Transaction::begin(connection_);
  if (!snapshot) return std::nullopt;
  auto stamp = read_stamp(connection_);
  if (!stamp) return std::nullopt;
  if (!refresh_name_index(*stamp)) return std::nullopt;
  if (!name_index_->usable()) return std::nullopt;

  const bool early_holds = early && early->ids_.valid() && early->index_ == name_index_.get() &&
                          early->stamp_ == *stamp && early->query_ == query && early->limit_ == limit;
  const std::vector<std::int64_t> ids =
      early_holds ? early->ids_.get() : name_index_->top_ids(query, limit);
  std::vector<Artifact> artifacts;
  if (!ids.empty()) {
    static const std::string sql =
        fmt::format("SELECT {} FROM artifacts WHERE id = ?1", kArtifactColumns);
    auto stmt = connection_.prepare(sql);
    if (!stmt) return std::nullopt;
    artifacts.reserve(ids.size());
    for (std::int64_t id : ids) {
      if (!stmt->reset() || !stmt->bind_i64(1, id)) return std::nullopt;
      auto row = stmt->step();
      if (!row || !*row) return std::nullopt;  // the copy and the table disagree: ask SQL
      auto artifact = row_to_artifact(*stmt);
      if (!artifact) return detail::fail("read_row", artifact);
      artifacts.push_back(std::move(*artifact));
    }
  }
  if (!snapshot->commit()) return std::nullopt;
  return artifacts;
}

AtlasResult<std::vector<Artifact>> Repository::artifacts_by_feature(std::string_view feature) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM artifacts WHERE feature = ?1 OR kind = ?1 ORDER BY file_path, line_start",
      kArtifactColumns);
  return query_artifacts(connection_, sql, 1,
                         [&](Statement& stmt) { return stmt.bind_text(1, feature); });
}

AtlasResult<std::vector<Artifact>> Repository::load_artifacts() {
  static const std::string sql =
      fmt::format("SELECT {} FROM artifacts ORDER BY file_path, line_start", kArtifactColumns);
  return query_artifacts(connection_, sql, 0, [](Statement&) -> SqlResult<void> { return {}; });
}

AtlasResult<std::int64_t> Repository::count_artifacts() {
  auto count = detail::single_integer(connection_, "SELECT COUNT(*) FROM artifacts", "COUNT(*)");
  if (!count) return detail::fail("count", count);
  return *count;
}

AtlasResult<bool> Repository::has_artifacts() {
  auto any = detail::single_integer(connection_, "SELECT EXISTS (SELECT 1 FROM artifacts)", "EXISTS");
  if (!any) return detail::fail("count", any);
  return *any != 0;
}

}  // namespace qorra_atlas::storage
