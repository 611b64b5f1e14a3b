// Import edges of files a rescan keeps without parsing them.
//
// An import's target is chosen by the module map of the whole project, so a
// file that comes or goes can change the target of an unchanged file's
// import. The scan keeps each parsed file's imports as text in its record;
// when files come or go, the kept files that import one of their module
// names have their edges built again from that text and the new map, and
// the rows that differ are replaced: the edges end as a parse would build them.
//
// Private to the engine. Used on the scan's thread, inside its transaction.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "qorra_atlas/edges.hpp"
#include "qorra_atlas/parser/parse_records.hpp"
#include "qorra_atlas/storage/repository.hpp"
#include "qorra_core/error.hpp"

namespace qorra_atlas {

// A file's parsed imports as one text, and back (absent: not such a text).
std::string imports_text(std::span<const parser::ParsedImport> imports);
std::optional<std::vector<parser::ParsedImport>> parse_imports_text(std::string_view text);

struct ImportRefresh {
  bool complete = true;  // false: a kept file's imports text was missing or unreadable
};

// Builds again the import edges of every kept file (`kept` says which, by
// relative path text) that imports one of `changed_modules` or a name below
// one, and writes the rows that differ through `batch`. With `complete`
// false nothing more is done: the caller parses everything instead.
qorra_core::AtlasResult<ImportRefresh> refresh_import_edges(storage::Repository& repository,
                                                            storage::WriteBatch& batch, const ModuleMap& modules,
                                                            const std::unordered_set<std::string>& changed_modules,
                                                            const std::function<bool(const std::string&)>& kept);

}  // namespace qorra_atlas
