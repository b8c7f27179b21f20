#include "tests/support/file_layer.h"

#include <cstring>
#include <stdexcept>

namespace executor::test {

namespace {

FileLayer::File& of(sqlite3_file* f) { return *reinterpret_cast<FileLayer::File*>(f); }
sqlite3_file* real(sqlite3_file* f) { return of(f).real(); }

}  // namespace

// The calls SQLite makes, each handed to the layer or to the real file.
struct FileLayer::Calls {
  static int write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) { return of(f).layer->write(of(f), p, n, at); }
  static int sync(sqlite3_file* f, int flags) { return of(f).layer->sync(of(f), flags); }
  static int truncate(sqlite3_file* f, sqlite3_int64 size) { return of(f).layer->truncate(of(f), size); }
  static int close(sqlite3_file* f) {
    const int rc = real(f)->pMethods->xClose(real(f));
    delete of(f).name;
    return rc;
  }
  static int read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) { return of(f).layer->read(of(f), p, n, at); }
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
  static int fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) { return of(f).layer->fetch(of(f), at, n, out); }
  static int unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return real(f)->pMethods->xUnfetch(real(f), at, p); }

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
    auto* self = static_cast<FileLayer*>(vfs->pAppData);
    File& file = of(f);
    file.layer = self;
    file.name = nullptr;
    file.flags = flags;
    int rc = self->real_->xOpen(self->real_, name, real(f), flags, out_flags);
    if (rc == SQLITE_OK && name) file.name = new std::string(name);
    // SQLite closes a file whose methods are set even when the open failed.
    f->pMethods = real(f)->pMethods ? &self->methods_ : nullptr;
    if (!f->pMethods) delete file.name;
    return rc;
  }
};

FileLayer::FileLayer(const char* name, bool make_default) {
  real_ = sqlite3_vfs_find(nullptr);
  if (!real_) throw std::runtime_error("SQLite has no file layer");
  std::memcpy(&vfs_, real_, sizeof vfs_);
  vfs_.zName = name;
  vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
  vfs_.pNext = nullptr;
  vfs_.pAppData = this;
  vfs_.xOpen = &Calls::open;
  // Version 3 carries the shared-memory and memory-mapped calls a WAL file needs.
  methods_.iVersion = 3;
  methods_.xClose = &Calls::close;
  methods_.xRead = &Calls::read;
  methods_.xWrite = &Calls::write;
  methods_.xTruncate = &Calls::truncate;
  methods_.xSync = &Calls::sync;
  methods_.xFileSize = &Calls::size;
  methods_.xLock = &Calls::lock;
  methods_.xUnlock = &Calls::unlock;
  methods_.xCheckReservedLock = &Calls::reserved;
  methods_.xFileControl = &Calls::control;
  methods_.xSectorSize = &Calls::sector;
  methods_.xDeviceCharacteristics = &Calls::traits;
  methods_.xShmMap = &Calls::shm_map;
  methods_.xShmLock = &Calls::shm_lock;
  methods_.xShmBarrier = &Calls::shm_barrier;
  methods_.xShmUnmap = &Calls::shm_unmap;
  methods_.xFetch = &Calls::fetch;
  methods_.xUnfetch = &Calls::unfetch;
  if (sqlite3_vfs_register(&vfs_, make_default ? 1 : 0) != SQLITE_OK)
    throw std::runtime_error(std::string("the file layer ") + name + " was not taken");
}

FileLayer::~FileLayer() { sqlite3_vfs_unregister(&vfs_); }

FileLayer::AsDefault::AsDefault(FileLayer& layer) : earlier_(sqlite3_vfs_find(nullptr)) {
  sqlite3_vfs_register(&layer.vfs_, 1);
}

FileLayer::AsDefault::~AsDefault() { sqlite3_vfs_register(earlier_, 1); }

}  // namespace executor::test
