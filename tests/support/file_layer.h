// A test file layer over SQLite's default one: every call goes to the real
// file, and a subclass changes the few it is about (writes, syncs,
// truncations, reads). Registered under its own name while it lives, optionally as
// the default for connections opened from then on.
#pragma once
#include <sqlite3.h>

#include <string>

namespace executor::test {

class FileLayer {
 public:
  // One open file: this layer's header, then the real layer's file.
  struct File {
    sqlite3_file base;
    FileLayer* layer;
    std::string* name;  // the path as opened; null for a temporary file
    int flags;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };

  FileLayer(const char* name, bool make_default);
  virtual ~FileLayer();  // the connections opened under it must be closed first
  FileLayer(const FileLayer&) = delete;
  FileLayer& operator=(const FileLayer&) = delete;

  const char* name() const { return vfs_.zName; }

  // While it lives, connections opened without a layer's name get this one
  // (and keep it after); the earlier default comes back at its end. So a
  // component that opens its files itself is put on this layer for a test.
  class AsDefault {
   public:
    explicit AsDefault(FileLayer& layer);
    ~AsDefault();
    AsDefault(const AsDefault&) = delete;
    AsDefault& operator=(const AsDefault&) = delete;

   private:
    sqlite3_vfs* earlier_;
  };

 protected:
  virtual int write(File& f, const void* p, int n, sqlite3_int64 at) {
    return f.real()->pMethods->xWrite(f.real(), p, n, at);
  }
  virtual int sync(File& f, int flags) { return f.real()->pMethods->xSync(f.real(), flags); }
  virtual int truncate(File& f, sqlite3_int64 size) { return f.real()->pMethods->xTruncate(f.real(), size); }
  virtual int read(File& f, void* p, int n, sqlite3_int64 at) { return f.real()->pMethods->xRead(f.real(), p, n, at); }
  virtual int fetch(File& f, sqlite3_int64 at, int n, void** out) {
    return f.real()->pMethods->xFetch(f.real(), at, n, out);
  }

 private:
  struct Calls;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
  sqlite3_vfs* real_ = nullptr;
};

}  // namespace executor::test
