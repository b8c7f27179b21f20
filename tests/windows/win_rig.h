// What the Windows tests share: a temporary folder whose name has a blank
// and a non-ASCII letter, the helper programs beside the test program, and
// starting them through the process layer under test.
#pragma once
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/platform/process.h"
#include "desktop/platform/win/text_win32.h"

namespace executor::wintest {

namespace fs = std::filesystem;
using platform::path_of;
using platform::text_of;
using namespace std::chrono_literals;

inline fs::path bin() { return path_of(platform::program_path()).parent_path(); }
inline std::string helper(const char* name) { return text_of(bin() / (std::string(name) + ".exe")); }

class TempDir {
 public:
  TempDir() {
    wchar_t buf[MAX_PATH];
    ::GetTempPathW(MAX_PATH, buf);
    // Wine hands out the same process ids run after run: a random name.
    std::random_device r;
    do {
      path_ = fs::path(buf) / path_of("zx test ā " + std::to_string(r()) + std::to_string(r()));
    } while (fs::exists(path_));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string str() const { return text_of(path_); }

 private:
  fs::path path_;
};

inline std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream b;
  b << in.rdbuf();
  return b.str();
}

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

inline std::unique_ptr<platform::Child> start(const std::vector<std::string>& argv,
                                              std::optional<std::map<std::string, std::string>> env = std::nullopt,
                                              std::optional<std::string> cwd = std::nullopt, bool no_window = false) {
  return platform::Child::start({argv, std::move(env), std::move(cwd)}, {.no_window = no_window});
}

// The environment with some variables set.
inline std::map<std::string, std::string> env_with(const std::map<std::string, std::string>& set) {
  auto env = platform::environment();
  for (const auto& [k, v] : set) env[k] = v;
  return env;
}

}  // namespace executor::wintest
