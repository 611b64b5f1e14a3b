// Reading <root>/.qorra/config.toml into a Config: all or nothing.
//
// One bad value discards the whole file, because a half-applied file could
// silently drop the user's stricter `security` rules while keeping others.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "qorra_core/config.hpp"
#include "qorra_core/error.hpp"
#include "qorra_core/logging.hpp"
#include "qorra_core/utf8.hpp"
#include "toml_depth.hpp"

namespace qorra_core {
namespace {

// Names a node's TOML type for error messages. Date, time and date-time share one name, and the
// none type falls through to "nothing".
std::string_view type_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::none: break;
  }
  return "nothing";
}

// Always returns false, so each reader can fail with `return mismatch(...)` in a single statement.
bool mismatch(const toml::node& n, std::string_view expected, std::string& why) {
  why = fmt::format("expected {}, found {}", expected, type_name(n));
  return false;
}

bool read_value(const toml::node& n, bool& out, std::string& why) {
  if (const auto* v = n.as_boolean()) {
    out = v->get();
    return true;
  }
  return mismatch(n, "a boolean", why);
}

// TOML integers are signed 64-bit, so any non-negative value fits. A value of -3 fails with
// "expected a non-negative integer, found -3".
bool read_value(const toml::node& n, std::uint64_t& out, std::string& why) {
  if (const auto* v = n.as_integer()) {
    if (v->get() < 0) {
      why = fmt::format("expected a non-negative integer, found {}", v->get());
      return false;
    }
    out = static_cast<std::uint64_t>(v->get());
    return true;
  }
  return mismatch(n, "a non-negative integer", why);
}

bool read_value(const toml::node& n, double& out, std::string& why) {
  if (const auto* v = n.as_floating_point()) {
    out = v->get();
    return true;
  }
  // An integer is accepted where a number is expected, so typosquat_threshold = 1 reads as 1.0.
  if (const auto* v = n.as_integer()) {
    out = static_cast<double>(v->get());
    return true;
  }
  return mismatch(n, "a number", why);
}

bool read_value(const toml::node& n, std::string& out, std::string& why) {
  if (const auto* v = n.as_string()) {
    out = v->get();
    return true;
  }
  return mismatch(n, "a string", why);
}

// An empty string still sets the optional, holding an empty path rather than nullopt.
bool read_value(const toml::node& n, std::optional<std::filesystem::path>& out, std::string& why) {
  if (const auto* v = n.as_string()) {
    out = std::filesystem::path(v->get());
    return true;
  }
  return mismatch(n, "a path string", why);
}

// Builds the list in a local vector and assigns it only after every element has passed. A failure
// therefore leaves `out` as it was: ["a", 1] fails with "expected an array of strings, found an
// integer at index 1".
bool read_value(const toml::node& n, std::vector<std::string>& out, std::string& why) {
  const auto* arr = n.as_array();
  if (arr == nullptr) return mismatch(n, "an array of strings", why);
  std::vector<std::string> items;
  items.reserve(arr->size());
  for (std::size_t i = 0; i < arr->size(); ++i) {
    const auto* s = (*arr)[i].as_string();
    if (s == nullptr) {
      why = fmt::format("expected an array of strings, found {} at index {}", type_name((*arr)[i]), i);
      return false;
    }
    items.push_back(s->get());
  }
  out = std::move(items);
  return true;
}

// Pairs one key of section S with a plain function that reads that key's value into its member.
template <class S>
struct KeySpec {
  std::string_view name;
  bool (*read)(const toml::node&, S&, std::string&);
};

// Instantiated once per member pointer, it picks the read_value overload that matches the member's
// type. This lets a captureless function fit KeySpec::read.
template <auto Member>
bool read_member(const toml::node& n, auto& section, std::string& why) {
  return read_value(n, section.*Member, why);
}

// Keys in declared order: the array form of a section follows this order.
constexpr KeySpec<AtlasConfig> kAtlasKeys[] = {
    {"ignore_patterns", read_member<&AtlasConfig::ignore_patterns>},
    {"max_file_size", read_member<&AtlasConfig::max_file_size>},
    {"parallel_workers", read_member<&AtlasConfig::parallel_workers>},
    {"db_filename", read_member<&AtlasConfig::db_filename>},
    {"incremental", read_member<&AtlasConfig::incremental>},
    {"extract_docstrings", read_member<&AtlasConfig::extract_docstrings>},
    {"detect_endpoints", read_member<&AtlasConfig::detect_endpoints>},
    {"detect_contracts", read_member<&AtlasConfig::detect_contracts>},
    {"auto_scan_on_first_search", read_member<&AtlasConfig::auto_scan_on_first_search>},
    {"track_git_commit", read_member<&AtlasConfig::track_git_commit>},
};
// The order of this list also decides which key each element of an array-form section feeds.
constexpr KeySpec<SecurityConfig> kSecurityKeys[] = {
    {"allowed_extensions", read_member<&SecurityConfig::allowed_extensions>},
    {"denied_extensions", read_member<&SecurityConfig::denied_extensions>},
    {"denied_directories", read_member<&SecurityConfig::denied_directories>},
    {"denied_file_patterns", read_member<&SecurityConfig::denied_file_patterns>},
    {"strict_mode", read_member<&SecurityConfig::strict_mode>},
};
constexpr KeySpec<LoggingConfig> kLoggingKeys[] = {
    {"level", read_member<&LoggingConfig::level>},
    {"format", read_member<&LoggingConfig::format>},
    {"include_location", read_member<&LoggingConfig::include_location>},
    {"include_target", read_member<&LoggingConfig::include_target>},
};
constexpr KeySpec<FirewallConfig> kFirewallKeys[] = {
    {"enabled", read_member<&FirewallConfig::enabled>},
    {"allowed_deps_file", read_member<&FirewallConfig::allowed_deps_file>},
    {"blocked_deps_file", read_member<&FirewallConfig::blocked_deps_file>},
    {"typosquat_detection", read_member<&FirewallConfig::typosquat_detection>},
    {"typosquat_threshold", read_member<&FirewallConfig::typosquat_threshold>},
};
constexpr KeySpec<GovernanceConfig> kGovernanceKeys[] = {
    {"require_index", read_member<&GovernanceConfig::require_index>},
    {"critical_paths", read_member<&GovernanceConfig::critical_paths>},
    {"min_artifacts_per_critical_path", read_member<&GovernanceConfig::min_artifacts_per_critical_path>},
    {"fail_closed_on_unavailable", read_member<&GovernanceConfig::fail_closed_on_unavailable>},
    {"max_index_age_seconds", read_member<&GovernanceConfig::max_index_age_seconds>},
};

// Reads one section over its defaults. A section is a table (keys by name,
// unknown keys skipped), an array (values by declared key order, extra
// elements ignored, missing trailing ones defaulted) or a date-time, which
// reads as an empty table.
template <class S, std::size_t N>
bool read_section(const toml::table& doc, std::string_view section, const KeySpec<S> (&keys)[N], S& out,
                  std::string& error) {
  // An absent section keeps all of its defaults.
  const toml::node* node = doc.get(section);
  if (node == nullptr) return true;
  std::string why;
  if (const auto* table = node->as_table()) {
    for (const auto& key : keys) {
      const toml::node* value = table->get(key.name);
      // Keys missing from the table keep their defaults. The first bad key stops the read, for
      // example "atlas.max_file_size: expected a non-negative integer, found -1".
      if (value != nullptr && !key.read(*value, out, why)) {
        error = fmt::format("{}.{}: {}", section, key.name, why);
        return false;
      }
    }
    return true;
  }
  if (const auto* arr = node->as_array()) {
    // Element i feeds key i. For example, logging = ["debug", "json"] sets level and format and
    // leaves include_location and include_target at their defaults.
    const std::size_t n = std::min(arr->size(), N);
    for (std::size_t i = 0; i < n; ++i) {
      if (!keys[i].read((*arr)[i], out, why)) {
        error = fmt::format("{}.{} (array element {}): {}", section, keys[i].name, i, why);
        return false;
      }
    }
    return true;
  }
  // A date or time in a section's place is accepted and changes nothing.
  if (node->is_date() || node->is_time() || node->is_date_time()) return true;
  // For example, atlas = 5 gives "atlas: expected a table, found an integer".
  error = fmt::format("{}: expected a table, found {}", section, type_name(*node));
  return false;
}

// Reads the sections in a fixed order over the defaults. The first failure returns nullopt, so a
// partially applied Config never escapes. Top-level keys other than these five are never looked
// at.
std::optional<Config> read_document(const toml::table& doc, std::string& error) {
  Config c = Config::defaults();
  if (!read_section(doc, "atlas", kAtlasKeys, c.atlas, error)) return std::nullopt;
  if (!read_section(doc, "security", kSecurityKeys, c.security, error)) return std::nullopt;
  if (!read_section(doc, "logging", kLoggingKeys, c.logging, error)) return std::nullopt;
  if (!read_section(doc, "firewall", kFirewallKeys, c.firewall, error)) return std::nullopt;
  if (!read_section(doc, "governance", kGovernanceKeys, c.governance, error)) return std::nullopt;
  return c;
}

// For example, a 2,000,000-byte file is reported with its size beside kMaxConfigFileSize.
std::string too_large(std::uint64_t size) {
  return fmt::format("the file is {} bytes, more than the {} bytes allowed", size, kMaxConfigFileSize);
}

// Reads the whole file; on failure returns nullopt with the reason.
std::optional<std::string> read_file(const std::filesystem::path& file, const struct stat& st, std::string& why) {
  // A directory gets the system's EISDIR text, so the message matches what an open would report.
  if (S_ISDIR(st.st_mode)) {
    why = os_error_text(EISDIR);
    return std::nullopt;
  }
  // A FIFO or device would block or never end; only a regular file is read.
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return std::nullopt;
  }
  // Checks the stat size first, so an oversized file is refused before it is opened.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxConfigFileSize) {
    why = too_large(static_cast<std::uint64_t>(st.st_size));
    return std::nullopt;
  }
  // Non-blocking: should a FIFO be swapped in after the stat, the open still returns.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    why = os_error_text(errno);
    return std::nullopt;
  }
  // Checks the descriptor itself, because the path may name a different file than the one seen by
  // the earlier stat.
  struct stat opened{};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    why = "not a regular file";
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  // The stat size is already bounded by kMaxConfigFileSize, so this reservation stays small.
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A read cut short by a signal is retried and does not count as a failure.
      if (errno == EINTR) continue;
      why = os_error_text(errno);
      ::close(fd);
      return std::nullopt;
    }
    text.append(buf, static_cast<std::size_t>(n));
    // The limit is checked after each chunk, so at most one buffer's worth beyond it is ever held.
    if (text.size() > kMaxConfigFileSize) {  // grew while being read
      why = too_large(text.size());
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  // The text is not checked for UTF-8 here; from_toml does that.
  return text;
}

// The path is logged in display form, with invalid UTF-8 replaced, so any path can appear in the
// warning.
void warn_unusable(const std::filesystem::path& file, std::string_view reason) {
  QORRA_WARN("qorra_core", "Config file could not be used; using the default configuration",
             {"path", path_display(file)}, {"reason", reason});
}

}  // namespace

// Checks UTF-8 first, then the nesting bound, then parses and reads the sections. Only the first
// failure is reported. The reason is written to `*error` only on failure and only when `error` is
// non-null.
std::optional<Config> Config::from_toml(std::string_view text, std::string* error) {
  std::string why;
  std::optional<Config> result;
  if (!is_valid_utf8(text)) {
    why = "the file is not valid UTF-8";
  } else if (toml_depth_bound(text, kMaxConfigDepth) > kMaxConfigDepth) {
    // The TOML reader recurses once per level: refuse before it starts.
    why = fmt::format("tables, arrays or dotted keys nest deeper than {} levels", kMaxConfigDepth);
  } else {
    // The toml++ build decides which branch runs. With exceptions, a syntax error arrives as
    // toml::parse_error; without them, parse returns a result that must be tested. Both forms give
    // the same "TOML syntax error at line L, column C" text.
    try {
#if TOML_EXCEPTIONS
      const toml::table doc = toml::parse(text);
      result = read_document(doc, why);
    } catch (const toml::parse_error& e) {
      why = fmt::format("TOML syntax error at line {}, column {}: {}", e.source().begin.line,
                        e.source().begin.column, e.description());
#else
      auto parsed = toml::parse(text);
      if (parsed) {
        result = read_document(parsed.table(), why);
      } else {
        const auto& e = parsed.error();
        why = fmt::format("TOML syntax error at line {}, column {}: {}", e.source().begin.line,
                          e.source().begin.column, e.description());
      }
#endif
    } catch (const std::exception& e) {
      // Any other standard exception, such as one from allocation, becomes the reason instead of
      // leaving from_toml.
      why = e.what();
    }
  }
  // On success `*error` is left untouched, so the caller must test the result and not the text.
  if (!result && error != nullptr) *error = std::move(why);
  return result;
}

Config Config::load(const std::filesystem::path& canonical_root) {
  // The caller passes a canonical root, so this path is that root's own .qorra directory.
  const std::filesystem::path file = canonical_root / ".qorra" / "config.toml";
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) {
    // No file (or no .qorra directory) is the normal case and stays silent;
    // anything else means a file may be there that we cannot look at.
    if (errno != ENOENT && errno != ENOTDIR) warn_unusable(file, os_error_text(errno));
    return defaults();
  }
  std::string why;
  // Each failure below falls back to the complete defaults, never to a mix. The failure is logged
  // as a warning, not returned, so loading always yields a Config.
  const auto text = read_file(file, st, why);
  if (!text) {
    warn_unusable(file, why);
    return defaults();
  }
  // Reuses `why` for the parse failure; read_file succeeded, so whatever it left there is
  // overwritten on failure.
  auto config = from_toml(*text, &why);
  if (!config) {
    warn_unusable(file, why);
    return defaults();
  }
  // Moves the Config out of the optional so its lists are not copied.
  return std::move(*config);
}

}  // namespace qorra_core
