// Reading a whole file as UTF-8 text (not installed).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace qorra_firewall {

// The whole file, checked to be UTF-8, or the read error's display text
// ("<strerror> (os error <n>)", or a note that the text is not UTF-8).
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

}  // namespace qorra_firewall
