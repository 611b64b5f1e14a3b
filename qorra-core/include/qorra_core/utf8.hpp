// UTF-8 helpers for texts that come from the file system or from outside.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qorra_core {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD (one per maximal
// invalid subpart, as Unicode recommends).
std::string utf8_lossy(std::string_view text);

// `text` without the characters of Unicode's White_Space property at either
// end (ASCII blanks and line ends, NEL, NBSP, the U+2000 block, U+3000, ...).
// Expects valid UTF-8; returns a view into `text`.
std::string_view trim_unicode_whitespace(std::string_view text);

// True when `text` holds a control character: C0 (U+0000-U+001F), DEL or C1
// (U+0080-U+009F, as UTF-8). Such characters end lines, move the cursor or
// start terminal escapes wherever the text is shown.
bool has_control_characters(std::string_view text);

// Appends `text` with each control character (as above) written as an escape:
// "\n", "\r", "\t", "\0", else "\u{1b}" (lower-case hex). Every other byte,
// backslashes and quotes included, is appended unchanged, so a text without
// control characters is appended exactly as it is.
void append_escaping_controls(std::string& out, std::string_view text);

// A path as display text: its native bytes, with invalid UTF-8 replaced by U+FFFD.
std::string path_display(const std::filesystem::path& path);

}  // namespace qorra_core
