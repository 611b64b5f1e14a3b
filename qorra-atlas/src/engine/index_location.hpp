// Where the index may live: inside the project, never reached through a link
// that leads elsewhere. A cloned repository can ship `.qorra` (or the index
// file, or its journal) as a symbolic link; opening through it would create
// or rewrite a file outside the project.
#pragma once

#include <filesystem>

#include "qorra_core/error.hpp"

namespace qorra_atlas {

// Checks every existing component of `db_path` below `root` (the `.qorra`
// directory, the index file) and the index's rollback journal: each one that
// is a symbolic link must resolve to a place inside `root`. The write-ahead
// log and its shared-memory file must not be links at all. What sits at the
// names of the journal, the log and the shared memory must be a regular file
// (a directory, a pipe, a socket or a device is named and left alone). `root` is canonical
// and `db_path` lies below it. Components that do not exist yet are fine
// (they are created as real entries). Fails with a Database error labelled
// "open" naming the offending path.
qorra_core::AtlasResult<void> check_index_location(const std::filesystem::path& root,
                                                   const std::filesystem::path& db_path);

}  // namespace qorra_atlas
