/*
 * Builds and renders the error values used across the core. Each AtlasError factory sets a kind
 * plus only the fields that kind's message reads; `to_string` picks the text by kind.
 * `CoreError::from_atlas_error` folds the many AtlasError kinds into CoreError's fewer ones,
 * carrying the detail into CoreError's text. `os_error_text` gives the OS wording for an errno
 * value, used by the Io kind.
 */
#include "qorra_core/error.hpp"

#include <cstring>

#include <fmt/format.h>

#include "qorra_core/utf8.hpp"

namespace qorra_core {

// Produces the library's text followed by the number, e.g. err 13 gives "<text> (os error 13)", so
// the raw code survives even when the wording is vague.
std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

// Fields this kind does not use (line, size, from, os_code and the rest) keep whatever values a
// default-constructed AtlasError holds.
AtlasError AtlasError::walk(std::filesystem::path path, std::string message) {
  AtlasError e;
  e.kind = Kind::Walk;
  e.path = std::move(path);
  e.message = std::move(message);
  return e;
}
AtlasError AtlasError::parse(std::filesystem::path path, std::string message) {
  AtlasError e;
  e.kind = Kind::Parse;
  e.path = std::move(path);
  e.message = std::move(message);
  return e;
}
// `line` appears only in the rendered message; it is not checked against the file.
AtlasError AtlasError::syntax(std::filesystem::path file, std::uint64_t line, std::string message) {
  AtlasError e;
  e.kind = Kind::Syntax;
  e.path = std::move(file);
  e.line = line;
  e.message = std::move(message);
  return e;
}
AtlasError AtlasError::database(std::string context, std::string message) {
  AtlasError e;
  e.kind = Kind::Database;
  e.context = std::move(context);
  e.message = std::move(message);
  return e;
}
AtlasError AtlasError::migration(std::uint32_t from, std::uint32_t to, std::string message) {
  AtlasError e;
  e.kind = Kind::Migration;
  e.from = from;
  e.to = to;
  e.message = std::move(message);
  return e;
}
AtlasError AtlasError::file_not_found(std::filesystem::path path) {
  AtlasError e;
  e.kind = Kind::FileNotFound;
  e.path = std::move(path);
  return e;
}
AtlasError AtlasError::file_too_large(std::filesystem::path path, std::uint64_t size, std::uint64_t max) {
  AtlasError e;
  e.kind = Kind::FileTooLarge;
  e.path = std::move(path);
  e.size = size;
  e.max = max;
  return e;
}
AtlasError AtlasError::invalid_encoding(std::filesystem::path path, std::string message) {
  AtlasError e;
  e.kind = Kind::InvalidEncoding;
  e.path = std::move(path);
  e.message = std::move(message);
  return e;
}
AtlasError AtlasError::project_root_not_found(std::filesystem::path path) {
  AtlasError e;
  e.kind = Kind::ProjectRootNotFound;
  e.path = std::move(path);
  return e;
}
// Codes in the generic and system categories are errno values, so they get the OS text and keep
// `os_code`. Codes from any other category keep only their message and leave `os_code` untouched.
AtlasError AtlasError::io(std::error_code ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return io_errno(ec.value());
  }
  return io_other(ec.message());
}
AtlasError AtlasError::io_errno(int err) {
  AtlasError e;
  e.kind = Kind::Io;
  e.os_code = err;
  e.message = os_error_text(err);
  return e;
}
AtlasError AtlasError::io_other(std::string description) {
  AtlasError e;
  e.kind = Kind::Io;
  e.message = std::move(description);
  return e;
}
// `recoverable` is not used by `to_string`; it only reaches users through `from_atlas_error`.
AtlasError AtlasError::unavailable(std::string message, bool recoverable) {
  AtlasError e;
  e.kind = Kind::Unavailable;
  e.message = std::move(message);
  e.recoverable = recoverable;
  return e;
}
AtlasError AtlasError::stale(std::string message) {
  AtlasError e;
  e.kind = Kind::Stale;
  e.message = std::move(message);
  return e;
}
AtlasError AtlasError::schema_version_mismatch(std::uint32_t found, std::uint32_t expected) {
  AtlasError e;
  e.kind = Kind::SchemaVersionMismatch;
  e.found = found;
  e.expected = expected;
  return e;
}
AtlasError AtlasError::analysis_config(std::filesystem::path path, std::string message) {
  AtlasError e;
  e.kind = Kind::AnalysisConfig;
  e.path = std::move(path);
  e.message = std::move(message);
  return e;
}
AtlasError AtlasError::internal(std::string message) {
  AtlasError e;
  e.kind = Kind::Internal;
  e.message = std::move(message);
  return e;
}

// The path is rendered through `path_display` in a lambda, so only the kinds that print a path pay
// for it.
std::string AtlasError::to_string() const {
  const auto p = [this] { return path_display(path); };
  switch (kind) {
    case Kind::Walk: return fmt::format("Failed to walk directory '{}': {}", p(), message);
    case Kind::Parse: return fmt::format("Failed to parse Python file '{}': {}", p(), message);
    case Kind::Syntax: return fmt::format("Syntax error in '{}' at line {}: {}", p(), line, message);
    case Kind::Database: return fmt::format("Database error in {}: {}", context, message);
    case Kind::Migration: return fmt::format("Schema migration failed from v{} to v{}: {}", from, to, message);
    case Kind::FileNotFound: return fmt::format("File not found: {}", p());
    case Kind::FileTooLarge:
      return fmt::format("File '{}' exceeds maximum size ({} > {} bytes)", p(), size, max);
    case Kind::InvalidEncoding: return fmt::format("File '{}' has invalid encoding: {}", p(), message);
    case Kind::ProjectRootNotFound: return fmt::format("Could not detect project root from '{}'", p());
    case Kind::Io: return fmt::format("I/O error: {}", message);
    case Kind::Unavailable:
      return fmt::format("Atlas unavailable: {}. The index cannot be guaranteed valid.", message);
    case Kind::Stale: return fmt::format("Atlas index is stale: {}", message);
    case Kind::SchemaVersionMismatch:
      return fmt::format("Schema version {} is incompatible (expected {})", found, expected);
    case Kind::AnalysisConfig: return fmt::format("Analysis config error in '{}': {}", p(), message);
    case Kind::Internal: return fmt::format("Internal error: {}", message);
  }
  // Reached only for a kind value outside the enumerators, which yields an empty message.
  return {};
}

// Takes the error by value so its strings can be moved into the result. Several kinds share a
// target: Walk, FileTooLarge and Io become io; Database, Migration, Unavailable, Stale and
// SchemaVersionMismatch become database; FileNotFound and ProjectRootNotFound both become
// project_not_found.
CoreError CoreError::from_atlas_error(AtlasError e) {
  const auto p = [&e] { return path_display(e.path); };
  using K = AtlasError::Kind;
  switch (e.kind) {
    case K::Walk: return io(fmt::format("Failed to walk {}: {}", p(), e.message));
    case K::Parse: return parse(p(), std::move(e.message));
    case K::Syntax: return parse(p(), fmt::format("Line {}: {}", e.line, e.message));
    case K::Database: return database(fmt::format("{}: {}", e.context, e.message));
    case K::Migration:
      return database(fmt::format("Migration failed (v{} -> v{}): {}", e.from, e.to, e.message));
    case K::FileNotFound: return project_not_found(p());
    case K::FileTooLarge: return io(fmt::format("File {} too large ({} bytes, max {})", p(), e.size, e.max));
    case K::InvalidEncoding: return parse(p(), fmt::format("Encoding error: {}", e.message));
    case K::ProjectRootNotFound: return project_not_found(p());
    case K::Io: return io(std::move(e.message));
    case K::Unavailable:
      // The recoverable flag is kept as text, e.g. "Atlas unavailable: locked (recoverable:
      // true)"; CoreError has no field for it.
      return database(
          fmt::format("Atlas unavailable: {} (recoverable: {})", e.message, e.recoverable ? "true" : "false"));
    case K::Stale: return database(fmt::format("Index stale: {}", e.message));
    case K::SchemaVersionMismatch:
      return database(fmt::format("Schema version {} incompatible (expected {})", e.found, e.expected));
    case K::AnalysisConfig:
      return invalid_argument(fmt::format("Analysis config error in '{}': {}", p(), e.message));
    // Uses the full AtlasError rendering, so the result reads "Internal error: ..." even though
    // Other adds no prefix of its own.
    case K::Internal: return other(e.to_string());
  }
  // Fallback for a kind outside the enumerators, rendered the same way as Internal.
  return other(e.to_string());
}

// Parse is the only kind that reads `file` and `message`; every other kind reads `text`, and Other
// returns it unprefixed.
std::string CoreError::to_string() const {
  switch (kind) {
    case Kind::ProjectNotFound: return fmt::format("Project not found: {}", text);
    case Kind::Database: return fmt::format("Database error: {}", text);
    case Kind::Parse: return fmt::format("Parse error in {}: {}", file, message);
    case Kind::Io: return fmt::format("I/O error: {}", text);
    case Kind::InvalidArgument: return fmt::format("Invalid argument: {}", text);
    case Kind::Other: return text;
  }
  return text;
}

}  // namespace qorra_core
