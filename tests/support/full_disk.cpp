#include "tests/support/full_disk.h"

#include <cstring>
#include <string_view>

#include "tests/support/file_layer.h"

namespace executor::test {

std::atomic<bool> FullDisk::full_{false};
std::atomic<int> FullDisk::refused_{0};
std::atomic<FullDisk::Reads> FullDisk::reads_{FullDisk::Reads::Pass};

namespace {

// SQLite writes a log frame as its 24-byte header, then the page; a
// commit's last frame holds the database's size in pages in bytes 4 to 7.
constexpr int FRAME_HEADER = 24;
bool is_log(const FileLayer::File& f) { return f.name && std::string_view(*f.name).ends_with("-wal"); }
bool ends_commit(const void* header) {
  const auto* b = static_cast<const unsigned char*>(header);
  return (b[4] | b[5] | b[6] | b[7]) != 0;
}

}  // namespace

struct FullDisk::Layer : FileLayer {
  Layer() : FileLayer("full-disk", true) {}

  // The planned death, counted in moments once the marker is written.
  std::mutex mu;
  std::string marker;
  int die_at = -1;
  int moment = -1;
  bool in_commit = false;
  bool dead = false;

  // Counts the call as a moment when it is one; whether the disk is dead
  // by then. Under mu.
  bool dies(bool is_moment) {
    if (moment >= 0 && is_moment) ++moment;
    if (moment >= 0 && die_at >= 0 && moment >= die_at) dead = true;
    return dead;
  }

  bool write_dies(File& f, const void* p, int n) {
    std::lock_guard guard(mu);
    if (marker.empty()) return dead;
    const bool log = is_log(f);
    const bool header = log && n == FRAME_HEADER;
    bool is_moment = !log || (header && !in_commit);
    if (log) in_commit = !(header && ends_commit(p)) && (in_commit || header);
    if (moment < 0 && std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n)).find(marker) !=
                          std::string_view::npos) {
      moment = 0;
      is_moment = false;
    }
    return dies(is_moment);
  }
  bool sync_dies() {
    std::lock_guard guard(mu);
    return dies(true);
  }
  bool reads_dead() {
    std::lock_guard guard(mu);
    return dead;
  }

  int write(File& f, const void* p, int n, sqlite3_int64 at) override {
    if (write_dies(f, p, n)) return SQLITE_IOERR_WRITE;
    if (full_) {
      ++refused_;
      return SQLITE_FULL;
    }
    if (reads_ != Reads::Pass) return SQLITE_IOERR_WRITE;
    return FileLayer::write(f, p, n, at);
  }
  int sync(File& f, int flags) override {
    if (sync_dies()) return SQLITE_IOERR_FSYNC;
    return FileLayer::sync(f, flags);
  }
  int read(File& f, void* p, int n, sqlite3_int64 at) override {
    if (reads_dead()) return SQLITE_IOERR_READ;
    switch (reads_.load()) {
      case Reads::Pass: break;
      case Reads::Fail: return SQLITE_IOERR_READ;
      case Reads::Zeros: std::memset(p, 0, static_cast<std::size_t>(n)); return SQLITE_OK;
    }
    return FileLayer::read(f, p, n, at);
  }
  int fetch(File& f, sqlite3_int64 at, int n, void** out) override {
    // No mapped pages while reads are broken: SQLite reads them instead.
    if (reads_ != Reads::Pass || reads_dead()) {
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

void FullDisk::die_at(const std::string& marker, int at) {
  std::lock_guard guard(layer_->mu);
  layer_->marker = marker;
  layer_->die_at = at;
  layer_->moment = -1;
  layer_->in_commit = false;
  layer_->dead = false;
}

void FullDisk::revive() {
  std::lock_guard guard(layer_->mu);
  layer_->marker.clear();
  layer_->die_at = -1;
  layer_->dead = false;
}

int FullDisk::moments() {
  std::lock_guard guard(layer_->mu);
  return layer_->moment;
}

bool FullDisk::died() {
  std::lock_guard guard(layer_->mu);
  return layer_->dead;
}

}  // namespace executor::test
