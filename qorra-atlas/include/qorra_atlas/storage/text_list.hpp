// The one column form of a list of texts: a compact JSON array of strings.
//
// Writing gives "[" + items + "]" with items separated by "," and no white
// space; each item is a JSON string escaping only the quotation mark, the
// reverse solidus and control characters (everything else, non-ASCII
// included, is written as its own UTF-8 bytes). Reading is lenient: a text
// that is not a JSON array of strings gives an empty list, never an error,
// so a damaged column cannot fail a whole load.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorra_atlas::storage {

std::string encode_text_list(std::span<const std::string> items);
// Appends the encoded form to `out` (saves an allocation per column on hot paths).
void append_text_list(std::string& out, std::span<const std::string> items);
std::vector<std::string> decode_text_list(std::string_view text);

}  // namespace qorra_atlas::storage
