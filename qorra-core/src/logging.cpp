// The logging facility: process-wide slots, event and span dispatch, the
// console line format, init_logging and the fault hook.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "logging_internal.hpp"
#include "qorra_core/utf8.hpp"

namespace qorra_core::logging {
namespace detail {

std::atomic<int> g_max_level{kOff};

namespace {

std::atomic<Subscriber*> g_subscriber{nullptr};
std::atomic<ClassicLogger> g_classic_logger{nullptr};
// Set once the subscriber and the classic bridge are both installed; never
// cleared (except by the test reset).
std::atomic<bool> g_logging_initialized{false};
// True when the filter has span directives, so spans must be recorded even
// where INFO is otherwise disabled.
std::atomic<bool> g_has_span_directives{false};
// Bumped whenever the subscriber changes so per-thread target caches refresh.
std::atomic<std::uint32_t> g_generation{1};
std::mutex g_init_mutex;

// --- per-thread state ---------------------------------------------------

struct SpanEntry {
  std::string rendered;  // "name{fields}:" with colours, formatted once
  int span_level;        // what span directives grant events inside it
};
thread_local std::vector<SpanEntry> t_spans;

// Direct-mapped cache of target -> static level. Targets are nearly always
// string literals, so the pointer is a cheap key; the stored text guards
// against a reused buffer holding another target.
struct TargetSlot {
  const char* ptr = nullptr;
  std::size_t len = 0;
  std::uint32_t generation = 0;
  int level = kOff;
  std::string text;
};
thread_local std::array<TargetSlot, 64> t_target_cache;

int cached_static_level(const Subscriber& sub, std::string_view target) {
  const auto key = reinterpret_cast<std::uintptr_t>(target.data());
  const std::size_t idx = ((key >> 3) ^ (key >> 9) ^ target.size()) & 63;
  TargetSlot& slot = t_target_cache[idx];
  const std::uint32_t gen = g_generation.load(std::memory_order_acquire);
  if (slot.generation == gen && slot.ptr == target.data() && slot.len == target.size() &&
      (target.empty() || std::memcmp(slot.text.data(), target.data(), target.size()) == 0)) {
    return slot.level;
  }
  const int level = sub.filter.static_level(target);
  slot.ptr = target.data();
  slot.len = target.size();
  slot.generation = gen;
  slot.level = level;
  slot.text.assign(target);
  return level;
}

// --- colours ------------------------------------------------------------

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

constexpr std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

constexpr std::string_view level_label(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "";
}

void append_timestamp(std::string& out) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  gmtime_r(&ts.tv_sec, &tm);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000);
}


std::string render_span(std::string_view name, std::initializer_list<Field> fields) {
  std::string out;
  out += kBold;
  out += name;
  std::string body;
  for (const auto& f : fields) append_field(body, f, true);
  if (!body.empty()) {
    out += '{';
    out += kReset;
    out += body;
    out += kBold;
    out += '}';
  }
  out += kReset;
  out += kDim;
  out += ':';
  out += kReset;
  return out;
}

void bridge_classic_record(Level level, std::string_view target, std::string_view message) {
  // Records more verbose than anything the filter can enable stop here.
  if (!level_may_be_enabled(level)) return;
  emit(level, target, {}, {Field{"message", message}, Field{"log.target", target}});
}

void default_fault_handler(const FaultInfo& info) {
  const std::string_view payload = info.message ? std::string_view(*info.message) : "Unknown panic";
  try {
    write_stderr(fmt::format("internal fault at {}:{}:{}: {}\n", info.file, info.line, info.column, payload));
  } catch (...) {
  }
}

std::atomic<FaultHandler> g_fault_handler{&default_fault_handler};
// The handler the hook replaced; it is called after the fault is logged.
std::atomic<FaultHandler> g_previous_handler{nullptr};

void fault_hook(const FaultInfo& info) {
  try {
    const std::string_view payload = info.message ? std::string_view(*info.message) : "Unknown panic";
    const std::string location = fmt::format("{}:{}:{}", info.file, info.line, info.column);
    QORRA_ERROR("qorra_core::logging", "PANIC - This is a bug in Qorra. Please report it.", {"panic", true},
                {"message", payload}, {"location", location});
  } catch (...) {
    // Logging must not stop the fault from reaching the previous handler.
  }
  FaultHandler previous = g_previous_handler.load(std::memory_order_acquire);
  (previous ? previous : &default_fault_handler)(info);
}

Filter choose_filter(std::string_view level) {
  // The environment wins when it is set, valid UTF-8 and parses; then the
  // caller's level; then "info". Rejected texts are not reported.
  if (const char* env = std::getenv("QORRA_LOG"); env != nullptr && is_valid_utf8(env)) {
    if (auto f = parse_filter(env, true)) return std::move(*f);
  }
  if (auto f = parse_filter(level, true)) return std::move(*f);
  return parse_filter("info", false).value_or(Filter{});
}

}  // namespace

void write_stderr(std::string_view line) {
  // One write per line keeps lines from different threads whole; a failed
  // write loses the line silently.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

bool install_global_subscriber(std::unique_ptr<Subscriber> subscriber) {
  Subscriber* expected = nullptr;
  if (!g_subscriber.compare_exchange_strong(expected, subscriber.get(), std::memory_order_acq_rel)) {
    return false;
  }
  const Subscriber* sub = subscriber.release();  // owned by the process from now on
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  g_has_span_directives.store(!sub->filter.spans.empty(), std::memory_order_release);
  g_max_level.store(sub->filter.max_level(), std::memory_order_release);
  return true;
}

const Subscriber* global_subscriber() { return g_subscriber.load(std::memory_order_acquire); }

bool install_classic_logger(ClassicLogger logger) {
  ClassicLogger expected = nullptr;
  return g_classic_logger.compare_exchange_strong(expected, logger, std::memory_order_acq_rel);
}

bool logging_initialized() { return g_logging_initialized.load(std::memory_order_acquire); }

void append_field(std::string& out, const Field& field, bool colour) {
  if (field.name.starts_with("log.")) return;
  if (!out.empty()) out += ' ';
  if (field.name == "message") {
    field.value.append_to(out);
    return;
  }
  if (colour) {
    out += kItalic;
    out += field.name;
    out += kReset;
    out += kDim;
    out += '=';
    out += kReset;
  } else {
    out += field.name;
    out += '=';
  }
  field.value.append_to(out);
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
  std::string line;
  line.reserve(160);
  line += kDim;
  append_timestamp(line);
  line += kReset;
  line += ' ';
  line += level_colour(level);
  line += level_label(level);
  line += kReset;
  line += ' ';
  if (!t_spans.empty()) {
    for (const auto& s : t_spans) line += s.rendered;
    line += ' ';
  }
  line += kDim;
  line += target;
  line += ':';
  line += kReset;
  line += ' ';
  std::string body;
  if (!message.empty()) append_field(body, Field{"message", message}, true);
  for (const auto& f : fields) append_field(body, f, true);
  line += body;
  line += '\n';
  return line;
}

void reset_for_tests() {
  delete g_subscriber.exchange(nullptr);
  g_classic_logger.store(nullptr);
  g_logging_initialized.store(false);
  g_has_span_directives.store(false);
  g_max_level.store(kOff);
  g_generation.fetch_add(1);
  g_fault_handler.store(&default_fault_handler);
  g_previous_handler.store(nullptr);
  t_spans.clear();
}

}  // namespace detail

void append_debug_text(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // C1 controls (U+0080-U+009F) act on terminals like C0 ones.
    if (static_cast<unsigned char>(c) == 0xC2 && i + 1 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

using namespace detail;

void FieldValue::append_to(std::string& out) const {
  switch (type_) {
    case Type::Bool: out += b_ ? "true" : "false"; return;
    case Type::I64: fmt::format_to(std::back_inserter(out), "{}", i_); return;
    case Type::U64: fmt::format_to(std::back_inserter(out), "{}", u_); return;
    case Type::F64: {
      if (std::isnan(d_)) {
        out += "NaN";
      } else if (std::isinf(d_)) {
        out += d_ < 0 ? "-inf" : "inf";
      } else {
        const std::string s = fmt::format("{}", d_);
        out += s;
        // Whole numbers keep a decimal point so a float field reads as one.
        if (s.find_first_of(".e") == std::string::npos) out += ".0";
      }
      return;
    }
    // A value from outside (a file name, a query) must not end the line or
    // drive the terminal: control characters are written as escapes.
    case Type::Text: append_escaping_controls(out, s_); return;
    case Type::DebugText: append_debug_text(out, s_); return;
  }
}

bool enabled(Level level, std::string_view target) {
  const Subscriber* sub = g_subscriber.load(std::memory_order_acquire);
  if (sub == nullptr) return false;
  const int lv = static_cast<int>(level);
  if (cached_static_level(*sub, target) <= lv) return true;
  if (g_has_span_directives.load(std::memory_order_relaxed)) {
    for (const auto& s : t_spans) {
      if (s.span_level <= lv) return true;
    }
  }
  return false;
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!level_may_be_enabled(level) || !enabled(level, target)) return;
  const Subscriber* sub = g_subscriber.load(std::memory_order_acquire);
  try {
    sub->writer(format_line(level, target, message, fields));
  } catch (...) {
    // A line that cannot be built or written is lost, never thrown.
  }
}

Span::Span(std::string_view target, std::string_view name, std::initializer_list<Field> fields) {
  if (!level_may_be_enabled(Level::Info) && !g_has_span_directives.load(std::memory_order_relaxed)) return;
  const Subscriber* sub = g_subscriber.load(std::memory_order_acquire);
  if (sub == nullptr) return;
  try {
    const int span_level = sub->filter.spans.empty() ? kOff : sub->filter.span_level(target, name, fields);
    if (span_level == kOff && !enabled(Level::Info, target)) return;
    t_spans.push_back(SpanEntry{render_span(name, fields), span_level});
    entered_ = true;
  } catch (...) {
  }
}

Span::~Span() {
  if (entered_ && !t_spans.empty()) t_spans.pop_back();
}

void classic_log(Level level, std::string_view target, std::string_view message) {
  if (ClassicLogger logger = g_classic_logger.load(std::memory_order_acquire)) logger(level, target, message);
}

void init_logging(std::string_view level) {
  if (g_logging_initialized.load(std::memory_order_acquire)) return;
  std::lock_guard lock(g_init_mutex);
  if (g_logging_initialized.load(std::memory_order_acquire)) return;
  try {
    auto sub = std::make_unique<Subscriber>();
    sub->filter = choose_filter(level);
    // Someone else's subscriber or classic logger: leave theirs in place and
    // try again on the next call.
    if (!install_global_subscriber(std::move(sub))) return;
    if (!install_classic_logger(&bridge_classic_record)) return;
    g_logging_initialized.store(true, std::memory_order_release);
    // Record the handler being replaced before the hook can run.
    FaultHandler previous = g_fault_handler.load(std::memory_order_acquire);
    do {
      g_previous_handler.store(previous, std::memory_order_release);
    } while (!g_fault_handler.compare_exchange_weak(previous, &fault_hook, std::memory_order_acq_rel));
  } catch (...) {
    // Out of memory while building the filter: logging stays off.
  }
}

FaultHandler set_fault_handler(FaultHandler handler) {
  return g_fault_handler.exchange(handler ? handler : &default_fault_handler, std::memory_order_acq_rel);
}

void report_fault(const FaultInfo& info) {
  try {
    g_fault_handler.load(std::memory_order_acquire)(info);
  } catch (...) {
  }
}

}  // namespace qorra_core::logging
