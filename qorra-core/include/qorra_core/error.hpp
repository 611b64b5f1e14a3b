// Error values of the engine (AtlasError) and of the Python boundary (CoreError).
//
// Both are plain owned values: whoever receives one owns its texts. Display and
// conversion never fail. Threading: no shared state; safe to use from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace qorra_core {

struct AtlasError {
  enum class Kind : std::uint8_t {
    Walk,
    Parse,
    Syntax,
    Database,
    Migration,
    FileNotFound,
    FileTooLarge,
    InvalidEncoding,
    ProjectRootNotFound,
    Io,
    Unavailable,
    Stale,
    SchemaVersionMismatch,
    AnalysisConfig,
    Internal,
  };

  Kind kind = Kind::Io;
  // Walk, Parse, FileNotFound, FileTooLarge, InvalidEncoding, ProjectRootNotFound,
  // AnalysisConfig: the path; Syntax: the file.
  std::filesystem::path path;
  // The kind's free text; for Io the operating system's own description of the error.
  std::string message;
  std::string context;  // Database: label of the failed operation
  std::uint64_t line = 0;  // Syntax
  std::uint64_t size = 0;  // FileTooLarge
  std::uint64_t max = 0;   // FileTooLarge
  std::uint32_t from = 0, to = 0;          // Migration
  std::uint32_t found = 0, expected = 0;   // SchemaVersionMismatch
  bool recoverable = false;                // Unavailable
  int os_code = 0;  // Io: errno value, 0 when the error is not an OS error

  static AtlasError walk(std::filesystem::path path, std::string message);
  static AtlasError parse(std::filesystem::path path, std::string message);
  static AtlasError syntax(std::filesystem::path file, std::uint64_t line, std::string message);
  static AtlasError database(std::string context, std::string message);
  static AtlasError migration(std::uint32_t from, std::uint32_t to, std::string message);
  static AtlasError file_not_found(std::filesystem::path path);
  static AtlasError file_too_large(std::filesystem::path path, std::uint64_t size, std::uint64_t max);
  static AtlasError invalid_encoding(std::filesystem::path path, std::string message);
  static AtlasError project_root_not_found(std::filesystem::path path);
  // An operating-system error; shown as "<strerror> (os error <n>)".
  static AtlasError io(std::error_code ec);
  static AtlasError io_errno(int err);
  // An I/O failure with no OS code (e.g. a short read); shown as the text alone.
  static AtlasError io_other(std::string description);
  static AtlasError unavailable(std::string message, bool recoverable);
  static AtlasError stale(std::string message);
  static AtlasError schema_version_mismatch(std::uint32_t found, std::uint32_t expected);
  static AtlasError analysis_config(std::filesystem::path path, std::string message);
  // A broken invariant of the engine (a bug): the message says which.
  static AtlasError internal(std::string message);

  // The display text.
  std::string to_string() const;
};

template <class T>
using AtlasResult = std::expected<T, AtlasError>;

struct CoreError {
  enum class Kind : std::uint8_t { ProjectNotFound, Database, Parse, Io, InvalidArgument, Other };

  Kind kind = Kind::Other;
  std::string text;     // every kind but Parse
  std::string file;     // Parse
  std::string message;  // Parse

  static CoreError project_not_found(std::string text) { return {Kind::ProjectNotFound, std::move(text), {}, {}}; }
  static CoreError database(std::string text) { return {Kind::Database, std::move(text), {}, {}}; }
  static CoreError parse(std::string file, std::string message) {
    return {Kind::Parse, {}, std::move(file), std::move(message)};
  }
  static CoreError io(std::string text) { return {Kind::Io, std::move(text), {}, {}}; }
  static CoreError invalid_argument(std::string text) { return {Kind::InvalidArgument, std::move(text), {}, {}}; }
  static CoreError other(std::string text) { return {Kind::Other, std::move(text), {}, {}}; }

  static CoreError from_atlas_error(AtlasError error);

  // The display text, which Python sees as the exception message.
  std::string to_string() const;
};

// Describes an OS error number the way every error text of the system shows it:
// "<strerror> (os error <n>)".
std::string os_error_text(int err);

}  // namespace qorra_core
