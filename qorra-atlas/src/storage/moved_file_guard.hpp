// A SQLite file system over the default one that keeps a connection from
// reaching, by its database's path, files that belong to another database.
//
// SQLite finds a database's write-ahead log, its shared memory and its
// rollback journal by the database's path ("<path>-wal", "-shm",
// "-journal"), and opens them when it first needs them, which may be long
// after the database file itself was opened. Once that file was removed,
// renamed or replaced, the names at the path are another database's: a
// connection that opened them then would read that database's frames over
// its own pages, write its own into that log, or play that journal back
// into its file. Through this file system, a connection whose database file
// no longer sits at its path
//   - sees no log and no journal at the path (so one that works in the
//     rollback journal reads its own file, as it did before the move),
//   - is refused the opening of a log, a journal or the shared memory there
//     (SQLITE_CANTOPEN, SQLITE_IOERR_SHMOPEN): a file in the log that has
//     no log open cannot be read any more, and says why (see
//     took_moved_file_refusal),
//   - never deletes a log there.
// Each check is made just before SQLite acts by the path and once more
// after an open, which is then undone when the file moved meanwhile; a log
// not there yet is first looked for without being made, so that a move
// during that open leaves nothing beside the file then at the path.
//
// For every connection, moved or not, a log beside a file whose header says
// rollback journal is reported absent: SQLite would take it for the file's
// own, whatever the header says, though the file can only have a log of its
// own once its header says so (see foreign_log_files). What a
// connection has already opened stays its own after a move: a connection
// that opened its log before keeps reading and writing it.
//
// Only the main database file is wrapped (one more call per read or write);
// logs and journals are the default file system's own files. Threading: as
// SQLite's own file systems; the list of open database files is guarded.
#pragma once

#include <string>
#include <vector>

struct sqlite3;

namespace qorra_atlas::storage::detail {

// The name to open connections with: a guard over the default file system
// as it is now (registered on first use, once per default file system), or
// null when none can be registered (the default is used then).
const char* moved_file_guard_name();

// The files at the names of `db`'s log and shared memory ("<path>-wal",
// "<path>-shm") when they are another database's: the file `db` has open
// says rollback journal in its header (read before and after looking, so
// that a switch to the log by another connection meanwhile is never taken
// for this), and the log there holds frames or the shared memory is in use
// (by a connection of this process, or locked by another process). Empty
// otherwise: nothing there, a leftover that holds no frames and that no one
// uses (which becomes the file's log harmlessly when it switches), or a file
// whose header says log, whose log it is (live, or a killed process's).
// Switching such a file to the log would join the other database's.
std::vector<std::string> foreign_log_files(sqlite3* db);

// Whether, since this was last asked, the guard refused `db`'s main
// database a step by its path because the file had moved. Asking forgets it.
bool took_moved_file_refusal(sqlite3* db);

}  // namespace qorra_atlas::storage::detail
