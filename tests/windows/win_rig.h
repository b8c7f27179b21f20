// What the Windows tests share: a temporary folder whose name has a blank
// and a non-ASCII letter, the helper programs beside the test program, and
// starting them through the process layer under test.
#pragma once
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/platform/desktop.h"
#include "desktop/platform/process.h"
#include "desktop/platform/win/text_win32.h"

namespace executor::wintest {

namespace fs = std::filesystem;
using platform::path_of;
using platform::text_of;
using platform::wide;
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

// A registry key made for one test and deleted with all below it.
class TempKey {
 public:
  TempKey(HKEY root, std::wstring sub) : root_(root), sub_(std::move(sub)) {}
  ~TempKey() { ::RegDeleteTreeW(root_, sub_.c_str()); }
  void set(const std::wstring& below, const wchar_t* name, const std::wstring& text) {
    HKEY k = create(below);
    ::RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(k);
  }
  void set_dword(const std::wstring& below, const wchar_t* name, DWORD v) {
    HKEY k = create(below);
    ::RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    ::RegCloseKey(k);
  }
  std::optional<DWORD> dword(const std::wstring& below, const wchar_t* name) const {
    DWORD v = 0, size = sizeof v, type = 0;
    if (::RegGetValueW(root_, (sub_ + L"\\" + below).c_str(), name, RRF_RT_ANY, &type, &v, &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
      return std::nullopt;
    return v;
  }

 private:
  HKEY create(const std::wstring& below) {
    HKEY k = nullptr;
    const std::wstring path = below.empty() ? sub_ : sub_ + L"\\" + below;
    EXPECT_EQ(::RegCreateKeyExW(root_, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
    return k;
  }
  HKEY root_;
  std::wstring sub_;
};

inline const std::wstring APP_PATHS = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";

inline std::string touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << "x";
  return text_of(p);
}

// Environment variables set for one test and put back after it.
class Env {
 public:
  ~Env() {
    for (const auto& [k, v] : old_) {
      if (v) {
        platform::set_env(k, *v);
      } else {
        ::SetEnvironmentVariableW(wide(k).c_str(), nullptr);
        ::_wputenv_s(wide(k).c_str(), L"");
      }
    }
  }
  Env& set(const std::string& k, const std::string& v) {
    if (!old_.count(k)) old_[k] = platform::get_env(k);
    platform::set_env(k, v);
    return *this;
  }

 private:
  std::map<std::string, std::optional<std::string>> old_;
};

inline std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// What press_box saw of the box it pressed: its title and default button.
inline std::pair<std::string, int> pressed(const fs::path& file) {
  std::istringstream in(read(file));
  std::string title, def;
  std::getline(in, title);
  std::getline(in, def);
  return {title.substr(6), def.size() > 8 ? std::stoi(def.substr(8)) : 0};
}

// Launcher mode's surroundings: the stand-in server child copied to
// <dir>/<folder>/ZentroviaExecutor.exe, the data folder <dir>/data, and the
// stub browser registered as Edge, recording its arguments in
// <dir>/args.txt.
struct StandInDesktop {
  StandInDesktop(const TempDir& dir, const std::string& folder)
      : data(text_of(dir.path() / "data")), exe(dir.path() / path_of(folder) / "ZentroviaExecutor.exe"),
        record(dir.path() / "args.txt"), edge(HKEY_CURRENT_USER, APP_PATHS + L"msedge.exe") {
    fs::create_directories(exe.parent_path());
    fs::copy_file(path_of(helper("fake_server")), exe);
    edge.set(L"", nullptr, wide(helper("stub_browser")));
    env.set("ZX_STUB_RECORD", text_of(record)).set("ZX_STUB_TITLE", "");
  }
  const std::string data;
  const fs::path exe, record;
  TempKey edge;
  Env env;
};

}  // namespace executor::wintest
