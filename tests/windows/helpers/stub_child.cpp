// A stand-in child for the process layer's tests: appends what it was
// started with (arguments, one variable, its folder, whether it has a
// console window) to the file STUB_RECORD names, then waits --sleep=<s>
// and ends with --exit=<code>.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

#include "desktop/platform/win/text_win32.h"

int main() {
  using executor::platform::utf8;
  int n = 0;
  wchar_t** w = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  int code = 0;
  double sleep_s = 0;
  std::string out;
  for (int i = 1; i < n; ++i) {
    const std::string a = utf8(w[i]);
    if (a.rfind("--exit=", 0) == 0) code = std::stoi(a.substr(7));
    if (a.rfind("--sleep=", 0) == 0) sleep_s = std::stod(a.substr(8));
    out += "arg=" + a + "\n";
  }
  wchar_t buf[4096];
  DWORD len = ::GetEnvironmentVariableW(L"STUB_VALUE", buf, 4096);
  out += "value=" + (len ? utf8(std::wstring_view(buf, len)) : std::string("(unset)")) + "\n";
  len = ::GetCurrentDirectoryW(4096, buf);
  out += "cwd=" + utf8(std::wstring_view(buf, len)) + "\n";
  out += std::string("console=") + (::GetConsoleWindow() ? "1" : "0") + "\n";
  len = ::GetEnvironmentVariableW(L"STUB_RECORD", buf, 4096);
  if (len) {
    HANDLE h = ::CreateFileW(buf, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
    DWORD done = 0;
    ::WriteFile(h, out.data(), static_cast<DWORD>(out.size()), &done, nullptr);
    ::CloseHandle(h);
  }
  ::Sleep(static_cast<DWORD>(sleep_s * 1000));
  return code;
}
