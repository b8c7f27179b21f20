// Each file is SQLite's own, wrapped. A write-ahead log holds back what is
// appended to it, one contiguous stretch at a time, and writes it:
//  - when the page of a transaction's closing frame is complete (a frame
//    header whose database size is not zero closes a transaction), before
//    SQLite makes the transaction visible to other connections; an error is
//    then SQLite's, as if the frame itself had failed;
//  - before any other use of the file;
//  - when the stretch grows past a limit.
// Writes below the end (frames rewritten in place, checksums redone, a new
// log header) go straight through, after what is held. So whatever is held
// at any moment belongs to a transaction that no one else can see yet.
#include "executor/store/wal_writes.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace executor {

namespace {

constexpr const char* NAME = "executor-wal";
constexpr int FRAME_HEADER = 24;
constexpr std::size_t LIMIT = std::size_t{4} << 20;
// SQLite's own file writes at most 128 KiB less a byte in one call.
constexpr std::size_t CALL = std::size_t{124} << 10;

struct File {
  sqlite3_file base{};
  sqlite3_file* real = nullptr;  // SQLite's own file, right after this one
  std::string* held = nullptr;   // logs only: bytes not yet written
  sqlite3_int64 held_at = 0;
  sqlite3_int64 end = 0;  // how far frames have been appended to the log
  bool closing = false;   // the frame header held last closes a transaction
};

sqlite3_vfs* below = nullptr;
sqlite3_vfs layer;
sqlite3_io_methods methods;

File* as_file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
const sqlite3_io_methods& real_methods(File* f) { return *f->real->pMethods; }

int write_held(File* f) {
  if (!f || !f->held || f->held->empty()) return SQLITE_OK;
  int rc = SQLITE_OK;
  for (std::size_t done = 0; done < f->held->size() && rc == SQLITE_OK; done += CALL) {
    const std::size_t n = std::min(CALL, f->held->size() - done);
    rc = real_methods(f).xWrite(f->real, f->held->data() + done, static_cast<int>(n),
                                f->held_at + static_cast<sqlite3_int64>(done));
  }
  f->held->clear();
  f->closing = false;
  return rc;
}

bool closes_transaction(const void* header) {
  const auto* b = static_cast<const unsigned char*>(header);
  return (b[4] | b[5] | b[6] | b[7]) != 0;
}

int x_close(sqlite3_file* file) {
  File* f = as_file(file);
  const int held_rc = write_held(f);
  const int rc = f->real->pMethods ? real_methods(f).xClose(f->real) : SQLITE_OK;
  delete f->held;
  f->~File();
  return held_rc != SQLITE_OK ? held_rc : rc;
}

int x_read(sqlite3_file* file, void* out, int n, sqlite3_int64 at) {
  File* f = as_file(file);
  if (const int rc = write_held(f); rc != SQLITE_OK) return rc;
  return real_methods(f).xRead(f->real, out, n, at);
}

int x_write(sqlite3_file* file, const void* data, int n, sqlite3_int64 at) {
  File* f = as_file(file);
  if (!f->held) return real_methods(f).xWrite(f->real, data, n, at);
  // Below the end is a rewrite of what is already appended; the log's own
  // header, at the start, begins a new round of frames.
  if (at == 0 || at < f->end) {
    if (const int rc = write_held(f); rc != SQLITE_OK) return rc;
    const int rc = real_methods(f).xWrite(f->real, data, n, at);
    if (at == 0 && rc == SQLITE_OK) f->end = n;
    return rc;
  }
  if (!f->held->empty() && at != f->held_at + static_cast<sqlite3_int64>(f->held->size()))
    if (const int rc = write_held(f); rc != SQLITE_OK) return rc;
  try {
    if (f->held->empty()) f->held_at = at;
    f->held->append(static_cast<const char*>(data), static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    f->held->clear();
    f->closing = false;
    return SQLITE_IOERR_NOMEM;
  }
  f->end = at + n;
  if (n == FRAME_HEADER)
    f->closing = closes_transaction(data);
  else if (f->closing)
    return write_held(f);
  return f->held->size() >= LIMIT ? write_held(f) : SQLITE_OK;
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  File* f = as_file(file);
  if (const int rc = write_held(f); rc != SQLITE_OK) return rc;
  f->end = std::min(f->end, size);
  return real_methods(f).xTruncate(f->real, size);
}

int x_sync(sqlite3_file* file, int flags) {
  File* f = as_file(file);
  if (const int rc = write_held(f); rc != SQLITE_OK) return rc;
  return real_methods(f).xSync(f->real, flags);
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  File* f = as_file(file);
  if (const int rc = write_held(f); rc != SQLITE_OK) return rc;
  return real_methods(f).xFileSize(f->real, size);
}

int x_lock(sqlite3_file* file, int level) { return real_methods(as_file(file)).xLock(as_file(file)->real, level); }
int x_unlock(sqlite3_file* file, int level) { return real_methods(as_file(file)).xUnlock(as_file(file)->real, level); }
int x_check_reserved(sqlite3_file* file, int* out) {
  return real_methods(as_file(file)).xCheckReservedLock(as_file(file)->real, out);
}

int x_file_control(sqlite3_file* file, int op, void* arg) {
  File* f = as_file(file);
  if (const int rc = write_held(f); rc != SQLITE_OK) return rc;
  return real_methods(f).xFileControl(f->real, op, arg);
}

int x_sector_size(sqlite3_file* file) { return real_methods(as_file(file)).xSectorSize(as_file(file)->real); }
int x_device(sqlite3_file* file) { return real_methods(as_file(file)).xDeviceCharacteristics(as_file(file)->real); }

int x_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  File* f = as_file(file);
  if (real_methods(f).iVersion < 2) return SQLITE_IOERR;
  return real_methods(f).xShmMap(f->real, region, size, extend, out);
}

int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  File* f = as_file(file);
  if (real_methods(f).iVersion < 2) return SQLITE_IOERR;
  return real_methods(f).xShmLock(f->real, offset, n, flags);
}

void x_shm_barrier(sqlite3_file* file) {
  File* f = as_file(file);
  if (real_methods(f).iVersion >= 2) real_methods(f).xShmBarrier(f->real);
}

int x_shm_unmap(sqlite3_file* file, int remove) {
  File* f = as_file(file);
  if (real_methods(f).iVersion < 2) return SQLITE_OK;
  return real_methods(f).xShmUnmap(f->real, remove);
}

int x_fetch(sqlite3_file* file, sqlite3_int64 at, int n, void** out) {
  File* f = as_file(file);
  *out = nullptr;
  if (real_methods(f).iVersion < 3) return SQLITE_OK;
  if (const int rc = write_held(f); rc != SQLITE_OK) return rc;
  return real_methods(f).xFetch(f->real, at, n, out);
}

int x_unfetch(sqlite3_file* file, sqlite3_int64 at, void* page) {
  File* f = as_file(file);
  if (real_methods(f).iVersion < 3) return SQLITE_OK;
  return real_methods(f).xUnfetch(f->real, at, page);
}

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  File* f = new (file) File;
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(File));
  std::memset(f->real, 0, static_cast<std::size_t>(below->szOsFile));
  const int rc = below->xOpen(below, name, f->real, flags, out_flags);
  // SQLite closes a file whose methods are set even when opening failed.
  f->base.pMethods = f->real->pMethods ? &methods : nullptr;
  if (rc != SQLITE_OK || !f->real->pMethods) {
    if (!f->base.pMethods) f->~File();
    return rc;
  }
  if (flags & SQLITE_OPEN_WAL) {
    f->held = new (std::nothrow) std::string;
    if (!f->held) {
      x_close(file);
      file->pMethods = nullptr;
      return SQLITE_NOMEM;
    }
  }
  return SQLITE_OK;
}

// The file system's other calls are its own.
int x_delete(sqlite3_vfs*, const char* name, int sync) { return below->xDelete(below, name, sync); }
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) { return below->xAccess(below, name, flags, out); }
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return below->xFullPathname(below, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return below->xDlOpen(below, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { below->xDlError(below, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* lib, const char* name))(void) { return below->xDlSym(below, lib, name); }
void x_dl_close(sqlite3_vfs*, void* lib) { below->xDlClose(below, lib); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return below->xRandomness(below, n, out); }
int x_sleep(sqlite3_vfs*, int us) { return below->xSleep(below, us); }
int x_current_time(sqlite3_vfs*, double* out) { return below->xCurrentTime(below, out); }
int x_last_error(sqlite3_vfs*, int n, char* out) { return below->xGetLastError(below, n, out); }
int x_current_time64(sqlite3_vfs*, sqlite3_int64* out) { return below->xCurrentTimeInt64(below, out); }

void register_layer() {
  below = sqlite3_vfs_find(nullptr);
  if (!below) return;
  methods = sqlite3_io_methods{3,           x_close,   x_read,     x_write,          x_truncate,     x_sync,
                               x_file_size, x_lock,    x_unlock,   x_check_reserved, x_file_control, x_sector_size,
                               x_device,    x_shm_map, x_shm_lock, x_shm_barrier,    x_shm_unmap,    x_fetch,
                               x_unfetch};
  layer = sqlite3_vfs{
      .iVersion = 2,
      .szOsFile = static_cast<int>(sizeof(File)) + below->szOsFile,
      .mxPathname = below->mxPathname,
      .pNext = nullptr,
      .zName = NAME,
      .pAppData = nullptr,
      .xOpen = x_open,
      .xDelete = x_delete,
      .xAccess = x_access,
      .xFullPathname = x_full_pathname,
      .xDlOpen = x_dl_open,
      .xDlError = x_dl_error,
      .xDlSym = x_dl_sym,
      .xDlClose = x_dl_close,
      .xRandomness = x_randomness,
      .xSleep = x_sleep,
      .xCurrentTime = x_current_time,
      .xGetLastError = x_last_error,
      .xCurrentTimeInt64 = below->iVersion >= 2 && below->xCurrentTimeInt64 ? x_current_time64 : nullptr,
      // Version 2 ends here.
      .xSetSystemCall = nullptr,
      .xGetSystemCall = nullptr,
      .xNextSystemCall = nullptr,
  };
  if (sqlite3_vfs_register(&layer, 0) != SQLITE_OK) below = nullptr;
}

}  // namespace

const char* wal_writes_vfs() {
  static std::once_flag once;
  std::call_once(once, register_layer);
  return below ? NAME : nullptr;
}

}  // namespace executor
