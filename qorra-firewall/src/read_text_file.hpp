// Reading a whole file (not installed).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace qorra_firewall {

// The whole file's bytes, or the read error's display text ("<strerror> (os
// error <n>)"). A file of more than `max_size` bytes is refused with a note
// saying so.
std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path,
                                                        std::uint64_t max_size = UINT64_MAX);

// The whole file, checked to be UTF-8: errors as read_file_bytes's, or a note
// that the text is not UTF-8.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path,
                                                       std::uint64_t max_size = UINT64_MAX);

}  // namespace qorra_firewall
