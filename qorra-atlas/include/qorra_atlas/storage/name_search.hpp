// The in-memory side of the ranked name search: a copy of the four searched
// columns of `artifacts` (symbol name, qualified name, module path, file
// path) plus each row's id, and SQLite's LIKE evaluated over it in C++.
//
// Repository::search answers from this copy and then reads only the winning
// rows by id; the copy is checked before every search against the database's
// change counters (other connections' commits, this connection's own writes,
// schema changes). When only this connection wrote, and it knows every row it
// touched, those rows are read again into the copy; otherwise the copy is
// rebuilt. Either way it never answers from stale rows. The repository's
// first search is answered by the statement and builds no copy.
//
// LIKE here is SQLite's default LIKE without ESCAPE: '%' matches any run of
// characters, '_' exactly one character (a whole UTF-8 sequence), ASCII
// letters match regardless of case, every other character only itself. A
// value is seen by LIKE up to its first NUL byte, as SQLite's C string does.
//
// Ownership and threading: plain data, owned by its Repository and changed
// only on the Repository's thread. The early name match
// (Repository::start_name_match) reads it, through the const top_ids, from a
// thread of its own while the Repository's thread runs the staleness gate;
// the search waits for that match to finish before it refreshes, replaces
// or drops the copy, so no change overlaps the read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

  // Adds the row, or replaces the row of the same id. Rows kept in id order,
  // so adding in ascending id order (as a table scan reads them) appends.
  void add(const Row& row);
  // Drops the row of that id, if held.
  void remove(std::int64_t id);
  // Rows held.
  std::size_t size() const { return rows_.size() - dead_; }
  // Replaced or dropped rows whose texts stay until a rebuild.
  std::size_t garbage() const { return garbage_; }
  const DataStamp& stamp() const { return stamp_; }
  void set_stamp(const DataStamp& stamp) { stamp_ = stamp; }

  // A table this copy cannot stand for exactly (a searched column that is
  // not valid UTF-8 text, more text than it can address) marks it unusable: searches then run in SQL until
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
  // A lowered column as LIKE sees it: bytes of lowered_.
  struct View {
    std::uint32_t at = 0;
    std::uint32_t len = 0;
  };
  struct Entry {
    std::int64_t id;
    View columns[4];             // symbol, qualified, module, file
    std::uint32_t segments[4];   // the texts the substring pass looks at
    std::uint8_t segment_count;
    bool dead;                   // dropped: kept only so the ids stay in order
    std::uint32_t sym_at;        // exact symbol name in exact_
    std::uint32_t sym_exact_len;
    std::uint32_t qual_exact_len;  // exact qualified name follows the symbol
  };

  std::string_view view(View v) const { return {lowered_.data() + v.at, v.len}; }
  std::string_view exact_symbol(const Entry& e) const { return {exact_.data() + e.sym_at, e.sym_exact_len}; }
  std::string_view exact_qualified(const Entry& e) const {
    return {exact_.data() + e.sym_at + e.sym_exact_len, e.qual_exact_len};
  }
  // The text's segment, shared with every row that has the same text.
  std::uint32_t segment_for(std::string_view lowered);
  // A segment of the row's own (a qualified name is unique to its row).
  std::uint32_t new_segment(std::string_view lowered);
  // Where the row of `id` is or would go in rows_.
  std::vector<Entry>::iterator position_of(std::int64_t id);

  DataStamp stamp_;
  bool usable_ = true;
  std::vector<Entry> rows_;  // ascending id
  std::size_t dead_ = 0;
  std::size_t garbage_ = 0;
  // Each distinct lowered column text once, each followed by a NUL, so a
  // query without NUL never matches across texts. A row's symbol name or
  // module path that lies inside its qualified name is not stored again: a
  // substring of it is a substring of the qualified name, which the row
  // matches through anyway. Many rows share one file and module.
  std::string lowered_;
  std::vector<std::uint32_t> segment_starts_;  // start of each text in lowered_
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> segment_ids_;
  std::string exact_;  // symbol and qualified names as stored
};

}  // namespace qorra_atlas::storage
