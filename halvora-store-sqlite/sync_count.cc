/*
 * Puts a layer between SQLite and its default file system that passes each call on and counts
 * syncs by kind of file, with a commit hook beside it for counting commits. `count_syncs` installs
 * both; from then on `v_open` gives each file the counter its syncs go to, and `x_sync` adds to it
 * before forwarding. The totals are process-wide and are not set back to zero, so the cost of one
 * piece of work is the difference between two calls of `synced`.
 */
#include "halvora-store-sqlite/sync_count.h"

#include <sqlite3.h>

#include <atomic>
#include <mutex>

namespace halvora::sqlite {
namespace {

// The counters order no other memory, so relaxed adds are enough.
std::atomic<std::uint64_t> commits{0};
std::atomic<std::uint64_t> log_syncs{0};
std::atomic<std::uint64_t> database_syncs{0};
std::atomic<std::uint64_t> other_syncs{0};

// Set before the layer is registered, because the `v_` functions use it without a check.
sqlite3_vfs* below = nullptr;  // the default this layer forwards to
// SQLite keeps the pointer it is given at registration, so this must live as long as the process.
sqlite3_vfs counting;

// The layer's file, the file below it right behind.
struct File {
  // Must stay the first member: SQLite holds a plain `sqlite3_file*`, which the methods cast back
  // to `File*`.
  sqlite3_file base;
  std::atomic<std::uint64_t>* syncs;
  // The room behind the struct exists because `count_syncs` adds `sizeof(File)` to the size SQLite
  // allocates. With a `File` of 16 bytes, the real file begins at byte 16.
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real(); }

// The methods below hand on `real(f)`, not `f`, since the layer under this one casts the pointer
// to its own file type.
int x_close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int x_read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  return real(f)->pMethods->xRead(real(f), buffer, amount, offset);
}
int x_write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  return real(f)->pMethods->xWrite(real(f), buffer, amount, offset);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  return real(f)->pMethods->xTruncate(real(f), size);
}
int x_sync(sqlite3_file* f, int flags) {
  // Counted before the call, so a sync that fails is counted as well.
  reinterpret_cast<File*>(f)->syncs->fetch_add(1, std::memory_order_relaxed);
  return real(f)->pMethods->xSync(real(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return real(f)->pMethods->xFileSize(real(f), size);
}
int x_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int x_check_reserved_lock(sqlite3_file* f, int* out) {
  return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int x_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int x_device_characteristics(sqlite3_file* f) {
  return real(f)->pMethods->xDeviceCharacteristics(real(f));
}
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int remove) {
  return real(f)->pMethods->xShmUnmap(real(f), remove);
}
int x_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return real(f)->pMethods->xFetch(real(f), offset, amount, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  return real(f)->pMethods->xUnfetch(real(f), offset, page);
}

// Version 3 tells SQLite that the shared memory methods, which a write-ahead log uses, and the
// fetch pair for memory-mapped reads are present. The entries follow the field order of
// `sqlite3_io_methods`.
const sqlite3_io_methods kMethods = {
    3,          x_close,       x_read,     x_write,          x_truncate,
    x_sync,     x_file_size,   x_lock,     x_unlock,         x_check_reserved_lock,
    x_file_control, x_sector_size, x_device_characteristics, x_shm_map, x_shm_lock,
    x_shm_barrier,  x_shm_unmap,   x_fetch,  x_unfetch};

int v_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = reinterpret_cast<File*>(f);
  // Null tells SQLite there is nothing to close, and it stays null if the open below sets no
  // methods.
  file->base.pMethods = nullptr;
  // SQLite passes one file type among the flags, so a rollback journal, being neither log nor main
  // database, falls to `other_syncs`.
  file->syncs = (flags & SQLITE_OPEN_WAL) != 0       ? &log_syncs
                : (flags & SQLITE_OPEN_MAIN_DB) != 0 ? &database_syncs
                                                     : &other_syncs;
  // The file system below gets its own `sqlite3_vfs`, as it may keep data there that the layer's
  // lacks.
  const int rc = below->xOpen(below, name, file->real(), flags, out_flags);
  // The layer's methods stand in for the real ones whenever SQLite will call
  // them, which it does (xClose) whenever they are set, even on a failure.
  if (file->real()->pMethods != nullptr) file->base.pMethods = &kMethods;
  return rc;
}
int v_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  return below->xDelete(below, name, sync_dir);
}
int v_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return below->xAccess(below, name, flags, out);
}
int v_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return below->xFullPathname(below, name, size, out);
}
void* v_dl_open(sqlite3_vfs*, const char* name) { return below->xDlOpen(below, name); }
void v_dl_error(sqlite3_vfs*, int size, char* out) { below->xDlError(below, size, out); }
void (*v_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return below->xDlSym(below, handle, symbol);
}
void v_dl_close(sqlite3_vfs*, void* handle) { below->xDlClose(below, handle); }
int v_randomness(sqlite3_vfs*, int size, char* out) {
  return below->xRandomness(below, size, out);
}
int v_sleep(sqlite3_vfs*, int microseconds) { return below->xSleep(below, microseconds); }
int v_current_time(sqlite3_vfs*, double* out) { return below->xCurrentTime(below, out); }
int v_get_last_error(sqlite3_vfs*, int size, char* out) {
  return below->xGetLastError(below, size, out);
}
int v_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  return below->xCurrentTimeInt64(below, out);
}

// SQLite calls this just before a transaction commits, so a commit that fails afterwards is still
// counted. A nonzero result would turn the commit into a rollback.
int count_commit(void*) {
  commits.fetch_add(1, std::memory_order_relaxed);
  return 0;  // let it commit
}

// Runs for each new connection. A connection holds one commit hook, so setting another on it later
// ends its counting here.
int on_connection(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_commit_hook(db, &count_commit, nullptr);
  return SQLITE_OK;
}

}  // namespace

void count_syncs() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Must come before the registration: afterwards the default is the layer itself, and each call
    // would forward to itself without end.
    below = sqlite3_vfs_find(nullptr);
    counting = sqlite3_vfs{2, static_cast<int>(sizeof(File)) + below->szOsFile,
                           below->mxPathname, nullptr, "halvora-counting", nullptr,
                           v_open, v_delete, v_access, v_full_pathname, v_dl_open, v_dl_error,
                           v_dl_sym, v_dl_close, v_randomness, v_sleep, v_current_time,
                           v_get_last_error, v_current_time_int64, nullptr, nullptr, nullptr};
    // The 1 makes the layer the default, so connections that name no file system go through it.
    sqlite3_vfs_register(&counting, 1);
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&on_connection));
  });
}

SyncTally synced() {
  // Four separate loads, not one snapshot: work on other threads may land between them.
  return {commits.load(), log_syncs.load(), database_syncs.load(), other_syncs.load()};
}

}  // namespace halvora::sqlite
