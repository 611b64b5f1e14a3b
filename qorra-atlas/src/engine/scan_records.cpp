#include "scan_records.hpp"

#include "qorra_core/hash.hpp"

namespace qorra_atlas {

namespace {

constexpr std::int64_t kNsPerSec = 1'000'000'000;
// As for the file summary: a status change this close to the walk's start
// could be followed by another within the same clock tick.
constexpr std::int64_t kFineTickMarginNs = 20'000'000;
constexpr std::int64_t kCoarseTickMarginNs = 2'000'000'000;
// A digest that matches no file: its content could not be read.
constexpr std::string_view kUnreadable = "-";

std::string content_hash(const std::filesystem::path& path) {
  auto digest = qorra_core::blake3_file(path);
  if (!digest) return std::string(kUnreadable);
  return qorra_core::to_hex(*digest);
}

}  // namespace

FileRecord record_identity(const scanner::WalkedFile& file, std::int64_t walk_start_ns) {
  FileRecord r;
  r.size = static_cast<std::int64_t>(file.size);
  r.mtime_ns = file.mtime_secs * kNsPerSec + file.mtime_nsec;
  r.ctime_ns = file.ctime_secs * kNsPerSec + file.ctime_nsec;
  r.inode = static_cast<std::int64_t>(file.inode);
  const std::int64_t margin = file.ctime_nsec == 0 ? kCoarseTickMarginNs : kFineTickMarginNs;
  // Changed about when the walk began: a later edit could keep these times,
  // so the content vouches for it instead (hashed before the parse reads it:
  // an edit in between makes the record older than the rows, never newer).
  if (r.ctime_ns >= walk_start_ns - margin) r.content_hash = content_hash(file.path);
  return r;
}

bool unchanged(const FileRecord& record, const scanner::WalkedFile& file) {
  if (!record.parsed || record.size != static_cast<std::int64_t>(file.size)) return false;
  if (!record.content_hash.empty()) {
    return record.content_hash != kUnreadable && content_hash(file.path) == record.content_hash;
  }
  return record.mtime_ns == file.mtime_secs * kNsPerSec + file.mtime_nsec &&
         record.ctime_ns == file.ctime_secs * kNsPerSec + file.ctime_nsec &&
         record.inode == static_cast<std::int64_t>(file.inode);
}

}  // namespace qorra_atlas
