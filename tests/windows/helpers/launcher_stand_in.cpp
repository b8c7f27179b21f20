// Launcher mode over a stand-in server child:
// `launcher_stand_in <child program> <data folder> [desktop]`. Without
// "desktop" it runs in the background (no window, no tray); with it, with
// the program's window and tray, writing the tray's icon-update count to
// <data>/icon_updates.txt every second and closing the window at the end.
// The benchmark times it and reads its idle CPU use.
#include "desktop/winapp/launcher.h"
#include "desktop/winapp/parts.h"
#include "desktop/winapp/window.h"

#include <windows.h>

#include <shellapi.h>

#include <fstream>
#include <string>
#include <thread>

#include "desktop/platform/process.h"
#include "desktop/platform/win/text_win32.h"
#include "desktop/platform/win/tray_win32.h"

int main() {
  int n = 0;
  wchar_t** w = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (n < 3) return 2;
  using namespace executor;
  using platform::utf8;
  const std::string exe = utf8(w[1]), data = utf8(w[2]);
  if (n < 4 || std::wstring(w[3]) != L"desktop") return winapp::run_launcher(exe, data, true);
  std::thread([data] {
    for (;;) {
      std::ofstream(platform::path_of(data) / "icon_updates.txt") << platform::tray_icon_updates() << "\n";
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }).detach();
  winapp::LauncherOptions o;
  o.parts = winapp::windows_parts("bench");
  const int rc = winapp::run_launcher(exe, data, false, o);
  winapp::close_window();
  return rc;
}
