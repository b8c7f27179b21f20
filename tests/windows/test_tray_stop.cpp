// The tray icon's stop under Wine and Xvfb: once stop returns, the icon is
// gone from the notification area, so a program that ends right after it
// leaves nothing there for the shell to clear.
#include "desktop/platform/facility.h"
#include "tests/windows/win_rig.h"
// Last: windows.h defines macros named like the message-box constants.
#include <shellapi.h>

#include "desktop/platform/win/tray_win32.h"

namespace executor::wintest {
namespace {

// Whether the shell still holds the icon of that window: it refuses a
// change to one it does not have.
bool shell_has_icon(HWND owner) {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = owner;
  d.uID = 1;
  d.uFlags = NIF_TIP;
  ::lstrcpyW(d.szTip, L"probe");
  return ::Shell_NotifyIconW(NIM_MODIFY, &d) != FALSE;
}

TEST(WinTrayStop, TheIconIsGoneWhenStopReturns) {
  auto facility = platform::win32_tray();
  const trayapp::Image off = facility->load_png(text_of(bin() / "assets" / "tray-off.png"));
  const std::wstring name = L"ZxStopTest";
  auto icon = facility->make_icon(platform::utf8(name), off, "Zentrovia Executor", {});
  std::thread loop([&] { icon->run([](trayapp::Icon& i) { i.show(); }); });
  HWND owner = nullptr;
  ASSERT_TRUE(wait_until([&] {
    owner = ::FindWindowW(nullptr, name.c_str());
    return owner && shell_has_icon(owner);
  }));
  icon->stop();
  const bool gone = !shell_has_icon(owner);
  loop.join();
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace executor::wintest
