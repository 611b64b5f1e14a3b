// Placeholder until the subscriber lands: nothing is ever enabled.
#include "qorra_core/logging.hpp"

namespace qorra_core::logging {
namespace detail {
// Starts at kOff, the most restrictive level, consistent with enabled always returning false.
std::atomic<int> g_max_level{kOff};
}
bool enabled(Level, std::string_view) { return false; }
void FieldValue::append_to(std::string&) const {}
void emit(Level, std::string_view, std::string_view, std::initializer_list<Field>) {}
Span::Span(std::string_view, std::string_view, std::initializer_list<Field>) {}
Span::~Span() {}
void classic_log(Level, std::string_view, std::string_view) {}
void init_logging(std::string_view) {}
// Returns the handler it was given and installs nothing.
FaultHandler set_fault_handler(FaultHandler h) { return h; }
void report_fault(const FaultInfo&) {}
}  // namespace qorra_core::logging
