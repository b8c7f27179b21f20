// One group's entries built by the normal compiler into a plain program: it
// feeds each entry the kept inputs of its corpus folder, in name order, and
// says how many each took. Built from the same source and libraries as the
// group's fuzz targets, it is how the test build sees that one of them no
// longer compiles or links.
//
//   fuzz_replay_<group> [corpus folder]    (tests/fuzz/corpus by default)
//
// Prints "replayed <entry> <inputs>" for each entry; ends with 1 when an
// input escaped its entry, or an entry has no inputs.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fuzz/entries.h"

namespace {

namespace fs = std::filesystem;

std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::vector<fs::path> inputs_in(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(folder, ec))
    if (f.is_regular_file()) files.push_back(f.path());
  std::sort(files.begin(), files.end());
  return files;
}

// Whether `file` passed through `entry` quietly; says why not on stderr.
bool passes(const executor::fuzz::Entry& entry, const fs::path& file) {
  try {
    entry.run(bytes_of(file));
    return true;
  } catch (const std::exception& e) {
    std::cerr << file.string() << ": " << e.what() << "\n";
  } catch (...) {
    std::cerr << file.string() << ": an exception of no standard type\n";
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::path(EXECUTOR_SOURCE_DIR) / "tests/fuzz/corpus";
  int failed = 0;
  for (const executor::fuzz::Entry& e : executor::fuzz::entries()) {
    const std::vector<fs::path> files = inputs_in(root / e.name);
    if (files.empty()) {
      std::cerr << (root / e.name).string() << ": no kept inputs\n";
      ++failed;
    }
    for (const fs::path& f : files) failed += passes(e, f) ? 0 : 1;
    std::cout << "replayed " << e.name << " " << files.size() << "\n";
  }
  return failed == 0 ? 0 : 1;
}
