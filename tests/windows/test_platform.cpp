// The Win32 process layer and byte lock under Wine: a stub child records
// its arguments, environment, folder and console window; exit codes come
// back whole; terminate ends a child; the lock holds across processes and
// is never inherited.
#include "desktop/platform/desktop.h"
#include "desktop/winapp/launcher.h"
#include "tests/windows/win_rig.h"

namespace executor::wintest {
namespace {

TEST(WinProcess, ExitCodesComeBackWhole) {
  for (int code : {0, 75, 76, 1}) {
    auto c = start({helper("stub_child"), "--exit=" + std::to_string(code)});
    EXPECT_EQ(c->wait_for(20), code);
  }
}

TEST(WinProcess, ArgumentsEnvironmentAndFolderReachTheChildUnchanged) {
  TempDir dir;
  const fs::path folder = dir.path() / path_of("dir with space ā");
  fs::create_directories(folder);
  const fs::path exe = folder / path_of("stub ā.exe");
  fs::copy_file(path_of(helper("stub_child")), exe);
  const fs::path record = dir.path() / "record.txt";
  const std::vector<std::string> args = {"--child", "a b", "quote\"d", "back\\slash\\", "", "ā", "tail\\\\"};
  std::vector<std::string> argv{text_of(exe)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto c = start(argv, env_with({{"STUB_VALUE", "Rāhul x"}, {"STUB_RECORD", text_of(record)}}), text_of(folder), true);
  ASSERT_EQ(c->wait_for(20), 0);
  std::string want;
  for (const auto& a : args) want += "arg=" + a + "\n";
  want += "value=Rāhul x\ncwd=" + text_of(folder) + "\nconsole=0\n";
  EXPECT_EQ(read(record), want);
}

TEST(WinProcess, TerminateEndsAChildAndAWaitCanTimeOut) {
  auto c = start({helper("stub_child"), "--sleep=60"});
  EXPECT_EQ(c->wait_for(0.2), std::nullopt);
  c->terminate();
  EXPECT_TRUE(c->wait_for(10).has_value());
  c->terminate();  // once ended, nothing happens
}

TEST(WinProcess, AWakerCutsASleepShort) {
  platform::Waker w;
  const auto t0 = std::chrono::steady_clock::now();
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    w.wake();
  });
  EXPECT_TRUE(w.sleep_for(10));
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(w.sleep_for(0.05));
}

TEST(WinLock, OneHolderAcrossProcesses) {
  TempDir dir;
  const std::string data = text_of(dir.path() / path_of("Rāhul data"));
  winapp::Lock mine(data);
  const fs::path marker = dir.path() / "held";
  auto holder = start({helper("hold_lock"), mine.path, text_of(marker)});
  ASSERT_TRUE(wait_until([&] { return fs::exists(marker); }));
  EXPECT_FALSE(mine.acquire(0));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(mine.acquire(1));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
  holder->terminate();
  ASSERT_TRUE(holder->wait_for(10).has_value());
  EXPECT_TRUE(mine.acquire(2));
  // Held here, a second taker ends with 3.
  auto second = start({helper("hold_lock"), mine.path, text_of(dir.path() / "second")});
  EXPECT_EQ(second->wait_for(20), 3);
  EXPECT_EQ(fs::file_size(path_of(mine.path)), 0u);
}

TEST(WinLock, AChildGetsNoHandleOfTheLockFile) {
  TempDir dir;
  winapp::Lock mine(dir.str());
  ASSERT_TRUE(mine.acquire(0));
  auto child = start({helper("stub_child"), "--sleep=30"});
  mine.release();
  // Opened with no sharing at all: that fails while any other handle of the
  // file is open, an inherited one in the child included.
  HANDLE h = ::CreateFileW(platform::wide(mine.path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << "the child holds the lock file open";
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  child->terminate();
}

TEST(WinLock, AFileThatCannotBeOpenedIsAnAccessRefusalWithItsPath) {
  TempDir dir;
  // A folder where the lock file should be: Windows refuses to open it.
  fs::create_directories(dir.path() / "app" / "launcher.lock");
  winapp::Lock l(dir.str());
  try {
    l.acquire(0);
    ADD_FAILURE() << "no error";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::permission_denied) << e.what();
    EXPECT_EQ(text_of(e.path1()), l.path);
  }
}

}  // namespace
}  // namespace executor::wintest
