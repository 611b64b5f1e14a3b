/*
 * Registers a SQLite VFS, made the default, that forwards every call to the VFS that was default
 * before it. Once armed, it counts each write, truncate, sync and delete, and fails the chosen one
 * or, in lasting mode, that one and every later one. Each opened file is a FaultyFile header
 * followed in the same allocation by the real file, which real_of reaches. install_faulty_vfs sets
 * up the tables once, arm_faults resets the counters and starts counting, and disarm_faults stops
 * counting. For write-ahead log files, it also watches for a commit frame, so a test can tell
 * whether a commit reached the log before the first fault.
 */
#include "faulty_vfs.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace durability_test {
namespace {

// The wrapped VFS, taken as the default at install time; every call forwards to it.
sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;
sqlite3_io_methods g_methods;

// Shared by every file and connection that uses this VFS, and reset by arm_faults.
std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_changes{0};
std::atomic<std::uint64_t> g_faults{0};
// A write-ahead log's commit frame: where its page follows its header, and
// whether both reached the file before the first fault.
std::atomic<std::int64_t> g_commit_page_at{-1};
std::atomic<bool> g_commit_written{false};
// The write-ahead log's file header size and per-frame header size, which locate frames in the
// log.
constexpr int kWalHeaderBytes = 32;
constexpr int kFrameHeaderBytes = 24;
// The counted change that fails, numbered from 1; 0 means none fails, though counting still runs.
std::uint64_t g_fail_at = 0;
FaultMode g_mode = FaultMode::Once;

// The wrapped file: ours first, the real file right after it.
struct FaultyFile {
  // Must come first so that SQLite's sqlite3_file pointer and the FaultyFile pointer are the same
  // address.
  sqlite3_file base;
  // Points just past this struct, into space SQLite allocated according to szOsFile.
  sqlite3_file* real;
  bool is_log;  // a write-ahead log
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<FaultyFile*>(f)->real; }

// One change of a file: true when it must fail.
bool change_fails() {
  // Counts only while armed. In Once mode exactly change g_fail_at fails; in Lasting mode every
  // change from it onward fails, so g_fail_at 3 fails changes 3, 4, 5 and on.
  if (!g_counting.load()) return false;
  const std::uint64_t n = ++g_changes;
  const bool fails = g_fail_at != 0 && (n == g_fail_at || (g_mode == FaultMode::Lasting && n > g_fail_at));
  if (fails) ++g_faults;
  return fails;
}

int x_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  return real_of(f)->pMethods->xRead(real_of(f), buf, n, off);
}
// A frame header's second field is the database's size after a commit,
// zero for every other frame; the frame counts once its page is written too.
void note_log_write(const void* buf, int n, sqlite3_int64 off) {
  // Stops tracking after any fault or once a commit is seen, so the result describes only writes
  // made before the first fault.
  if (!g_counting.load() || g_faults.load() != 0 || g_commit_written.load()) return;
  const auto* bytes = static_cast<const unsigned char*>(buf);
  // A 24-byte write at or past the log header is taken as a frame header. Any nonzero byte in
  // bytes 4 to 7 marks a commit frame, whose page follows at the next offset.
  if (n == kFrameHeaderBytes && off >= kWalHeaderBytes && (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0) {
    g_commit_page_at = off + kFrameHeaderBytes;
  } else if (off == g_commit_page_at.load()) {
    g_commit_written = true;
  }
}

int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  // The fault is decided before the write, so a failed write leaves the real file untouched.
  if (change_fails()) return SQLITE_IOERR_WRITE;
  const int rc = real_of(f)->pMethods->xWrite(real_of(f), buf, n, off);
  // Only successful writes to a log are tracked.
  if (rc == SQLITE_OK && reinterpret_cast<FaultyFile*>(f)->is_log) note_log_write(buf, n, off);
  return rc;
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (change_fails()) return SQLITE_IOERR_TRUNCATE;
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int x_sync(sqlite3_file* f, int flags) {
  if (change_fails()) return SQLITE_IOERR_FSYNC;
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int x_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int x_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int x_device_characteristics(sqlite3_file* f) {
  return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int x_shm_unmap(sqlite3_file* f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); }
int x_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return real_of(f)->pMethods->xFetch(real_of(f), off, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), off, p);
}

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = reinterpret_cast<FaultyFile*>(f);
  // The real file lives right after the FaultyFile, in the buffer SQLite sized from szOsFile.
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  // Cleared first, so that a failed open leaves no methods and SQLite skips xClose.
  file->base.pMethods = nullptr;
  file->is_log = (flags & SQLITE_OPEN_WAL) != 0;
  // Opens are never counted and never fail by injection.
  const int rc = g_real->xOpen(g_real, name, file->real, flags, out_flags);
  // SQLite calls xClose exactly when pMethods is set, so follow the real file.
  if (file->real->pMethods != nullptr) file->base.pMethods = &g_methods;
  return rc;
}
int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  // Deleting a file counts as a change, so removal of a journal or log can be failed too.
  if (change_fails()) return SQLITE_IOERR_DELETE;
  return g_real->xDelete(g_real, name, sync_dir);
}
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_real->xAccess(g_real, name, flags, out); }
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { g_real->xDlError(g_real, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_real->xDlSym(g_real, h, sym); }
void x_dl_close(sqlite3_vfs*, void* h) { g_real->xDlClose(g_real, h); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int x_sleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int x_current_time(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int x_get_last_error(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return g_real->xCurrentTimeInt64(g_real, out); }

}  // namespace

void install_faulty_vfs() {
  // call_once keeps repeated calls from registering twice or rebuilding tables that SQLite already
  // points at.
  static std::once_flag once;
  std::call_once(once, [] {
    g_real = sqlite3_vfs_find(nullptr);
    std::memset(&g_vfs, 0, sizeof g_vfs);
    // Version 2 covers every method set here, up to xCurrentTimeInt64; the hooks of later versions
    // stay zero.
    g_vfs.iVersion = 2;
    // SQLite allocates this many bytes per file, enough for FaultyFile and the real VFS's file
    // after it.
    g_vfs.szOsFile = static_cast<int>(sizeof(FaultyFile)) + g_real->szOsFile;
    g_vfs.mxPathname = g_real->mxPathname;
    g_vfs.zName = "qorra-faulty";
    g_vfs.xOpen = x_open;
    g_vfs.xDelete = x_delete;
    g_vfs.xAccess = x_access;
    g_vfs.xFullPathname = x_full_pathname;
    g_vfs.xDlOpen = x_dl_open;
    g_vfs.xDlError = x_dl_error;
    g_vfs.xDlSym = x_dl_sym;
    g_vfs.xDlClose = x_dl_close;
    g_vfs.xRandomness = x_randomness;
    g_vfs.xSleep = x_sleep;
    g_vfs.xCurrentTime = x_current_time;
    g_vfs.xGetLastError = x_get_last_error;
    g_vfs.xCurrentTimeInt64 = x_current_time_int64;

    std::memset(&g_methods, 0, sizeof g_methods);
    // Version 3 includes the shared-memory and memory-map methods that a write-ahead log uses.
    g_methods.iVersion = 3;
    g_methods.xClose = x_close;
    g_methods.xRead = x_read;
    g_methods.xWrite = x_write;
    g_methods.xTruncate = x_truncate;
    g_methods.xSync = x_sync;
    g_methods.xFileSize = x_file_size;
    g_methods.xLock = x_lock;
    g_methods.xUnlock = x_unlock;
    g_methods.xCheckReservedLock = x_check_reserved;
    g_methods.xFileControl = x_file_control;
    g_methods.xSectorSize = x_sector_size;
    g_methods.xDeviceCharacteristics = x_device_characteristics;
    g_methods.xShmMap = x_shm_map;
    g_methods.xShmLock = x_shm_lock;
    g_methods.xShmBarrier = x_shm_barrier;
    g_methods.xShmUnmap = x_shm_unmap;
    g_methods.xFetch = x_fetch;
    g_methods.xUnfetch = x_unfetch;
    // The 1 makes this the default VFS, so connections opened without a VFS name use it.
    sqlite3_vfs_register(&g_vfs, 1);
  });
}

void arm_faults(std::uint64_t fail_at, FaultMode mode) {
  g_fail_at = fail_at;
  g_mode = mode;
  g_changes = 0;
  g_faults = 0;
  g_commit_page_at = -1;
  g_commit_written = false;
  // Counting is turned on last, after every reset, so no change is counted against stale settings
  // and each run numbers its changes from 1.
  g_counting = true;
}

// Stops counting and failing; the counters keep their values for the accessors.
void disarm_faults() { g_counting = false; }

std::uint64_t counted_changes() { return g_changes.load(); }
std::uint64_t injected_faults() { return g_faults.load(); }
// True only if a commit frame's header and its page both reached the log before the first fault.
bool commit_record_written() { return g_commit_written.load(); }

}  // namespace durability_test
