// A disk that fills up or fails on command: while installed it is SQLite's
// default file layer for connections opened from then on, passing everything
// to the real one, except that while `full` is set every write fails as a
// write to a full disk does (SQLITE_FULL, what SQLite's own layer gives for
// ENOSPC), and while reads are broken every write fails (SQLITE_IOERR_WRITE)
// and every read fails (SQLITE_IOERR_READ, as for EIO) or gives zeros (as a
// lost volume may).
#pragma once
#include <atomic>

namespace executor::test {

class FullDisk {
 public:
  FullDisk();
  ~FullDisk();  // the connections opened under it must be closed first
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  void fill() { full_ = true; }
  void free() { full_ = false; }
  enum class Reads { Pass, Fail, Zeros };
  void break_reads(Reads how) { reads_ = how; }

  // Writes refused since installed.
  int refused() const { return refused_.load(); }

 private:
  struct Layer;
  static std::atomic<bool> full_;
  static std::atomic<int> refused_;
  static std::atomic<Reads> reads_;
  Layer* layer_;
};

}  // namespace executor::test
