#include "scan_records.hpp"

#include "qorra_core/hash.hpp"

namespace qorra_atlas {

namespace {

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
  r.identity = file.identity;
  // Changed about when the walk began: a later edit could keep these times,
  // so the content vouches for it instead (hashed before the parse reads it:
  // an edit in between makes the record older than the rows, never newer).
  if (!times_can_vouch(file.identity, walk_start_ns)) r.content_hash = content_hash(file.path);
  return r;
}

bool unchanged(const FileRecord& record, const scanner::WalkedFile& file) {
  if (!record.parsed || record.identity.size != file.identity.size) return false;
  if (!record.content_hash.empty()) {
    return record.content_hash != kUnreadable && content_hash(file.path) == record.content_hash;
  }
  return record.identity == file.identity;
}

}  // namespace qorra_atlas
