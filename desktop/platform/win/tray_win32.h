// The notification-area icon on Windows: Shell_NotifyIconW driven from one
// hidden window's message loop, images decoded from PNG files by WIC.
#pragma once
#include <windows.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "desktop/trayapp/facility.h"

namespace executor::platform {

std::shared_ptr<trayapp::Facility> win32_tray();

// The popup menu as an opening builds it: an item's id is 1 + its index in
// `items`; hidden items are left out.
HMENU build_popup(const std::vector<trayapp::MenuItem>& items);

// How many times any icon's image or title went to the shell.
std::size_t tray_icon_updates();

}  // namespace executor::platform
