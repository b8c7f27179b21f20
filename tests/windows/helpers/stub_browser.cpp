// Stands in for the browser in app mode: a visible window of the browsers'
// class "Chrome_WidgetWin_1", titled ZX_STUB_TITLE (else "Zentrovia
// Executor"), that writes its arguments one a line to ZX_STUB_RECORD once
// the window is up, and ends when the window is closed.
#include <windows.h>

#include <shellapi.h>

#include <string>

#include "desktop/platform/win/text_win32.h"

namespace {

LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_PAINT) {
    // Its title in the window, so that a picture of the display shows it.
    PAINTSTRUCT ps;
    HDC dc = ::BeginPaint(hwnd, &ps);
    wchar_t title[256] = {};
    ::GetWindowTextW(hwnd, title, 256);
    RECT r;
    ::GetClientRect(hwnd, &r);
    ::DrawTextW(dc, title, -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    ::EndPaint(hwnd, &ps);
    return 0;
  }
  if (msg == WM_DESTROY) {
    ::PostQuitMessage(0);
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

std::wstring env(const wchar_t* name) {
  wchar_t buf[2048] = {};
  const DWORD n = ::GetEnvironmentVariableW(name, buf, 2048);
  return n > 0 && n < 2048 ? std::wstring(buf, n) : std::wstring();
}

}  // namespace

int main() {
  using executor::platform::utf8;
  const HINSTANCE inst = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = inst;
  wc.lpszClassName = L"Chrome_WidgetWin_1";
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  ::RegisterClassExW(&wc);
  std::wstring title = env(L"ZX_STUB_TITLE");
  if (title.empty()) title = L"Zentrovia Executor";
  HWND hwnd = ::CreateWindowExW(0, wc.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW, 10, 10, 300, 200, nullptr,
                                nullptr, inst, nullptr);
  if (!hwnd) return 1;
  ::ShowWindow(hwnd, SW_SHOWNORMAL);
  int n = 0;
  wchar_t** w = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::string out;
  for (int i = 1; i < n; ++i) out += utf8(w[i]) + "\n";
  if (const std::wstring record = env(L"ZX_STUB_RECORD"); !record.empty()) {
    const std::wstring part = record + L".part";
    HANDLE h = ::CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD done = 0;
    ::WriteFile(h, out.data(), static_cast<DWORD>(out.size()), &done, nullptr);
    ::CloseHandle(h);
    ::MoveFileExW(part.c_str(), record.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  return 0;
}
