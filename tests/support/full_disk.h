// A disk that fills up or fails on command: while installed it is SQLite's
// default file layer for connections opened from then on, passing everything
// to the real one, except that while `full` is set every write fails as a
// write to a full disk does (SQLITE_FULL, what SQLite's own layer gives for
// ENOSPC), and while reads are broken every write fails (SQLITE_IOERR_WRITE)
// and every read fails (SQLITE_IOERR_READ, as for EIO) or gives zeros (as a
// lost volume may). It can also die at a chosen moment of a run of work.
#pragma once
#include <atomic>
#include <mutex>
#include <string>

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

  // The disk dies at moment `at` (0 the first) of the work that first
  // writes a page holding `marker`: from then on every write, sync
  // (SQLITE_IOERR_FSYNC) and read fails, as on a volume that went away.
  // Moments are counted from that write, which is moment 0: the start of
  // each later commit in a log, each sync, and each write of a database
  // file itself (a checkpoint's). `revive` ends it.
  void die_at(const std::string& marker, int at);
  void revive();
  // Moments seen since the marker was first written; -1 before.
  int moments();
  // Whether the disk has died since `die_at`.
  bool died();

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
