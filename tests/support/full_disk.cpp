#include "tests/support/full_disk.h"

#include "tests/support/file_layer.h"

namespace executor::test {

std::atomic<bool> FullDisk::full_{false};
std::atomic<int> FullDisk::refused_{0};

struct FullDisk::Layer : FileLayer {
  Layer() : FileLayer("full-disk", true) {}

  int write(File& f, const void* p, int n, sqlite3_int64 at) override {
    if (full_) {
      ++refused_;
      return SQLITE_FULL;
    }
    return FileLayer::write(f, p, n, at);
  }
};

FullDisk::FullDisk() : layer_(new Layer) {
  full_ = false;
  refused_ = 0;
}

FullDisk::~FullDisk() {
  full_ = false;
  delete layer_;
}

}  // namespace executor::test
