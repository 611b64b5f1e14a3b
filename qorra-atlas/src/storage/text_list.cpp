/*
 * Stores a list of strings as the text of a JSON array of strings and reads such text back into
 * the list. Writing uses a small escaper of its own, reading uses nlohmann::json, and anything
 * malformed reads back as an empty list.
 */
#include "qorra_atlas/storage/text_list.hpp"

#include <nlohmann/json.hpp>

namespace qorra_atlas::storage {

namespace {

// Escapes only the quote, the backslash and bytes below 0x20, while bytes from 0x80 up are copied
// as they are, so UTF-8 text passes through unchanged. Each run of bytes that needs no escape is
// appended in one piece.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain_from, i - plain_from));
    plain_from = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        break;
    }
  }
  out.append(text.substr(plain_from));
  out.push_back('"');
}

}  // namespace

void append_text_list(std::string& out, std::span<const std::string> items) {
  out.push_back('[');
  bool first = true;
  for (const std::string& item : items) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, item);
  }
  out.push_back(']');
}

std::string encode_text_list(std::span<const std::string> items) {
  std::string out;
  append_text_list(out, items);
  return out;
}

// Anything that is not a JSON array of strings, including text that fails to parse, decodes to an
// empty list, the same as "[]".
std::vector<std::string> decode_text_list(std::string_view text) {
  // Fast path for the most common stored value.
  if (text == "[]") return {};
  // With exceptions off, a parse failure gives a discarded value, which the array check below
  // rejects.
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array()) return {};
  std::vector<std::string> items;
  items.reserve(parsed.size());
  for (auto& element : parsed) {
    if (!element.is_string()) return {};
    // Each string is moved out of the parsed tree, which is not used afterwards.
    items.push_back(std::move(element.get_ref<std::string&>()));
  }
  return items;
}

}  // namespace qorra_atlas::storage
