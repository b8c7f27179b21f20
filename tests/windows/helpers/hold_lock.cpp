// Takes the byte lock of argv[1] and, once it holds it, creates argv[2];
// then keeps it until it is ended. Ends with 3 when the lock was taken
// already.
#include <windows.h>

#include <shellapi.h>

#include "desktop/platform/desktop.h"
#include "desktop/platform/win/text_win32.h"

int main() {
  int n = 0;
  wchar_t** w = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (n < 3) return 2;
  auto lock = executor::platform::ByteLock::try_take(executor::platform::utf8(w[1]));
  if (!lock) return 3;
  ::CloseHandle(::CreateFileW(w[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  ::Sleep(INFINITE);
  return 0;
}
