// Internals of the logging facility shared by its .cpp files and its tests:
// the directive filter, the subscriber, and the process-wide slots.
//
// Not part of the public interface: the engine emits through logging.hpp only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "qorra_core/logging.hpp"

namespace qorra_core::logging::detail {

// Levels as integers: an event of level L passes a directive of level D when
// L >= D; kOff (5) passes nothing.
inline constexpr int kTrace = 0;

// Parses a level name (trace/debug/info/warn/error/off, any case).
std::optional<int> parse_level(std::string_view text);

// `a::b::c` has three segments; the empty target (a bare level) has none.
int target_segments(std::string_view target);
// True when `prefix` names `target` or one of its ancestors by whole `::` segments.
bool target_has_prefix(std::string_view target, std::string_view prefix);

// `target=level`, or a bare level (empty target).
struct StaticDirective {
  std::string target;
  int segments = 0;
  int level = kOff;
};

// A field filter of a span directive: the field must be present and, when a
// pattern is given, its value (as display text) must match it whole.
struct FieldMatch {
  std::string name;
  std::string pattern_text;
  std::optional<std::regex> pattern;
};

// `target[span{field=value,...}]=level`: enables events (of any target) up to
// `level` while a matching span is entered.
struct SpanDirective {
  std::string target;  // prefix of the span's target; empty matches all
  int segments = 0;
  std::string span_name;  // empty matches any name
  std::vector<FieldMatch> fields;
  int level = kOff;
};

struct Filter {
  std::vector<StaticDirective> statics;
  std::vector<SpanDirective> spans;

  // The most verbose level any directive can enable (kOff when none can).
  int max_level() const;
  // The level the most specific static directive gives `target` (kOff when
  // none matches).
  int static_level(std::string_view target) const;
  // The level the most specific span directive gives a span with this
  // target, name and fields (kOff when none matches).
  int span_level(std::string_view target, std::string_view name, std::initializer_list<Field> fields) const;
};

// Parses comma-separated directives. Strict: one bad directive fails the whole
// text (nullopt, with a description in `error`). Lenient: bad directives are
// dropped. Empty pieces are skipped; an empty text gives an empty filter.
std::optional<Filter> parse_filter(std::string_view text, bool strict, std::string* error = nullptr);

// Receives one finished line, newline included.
using LineWriter = std::function<void(std::string_view)>;
// Writes a line to standard error with one write call; errors are dropped.
void write_stderr(std::string_view line);

// A filter plus the console formatter and its writer.
struct Subscriber {
  Filter filter;
  LineWriter writer = write_stderr;
};

// The process's global subscriber slot: false (and `subscriber` discarded)
// when one is already installed.
bool install_global_subscriber(std::unique_ptr<Subscriber> subscriber);
const Subscriber* global_subscriber();

// The process's classic-logger slot: false when one is already installed.
using ClassicLogger = void (*)(Level, std::string_view target, std::string_view message);
bool install_classic_logger(ClassicLogger logger);

bool logging_initialized();

// Appends one field as the line shows it (`message` alone, others name=value,
// `log.` fields skipped), with a separating space when `out` is not empty.
void append_field(std::string& out, const Field& field, bool colour);

// Builds the full line for an event under the current thread's span stack.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields);

// Tests only: uninstalls everything (subscriber, classic logger, flag, fault
// handler back to the default) so each test starts from a fresh process state.
// Not thread-safe; no other thread may be logging.
void reset_for_tests();

}  // namespace qorra_core::logging::detail
