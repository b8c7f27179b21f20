// Waits up to 20 s for a message box (window class "#32770"), writes its
// title, text and default button to argv[2], then presses argv[1]: a
// button id (1 OK, 6 Yes, 7 No) or "default" for the box's default button.
#include <windows.h>

#include <shellapi.h>

#include <string>

#include "desktop/platform/win/text_win32.h"

int main() {
  using executor::platform::utf8;
  int n = 0;
  wchar_t** w = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (n < 3) return 2;
  HWND box = nullptr;
  for (int i = 0; i < 200 && !box; ++i) {
    box = ::FindWindowW(L"#32770", nullptr);
    if (!box) ::Sleep(100);
  }
  if (!box) return 1;
  ::Sleep(200);
  wchar_t text[4096] = {}, title[512] = {};
  ::GetWindowTextW(box, title, 512);
  // The box's text is its static control 0xFFFF.
  ::GetDlgItemTextW(box, 0xFFFF, text, 4096);
  // The default button is the one drawn as such.
  int def_id = 0;
  for (int id : {IDOK, IDYES, IDNO, IDCANCEL})
    if (HWND b = ::GetDlgItem(box, id); b && (::GetWindowLongW(b, GWL_STYLE) & 0x0F) == BS_DEFPUSHBUTTON) def_id = id;
  const std::string out = "title=" + utf8(title) + "\ndefault=" + std::to_string(def_id) + "\ntext=" + utf8(text);
  HANDLE h = ::CreateFileW(w[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD done = 0;
  ::WriteFile(h, out.data(), static_cast<DWORD>(out.size()), &done, nullptr);
  ::CloseHandle(h);
  const std::wstring which = w[1];
  const int id = which == L"default" ? def_id : std::stoi(which);
  ::SendMessageW(::GetDlgItem(box, id), BM_CLICK, 0, 0);
  return 0;
}
