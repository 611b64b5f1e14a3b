// The in-memory side of the ranked name search: a copy of the four searched
// columns of `artifacts` (symbol name, qualified name, module path, file
// path) plus each row's id, and SQLite's LIKE evaluated over it in C++.
//
// Repository::search answers from this copy and then reads only the winning
// rows by id; the copy is checked before every search against the database's
// change counters (other connections' commits, this connection's own writes,
// schema changes) and rebuilt when any of them moved, so it never answers
// from stale rows.
//
// LIKE here is SQLite's default LIKE without ESCAPE: '%' matches any run of
// characters, '_' exactly one character (a whole UTF-8 sequence), ASCII
// letters match regardless of case, every other character only itself. A
// value is seen by LIKE up to its first NUL byte, as SQLite's C string does.
//
// Ownership and threading: plain data, owned by its Repository, used from the
// Repository's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorra_atlas::storage {

// ASCII letters to lower case; every other byte unchanged (UTF-8 stays valid).
std::string ascii_lower(std::string_view text);

// Whether `text` matches LIKE `pattern`, both already through ascii_lower and
// both valid UTF-8 without NUL bytes.
bool like_matches(std::string_view pattern, std::string_view text);

// The change counters a copy was built at. Equal counters mean the table
// holds what the copy holds.
struct DataStamp {
  std::int64_t data_version = 0;    // PRAGMA data_version: other connections' commits
  std::int64_t schema_version = 0;  // PRAGMA schema_version: any schema change
  std::int64_t total_changes = 0;   // rows this connection has written
  bool operator==(const DataStamp&) const = default;
};

class NameSearchIndex {
 public:
  // One row as read from the table; `id` is the rowid.
  struct Row {
    std::int64_t id = 0;
    std::string symbol_name;
    std::string qualified_name;
    std::string module_path;
    std::string file_path;
  };

  explicit NameSearchIndex(DataStamp stamp) : stamp_(stamp) {}

  void reserve(std::size_t rows, std::size_t bytes);
  void add(const Row& row);
  std::size_t size() const { return rows_.size(); }
  const DataStamp& stamp() const { return stamp_; }

  // A table this copy cannot stand for exactly (a searched column that is
  // not valid UTF-8 text) marks it unusable: searches then run in SQL until
  // the table changes again.
  void mark_unusable() { usable_ = false; }
  bool usable() const { return usable_; }

  // Ids of the rows the ranked search returns, best first: rows with any of
  // the four columns LIKE '%query%', ordered by tier (symbol name equal to
  // the query, qualified name equal, symbol name LIKE query || '%', qualified
  // name LIKE query || '%', the rest), then symbol name byte by byte, then id.
  // A negative limit means all. The query must be valid UTF-8 without NUL.
  std::vector<std::int64_t> top_ids(std::string_view query, std::int64_t limit) const;

 private:
  struct Entry {
    std::int64_t id;
    std::size_t start;       // first byte of this row in lowered_
    std::uint32_t sym_len;   // lowered symbol name as LIKE sees it
    std::uint32_t qual_len;  // lowered qualified name as LIKE sees it
    std::size_t sym_at;      // exact symbol name in exact_
    std::uint32_t sym_exact_len;
    std::size_t qual_at;     // exact qualified name in exact_ (follows the symbol)
    std::uint32_t qual_exact_len;
  };

  std::string_view exact_symbol(const Entry& e) const { return {exact_.data() + e.sym_at, e.sym_exact_len}; }
  std::string_view exact_qualified(const Entry& e) const { return {exact_.data() + e.qual_at, e.qual_exact_len}; }
  std::size_t row_of(std::size_t offset) const;

  DataStamp stamp_;
  bool usable_ = true;
  std::vector<Entry> rows_;
  // Per row, the four columns lowered and cut at their first NUL, each
  // followed by a NUL, so a query without NUL never matches across columns.
  std::string lowered_;
  std::vector<std::size_t> starts_;  // rows_[i].start, for locating a match
  std::string exact_;                // symbol and qualified names as stored
};

}  // namespace qorra_atlas::storage
