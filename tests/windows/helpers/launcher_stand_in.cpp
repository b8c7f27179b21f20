// Launcher mode in the background (no window, no tray) over a stand-in
// server child: `launcher_stand_in <child program> <data folder>`. The
// benchmark times it and reads its idle CPU use.
#include <windows.h>

#include <shellapi.h>

#include "desktop/platform/win/text_win32.h"
#include "desktop/winapp/launcher.h"

int main() {
  int n = 0;
  wchar_t** w = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (n < 3) return 2;
  using executor::platform::utf8;
  return executor::winapp::run_launcher(utf8(w[1]), utf8(w[2]), true);
}
