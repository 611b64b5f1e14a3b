// Reading a whole file as text (not installed).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace qorra_firewall {

// The whole file, checked to be UTF-8, or the read error's display text
// ("<strerror> (os error <n>)", or a note that the text is not UTF-8). A file
// of more than `max_size` bytes is refused with a note saying so.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path,
                                                       std::uint64_t max_size = UINT64_MAX);

// The whole file as Python source text: UTF-8, or decoded from the encoding
// its coding declaration names (qorra_core/python_source.hpp; that may take
// the interpreter lock). Errors as read_text_file's, or why a declared file
// does not decode.
std::expected<std::string, std::string> read_python_source(const std::filesystem::path& path);

}  // namespace qorra_firewall
