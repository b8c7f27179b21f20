// The app window on Windows: the browser found through the registry and
// its usual folders, the window found among the desktop's top-level
// windows by its exact title and the browsers' window class.
// paths.h first: its message-box constants share names with windows.h's
// macros.
#include "desktop/winapp/paths.h"

#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <string_view>
#include <system_error>

#include "desktop/platform/desktop.h"
#include "desktop/platform/process.h"
#include "desktop/platform/win/text_win32.h"
#include "desktop/winapp/names.h"
#include "desktop/winapp/window.h"

namespace executor::winapp {

namespace {

namespace fs = std::filesystem;
using platform::path_of;
using platform::text_of;
using platform::utf8;
using platform::wide;

bool is_file(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(path_of(p), ec);
}

// Reads the key's default value in two steps, first its type and size in bytes, then the text.
std::optional<std::string> app_path_in(HKEY root, const std::string& name) {
  const std::wstring sub = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + wide(name);
  HKEY key = nullptr;
  if (::RegOpenKeyExW(root, sub.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  DWORD type = 0, size = 0;
  std::optional<std::string> out;
  if (::RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
    // Registry text need not end in a zero, so one extra element supplies it: 20 bytes give 10 + 1
    // = 11 elements. The resize below then cuts at the first zero.
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    if (::RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) ==
        ERROR_SUCCESS) {
      buf.resize(::wcsnlen(buf.c_str(), buf.size()));
      std::wstring_view v = buf;
      while (!v.empty() && v.front() == L'"') v.remove_prefix(1);
      while (!v.empty() && v.back() == L'"') v.remove_suffix(1);
      out = utf8(v);
    }
  }
  ::RegCloseKey(key);
  // An entry whose file is gone counts as absent, so the caller moves on to its next place.
  if (out && is_file(*out)) return out;
  return std::nullopt;
}

// Chromium browsers add a number to this class name, so only the beginning is compared.
constexpr std::wstring_view CLASS_PREFIX = L"Chrome_WidgetWin";

// EnumWindows calls this for each top-level window; TRUE carries on and FALSE stops. The length
// test comes first and spares most windows the text and class calls.
BOOL CALLBACK match(HWND hwnd, LPARAM found) {
  const std::wstring want = wide(DISPLAY);
  if (!::IsWindowVisible(hwnd) || ::GetWindowTextLengthW(hwnd) != static_cast<int>(want.size())) return TRUE;
  // The count given to GetWindowTextW includes the closing zero: 18 characters of title need 19
  // elements. The resize below drops the spare one.
  std::wstring title(want.size() + 1, L'\0');
  wchar_t cls[64] = {};
  const int n = ::GetWindowTextW(hwnd, title.data(), static_cast<int>(title.size()));
  ::GetClassNameW(hwnd, cls, 64);
  title.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  // The title alone is not enough, since the program's message boxes bear it too; the class tells
  // the browser window apart.
  if (title == want && std::wstring_view(cls).substr(0, CLASS_PREFIX.size()) == CLASS_PREFIX) {
    *reinterpret_cast<HWND*>(found) = hwnd;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

std::optional<std::string> _app_path(const std::string& name) {
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE})
    if (auto p = app_path_in(root, name)) return p;
  return std::nullopt;
}

std::optional<std::string> window_browser() {
  if (auto edge = _app_path("msedge.exe")) return edge;
  for (const std::string& base : {platform::get_env("ProgramFiles(x86)").value_or(""),
                                  platform::get_env("ProgramFiles").value_or(""), local_appdata()}) {
    // An unset variable would otherwise leave a relative path, looked up in the current folder.
    if (base.empty()) continue;
    const std::string p = text_of(path_of(base) / "Microsoft" / "Edge" / "Application" / "msedge.exe");
    if (is_file(p)) return p;
  }
  return _app_path("chrome.exe");
}

void* find_window() {
  HWND found = nullptr;
  ::EnumWindows(match, reinterpret_cast<LPARAM>(&found));
  // Still null when no window matched. EnumWindows' own result is no help, as it is also zero when
  // match stops it early.
  return found;
}

void focus_window(void* hwnd) {
  HWND h = static_cast<HWND>(hwnd);
  // Only a minimised window is restored, because SW_RESTORE would also shrink a maximised one.
  if (::IsIconic(h)) ::ShowWindow(h, SW_RESTORE);
  ::SetForegroundWindow(h);
}

void close_window() {
  if (void* h = find_window()) ::PostMessageW(static_cast<HWND>(h), WM_CLOSE, 0, 0);
}

void open_in_browser(const std::string& url) {
  ::ShellExecuteW(nullptr, L"open", wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

std::string open_window(const std::string& data) {
  if (void* h = find_window()) {
    focus_window(h);
    return "focused";
  }
  // Made only when no window is open, so focusing uses up no sign-in token. If the browser fails
  // to start, the token is still unspent and the same address serves the default browser.
  const std::string url = signin_url(data);
  if (auto browser = window_browser()) {
    try {
      platform::start_detached(window_args(*browser, url, data), text_of(path_of(*browser).parent_path()));
      // Tells that the browser process was started, not that its window is already showing.
      return "window";
    } catch (const std::system_error&) {
      // A browser that cannot be started: the default one gets the address.
    }
  }
  open_in_browser(url);
  return "browser";
}

}  // namespace executor::winapp
