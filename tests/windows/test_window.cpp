// The app window, Start with Windows, the icon's promotion and the tray
// facility under Wine and Xvfb: App Paths in both roots and the Edge
// folders, the window found by title and class with a stub browser, shell
// links written and read, the registry's notification-area entries, and
// the icon's images, popup menu and loop.
#include "desktop/trayapp/tray.h"
#include "desktop/winapp/launcher.h"
#include "desktop/winapp/parts.h"
#include "desktop/winapp/paths.h"
#include "desktop/winapp/startup.h"
#include "desktop/winapp/window.h"
#include "tests/windows/win_rig.h"
// Last: windows.h defines macros named like the message-box constants.
#include "desktop/platform/win/tray_win32.h"

namespace executor::wintest {
namespace {

TEST(WinAppWindow, AppPathsAreReadInBothRootsWithoutQuotesAndOnlyForAFileThatExists) {
  TempDir dir;
  const std::string a = touch(dir.path() / "a" / "a.exe"), b = touch(dir.path() / "b" / "b.exe");
  const std::string gone = text_of(dir.path() / "gone.exe");
  TempKey user_a(HKEY_CURRENT_USER, APP_PATHS + L"zx-a.exe"), machine_b(HKEY_LOCAL_MACHINE, APP_PATHS + L"zx-b.exe");
  TempKey user_c(HKEY_CURRENT_USER, APP_PATHS + L"zx-c.exe"), machine_c(HKEY_LOCAL_MACHINE, APP_PATHS + L"zx-c.exe");
  TempKey user_d(HKEY_CURRENT_USER, APP_PATHS + L"zx-d.exe");
  user_a.set(L"", nullptr, L"\"" + wide(a) + L"\"");
  machine_b.set(L"", nullptr, wide(b));
  user_c.set(L"", nullptr, wide(gone));
  machine_c.set(L"", nullptr, wide(a));
  user_d.set(L"", nullptr, wide(gone));
  EXPECT_EQ(winapp::_app_path("zx-a.exe"), a);
  EXPECT_EQ(winapp::_app_path("zx-b.exe"), b);
  EXPECT_EQ(winapp::_app_path("zx-c.exe"), a);
  EXPECT_EQ(winapp::_app_path("zx-d.exe"), std::nullopt);
  EXPECT_EQ(winapp::_app_path("zx-none.exe"), std::nullopt);
}

TEST(WinAppWindow, EdgeIsLookedForInTheProgramFoldersThenChromeByAppPaths) {
  TempDir dir;
  ASSERT_EQ(winapp::_app_path("msedge.exe"), std::nullopt) << "this prefix has an Edge of its own";
  const fs::path edge = fs::path("Microsoft") / "Edge" / "Application" / "msedge.exe";
  Env env;
  env.set("ProgramFiles(x86)", "").set("ProgramFiles", text_of(dir.path() / "pf"));
  env.set("LOCALAPPDATA", text_of(dir.path() / "local"));
  EXPECT_EQ(winapp::window_browser(), std::nullopt);
  const std::string chrome = touch(dir.path() / "chrome.exe");
  TempKey key(HKEY_CURRENT_USER, APP_PATHS + L"chrome.exe");
  key.set(L"", nullptr, wide(chrome));
  EXPECT_EQ(winapp::window_browser(), chrome);
  const std::string local = touch(dir.path() / "local" / edge);
  EXPECT_EQ(winapp::window_browser(), local);
  const std::string pf = touch(dir.path() / "pf" / edge);
  EXPECT_EQ(winapp::window_browser(), pf);
  const std::string x86 = touch(dir.path() / "x86" / edge);
  env.set("ProgramFiles(x86)", text_of(dir.path() / "x86"));
  EXPECT_EQ(winapp::window_browser(), x86);
}

// The app window's whole life with the stub registered as Edge: opened in
// app mode with seven arguments, focused on a second open, watched, and
// closed; a message box and a window of a longer title with the same
// words are not it.
TEST(WinAppWindow, TheStubBrowserIsOpenedFocusedWatchedAndClosed) {
  TempDir dir;
  const std::string data = text_of(dir.path() / "data dir");
  const fs::path record = dir.path() / "args.txt";
  TempKey edge(HKEY_CURRENT_USER, APP_PATHS + L"msedge.exe");
  edge.set(L"", nullptr, wide(helper("stub_browser")));
  Env env;
  env.set("ZX_STUB_RECORD", text_of(record));
  ASSERT_EQ(winapp::find_window(), nullptr);

  // Detached: a failed check below must not leave a thread to join.
  std::thread([] { ::MessageBoxW(nullptr, L"not the window", L"Zentrovia Executor", MB_OK); }).detach();
  HWND box_hwnd = nullptr;
  ASSERT_TRUE(wait_until([&] { return (box_hwnd = ::FindWindowW(L"#32770", L"Zentrovia Executor")) != nullptr; }));
  env.set("ZX_STUB_TITLE", "Zentrovia Executor - 2");
  auto longer = start({helper("stub_browser")});
  ASSERT_TRUE(wait_until([&] { return ::FindWindowW(L"Chrome_WidgetWin_1", L"Zentrovia Executor - 2") != nullptr; }));
  EXPECT_EQ(winapp::find_window(), nullptr);
  ::PostMessageW(box_hwnd, WM_CLOSE, 0, 0);
  EXPECT_TRUE(wait_until([&] { return ::IsWindow(box_hwnd) == FALSE; }));
  longer->terminate();
  fs::remove(record);
  env.set("ZX_STUB_TITLE", "");

  // The watcher tells once of each window that it saw go.
  platform::Waker stop;
  std::atomic<int> closed{0}, saw{0};
  std::thread watcher([&] {
    winapp::watch_window(
        [&] {
          const bool found = winapp::find_window() != nullptr;
          if (found) ++saw;
          return found;
        },
        [&] { ++closed; }, stop, 0.05);
  });
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    fs::remove(record);
    EXPECT_EQ(winapp::open_window(data), "window");
    ASSERT_TRUE(wait_until([&] { return fs::exists(record) && saw > 0; }));
    saw = 0;
    winapp::close_window();
    EXPECT_TRUE(wait_until([&] { return winapp::find_window() == nullptr; }));
    EXPECT_TRUE(wait_until([&] { return closed == round; }));
  }
  winapp::close_window();  // none left: nothing happens
  stop.wake();
  watcher.join();
  EXPECT_EQ(closed, 2);
  const std::vector<std::string> args = lines_of(record);
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[0].rfind("--app=" + winapp::ui_url(data), 0), 0u) << args[0];
  EXPECT_EQ(args[1], "--user-data-dir=" + text_of(path_of(data) / "app" / "window"));
  EXPECT_EQ(args[5], "--window-size=1280,860");

  // A second open restores and focuses the minimised window.
  EXPECT_EQ(winapp::open_window(data), "window");
  HWND hwnd = nullptr;
  ASSERT_TRUE(wait_until([&] { return (hwnd = static_cast<HWND>(winapp::find_window())) != nullptr; }));
  ::ShowWindow(hwnd, SW_MINIMIZE);
  ASSERT_TRUE(wait_until([&] { return ::IsIconic(hwnd) != FALSE; }));
  EXPECT_EQ(winapp::open_window(data), "focused");
  EXPECT_TRUE(wait_until([&] { return ::IsIconic(hwnd) == FALSE; }));
  ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
  EXPECT_TRUE(wait_until([&] { return ::IsWindow(hwnd) == FALSE; }));
}

TEST(WinStartup, AShortcutIsWrittenAndReadBackAndAFailingLoadIsRaised) {
  TempDir dir;
  // Wine keeps a link's target only in the ANSI code page: a target of
  // plain letters, the link itself in the folder with "ā".
  const std::string exe = helper("stub_child");
  const std::string link = text_of(dir.path() / "Start Menu" / "Startup" / winapp::STARTUP_LNK);
  winapp::write_shortcut(link, exe, "--background");
  winapp::write_shortcut(link, exe, "--background");
  const auto got = winapp::read_shortcut(link);
  EXPECT_EQ(got.at("target"), exe);
  EXPECT_EQ(got.at("args"), "--background");
  EXPECT_EQ(got.at("workdir"), text_of(path_of(exe).parent_path()));
  const std::string not_link = touch(dir.path() / "no.lnk");
  EXPECT_THROW(winapp::read_shortcut(not_link), std::system_error);
  EXPECT_THROW(winapp::read_shortcut(text_of(dir.path() / "missing.lnk")), std::system_error);
  // COM was balanced after the failures: the next link still works here.
  EXPECT_EQ(winapp::read_shortcut(link).at("args"), "--background");

  Env env;
  env.set("APPDATA", text_of(dir.path() / "roaming"));
  const std::string data = text_of(dir.path() / "data");
  auto shell = [](const std::string& p, const std::string& e, const std::string& a) {
    winapp::write_shortcut(p, e, a);
  };
  winapp::set_startup(true, exe, data, shell);
  EXPECT_TRUE(winapp::startup_on());
  EXPECT_EQ(winapp::read_shortcut(winapp::shortcut_paths().startup).at("target"), exe);
  winapp::set_startup(false, exe, data, shell);
  EXPECT_FALSE(winapp::startup_on());
}

TEST(WinTray, TheIconIsPromotedOnceForItsOwnProgramOnly) {
  const std::wstring sub = L"Software\\ZxTestNotify" + std::to_wstring(::GetCurrentProcessId());
  const std::string key = platform::utf8(sub);
  const std::string exe = "C:\\Users\\Rāhul\\Programs\\ZentroviaExecutor.exe";
  EXPECT_EQ(trayapp::promote_icon(exe, key), "not found");
  TempKey notify(HKEY_CURRENT_USER, sub);
  notify.set(L"1 other", L"ExecutablePath", L"C:\\Other\\Other.exe");
  notify.set(L"2 no path", L"Name", L"x");
  EXPECT_EQ(trayapp::promote_icon(exe, key), "not found");
  notify.set(L"3 ours", L"ExecutablePath", L"c:/USERS/R\u0101HUL/programs/x/../ZentroviaExecutor.EXE");
  EXPECT_EQ(trayapp::promote_icon(exe, key), "promoted");
  EXPECT_EQ(notify.dword(L"3 ours", L"IsPromoted"), 1u);
  EXPECT_EQ(notify.dword(L"1 other", L"IsPromoted"), std::nullopt);
  notify.set_dword(L"3 ours", L"IsPromoted", 0);
  EXPECT_EQ(trayapp::promote_icon(exe, key), "kept");
  EXPECT_EQ(notify.dword(L"3 ours", L"IsPromoted"), 0u);
}

TEST(WinTray, ImagesAreDecodedFromPngOnly) {
  TempDir dir;
  auto facility = platform::win32_tray();
  for (const char* word : {"ok", "warn", "bad", "off"}) {
    const trayapp::Image image = facility->load_png(text_of(bin() / "assets" / (std::string("tray-") + word + ".png")));
    ICONINFO ii{};
    ASSERT_TRUE(::GetIconInfo(static_cast<HICON>(image.handle.get()), &ii)) << word;
    BITMAP bm{};
    ::GetObjectW(ii.hbmColor, sizeof bm, &bm);
    EXPECT_EQ(bm.bmWidth, 32) << word;
    ::DeleteObject(ii.hbmColor);
    ::DeleteObject(ii.hbmMask);
  }
  EXPECT_THROW(facility->load_png(text_of(dir.path() / "missing.png")), std::runtime_error);
  const std::string text = touch(dir.path() / "text.png");
  EXPECT_THROW(facility->load_png(text), std::runtime_error);
}

std::wstring item_text(HMENU m, UINT pos) {
  wchar_t buf[256] = {};
  ::GetMenuStringW(m, pos, buf, 256, MF_BYPOSITION);
  return buf;
}

TEST(WinTray, ThePopupShowsTheItemsAsTheyAreAtItsOpening) {
  std::vector<std::string> lines{"one"};
  bool checked = false;
  using trayapp::MenuItem;
  std::vector<MenuItem> items(5);
  items[0].text = [] { return std::string("Zentrovia Executor 1.2"); };
  items[0].enabled = false;
  items[1].text = [&] { return lines.size() > 1 ? lines[1] : std::string(); };
  items[1].visible = [&] { return lines.size() > 1; };
  items[1].enabled = false;
  items[2] = MenuItem::line();
  items[3].text = [] { return std::string("Open Zentrovia Executor"); };
  items[3].is_default = true;
  items[4].text = [] { return std::string("Start with Windows"); };
  items[4].checked = [&] { return checked; };

  HMENU m = platform::build_popup(items);
  ASSERT_EQ(::GetMenuItemCount(m), 4);
  EXPECT_EQ(item_text(m, 0), L"Zentrovia Executor 1.2");
  EXPECT_TRUE(::GetMenuState(m, 0, MF_BYPOSITION) & MF_GRAYED);
  EXPECT_TRUE(::GetMenuState(m, 1, MF_BYPOSITION) & MF_SEPARATOR);
  EXPECT_EQ(::GetMenuDefaultItem(m, FALSE, 0), 4u);  // the id is 1 + the index
  EXPECT_FALSE(::GetMenuState(m, 3, MF_BYPOSITION) & MF_CHECKED);
  ::DestroyMenu(m);

  lines = {"one", "two · ā"};
  checked = true;
  m = platform::build_popup(items);
  ASSERT_EQ(::GetMenuItemCount(m), 5);
  EXPECT_EQ(item_text(m, 1), L"two \u00b7 \u0101");
  EXPECT_TRUE(::GetMenuState(m, 4, MF_BYPOSITION) & MF_CHECKED);
  EXPECT_FALSE(::GetMenuState(m, 3, MF_BYPOSITION) & MF_GRAYED);
  ::DestroyMenu(m);
}

// The loop runs the setup on a thread of its own; changes from other
// threads reach the shell only when they change something; stop ends the
// loop.
TEST(WinTray, TheIconsLoopTakesChangesFromOtherThreadsAndStops) {
  auto facility = platform::win32_tray();
  const trayapp::Image ok = facility->load_png(text_of(bin() / "assets" / "tray-ok.png"));
  const trayapp::Image off = facility->load_png(text_of(bin() / "assets" / "tray-off.png"));
  auto icon = facility->make_icon("ZxTest", off, "Zentrovia Executor", {});
  std::atomic<bool> set_up{false};
  std::thread loop([&] {
    icon->run([&](trayapp::Icon& i) {
      i.show();
      set_up = true;
    });
  });
  ASSERT_TRUE(wait_until([&] { return set_up.load(); }));
  std::this_thread::sleep_for(300ms);
  const std::size_t before = platform::tray_icon_updates();
  icon->set_image(off);
  icon->set_title("Zentrovia Executor");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(platform::tray_icon_updates(), before);
  icon->set_image(ok);
  icon->set_title("Zentrovia Executor: all fine");
  icon->balloon("Signals are back", "Zentrovia Executor");
  EXPECT_TRUE(wait_until([&] { return platform::tray_icon_updates() == before + 2; }));
  icon->stop();
  loop.join();
}

// Launcher mode with the program's own window and tray over the stand-in
// child: the window opens with the sign-in address, a second start opens
// no second browser, closing the window asks with No as the default, No
// keeps the server running, and Yes quits with 0.
TEST(WinDesktop, ClosingTheWindowAsksAndYesQuits) {
  TempDir dir;
  StandInDesktop rig(dir, "Program ā");
  const std::string& data = rig.data;
  const fs::path &exe = rig.exe, &record = rig.record;
  winapp::LauncherOptions o;
  o.parts = winapp::windows_parts("1.0");
  std::atomic<int> rc{-1};
  std::thread launcher([&] { rc = winapp::run_launcher(text_of(exe), data, false, o); });
  ASSERT_TRUE(wait_until([&] { return fs::exists(record) && winapp::find_window() != nullptr; }, 30s));
  const std::vector<std::string> args = lines_of(record);
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[0].rfind("--app=" + winapp::ui_url(data) + "local/signin?t=", 0), 0u) << args[0];

  fs::remove(record);
  winapp::LauncherOptions second = o;
  second.lock_wait_s = 0.2;
  second.second_sleep_s = 3;
  EXPECT_EQ(winapp::run_launcher(text_of(exe), data, false, second), 0);
  EXPECT_FALSE(fs::exists(record)) << "a second browser";
  EXPECT_NE(winapp::find_window(), nullptr);

  const fs::path seen = dir.path() / "seen.txt";
  for (const char* answer : {"default", "6"}) {
    SCOPED_TRACE(answer);
    fs::remove(seen);
    auto presser = start({helper("press_box"), answer, text_of(seen)});
    winapp::close_window();
    ASSERT_EQ(presser->wait_for(30), 0);
    const auto [title, default_id] = pressed(seen);
    EXPECT_EQ(title, "Zentrovia Executor");
    EXPECT_EQ(default_id, IDNO);
    if (std::string(answer) == "6") break;
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(winapp::answers(winapp::ui_url(data))) << "No keeps it running";
    o.parts.open_window(data);
    ASSERT_TRUE(wait_until([&] { return winapp::find_window() != nullptr; }));
    // The watcher looks once a second.
    std::this_thread::sleep_for(2500ms);
  }
  launcher.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(winapp::find_window(), nullptr);
}

}  // namespace
}  // namespace executor::wintest
