// The scan_files table and its key (scan_records.hpp).
#include <charconv>

#include <fmt/format.h>

#include "qorra_atlas/storage/repository.hpp"
#include "qorra_atlas/storage/scan_records.hpp"
#include "repository_internal.hpp"

namespace qorra_atlas::storage {

using qorra_core::AtlasResult;

namespace {

// Name of the metadata entry under which store writes the key and load_scan_records compares it;
// the key text is kLayout, a space, then the caller's settings.
constexpr std::string_view kKeyName = "scan_file_records_key";
// The table's layout, the first word of the key: records of another layout
// read as none and are replaced whole.
constexpr std::string_view kLayout = "2";

// Columns added since the first layout have defaults, so an older build can
// still replace these records with its own.
constexpr std::string_view kCreate =
    "CREATE TABLE scan_files (path TEXT PRIMARY KEY, size INTEGER NOT NULL, "
    "mtime_ns INTEGER NOT NULL, ctime_ns INTEGER NOT NULL, inode INTEGER NOT NULL, content_hash TEXT NOT NULL, "
    "parsed INTEGER NOT NULL, rows INTEGER NOT NULL, call_rows INTEGER NOT NULL, kinds TEXT NOT NULL, "
    "subjects INTEGER NOT NULL DEFAULT 0, imports TEXT)";

// Builds the key that store saves and load_scan_records compares; settings "fast" gives "2 fast",
// so a change to either the layout or the settings makes the stored records read as none.
std::string key_text(std::string_view settings) { return fmt::format("{} {}", kLayout, settings); }

// "kind count kind count ...": kind texts hold no spaces.
std::string kinds_text(const std::map<std::string, std::uint64_t>& kinds) {
  // Pairs come out in the map's sorted key order, each kind followed by its count; {"call": 3,
  // "def": 12} gives "call 3 def 12", and an empty map gives an empty string, which parse_kinds
  // reads back as an empty map.
  std::string out;
  for (const auto& [kind, n] : kinds) {
    if (!out.empty()) out.push_back(' ');
    out += kind;
    out.push_back(' ');
    out += std::to_string(n);
  }
  return out;
}

// Inverse of kinds_text: it reads a kind up to the next space, then a decimal count, and returns
// nullopt for any text that breaks that shape, such as a kind with no count ("call") or a count
// that is not a number.
std::optional<std::map<std::string, std::uint64_t>> parse_kinds(std::string_view text) {
  std::map<std::string, std::uint64_t> out;
  while (!text.empty()) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string kind(text.substr(0, space));
    text.remove_prefix(space + 1);
    std::uint64_t n = 0;
    // from_chars reads plain digits only, so it fails on an empty rest, a leading sign or letter,
    // and a count too large for 64 bits.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc{}) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    // "call 3x" stops after 3 with 'x' left and is rejected here; a single space after the last
    // count is consumed and simply ends the loop.
    if (!text.empty()) {
      if (text.front() != ' ') return std::nullopt;
      text.remove_prefix(1);
    }
    // emplace keeps the first count if a kind appears twice.
    out.emplace(std::move(kind), n);
  }
  return out;
}

// Reads every row of scan_files into a map keyed by path; imports is not read here but fetched one
// path at a time by read_record_imports. When any row's kinds text fails to parse, the result is
// an empty optional rather than an error, so the whole set counts as absent.
SqlResult<std::optional<ScanFileRecords>> read_records(Connection& connection) {
  auto stmt = connection.prepare(
      "SELECT path, size, mtime_ns, ctime_ns, inode, content_hash, parsed, rows, call_rows, kinds, subjects "
      "FROM scan_files");
  QORRA_SQL_TRY(stmt);
  ScanFileRecords records;
  for (;;) {
    auto row = stmt->step();
    QORRA_SQL_TRY(row);
    if (!*row) break;
    auto path = stmt->column_text(0);
    QORRA_SQL_TRY(path);
    ScanFileRecord r;
    // Columns 1 to 4 are size, mtime_ns, ctime_ns and inode, in the order FileIdentity takes them;
    // the unsigned casts below undo the signed casts in store, so a size or inode above the int64
    // range round-trips bit for bit.
    std::int64_t ints[4];
    for (int c = 0; c < 4; ++c) {
      auto v = stmt->column_i64(c + 1);
      QORRA_SQL_TRY(v);
      ints[c] = *v;
    }
    // Sizes and inodes are stored as SQLite's signed integers.
    r.identity = FileIdentity{static_cast<std::uint64_t>(ints[0]), ints[1], ints[2],
                              static_cast<std::uint64_t>(ints[3])};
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
    if (!parsed_kinds) return std::optional<ScanFileRecords>{};
    r.kinds = std::move(*parsed_kinds);
    auto subjects = stmt->column_i64(10);
    QORRA_SQL_TRY(subjects);
    r.subjects = *subjects;
    records.emplace(std::string(*path), std::move(r));
  }
  return std::optional<ScanFileRecords>{std::move(records)};
}

// With `replace_all` the table is made anew first; the records of `gone` go.
AtlasResult<void> store(Repository& repository, std::string_view key, const ScanFileRecordList& records,
                        bool replace_all, std::span<const std::string> gone) {
  // The steps run in a lambda returning SqlResult so that each QORRA_SQL_TRY can leave it early,
  // and the one result is then turned into an AtlasResult below.
  auto done = [&]() -> SqlResult<void> {
    auto& connection = repository.connection();
    // Dropping and recreating gives a table in the current kCreate layout whatever layout was
    // there before; update_scan_records passes false and so writes into the table as it already
    // exists.
    if (replace_all) {
      QORRA_SQL_TRY(connection.execute("DROP TABLE IF EXISTS scan_files"));
      QORRA_SQL_TRY(connection.execute(kCreate));
    }
    // Removals run before the inserts, so a path listed both in gone and in records ends up
    // stored.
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
    // One prepared statement is bound, run and reset per record; the reset makes it ready for the
    // next bind.
    for (const auto& [path, r] : records) {
      const FileIdentity& id = r.identity;
      // Arguments follow ?1 to ?12: size and inode are cast to signed 64 bits, parsed is stored as
      // 1 or 0, and kinds as its kinds_text form.
      QORRA_SQL_TRY(stmt->bind_all(path, static_cast<std::int64_t>(id.size), id.mtime_ns, id.ctime_ns,
                                   static_cast<std::int64_t>(id.inode), r.content_hash,
                                   static_cast<std::int64_t>(r.parsed ? 1 : 0), r.rows, r.call_rows,
                                   kinds_text(r.kinds), r.subjects, r.imports));
      QORRA_SQL_TRY(stmt->execute());
      QORRA_SQL_TRY(stmt->reset());
    }
    return {};
  }();
  // The key is written only after every row step succeeded; on a failure the previously stored key
  // is left as it was.
  if (!done) return detail::fail("store_file_records", done);
  return repository.set_metadata(kKeyName, key);
}

}  // namespace

// Gives an empty optional, not an error, when no key is stored or it differs from the key for
// these settings; only a failed metadata read or table read is an error.
AtlasResult<std::optional<ScanFileRecords>> load_scan_records(Repository& repository, std::string_view settings) {
  auto stored_key = repository.get_metadata(kKeyName);
  if (!stored_key) return std::unexpected(std::move(stored_key.error()));
  if (!*stored_key || **stored_key != key_text(settings)) return std::optional<ScanFileRecords>{};
  // The key is stored with the table's rows, so the table is there.
  auto loaded = read_records(repository.connection());
  if (!loaded) return detail::fail("load_file_records", loaded);
  return std::move(*loaded);
}

// Replaces the whole table with records and stamps the key for settings, so paths not in records
// are absent afterwards.
AtlasResult<void> replace_scan_records(Repository& repository, std::string_view settings,
                                       const ScanFileRecordList& records) {
  return store(repository, key_text(settings), records, true, {});
}

// Leaves an empty scan_files table and stores an empty key, which differs from every key_text
// result because those always begin with the layout and a space, so load_scan_records then reads
// none.
AtlasResult<void> clear_scan_records(Repository& repository) { return store(repository, "", {}, true, {}); }

// Changes only the named paths: rows in gone are deleted, records are inserted or updated in
// place, other rows are kept, and the key is rewritten for settings.
AtlasResult<void> update_scan_records(Repository& repository, std::string_view settings,
                                      const ScanFileRecordList& records, std::span<const std::string> gone) {
  return store(repository, key_text(settings), records, false, gone);
}

// Gives an empty optional both when no row exists for path and when its imports column is NULL, so
// callers cannot tell these two cases apart.
AtlasResult<std::optional<std::string>> read_record_imports(Repository& repository, const std::string& path) {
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
  if (!text) return detail::fail("read_record_imports", text);
  return std::move(*text);
}

AtlasResult<std::int64_t> last_scan_run(Repository& repository) {
  // COALESCE turns the NULL MAX of an empty scan_runs table into 0, so 0 means no run has been
  // recorded.
  auto id = detail::single_integer(repository.connection(), "SELECT COALESCE(MAX(id), 0) FROM scan_runs", "MAX");
  if (!id) return detail::fail("last_scan_run", id);
  return *id;
}

}  // namespace qorra_atlas::storage
