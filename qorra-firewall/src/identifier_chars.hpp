// Which characters a Python identifier may hold, as str.isidentifier of the
// interpreter the module is built for decides it (not installed). The tables
// need no interpreter, so a validator works in any thread and without one.
#pragma once

namespace qorra_firewall::text {

// A character that may begin an identifier: XID_Start or '_'.
bool is_identifier_start(char32_t c);

// A character that may follow the first one: XID_Continue.
bool is_identifier_continue(char32_t c);

}  // namespace qorra_firewall::text
