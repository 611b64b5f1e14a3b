// What a scan records of each file for the next one (the records themselves
// are kept by storage: qorra_atlas/storage/scan_records.hpp): the identity a
// walked file is recorded with, and whether a walked file is the one a
// record describes.
//
// Private to the engine; pure functions of their arguments, apart from
// reading a file's content where its times cannot vouch for it.
#pragma once

#include <cstdint>

#include "qorra_atlas/scanner/walker.hpp"
#include "qorra_atlas/storage/scan_records.hpp"

namespace qorra_atlas {

using FileRecord = storage::ScanFileRecord;

// The record's identity fields for a walked file; `walk_start_ns` decides
// whether the times can vouch for it or its content must be hashed (before
// it is parsed).
FileRecord record_identity(const scanner::WalkedFile& file, std::int64_t walk_start_ns);

// Whether `file`, as walked now, is the file `record` describes.
bool unchanged(const FileRecord& record, const scanner::WalkedFile& file);

}  // namespace qorra_atlas
