// The notification-area icon on Windows: Shell_NotifyIconW driven from one
// hidden window's message loop, images decoded from PNG files by WIC.
#pragma once
#include <windows.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "desktop/platform/facility.h"

namespace executor::platform {

std::shared_ptr<trayapp::Facility> win32_tray();

// The icon's hidden window: titled with the icon's name, of a class whose
// name begins with TRAY_CLASS; the shell reports the mouse on the icon to
// it as TRAY_MESSAGE (the event in the low word of lParam).
inline constexpr wchar_t TRAY_CLASS[] = L"ZxTray_";
inline constexpr UINT TRAY_MESSAGE = WM_APP + 1;
inline constexpr UINT TRAY_ICON_ID = 1;

// The popup menu as an opening builds it: an item's id is 1 + its index in
// `items`; hidden items are left out.
HMENU build_popup(const std::vector<trayapp::MenuItem>& items);

// How many times any icon's image or title went to the shell.
std::size_t tray_icon_updates();

// The last balloon any icon handed to the shell, as the shell got it (cut to
// its fields' room), and whether the shell took it.
struct TrayBalloon {
  std::string text, title;
  bool taken = false;
};
TrayBalloon tray_last_balloon();

}  // namespace executor::platform
