#include "scan_records.hpp"

#include <charconv>

#include "qorra_core/hash.hpp"
#include "../storage/repository_internal.hpp"

namespace qorra_atlas {

using qorra_core::AtlasResult;
using storage::SqlResult;

namespace {

constexpr std::string_view kKeyName = "scan_file_records_key";
constexpr std::int64_t kNsPerSec = 1'000'000'000;
// As for the file summary: a status change this close to the walk's start
// could be followed by another within the same clock tick.
constexpr std::int64_t kFineTickMarginNs = 20'000'000;
constexpr std::int64_t kCoarseTickMarginNs = 2'000'000'000;
// A digest that matches no file: its content could not be read.
constexpr std::string_view kUnreadable = "-";

// Records of an older layout are replaced whole (their key differs, so the
// scan that replaces them parsed everything). Columns added since have
// defaults, so an older build can still replace these records with its own.
constexpr std::string_view kCreate =
    "CREATE TABLE scan_files (path TEXT PRIMARY KEY, size INTEGER NOT NULL, "
    "mtime_ns INTEGER NOT NULL, ctime_ns INTEGER NOT NULL, inode INTEGER NOT NULL, content_hash TEXT NOT NULL, "
    "parsed INTEGER NOT NULL, rows INTEGER NOT NULL, call_rows INTEGER NOT NULL, kinds TEXT NOT NULL, "
    "subjects INTEGER NOT NULL DEFAULT 0, imports TEXT)";

// "kind count kind count ...": kind texts hold no spaces.
std::string kinds_text(const std::map<std::string, std::uint64_t>& kinds) {
  std::string out;
  for (const auto& [kind, n] : kinds) {
    if (!out.empty()) out.push_back(' ');
    out += kind;
    out.push_back(' ');
    out += std::to_string(n);
  }
  return out;
}

std::optional<std::map<std::string, std::uint64_t>> parse_kinds(std::string_view text) {
  std::map<std::string, std::uint64_t> out;
  while (!text.empty()) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string kind(text.substr(0, space));
    text.remove_prefix(space + 1);
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc{}) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (!text.empty()) {
      if (text.front() != ' ') return std::nullopt;
      text.remove_prefix(1);
    }
    out.emplace(std::move(kind), n);
  }
  return out;
}

std::string content_hash(const std::filesystem::path& path) {
  auto digest = qorra_core::blake3_file(path);
  if (!digest) return std::string(kUnreadable);
  return qorra_core::to_hex(*digest);
}

}  // namespace

FileRecord record_identity(const scanner::WalkedFile& file, std::int64_t walk_start_ns) {
  FileRecord r;
  r.size = static_cast<std::int64_t>(file.size);
  r.mtime_ns = file.mtime_secs * kNsPerSec + file.mtime_nsec;
  r.ctime_ns = file.ctime_secs * kNsPerSec + file.ctime_nsec;
  r.inode = static_cast<std::int64_t>(file.inode);
  const std::int64_t margin = file.ctime_nsec == 0 ? kCoarseTickMarginNs : kFineTickMarginNs;
  // Changed about when the walk began: a later edit could keep these times,
  // so the content vouches for it instead (hashed before the parse reads it:
  // an edit in between makes the record older than the rows, never newer).
  if (r.ctime_ns >= walk_start_ns - margin) r.content_hash = content_hash(file.path);
  return r;
}

bool unchanged(const FileRecord& record, const scanner::WalkedFile& file) {
  if (!record.parsed || record.size != static_cast<std::int64_t>(file.size)) return false;
  if (!record.content_hash.empty()) {
    return record.content_hash != kUnreadable && content_hash(file.path) == record.content_hash;
  }
  return record.mtime_ns == file.mtime_secs * kNsPerSec + file.mtime_nsec &&
         record.ctime_ns == file.ctime_secs * kNsPerSec + file.ctime_nsec &&
         record.inode == static_cast<std::int64_t>(file.inode);
}

AtlasResult<std::optional<std::unordered_map<std::string, FileRecord>>> load_file_records(
    storage::Repository& repository, const std::string& key) {
  using Records = std::unordered_map<std::string, FileRecord>;
  auto stored_key = repository.get_metadata(kKeyName);
  if (!stored_key) return std::unexpected(std::move(stored_key.error()));
  if (!*stored_key || **stored_key != key) return std::optional<Records>{};
  auto loaded = [&]() -> SqlResult<std::optional<Records>> {
    // The key is stored with the table's rows, so the table is there.
    auto stmt = repository.connection().prepare(
        "SELECT path, size, mtime_ns, ctime_ns, inode, content_hash, parsed, rows, call_rows, kinds, subjects "
        "FROM scan_files");
    QORRA_SQL_TRY(stmt);
    Records records;
    for (;;) {
      auto row = stmt->step();
      QORRA_SQL_TRY(row);
      if (!*row) break;
      auto path = stmt->column_text(0);
      QORRA_SQL_TRY(path);
      FileRecord r;
      std::int64_t* ints[] = {&r.size, &r.mtime_ns, &r.ctime_ns, &r.inode};
      for (int c = 0; c < 4; ++c) {
        auto v = stmt->column_i64(c + 1);
        QORRA_SQL_TRY(v);
        *ints[c] = *v;
      }
      auto hash = stmt->column_text(5);
      QORRA_SQL_TRY(hash);
      r.content_hash = std::string(*hash);
      auto parsed = stmt->column_i64(6);
      QORRA_SQL_TRY(parsed);
      r.parsed = *parsed != 0;
      auto rows = stmt->column_i64(7);
      QORRA_SQL_TRY(rows);
      r.rows = *rows;
      auto call_rows = stmt->column_i64(8);
      QORRA_SQL_TRY(call_rows);
      r.call_rows = *call_rows;
      auto kinds = stmt->column_text(9);
      QORRA_SQL_TRY(kinds);
      auto parsed_kinds = parse_kinds(*kinds);
      // A record this version cannot read vouches for nothing.
      if (!parsed_kinds) return std::optional<Records>{};
      r.kinds = std::move(*parsed_kinds);
      auto subjects = stmt->column_i64(10);
      QORRA_SQL_TRY(subjects);
      r.subjects = *subjects;
      records.emplace(std::string(*path), std::move(r));
    }
    return std::optional<Records>{std::move(records)};
  }();
  if (!loaded) return storage::detail::fail("load_file_records", loaded);
  return std::move(*loaded);
}

AtlasResult<void> store_file_records(storage::Repository& repository, const std::string& key,
                                     const std::vector<std::pair<std::string, FileRecord>>& records,
                                     bool replace_all, std::span<const std::string> gone) {
  auto done = [&]() -> SqlResult<void> {
    auto& connection = repository.connection();
    if (replace_all) {
      QORRA_SQL_TRY(connection.execute("DROP TABLE IF EXISTS scan_files"));
      QORRA_SQL_TRY(connection.execute(kCreate));
    }
    if (!gone.empty()) {
      auto drop = connection.prepare("DELETE FROM scan_files WHERE path = ?1");
      QORRA_SQL_TRY(drop);
      for (const auto& path : gone) {
        QORRA_SQL_TRY(drop->bind_all(path));
        QORRA_SQL_TRY(drop->execute());
        QORRA_SQL_TRY(drop->reset());
      }
    }
    // A record without imports text keeps the one stored for its path.
    auto stmt = connection.prepare(
        "INSERT INTO scan_files (path, size, mtime_ns, ctime_ns, inode, content_hash, parsed, rows, "
        "call_rows, kinds, subjects, imports) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
        "ON CONFLICT (path) DO UPDATE SET size = excluded.size, mtime_ns = excluded.mtime_ns, "
        "ctime_ns = excluded.ctime_ns, inode = excluded.inode, content_hash = excluded.content_hash, "
        "parsed = excluded.parsed, rows = excluded.rows, call_rows = excluded.call_rows, kinds = excluded.kinds, "
        "subjects = excluded.subjects, imports = COALESCE(excluded.imports, imports)");
    QORRA_SQL_TRY(stmt);
    for (const auto& [path, r] : records) {
      QORRA_SQL_TRY(stmt->bind_all(path, r.size, r.mtime_ns, r.ctime_ns, r.inode, r.content_hash,
                                   static_cast<std::int64_t>(r.parsed ? 1 : 0), r.rows, r.call_rows,
                                   kinds_text(r.kinds), r.subjects, r.imports));
      QORRA_SQL_TRY(stmt->execute());
      QORRA_SQL_TRY(stmt->reset());
    }
    return {};
  }();
  if (!done) return storage::detail::fail("store_file_records", done);
  return repository.set_metadata(kKeyName, key);
}

AtlasResult<std::optional<std::string>> read_record_imports(storage::Repository& repository,
                                                            const std::string& path) {
  auto text = [&]() -> SqlResult<std::optional<std::string>> {
    auto stmt = repository.connection().prepare("SELECT imports FROM scan_files WHERE path = ?1");
    QORRA_SQL_TRY(stmt);
    QORRA_SQL_TRY(stmt->bind_all(path));
    auto row = stmt->step();
    QORRA_SQL_TRY(row);
    if (!*row) return std::optional<std::string>{};
    auto value = stmt->column_optional_text(0);
    QORRA_SQL_TRY(value);
    if (!*value) return std::optional<std::string>{};
    return std::optional<std::string>{std::string(**value)};
  }();
  if (!text) return storage::detail::fail("read_record_imports", text);
  return std::move(*text);
}

AtlasResult<std::int64_t> last_scan_run(storage::Repository& repository) {
  auto id = [&]() -> SqlResult<std::int64_t> {
    auto stmt = repository.connection().prepare("SELECT COALESCE(MAX(id), 0) FROM scan_runs");
    QORRA_SQL_TRY(stmt);
    auto row = stmt->step();
    QORRA_SQL_TRY(row);
    return stmt->column_i64(0);
  }();
  if (!id) return storage::detail::fail("last_scan_run", id);
  return *id;
}

AtlasResult<RowCounts> count_rows(storage::Repository& repository, const std::vector<std::string>& files) {
  RowCounts counts;
  auto total = [&](std::string_view sql) -> SqlResult<std::uint64_t> {
    auto stmt = repository.connection().prepare(sql);
    QORRA_SQL_TRY(stmt);
    auto row = stmt->step();
    QORRA_SQL_TRY(row);
    auto n = stmt->column_i64(0);
    QORRA_SQL_TRY(n);
    return static_cast<std::uint64_t>(*n);
  };
  auto of_files = [&](std::string_view sql) -> SqlResult<std::uint64_t> {
    auto stmt = repository.connection().prepare(sql);
    QORRA_SQL_TRY(stmt);
    std::uint64_t sum = 0;
    for (const auto& file : files) {
      QORRA_SQL_TRY(stmt->bind_all(file));
      auto row = stmt->step();
      QORRA_SQL_TRY(row);
      auto n = stmt->column_i64(0);
      QORRA_SQL_TRY(n);
      sum += static_cast<std::uint64_t>(*n);
      QORRA_SQL_TRY(stmt->reset());
    }
    return sum;
  };
  auto done = [&]() -> SqlResult<void> {
    auto calls = total("SELECT COUNT(*) FROM calls");
    QORRA_SQL_TRY(calls);
    counts.calls = *calls;
    if (files.empty()) return {};
    auto failed_artifacts = of_files("SELECT COUNT(*) FROM artifacts WHERE file_path = ?1");
    QORRA_SQL_TRY(failed_artifacts);
    counts.files_artifacts = *failed_artifacts;
    auto failed_calls = of_files("SELECT COUNT(*) FROM calls WHERE caller_file = ?1");
    QORRA_SQL_TRY(failed_calls);
    counts.files_calls = *failed_calls;
    return {};
  }();
  if (!done) return storage::detail::fail("count_rows", done);
  return counts;
}

}  // namespace qorra_atlas
