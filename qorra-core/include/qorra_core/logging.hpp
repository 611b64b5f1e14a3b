// Structured logging: events and spans with named fields, a process-wide
// subscriber installed once by `init_logging`, and the fault hook.
//
// Until `init_logging` installs the subscriber every event is dropped, and the
// check costs one relaxed atomic load: use the QORRA_* macros so that field
// values are not even computed for a disabled event.
//
// Threading: events may be emitted from any thread; the span stack is per
// thread. Values referenced by a Field (string_views) need only live until
// the emitting call returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace qorra_core::logging {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

namespace detail {
// The most verbose level any installed directive can enable; kOff (5) while
// nothing is installed or the filter enables nothing.
inline constexpr int kOff = 5;
extern std::atomic<int> g_max_level;
}  // namespace detail

// Cheap first gate: false means no event of this level can be written.
inline bool level_may_be_enabled(Level level) {
  return static_cast<int>(level) >= detail::g_max_level.load(std::memory_order_relaxed);
}

// Full check against the filter's directives for this target and the
// current span chain.
bool enabled(Level level, std::string_view target);

// One field value. Texts are borrowed. Display texts are written as they are;
// debug texts are written quoted with escapes.
class FieldValue {
 public:
  enum class Type : std::uint8_t { Bool, I64, U64, F64, Text, DebugText };

  FieldValue(bool v) : type_(Type::Bool) { b_ = v; }
  template <class T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>)
  FieldValue(T v) : type_(Type::I64) { i_ = v; }
  template <class T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
  FieldValue(T v) : type_(Type::U64) { u_ = v; }
  FieldValue(double v) : type_(Type::F64) { d_ = v; }
  FieldValue(float v) : type_(Type::F64) { d_ = v; }
  FieldValue(std::string_view v) : type_(Type::Text) { s_ = v; }
  FieldValue(const std::string& v) : type_(Type::Text) { s_ = v; }
  FieldValue(const char* v) : type_(Type::Text) { s_ = v; }

  static FieldValue debug(std::string_view v) {
    FieldValue f(v);
    f.type_ = Type::DebugText;
    return f;
  }

  Type type() const { return type_; }
  bool as_bool() const { return b_; }
  std::int64_t as_i64() const { return i_; }
  std::uint64_t as_u64() const { return u_; }
  double as_f64() const { return d_; }
  std::string_view as_text() const { return s_; }

  // Appends the value as it appears after "name=".
  void append_to(std::string& out) const;

 private:
  Type type_;
  union {
    bool b_;
    std::int64_t i_;
    std::uint64_t u_;
    double d_;
  };
  std::string_view s_;
};

struct Field {
  std::string_view name;
  FieldValue value;
};

// Appends `text` in debug form: in double quotes, with quotes, backslashes
// and control characters escaped ("\n", "\0", "\u{1b}").
void append_debug_text(std::string& out, std::string_view text);

// A text field recorded in debug form ("quoted", escaped).
inline Field debug_field(std::string_view name, std::string_view value) {
  return Field{name, FieldValue::debug(value)};
}

// Writes one event (if the filter enables it). `message` may be empty: the
// line then shows the fields alone. A field named "message" is written as its
// value alone; fields whose names start with "log." are not written.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// A span: entered on construction, exited on destruction (RAII, same thread).
// Events emitted while it is entered show "name{fields}:" in their line.
// Spans are INFO level; a span the filter does not enable costs nothing and
// does not appear.
class Span {
 public:
  Span(std::string_view target, std::string_view name, std::initializer_list<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  bool entered_ = false;
};

// The classic (unstructured) log interface: level, target and message. The
// bridge installed by init_logging turns these into events.
void classic_log(Level level, std::string_view target, std::string_view message);

// Installs the process-wide logging once (see the module function
// `init_logging`): a subscriber writing coloured lines to standard error, the
// bridge for `classic_log`, and the fault hook.
//
// The filter is the first of these that parses: the QORRA_LOG environment
// variable, `level`, then "info". A filter text is comma-separated directives,
// each a bare level (trace, debug, info, warn, error, off; any case) or
// `target=level`, or `target[span{field=regex,...}]=level` to enable events
// inside matching spans (target, span name and field list each optional;
// patterns must match the whole value). The directive with the most specific
// target (by `::` segments) decides; an empty text enables nothing.
//
// Never fails; later calls after a successful one do nothing. If another
// subscriber or classic logger already holds its slot, the call returns
// without installing the fault hook and a later call tries again.
void init_logging(std::string_view level);

// Internal faults (a bug inside the module). `report_fault` runs the installed
// fault handler: after init_logging this logs "PANIC - ..." under
// qorra_core::logging and then calls the handler it replaced.
struct FaultInfo {
  // Null when the payload is not a text; the hook then says "Unknown panic".
  const std::string* message = nullptr;
  std::string_view file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};
using FaultHandler = void (*)(const FaultInfo&);
// Swaps the process's fault handler, returning the previous one (never null:
// the default handler writes the fault to standard error).
FaultHandler set_fault_handler(FaultHandler handler);
void report_fault(const FaultInfo& info);

}  // namespace qorra_core::logging

// Emits an event only when enabled; the field expressions are not evaluated otherwise.
#define QORRA_EVENT(level, target, message, ...)                                          \
  do {                                                                                    \
    if (::qorra_core::logging::level_may_be_enabled(level) &&                             \
        ::qorra_core::logging::enabled(level, target)) {                                  \
      ::qorra_core::logging::emit(level, target, message, {__VA_ARGS__});                 \
    }                                                                                     \
  } while (0)

#define QORRA_TRACE(target, message, ...) \
  QORRA_EVENT(::qorra_core::logging::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QORRA_DEBUG(target, message, ...) \
  QORRA_EVENT(::qorra_core::logging::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QORRA_INFO(target, message, ...) \
  QORRA_EVENT(::qorra_core::logging::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QORRA_WARN(target, message, ...) \
  QORRA_EVENT(::qorra_core::logging::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QORRA_ERROR(target, message, ...) \
  QORRA_EVENT(::qorra_core::logging::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
