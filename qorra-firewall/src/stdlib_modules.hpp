// The embedded list of standard-library module names (not installed).
#pragma once

#include <string_view>

namespace qorra_firewall {

// 300 lines, each "name\r\n".
std::string_view stdlib_modules_text();

}  // namespace qorra_firewall
