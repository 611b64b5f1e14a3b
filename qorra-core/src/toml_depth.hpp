// How deep a TOML text nests, measured before the TOML reader sees it.
//
// The reader builds and frees its tree recursively, so a key of 50,000 dotted
// parts (a few hundred kilobytes of text) would exhaust the stack. This pass
// walks the text once, with no recursion and no allocation beyond a small
// stack of open brackets, and bounds the depth of the tree the reader would
// build. Not installed.
#pragma once

#include <cstddef>
#include <string_view>

namespace qorra_core {

// Deepest nesting a TOML document built from `text` can have, counting one
// level per part of a table header (two for headers, which may sit inside an
// array of tables), per part of a dotted key, and per array or inline table.
// Never below the true depth for any text the reader accepts (or any prefix of
// it the reader builds before an error); it may overcount. Stops as soon as
// the depth passes `limit` and then returns limit + 1.
std::size_t toml_depth_bound(std::string_view text, std::size_t limit);

}  // namespace qorra_core
