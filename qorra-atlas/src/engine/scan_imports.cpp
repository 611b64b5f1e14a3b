/*
 * Turns a file's parsed imports into one self-delimiting text and back, and uses that text to
 * rebuild the import edges of kept files when modules come or go. imports_text writes a count,
 * then for each import its line, level, a flag mask, module, optional alias and names;
 * parse_imports_text reads exactly that order and rejects anything else. refresh_import_edges
 * collects the kept importers of the changed modules, builds their edges again from the stored
 * text against the current module map, and compares them key by key with the stored rows, so only
 * rows that differ are deleted or written.
 */
#include "scan_imports.hpp"

#include <charconv>
#include <map>
#include <set>
#include <tuple>

#include "qorra_atlas/storage/scan_records.hpp"

namespace qorra_atlas {

using qorra_core::AtlasResult;

namespace {

// Integers as "<n> ", texts as "<length>:<bytes>": any text reads back whole.
void put_int(std::string& out, std::int64_t n) {
  out += std::to_string(n);
  out.push_back(' ');
}
void put_text(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out.push_back(':');
  out += text;
}

// Consumes its text from the front; any getter returning nullopt makes the caller give up on the
// whole text.
class Reader {
 public:
  explicit Reader(std::string_view text) : rest_(text) {}
  bool done() const { return rest_.empty(); }

  std::optional<std::int64_t> get_int() {
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(rest_.data(), rest_.data() + rest_.size(), n);
    // The digits must be followed by a space, so "12 " reads 12 and advances past three bytes,
    // while "12" at the end of input fails. A leading '-' is accepted for int64, which is why
    // counts are checked for being negative after reading.
    if (ec != std::errc{} || end == rest_.data() + rest_.size() || *end != ' ') return std::nullopt;
    rest_.remove_prefix(static_cast<std::size_t>(end - rest_.data()) + 1);
    return n;
  }

  std::optional<std::string> get_text() {
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(rest_.data(), rest_.data() + rest_.size(), n);
    // Parsed as size_t, so a length such as "3:abcX" yields "abc" and leaves "X"; a '-' fails
    // here.
    if (ec != std::errc{} || end == rest_.data() + rest_.size() || *end != ':') return std::nullopt;
    rest_.remove_prefix(static_cast<std::size_t>(end - rest_.data()) + 1);
    // A length longer than what remains means the text was cut short.
    if (n > rest_.size()) return std::nullopt;
    std::string text(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return text;
  }

 private:
  std::string_view rest_;
};

// Distinct bits, so one integer carries all three: a relative import with an alias writes 1|4 = 5.
constexpr std::int64_t kRelative = 1;
constexpr std::int64_t kWildcard = 2;
constexpr std::int64_t kAlias = 4;

// What a row of the imports table holds beyond its source file; the first
// three and the line make its key.
using EdgeRow = std::tuple<std::string, std::string, std::int64_t, std::string, std::optional<std::string>, bool>;
using EdgeKey = std::tuple<std::string, std::string, std::int64_t>;

EdgeRow row_of(const ImportEdge& e) {
  return {e.target_file, e.import_name, e.line_number, std::string(import_type_text(e.import_type)), e.alias,
          e.is_wildcard};
}
EdgeKey key_of(const EdgeRow& r) { return {std::get<0>(r), std::get<1>(r), std::get<2>(r)}; }

}  // namespace

std::string imports_text(std::span<const parser::ParsedImport> imports) {
  std::string out;
  put_int(out, static_cast<std::int64_t>(imports.size()));
  for (const auto& imp : imports) {
    put_int(out, imp.line);
    put_int(out, imp.level);
    // kAlias in the mask is what tells the reader whether an alias text follows the module.
    put_int(out, (imp.is_relative ? kRelative : 0) | (imp.is_wildcard ? kWildcard : 0) | (imp.alias ? kAlias : 0));
    put_text(out, imp.module);
    if (imp.alias) put_text(out, *imp.alias);
    put_int(out, static_cast<std::int64_t>(imp.names.size()));
    for (const auto& name : imp.names) put_text(out, name);
  }
  return out;
}

std::optional<std::vector<parser::ParsedImport>> parse_imports_text(std::string_view text) {
  Reader in(text);
  const auto count = in.get_int();
  // A missing or negative count means the input is not such a text.
  if (!count || *count < 0) return std::nullopt;
  std::vector<parser::ParsedImport> out;
  for (std::int64_t i = 0; i < *count; ++i) {
    parser::ParsedImport imp;
    const auto line = in.get_int();
    const auto level = in.get_int();
    const auto flags = in.get_int();
    auto module = in.get_text();
    if (!line || !level || !flags || !module) return std::nullopt;
    imp.line = *line;
    imp.level = *level;
    imp.is_relative = (*flags & kRelative) != 0;
    imp.is_wildcard = (*flags & kWildcard) != 0;
    imp.module = std::move(*module);
    if ((*flags & kAlias) != 0) {
      auto alias = in.get_text();
      if (!alias) return std::nullopt;
      imp.alias = std::move(*alias);
    }
    const auto names = in.get_int();
    if (!names || *names < 0) return std::nullopt;
    for (std::int64_t k = 0; k < *names; ++k) {
      auto name = in.get_text();
      if (!name) return std::nullopt;
      imp.names.push_back(std::move(*name));
    }
    out.push_back(std::move(imp));
  }
  // Trailing bytes reject the whole text, so a text with anything appended is not taken as valid.
  if (!in.done()) return std::nullopt;
  return out;
}

AtlasResult<ImportRefresh> refresh_import_edges(storage::Repository& repository, storage::WriteBatch& batch,
                                                const ModuleMap& modules,
                                                const std::unordered_set<std::string>& changed_modules,
                                                const std::function<bool(const std::string&)>& kept) {
  ImportRefresh refresh;
  std::set<std::string> files;  // in path order, so the writes do not depend on hashing
  // A file importing several changed modules is collected once, since the set drops repeats.
  for (const auto& module : changed_modules) {
    auto importers = storage::importing_files(repository, module);
    if (!importers) return std::unexpected(std::move(importers.error()));
    for (auto& file : *importers) {
      if (kept(file)) files.insert(std::move(file));
    }
  }
  for (const auto& file : files) {
    auto text = storage::read_record_imports(repository, file);
    if (!text) return std::unexpected(std::move(text.error()));
    std::optional<std::vector<parser::ParsedImport>> imports;
    if (*text) imports = parse_imports_text(**text);
    // An absent or unreadable text stops at this file with complete false; rows already handled
    // for earlier files stay as they were changed.
    if (!imports) {
      refresh.complete = false;
      return refresh;
    }
    std::vector<ImportEdge> edges;
    build_import_edges(file, *imports, modules, edges);
    // As the table holds them: a later edge with the same key replaces an earlier one.
    std::map<EdgeKey, EdgeRow> fresh;
    for (const auto& e : edges) {
      EdgeRow r = row_of(e);
      fresh.insert_or_assign(key_of(r), std::move(r));
    }
    auto rows = storage::import_rows_of(repository, file);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::map<EdgeKey, EdgeRow> stored;
    for (const auto& e : *rows) {
      EdgeRow r = row_of(e);
      // emplace keeps the first stored row of a key and ignores later ones.
      stored.emplace(key_of(r), std::move(r));
    }
    std::vector<storage::ImportRowKey> gone;
    for (const auto& [key, row] : stored) {
      // A stored row goes when its key is no longer built or its other columns changed; a changed
      // alias at the same target, name and line deletes the row and then writes it again.
      if (auto it = fresh.find(key); it == fresh.end() || it->second != row) {
        gone.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key)});
      }
    }
    std::vector<ImportEdge> written;
    for (const auto& e : edges) {
      const EdgeRow r = row_of(e);
      const auto it = stored.find(key_of(r));
      // Written only when this edge's row is the one fresh kept for its key and the stored row is
      // absent or differs.
      if (fresh.at(key_of(r)) == r && (it == stored.end() || it->second != r)) written.push_back(e);
    }
    // Files whose rows already match get neither a delete nor a write.
    if (gone.empty() && written.empty()) continue;
    // Deletes go straight to the repository, while the new rows are queued through the batch.
    if (auto r = storage::delete_import_rows(repository, file, gone); !r) return std::unexpected(std::move(r.error()));
    if (auto r = batch.store_imports(written); !r) return std::unexpected(std::move(r.error()));
  }
  return refresh;
}

}  // namespace qorra_atlas
