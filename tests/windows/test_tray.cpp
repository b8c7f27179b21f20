// The tray of a running launcher under Wine and Xvfb, driven as the shell
// and the user drive it: the popup read back from the live icon and its
// items chosen by key, a double-click, the taskbar coming back, the icon
// gone after a quit; a balloon through the shell; WinHTTP against the real
// server built for Linux; screenshots of the display.
#include "desktop/trayapp/tray.h"
#include "desktop/winapp/entry.h"
#include "desktop/winapp/launcher.h"
#include "desktop/winapp/parts.h"
#include "desktop/winapp/paths.h"
#include "desktop/winapp/startup.h"
#include "desktop/winapp/window.h"
#include "tests/windows/win_rig.h"
// Last: windows.h defines macros named like the message-box constants.
#include "desktop/platform/win/tray_win32.h"

#include <commctrl.h>
#include <shellapi.h>

#include "tests/windows/loopback.h"

#include <algorithm>

namespace executor::wintest {
namespace {

using platform::utf8;

// ---- the Linux side, which Wine starts but cannot wait for

// A Linux path as this program reaches it.
std::string dos(const std::string& unix_path) {
  std::string p = "Z:" + unix_path;
  for (char& c : p) c = c == '/' ? '\\' : c;
  return p;
}

// Starts a Linux program; Wine hands back no process to wait on.
bool run_unix(const std::string& program, const std::vector<std::string>& args) {
  std::wstring line = L"\"" + wide(program) + L"\"";
  for (const auto& a : args) line += L" \"" + wide(a) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const BOOL ok = ::CreateProcessW(wide(dos(program)).c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &si, &pi);
  if (pi.hProcess) ::CloseHandle(pi.hProcess);
  if (pi.hThread) ::CloseHandle(pi.hThread);
  return ok != FALSE;
}

std::string source(const std::string& rel) { return std::string(EXECUTOR_WIN_SOURCE_DIR) + "/" + rel; }

// A file a Linux program writes whole and last, once it is there.
std::optional<std::string> wait_file(const std::string& unix_path, std::chrono::milliseconds limit) {
  const fs::path p = path_of(dos(unix_path));
  if (!wait_until([&] { return fs::exists(p); }, limit)) return std::nullopt;
  return read(p);
}

// The display whole, kept in build/windows/screenshots/<name>.png, and how
// many colours the part `at` of it holds (nullopt when no picture came).
std::optional<int> screenshot(const std::string& name, RECT at) {
  const std::string folder = std::string(EXECUTOR_WIN_BIN_DIR) + "/../screenshots";
  fs::create_directories(path_of(dos(folder)));
  const std::string out = folder + "/" + name + ".png";
  fs::remove(path_of(dos(out + ".colours")));
  const std::string region = std::to_string(at.right - at.left) + "x" + std::to_string(at.bottom - at.top) + "+" +
                             std::to_string(at.left) + "+" + std::to_string(at.top);
  if (!run_unix(source("tests/windows/screenshot.sh"), {out, region})) return std::nullopt;
  const auto colours = wait_file(out + ".colours", 30s);
  if (!colours || colours->find_first_of("0123456789") != 0) return std::nullopt;
  return std::stoi(*colours);
}

// ---- the icon as the shell sees it

// The icons' hidden windows in this process: of the facility's class, titled
// with the icon's name.
std::vector<HWND> tray_windows() {
  std::vector<HWND> found;
  ::EnumWindows(
      [](HWND h, LPARAM lp) -> BOOL {
        DWORD pid = 0;
        ::GetWindowThreadProcessId(h, &pid);
        wchar_t cls[128] = {}, text[128] = {};
        ::GetClassNameW(h, cls, 128);
        ::GetWindowTextW(h, text, 128);
        if (pid == ::GetCurrentProcessId() && std::wstring(cls).rfind(platform::TRAY_CLASS, 0) == 0 &&
            std::wstring(text) == L"ZentroviaExecutor")
          reinterpret_cast<std::vector<HWND>*>(lp)->push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// The one that was not there `before`: an earlier test's icon can still be
// going (Wine's shell takes two seconds to hide its emptied tray, with no
// window manager to answer it).
HWND new_tray_window(const std::vector<HWND>& before) {
  for (HWND h : tray_windows())
    if (std::find(before.begin(), before.end(), h) == before.end()) return h;
  return nullptr;
}

// Whether the shell holds the icon of `hwnd`: a change of nothing succeeds
// only for an icon it has.
bool shell_has_icon(HWND hwnd) {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = hwnd;
  d.uID = platform::TRAY_ICON_ID;
  return ::Shell_NotifyIconW(NIM_MODIFY, &d) != FALSE;
}

// A balloon tip the shell shows, or nullptr.
HWND shown_balloon() {
  HWND tip = nullptr;
  while ((tip = ::FindWindowExW(nullptr, tip, L"tooltips_class32", nullptr)) != nullptr)
    if (::IsWindowVisible(tip) && (::GetWindowLongW(tip, GWL_STYLE) & TTS_BALLOON)) return tip;
  return nullptr;
}

// One popup item as the user sees it; a separator is "-".
struct Shown {
  std::string text;
  bool grayed = false, checked = false, is_default = false;
  bool operator==(const Shown&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Shown& s) {
  return o << "{\"" << s.text << "\"" << (s.grayed ? " grayed" : "") << (s.checked ? " checked" : "")
           << (s.is_default ? " default" : "") << "}";
}

struct Popup {
  HWND hwnd = nullptr;
  std::vector<Shown> items;
};

// Right-clicks the icon as the shell reports it and reads the menu that
// opens; it stays open.
std::optional<Popup> open_menu(HWND tray) {
  ::PostMessageW(tray, platform::TRAY_MESSAGE, platform::TRAY_ICON_ID, WM_RBUTTONUP);
  HWND popup = nullptr;
  if (!wait_until(
          [&] {
            popup = ::FindWindowW(L"#32768", nullptr);
            return popup && ::IsWindowVisible(popup);
          },
          10s))
    return std::nullopt;
  auto menu = reinterpret_cast<HMENU>(::SendMessageW(popup, MN_GETHMENU, 0, 0));
  if (!menu) return std::nullopt;
  Popup p{popup, {}};
  const UINT def = ::GetMenuDefaultItem(menu, TRUE, 0);
  for (int i = 0; i < ::GetMenuItemCount(menu); ++i) {
    const UINT state = ::GetMenuState(menu, i, MF_BYPOSITION);
    if (state & MF_SEPARATOR) {
      p.items.push_back({"-"});
      continue;
    }
    wchar_t text[256] = {};
    ::GetMenuStringW(menu, i, text, 256, MF_BYPOSITION);
    p.items.push_back({utf8(text), (state & MF_GRAYED) != 0, (state & MF_CHECKED) != 0, def == UINT(i)});
  }
  return p;
}

bool gone(const Popup& p) {
  return wait_until([&] { return !::IsWindow(p.hwnd) || !::IsWindowVisible(p.hwnd); }, 10s);
}

void dismiss(const Popup& p) {
  ::PostMessageW(p.hwnd, WM_KEYDOWN, VK_ESCAPE, 0);
  EXPECT_TRUE(gone(p));
}

// Picks an item by the keyboard: each Down moves to the next item that is
// no separator, Return runs it.
void choose(const Popup& p, const std::string& text) {
  int downs = 0;
  bool found = false;
  for (const Shown& s : p.items) {
    if (s.text != "-") ++downs;
    if (s.text == text) {
      found = true;
      break;
    }
  }
  ASSERT_TRUE(found) << text;
  for (int i = 0; i < downs; ++i) ::PostMessageW(p.hwnd, WM_KEYDOWN, VK_DOWN, 0);
  ::PostMessageW(p.hwnd, WM_KEYDOWN, VK_RETURN, 0);
  EXPECT_TRUE(gone(p)) << text;
}

// What the stand-in child serves as its status, and the popup it makes.
constexpr char STATUS[] =
    R"({"version": "4.5.6", "signal": {"enabled": true, "state": "live"},
        "accounts": {"ready": 1, "total": 2, "need_login": ["zerodha"]}, "strategies_on": 3,
        "cloud": {"state": "running"}, "kill_all": true, "pair": null})";

std::vector<Shown> expected_menu(bool startup_checked) {
  return {{"Zentrovia Executor 4.5.6", true},
          {"Running \u00b7 signal source connected", true},
          {"Accounts ready: 1 of 2", true},
          {"Broker login needed: zerodha", true},
          {"Strategies on: 3", true},
          {"New entries are stopped", true},
          {"-"},
          {"Open Zentrovia Executor", false, false, true},
          {"Open cloud executor"},
          {"Restart"},
          {"Start with Windows", false, startup_checked},
          {"-"},
          {"Quit"}};
}

// Answers the next message box with `button` and says what it asked.
class Answer {
 public:
  Answer(const fs::path& dir, const char* button) : seen_(dir / "seen.txt") {
    fs::remove(seen_);
    presser_ = start({helper("press_box"), button, text_of(seen_)});
  }
  // The box's text once it was pressed.
  std::string text() {
    if (presser_->wait_for(30) != 0) return "(no box)";
    const std::string s = read(seen_);
    const auto at = s.find("\ntext=");
    return at == std::string::npos ? s : s.substr(at + 6);
  }

 private:
  fs::path seen_;
  std::unique_ptr<platform::Child> presser_;
};

// The installed program in launcher mode with its window and tray over the
// stand-in child, one start for the whole scenario: the popup shows the
// status, Start with Windows writes and removes the Startup shortcut, a
// double-click brings the window back, the icon comes back with the
// taskbar, Restart starts a new child under the same launcher, and Quit
// ends it with 0 and takes the icon away.
TEST(WinLiveTray, TheRunningTrayShowsTheStatusAndItsItemsAct) {
  TempDir dir;
  StandInDesktop rig(dir, "Programs");
  const std::string& data = rig.data;
  const fs::path &exe = rig.exe, &record = rig.record;
  fs::create_directories(path_of(data));
  std::ofstream(path_of(data) / "status.json", std::ios::binary) << STATUS;
  // The installed copy, which alone offers Start with Windows.
  rig.env.set("EXECUTOR_INSTALL_DIR", text_of(exe.parent_path())).set("EXECUTOR_NO_SHORTCUTS", "0");
  rig.env.set("APPDATA", text_of(dir.path() / "roaming"));
  winapp::LauncherOptions o;
  o.parts = winapp::windows_parts("1.0");
  const std::vector<HWND> before = tray_windows();
  std::atomic<int> rc{-1};
  std::thread launcher([&] { rc = winapp::run_launcher(text_of(exe), data, false, o); });
  struct Join {
    std::thread& t;
    std::string data;
    ~Join() {
      if (!t.joinable()) return;
      winapp::quit_running(data, 30);
      t.join();
    }
  } join{launcher, data};

  HWND tray = nullptr, window = nullptr;
  ASSERT_TRUE(wait_until([&] { return (tray = new_tray_window(before)) != nullptr; }, 30s));
  ASSERT_TRUE(wait_until([&] { return (window = static_cast<HWND>(winapp::find_window())) != nullptr; }, 30s));
  EXPECT_TRUE(wait_until([&] { return shell_has_icon(tray); })) << "the icon is in the shell";

  {
    SCOPED_TRACE("the popup as the status says");
    std::optional<Popup> p;
    // The first poll comes two seconds after the icon shows.
    wait_until([&] {
      if (p) dismiss(*p);
      p = open_menu(tray);
      return p && p->items.size() > 1 && p->items[1].text == expected_menu(false)[1].text;
    });
    ASSERT_TRUE(p);
    EXPECT_EQ(p->items, expected_menu(false));
    RECT at{};
    ::GetWindowRect(p->hwnd, &at);
    // The open menu holds its text, grayed text, the bold default and the
    // separators: far more than one colour.
    EXPECT_GT(screenshot("tray-menu", at).value_or(0), 3);
    dismiss(*p);
  }

  {
    SCOPED_TRACE("Start with Windows");
    const std::string link = winapp::shortcut_paths().startup;
    for (const bool on : {true, false}) {
      auto p = open_menu(tray);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->items, expected_menu(!on));
      choose(*p, "Start with Windows");
      EXPECT_TRUE(wait_until([&] { return fs::exists(path_of(link)) == on; })) << link;
      EXPECT_EQ(winapp::prefs(data).value("startup", !on), on);
      if (on) {
        EXPECT_EQ(winapp::read_shortcut(link).at("args"), "--background");
      }
    }
  }

  {
    SCOPED_TRACE("a double-click runs the default item");
    fs::remove(record);
    ::ShowWindow(window, SW_MINIMIZE);
    ASSERT_TRUE(wait_until([&] { return ::IsIconic(window) != FALSE; }));
    ::PostMessageW(tray, platform::TRAY_MESSAGE, platform::TRAY_ICON_ID, WM_LBUTTONDBLCLK);
    EXPECT_TRUE(wait_until([&] { return ::IsIconic(window) == FALSE; }));
    EXPECT_FALSE(fs::exists(record)) << "the open window is brought back, no second browser";
    RECT at{};
    ::GetWindowRect(window, &at);
    EXPECT_GT(screenshot("app-window", at).value_or(0), 1);
  }

  {
    SCOPED_TRACE("the taskbar comes back");
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = tray;
    d.uID = platform::TRAY_ICON_ID;
    // A restarted shell has lost every icon.
    ASSERT_TRUE(::Shell_NotifyIconW(NIM_DELETE, &d));
    ASSERT_FALSE(shell_has_icon(tray));
    ::PostMessageW(HWND_BROADCAST, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(wait_until([&] { return shell_has_icon(tray); }));
  }

  const auto starts = [&] { return lines_of(path_of(data) / "starts.txt").size(); };
  {
    SCOPED_TRACE("Restart");
    EXPECT_EQ(starts(), 1u);
    Answer yes(dir.path(), "6");
    auto p = open_menu(tray);
    ASSERT_TRUE(p);
    choose(*p, "Restart");
    EXPECT_EQ(yes.text().rfind("Restart Zentrovia Executor?", 0), 0u);
    EXPECT_TRUE(wait_until([&] { return starts() == 2; }));
    EXPECT_TRUE(wait_until([&] { return winapp::answers(winapp::ui_url(data)); }));
    EXPECT_EQ(rc, -1) << "the launcher runs on";
    EXPECT_TRUE(::IsWindow(tray)) << "with the same icon";
  }

  {
    SCOPED_TRACE("Quit");
    Answer yes(dir.path(), "6");
    auto p = open_menu(tray);
    ASSERT_TRUE(p);
    choose(*p, "Quit");
    EXPECT_EQ(yes.text().rfind("Quit Zentrovia Executor?", 0), 0u);
    launcher.join();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(wait_until([&] { return !::IsWindow(tray); })) << "the icon's window is gone";
    EXPECT_FALSE(shell_has_icon(tray)) << "and the shell holds no icon of it";
    EXPECT_EQ(starts(), 2u);
  }
}

// The balloon of a signal source away for a minute, and the one when it is
// back, reach the shell as the icon's notice, and the shell shows the first
// as a balloon tip (kept as a screenshot); the clock is the test's.
TEST(WinLiveTray, BalloonsReachTheShell) {
  TempDir dir;
  const std::string data = text_of(dir.path() / "data");
  fs::create_directories(path_of(data) / "app");
  std::ofstream(path_of(data) / "app" / "ui.json", std::ios::binary) << R"({"port": 9, "token": "t"})";
  std::mutex m;
  std::string status = R"({"signal": {"enabled": true, "state": "error"}})";
  std::atomic<double> clock{1000};
  trayapp::TrayKit kit;
  kit.facility = platform::win32_tray();
  kit.http = [&](const platform::HttpAsk&) {
    std::lock_guard g(m);
    return platform::HttpReply{200, status};
  };
  kit.clock = [&] { return clock.load(); };
  launcher::Control control;
  const std::vector<HWND> before = tray_windows();
  auto t = trayapp::Tray::create(
      data, "1.0", control, [] {}, [](const std::string&, bool, bool) { return false; }, std::nullopt, kit);
  t->start();
  struct Stop {
    std::shared_ptr<trayapp::Tray> t;
    ~Stop() { t->stop(); }
  } stop{t};
  HWND tray = nullptr;
  ASSERT_TRUE(wait_until([&] { return (tray = new_tray_window(before)) != nullptr; }));
  ASSERT_TRUE(wait_until([&] { return shell_has_icon(tray); }));

  const std::string away = "Signal source not connected. Signals don't reach this executor until it reconnects.";
  struct Step {
    double at;
    const char* state;
    std::string shown;  // the last balloon the shell took
  } steps[] = {{1000, "error", ""}, {1059, "error", ""}, {1061, "error", away}, {1070, "live", "Connected again."}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    {
      std::lock_guard g(m);
      status = std::string(R"({"signal": {"enabled": true, "state": ")") + s.state + "\"}}";
    }
    clock = s.at;
    t->refresh();
    if (s.shown.empty()) {
      std::this_thread::sleep_for(300ms);
      EXPECT_NE(platform::tray_last_balloon().text, away);
      continue;
    }
    EXPECT_TRUE(wait_until([&] { return platform::tray_last_balloon().text == s.shown; }, 5s))
        << platform::tray_last_balloon().text;
    const platform::TrayBalloon b = platform::tray_last_balloon();
    EXPECT_EQ(b.title, "Zentrovia Executor");
    EXPECT_TRUE(b.taken) << "the shell refused the balloon";
    if (s.shown != away) continue;
    // The shell shows it as a balloon tip of its own.
    HWND tip = nullptr;
    EXPECT_TRUE(wait_until([&] { return (tip = shown_balloon()) != nullptr; }, 5s));
    if (tip) {
      RECT at{};
      ::GetWindowRect(tip, &at);
      EXPECT_GT(screenshot("tray-balloon", at).value_or(0), 3);
    }
  }
}

// ---- WinHTTP against the real server

int free_port() {
  int port = 0;
  ::closesocket(loopback_socket(port));
  return port;
}

// The server built for Linux (EXECUTOR_NATIVE_SERVER) on 127.0.0.1 with its
// data folder in the Linux file system, read here through Z:: the local
// status answers its token only, and the tray takes a refusal for no
// answer; its quit through the tray's call ends it with 0.
TEST(WinHttp, TheNativeServerAnswersItsOwnTokenOnly) {
  const std::string server = platform::get_env("EXECUTOR_NATIVE_SERVER").value_or("");
  if (server.empty() || !fs::exists(path_of(dos(server))))
    GTEST_SKIP() << "did not run: the native server is not built (" << server << ")";
  std::random_device r;
  const std::string folder = "/tmp/zx-wine-" + std::to_string(r()) + std::to_string(r());
  const std::string data = dos(folder);
  fs::create_directories(path_of(data));
  struct Remove {
    std::string data;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(path_of(data), ec);
    }
  } remove{data};
  const int port = free_port();
  ASSERT_TRUE(run_unix(source("tests/windows/native_server.sh"), {server, folder, std::to_string(port), "120"}));
  const auto log = [&] { return read(path_of(data) / "server.log"); };
  std::string token;
  ASSERT_TRUE(wait_until(
      [&] {
        const Json ui = trayapp::read_ui(data);
        if (!ui.contains("port") || ui["port"] != port || !ui.contains("token") || !ui["token"].is_string())
          return false;
        token = ui["token"].get<std::string>();
        return true;
      },
      60s))
      << log();

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/local/status";
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Case> cases = {{{{"X-Local-Token", token}}, 200},
                                   {{{"X-Local-Token", token + "x"}}, 403},
                                   {{{"X-Local-Token", ""}}, 403},
                                   {{}, 403}};
  ASSERT_TRUE(wait_until([&] { return platform::http_status({.url = url, .headers = cases[0].headers, .body = {}}) == 200; }))
      << log();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "(none)" : "\"" + c.headers[0].second + "\"");
    const platform::HttpReply reply = platform::http_ask({.url = url, .headers = c.headers, .body = {}, .timeout_s = 5});
    EXPECT_EQ(reply.status, c.status) << reply.body;
  }

  const std::optional<Json> st = trayapp::call(data, "/local/status");
  ASSERT_TRUE(st && st->is_object()) << log();
  EXPECT_TRUE(st->contains("version") && (*st)["version"].is_string());
  EXPECT_NE(trayapp::summarise(st, 0, 1).state, "off");
  // The same server under a stale token: no answer, as from no server.
  TempDir stale;
  fs::create_directories(stale.path() / "app");
  std::ofstream(stale.path() / "app" / "ui.json", std::ios::binary)
      << Json{{"port", port}, {"scheme", "http"}, {"token", token + "x"}}.dump();
  EXPECT_EQ(trayapp::call(stale.str(), "/local/status"), std::nullopt);
  EXPECT_EQ(trayapp::summarise(trayapp::call(stale.str(), "/local/status"), 0, 1).state, "off");

  EXPECT_TRUE(trayapp::call(data, "/local/quit", "POST"));
  EXPECT_EQ(wait_file(folder + "/server.rc", 30s), "0\n") << log();
}

}  // namespace
}  // namespace executor::wintest
