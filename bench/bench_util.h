// Measuring helpers the benchmarks share: wall and process CPU time,
// quantiles, a store commit counter and the bare disk sync of a folder.
#pragma once
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace bench {

using Steady = std::chrono::steady_clock;

inline double ms_since(Steady::time_point t0) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

inline double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// A SQLite commit hook that counts the commits in the int it is given.
inline int count_commit(void* n) {
  ++*static_cast<int*>(n);
  return 0;  // go on with the commit
}

// One small write and fdatasync in `dir`: what one durable commit cannot go
// below on this disk.
inline double bare_sync_ms(const std::string& dir) {
  const std::string path = dir + "/sync-probe";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return -1;
  std::vector<double> ms;
  for (int i = 0; i < 50; ++i) {
    auto t0 = Steady::now();
    if (::pwrite(fd, "x", 1, 0) != 1 || ::fdatasync(fd) != 0) break;
    ms.push_back(ms_since(t0));
  }
  ::close(fd);
  ::unlink(path.c_str());
  return quantile(ms, 0.5);
}

}  // namespace bench
