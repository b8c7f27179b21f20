#include "tests/support/full_disk.h"

#include <sqlite3.h>

#include <cstring>
#include <stdexcept>

namespace executor::test {

std::atomic<bool> FullDisk::full_{false};
std::atomic<int> FullDisk::refused_{0};
std::atomic<FullDisk::Reads> FullDisk::reads_{FullDisk::Reads::Pass};

namespace {

sqlite3_vfs* real_vfs = nullptr;

// A file of this layer: its own header, then the real layer's file.
struct File {
  sqlite3_file base;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* real(sqlite3_file* f) { return of(f)->real(); }

}  // namespace

struct FullDisk::Layer {
  sqlite3_vfs vfs{};
  sqlite3_io_methods methods{};

  static int write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
    if (full_) {
      ++refused_;
      return SQLITE_FULL;
    }
    if (reads_ != Reads::Pass) return SQLITE_IOERR_WRITE;
    return real(f)->pMethods->xWrite(real(f), p, n, at);
  }
  static int close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
  static int read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
    switch (reads_.load()) {
      case Reads::Pass: break;
      case Reads::Fail: return SQLITE_IOERR_READ;
      case Reads::Zeros: std::memset(p, 0, static_cast<std::size_t>(n)); return SQLITE_OK;
    }
    return real(f)->pMethods->xRead(real(f), p, n, at);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
  static int sync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
  static int size(sqlite3_file* f, sqlite3_int64* out) { return real(f)->pMethods->xFileSize(real(f), out); }
  static int lock(sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); }
  static int unlock(sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); }
  static int reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
  static int control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
  static int sector(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
  static int traits(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
  static int shm_map(sqlite3_file* f, int page, int bytes, int extend, void volatile** out) {
    return real(f)->pMethods->xShmMap(real(f), page, bytes, extend, out);
  }
  static int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
  }
  static void shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
  static int shm_unmap(sqlite3_file* f, int drop) { return real(f)->pMethods->xShmUnmap(real(f), drop); }
  static int fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
    // No mapped pages while reads are broken: SQLite reads them instead.
    if (reads_ != Reads::Pass) {
      *out = nullptr;
      return SQLITE_OK;
    }
    return real(f)->pMethods->xFetch(real(f), at, n, out);
  }
  static int unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return real(f)->pMethods->xUnfetch(real(f), at, p); }

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
    auto* self = static_cast<Layer*>(vfs->pAppData);
    int rc = real_vfs->xOpen(real_vfs, name, real(f), flags, out_flags);
    // SQLite closes a file whose methods are set even when the open failed.
    f->pMethods = real(f)->pMethods ? &self->methods : nullptr;
    return rc;
  }

  Layer() {
    real_vfs = sqlite3_vfs_find(nullptr);
    if (!real_vfs) throw std::runtime_error("SQLite has no file layer");
    std::memcpy(&vfs, real_vfs, sizeof vfs);
    vfs.zName = "full-disk";
    vfs.szOsFile = static_cast<int>(sizeof(File)) + real_vfs->szOsFile;
    vfs.pNext = nullptr;
    vfs.pAppData = this;
    vfs.xOpen = &Layer::open;
    // Version 3 carries the shared-memory and memory-mapped calls a WAL file needs.
    methods.iVersion = 3;
    methods.xClose = &close;
    methods.xRead = &read;
    methods.xWrite = &write;
    methods.xTruncate = &truncate;
    methods.xSync = &sync;
    methods.xFileSize = &size;
    methods.xLock = &lock;
    methods.xUnlock = &unlock;
    methods.xCheckReservedLock = &reserved;
    methods.xFileControl = &control;
    methods.xSectorSize = &sector;
    methods.xDeviceCharacteristics = &traits;
    methods.xShmMap = &shm_map;
    methods.xShmLock = &shm_lock;
    methods.xShmBarrier = &shm_barrier;
    methods.xShmUnmap = &shm_unmap;
    methods.xFetch = &fetch;
    methods.xUnfetch = &unfetch;
    if (sqlite3_vfs_register(&vfs, 1) != SQLITE_OK) throw std::runtime_error("the full-disk layer was not taken");
  }
  ~Layer() { sqlite3_vfs_unregister(&vfs); }
};

FullDisk::FullDisk() : layer_(new Layer) {
  full_ = false;
  reads_ = Reads::Pass;
  refused_ = 0;
}

FullDisk::~FullDisk() {
  full_ = false;
  reads_ = Reads::Pass;
  delete layer_;
}

}  // namespace executor::test
