// The memory a step takes at its peak, for the master benchmarks: the
// process's resident size before the step and its high-water mark after,
// read from /proc/self/status.
#pragma once
#include <fstream>
#include <string>

namespace bench_memory {

// A figure of /proc/self/status in kB ("VmRSS", "VmHWM"); 0 when missing.
inline long status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return 0;
}

// Made just before the step: resetting the high-water mark first leaves only
// the step's own peak, measured from what is resident already (its input).
class PeakMemory {
 public:
  PeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
    base_kb_ = status_kb("VmRSS");
  }
  double mb_above_start() const { return static_cast<double>(status_kb("VmHWM") - base_kb_) / 1024.0; }

 private:
  long base_kb_ = 0;
};

}  // namespace bench_memory
