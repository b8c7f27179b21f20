// The notification-area settings in the user's registry: one subkey per
// icon, naming its program in ExecutablePath; IsPromoted = 1 shows it
// beside the clock rather than among the hidden icons.
#include <windows.h>

#include "desktop/platform/win/text_win32.h"
#include "desktop/trayapp/tray.h"

namespace executor::trayapp {

namespace {

using platform::utf8;
using platform::wide;

struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h) ::RegCloseKey(h);
  }
};

std::optional<std::string> text_value(HKEY key, const wchar_t* name) {
  DWORD type = 0, size = 0;
  if (::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return std::nullopt;
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) != ERROR_SUCCESS)
    return std::nullopt;
  buf.resize(::wcsnlen(buf.c_str(), buf.size()));
  return utf8(buf);
}

}  // namespace

std::string promote_icon(const std::string& exe, const std::string& key) {
  Key root;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, wide(key).c_str(), 0, KEY_READ, &root.h) != ERROR_SUCCESS)
    return "not found";
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD len = 256;
    if (::RegEnumKeyExW(root.h, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      return "not found";
    Key sub;
    if (::RegOpenKeyExW(root.h, name, 0, KEY_READ | KEY_SET_VALUE, &sub.h) != ERROR_SUCCESS) continue;
    const std::optional<std::string> path = text_value(sub.h, L"ExecutablePath");
    if (!path || !same_program(*path, exe)) continue;
    if (::RegQueryValueExW(sub.h, L"IsPromoted", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) return "kept";
    const DWORD one = 1;
    if (::RegSetValueExW(sub.h, L"IsPromoted", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one) ==
        ERROR_SUCCESS)
      return "promoted";
  }
}

}  // namespace executor::trayapp
