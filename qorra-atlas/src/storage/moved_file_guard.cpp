#include "moved_file_guard.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

namespace qorra_atlas::storage::detail {
namespace {

// A file control of ours, answered by a guarded database file: whether a
// step was refused since the last time it was asked.
constexpr int kRefusalQuery = 0x51524131;

struct Guard {
  sqlite3_vfs vfs{};
  sqlite3_vfs* base = nullptr;
  std::string name;
};

// A guarded database file: ours first, the default file system's file
// right after it.
struct DatabaseFile {
  sqlite3_file file;  // methods: ours
  sqlite3_file* real;
  // The names SQLite passes when it opens, probes or deletes this file's
  // log and journal: pointers into its own copy of the path, so they tell
  // this connection's files from another's of the same path.
  const char* log_name;
  const char* journal_name;
  bool shared_memory_open;
  bool refused;
  // The shared-memory file this connection maps, as found at the path
  // right after its first map: tells another connection of this process
  // that the file is in use without a descriptor of it being opened and
  // closed here (closing one drops every lock this process holds on it).
  bool shared_memory_known;
  dev_t shared_memory_device;
  ino_t shared_memory_inode;
};

constexpr int kDatabaseHeader = static_cast<int>((sizeof(DatabaseFile) + 15) & ~std::size_t{15});

std::mutex g_mutex;
// Registered with SQLite, which keeps them to the end of the process.
std::vector<std::unique_ptr<Guard>> g_guards;
std::vector<DatabaseFile*> g_open;

DatabaseFile* database_of(sqlite3_file* f) { return reinterpret_cast<DatabaseFile*>(f); }
sqlite3_file* real_of(sqlite3_file* f) { return database_of(f)->real; }
sqlite3_vfs* base_of(sqlite3_vfs* vfs) { return static_cast<Guard*>(vfs->pAppData)->base; }

// Whether the path the file was opened by names another file now (or none).
// A file system that cannot tell is taken at its word, as SQLite takes it.
bool has_moved(DatabaseFile* db) {
  int moved = 0;
  return db->real->pMethods->xFileControl(db->real, SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0;
}

// The journal mode a database file's header states, read from the file
// itself. SQLite writes "log" there before it makes the log, and removes the
// log before it writes "rollback journal" back: beside a file whose header
// says rollback journal, a log is never that file's own.
enum class HeaderMode : std::uint8_t { RollbackJournal, Log, Unknown };

HeaderMode header_mode(sqlite3_file* file) {
  unsigned char header[20];
  if (file->pMethods == nullptr || file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK) {
    return HeaderMode::Unknown;  // empty, short or unreadable: SQLite decides
  }
  if (std::memcmp(header, "SQLite format 3", 16) != 0) return HeaderMode::Unknown;
  // Bytes 18 and 19: the write and read format versions.
  if (header[18] == 1 && header[19] == 1) return HeaderMode::RollbackJournal;
  if (header[18] == 2 && header[19] == 2) return HeaderMode::Log;
  return HeaderMode::Unknown;
}

enum class Companion : std::uint8_t { Log, Journal };

// The open database file whose log or journal SQLite names by `name`. Only
// the connection of that file passes that pointer, so the file stays open
// while it is used here.
DatabaseFile* owner_of(const char* name, Companion& kind) {
  if (name == nullptr) return nullptr;
  std::lock_guard lock(g_mutex);
  for (DatabaseFile* db : g_open) {
    if (db->log_name == name || db->journal_name == name) {
      kind = db->log_name == name ? Companion::Log : Companion::Journal;
      return db;
    }
  }
  return nullptr;
}

// ---- the database file's methods: the real file's, but for the shared memory

int db_close(sqlite3_file* f) {
  {
    std::lock_guard lock(g_mutex);
    std::erase(g_open, database_of(f));
  }
  return real_of(f)->pMethods->xClose(real_of(f));
}
int db_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  return real_of(f)->pMethods->xRead(real_of(f), buf, n, off);
}
int db_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  return real_of(f)->pMethods->xWrite(real_of(f), buf, n, off);
}
int db_truncate(sqlite3_file* f, sqlite3_int64 size) { return real_of(f)->pMethods->xTruncate(real_of(f), size); }
int db_sync(sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); }
int db_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int db_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int db_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int db_check_reserved(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int db_file_control(sqlite3_file* f, int op, void* arg) {
  if (op == kRefusalQuery) {
    *static_cast<int*>(arg) = std::exchange(database_of(f)->refused, false) ? 1 : 0;
    return SQLITE_OK;
  }
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int db_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int db_device_characteristics(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }

// The shared memory is opened by the path ("-shm") on the first map.
int db_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  DatabaseFile* db = database_of(f);
  sqlite3_file* real = db->real;
  if (db->shared_memory_open) return real->pMethods->xShmMap(real, region, size, extend, out);
  const auto refuse = [&] {
    db->refused = true;
    *out = nullptr;
    return SQLITE_IOERR_SHMOPEN;
  };
  if (has_moved(db)) return refuse();
  const int rc = real->pMethods->xShmMap(real, region, size, extend, out);
  if (rc != SQLITE_OK && rc != SQLITE_READONLY) return rc;
  // Moved while it was being opened: what was opened may be another's.
  if (has_moved(db)) {
    real->pMethods->xShmUnmap(real, 0);
    return refuse();
  }
  db->shared_memory_open = true;
  if (db->log_name == nullptr) return rc;
  // "<path>-wal" names the log; the shared memory is "<path>-shm".
  std::string name(db->log_name);
  name.replace(name.size() - 3, 3, "shm");
  struct stat st{};
  const bool known = ::stat(name.c_str(), &st) == 0;
  std::lock_guard lock(g_mutex);
  db->shared_memory_known = known;
  db->shared_memory_device = st.st_dev;
  db->shared_memory_inode = st.st_ino;
  return rc;
}
int db_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void db_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int db_shm_unmap(sqlite3_file* f, int delete_flag) {
  {
    std::lock_guard lock(g_mutex);
    database_of(f)->shared_memory_known = false;
  }
  database_of(f)->shared_memory_open = false;
  return real_of(f)->pMethods->xShmUnmap(real_of(f), delete_flag);
}
int db_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return real_of(f)->pMethods->xFetch(real_of(f), off, n, out);
}
int db_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), off, p);
}

// One table per version of the real file's methods, so that SQLite sees
// the same abilities (shared memory from 2, memory maps from 3).
const std::array<sqlite3_io_methods, 3> kDatabaseMethods = [] {
  std::array<sqlite3_io_methods, 3> tables{};
  for (int version = 1; version <= 3; ++version) {
    sqlite3_io_methods& m = tables[version - 1];
    m.iVersion = version;
    m.xClose = db_close;
    m.xRead = db_read;
    m.xWrite = db_write;
    m.xTruncate = db_truncate;
    m.xSync = db_sync;
    m.xFileSize = db_file_size;
    m.xLock = db_lock;
    m.xUnlock = db_unlock;
    m.xCheckReservedLock = db_check_reserved;
    m.xFileControl = db_file_control;
    m.xSectorSize = db_sector_size;
    m.xDeviceCharacteristics = db_device_characteristics;
    if (version >= 2) {
      m.xShmMap = db_shm_map;
      m.xShmLock = db_shm_lock;
      m.xShmBarrier = db_shm_barrier;
      m.xShmUnmap = db_shm_unmap;
    }
    if (version >= 3) {
      m.xFetch = db_fetch;
      m.xUnfetch = db_unfetch;
    }
  }
  return tables;
}();

// ---- the file system ---------------------------------------------------------

int guard_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  sqlite3_vfs* base = base_of(vfs);
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr) {
    auto* db = new (f) DatabaseFile{};
    db->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kDatabaseHeader);
    db->real->pMethods = nullptr;
    const int rc = base->xOpen(base, name, db->real, flags, out_flags);
    // SQLite closes the file exactly when its methods are set.
    const sqlite3_io_methods* real_methods = db->real->pMethods;
    if (real_methods == nullptr) return rc;
    db->file.pMethods = &kDatabaseMethods[std::clamp(real_methods->iVersion, 1, 3) - 1];
    db->log_name = sqlite3_filename_wal(name);
    db->journal_name = sqlite3_filename_journal(name);
    std::lock_guard lock(g_mutex);
    g_open.push_back(db);
    return rc;
  }
  f->pMethods = nullptr;
  Companion kind{};
  DatabaseFile* owner =
      (flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL)) != 0 ? owner_of(name, kind) : nullptr;
  if (owner == nullptr) return base->xOpen(base, name, f, flags, out_flags);
  // Moved while it was being opened: what was opened may be another's.
  const auto refuse_if_moved = [&] {
    if (!has_moved(owner)) return false;
    if (f->pMethods != nullptr) f->pMethods->xClose(f);
    f->pMethods = nullptr;
    owner->refused = true;
    return true;
  };
  if (refuse_if_moved()) return SQLITE_CANTOPEN;
  // A log that is not there yet is made only after one more look: made
  // beside a file that replaced this one, it would stay there as that
  // file's. (SQLite makes a journal for each write and removes it after.)
  if ((flags & SQLITE_OPEN_WAL) != 0 && (flags & SQLITE_OPEN_CREATE) != 0) {
    int rc = base->xOpen(base, name, f, flags & ~SQLITE_OPEN_CREATE, out_flags);
    if (refuse_if_moved()) return SQLITE_CANTOPEN;
    if (f->pMethods != nullptr) return rc;
  }
  const int rc = base->xOpen(base, name, f, flags, out_flags);
  if (refuse_if_moved()) return SQLITE_CANTOPEN;
  return rc;
}

int guard_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  // SQLite removes a log it finds beside an empty database file: once that
  // file moved, the log at the path is another's. (A journal it deletes is
  // one it made itself, before the move.)
  Companion kind{};
  DatabaseFile* owner = owner_of(name, kind);
  if (owner != nullptr && kind == Companion::Log && has_moved(owner)) return SQLITE_OK;
  sqlite3_vfs* base = base_of(vfs);
  return base->xDelete(base, name, sync_dir);
}

int guard_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  // A moved file has no log or journal at the path: what sits there is
  // another file's, and SQLite would open the log, or play the journal back.
  Companion kind{};
  DatabaseFile* owner = owner_of(name, kind);
  if (owner != nullptr && has_moved(owner)) {
    *out = 0;
    return SQLITE_OK;
  }
  sqlite3_vfs* base = base_of(vfs);
  const int rc = base->xAccess(base, name, flags, out);
  // SQLite takes a log it finds beside a file in the rollback journal for
  // that file's own, whatever the header says: there it is another file's
  // (one moved away while in use) or a leftover, never this one's. The file
  // goes on in the rollback journal; a header that says log (another
  // connection switched meanwhile) makes SQLite open the log all the same.
  if (rc == SQLITE_OK && *out != 0 && owner != nullptr && kind == Companion::Log &&
      header_mode(owner->real) == HeaderMode::RollbackJournal) {
    *out = 0;
  }
  return rc;
}

int guard_full_pathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  return base_of(vfs)->xFullPathname(base_of(vfs), name, n, out);
}
void* guard_dl_open(sqlite3_vfs* vfs, const char* name) { return base_of(vfs)->xDlOpen(base_of(vfs), name); }
void guard_dl_error(sqlite3_vfs* vfs, int n, char* out) { base_of(vfs)->xDlError(base_of(vfs), n, out); }
void (*guard_dl_sym(sqlite3_vfs* vfs, void* h, const char* sym))(void) {
  return base_of(vfs)->xDlSym(base_of(vfs), h, sym);
}
void guard_dl_close(sqlite3_vfs* vfs, void* h) { base_of(vfs)->xDlClose(base_of(vfs), h); }
int guard_randomness(sqlite3_vfs* vfs, int n, char* out) { return base_of(vfs)->xRandomness(base_of(vfs), n, out); }
int guard_sleep(sqlite3_vfs* vfs, int us) { return base_of(vfs)->xSleep(base_of(vfs), us); }
int guard_current_time(sqlite3_vfs* vfs, double* out) { return base_of(vfs)->xCurrentTime(base_of(vfs), out); }
int guard_get_last_error(sqlite3_vfs* vfs, int n, char* out) {
  return base_of(vfs)->xGetLastError(base_of(vfs), n, out);
}
int guard_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return base_of(vfs)->xCurrentTimeInt64(base_of(vfs), out);
}

// A log's header: a log that holds nothing more never had a frame written
// since it was last cut back.
constexpr off_t kLogHeaderSize = 32;
// The lock bytes of SQLite's shared memory on Unix: 8 locks from byte 120,
// then the byte every connection that maps it holds a read lock on.
constexpr off_t kSharedMemoryLocks = 120;
constexpr off_t kSharedMemoryLockBytes = 9;

// Whether a connection of this process maps the shared-memory file `st`.
bool mapped_here(const struct stat& st) {
  std::lock_guard lock(g_mutex);
  return std::ranges::any_of(g_open, [&](const DatabaseFile* db) {
    return db->shared_memory_known && db->shared_memory_device == st.st_dev && db->shared_memory_inode == st.st_ino;
  });
}

// Whether any connection has the shared-memory file at `name` (`st`) mapped:
// each holds a read lock on it. Closing a descriptor of the file drops
// every lock this process holds on it, so this process's connections are
// asked first, and the file is opened for the lock query only when none of
// them maps it. A file that cannot be looked at counts as in use.
bool shared_memory_in_use(const std::string& name, const struct stat& st) {
  if (mapped_here(st)) return true;
  const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return true;
  struct flock probe{};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = kSharedMemoryLocks;
  probe.l_len = kSharedMemoryLockBytes;
  // An open-file-description query also sees the locks of unrelated
  // connections of this process; a kernel without it answers for the rest.
  int rc = ::fcntl(fd, F_OFD_GETLK, &probe);
  if (rc != 0 && errno == EINVAL) rc = ::fcntl(fd, F_GETLK, &probe);
  const bool in_use = rc != 0 || probe.l_type != F_UNLCK;
  ::close(fd);
  return in_use;
}

}  // namespace

std::vector<std::string> foreign_log_files(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (db == nullptr || sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr) {
    return {};
  }
  const char* path = sqlite3_db_filename(db, "main");
  if (path == nullptr || *path == '\0' || header_mode(file) != HeaderMode::RollbackJournal) return {};
  const std::string log = std::string(path) + "-wal";
  const std::string shared_memory = std::string(path) + "-shm";
  struct stat log_st{};
  struct stat shared_st{};
  const bool has_log = ::lstat(log.c_str(), &log_st) == 0;
  const bool has_shared = ::lstat(shared_memory.c_str(), &shared_st) == 0;
  const bool foreign =
      (has_log && S_ISREG(log_st.st_mode) && log_st.st_size > kLogHeaderSize) ||
      (has_shared && S_ISREG(shared_st.st_mode) && shared_memory_in_use(shared_memory, shared_st));
  // Read again: a connection that switched the file to the log meanwhile
  // made these files its own.
  if (!foreign || header_mode(file) != HeaderMode::RollbackJournal) return {};
  std::vector<std::string> found;
  if (has_log) found.push_back(log);
  if (has_shared) found.push_back(shared_memory);
  return found;
}

const char* moved_file_guard_name() {
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (base == nullptr) return nullptr;
  std::lock_guard lock(g_mutex);
  for (const auto& guard : g_guards) {
    if (guard->base == base) return guard->name.c_str();
  }
  auto guard = std::make_unique<Guard>();
  guard->base = base;
  guard->name = "qorra-moved-file-guard-" + std::to_string(g_guards.size());
  sqlite3_vfs& vfs = guard->vfs;
  vfs.iVersion = std::min(base->iVersion, 2);
  vfs.szOsFile = kDatabaseHeader + base->szOsFile;
  vfs.mxPathname = base->mxPathname;
  vfs.zName = guard->name.c_str();
  vfs.pAppData = guard.get();
  vfs.xOpen = guard_open;
  vfs.xDelete = guard_delete;
  vfs.xAccess = guard_access;
  vfs.xFullPathname = guard_full_pathname;
  vfs.xDlOpen = guard_dl_open;
  vfs.xDlError = guard_dl_error;
  vfs.xDlSym = guard_dl_sym;
  vfs.xDlClose = guard_dl_close;
  vfs.xRandomness = guard_randomness;
  vfs.xSleep = guard_sleep;
  vfs.xCurrentTime = guard_current_time;
  vfs.xGetLastError = guard_get_last_error;
  if (vfs.iVersion >= 2) vfs.xCurrentTimeInt64 = guard_current_time_int64;
  if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
  g_guards.push_back(std::move(guard));
  return g_guards.back()->name.c_str();
}

bool took_moved_file_refusal(sqlite3* db) {
  int refused = 0;
  return db != nullptr && sqlite3_file_control(db, "main", kRefusalQuery, &refused) == SQLITE_OK && refused != 0;
}

}  // namespace qorra_atlas::storage::detail
