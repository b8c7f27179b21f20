#include "tests/support/full_disk.h"

#include <cstring>

#include "tests/support/file_layer.h"

namespace executor::test {

std::atomic<bool> FullDisk::full_{false};
std::atomic<int> FullDisk::refused_{0};
std::atomic<FullDisk::Reads> FullDisk::reads_{FullDisk::Reads::Pass};

struct FullDisk::Layer : FileLayer {
  Layer() : FileLayer("full-disk", true) {}

  int write(File& f, const void* p, int n, sqlite3_int64 at) override {
    if (full_) {
      ++refused_;
      return SQLITE_FULL;
    }
    if (reads_ != Reads::Pass) return SQLITE_IOERR_WRITE;
    return FileLayer::write(f, p, n, at);
  }
  int read(File& f, void* p, int n, sqlite3_int64 at) override {
    switch (reads_.load()) {
      case Reads::Pass: break;
      case Reads::Fail: return SQLITE_IOERR_READ;
      case Reads::Zeros: std::memset(p, 0, static_cast<std::size_t>(n)); return SQLITE_OK;
    }
    return FileLayer::read(f, p, n, at);
  }
  int fetch(File& f, sqlite3_int64 at, int n, void** out) override {
    // No mapped pages while reads are broken: SQLite reads them instead.
    if (reads_ != Reads::Pass) {
      *out = nullptr;
      return SQLITE_OK;
    }
    return FileLayer::fetch(f, at, n, out);
  }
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
