// The Windows program's app window and tray for launcher mode.
#pragma once
#include <string>

#include "desktop/winapp/launcher.h"

namespace executor::winapp {

#ifdef _WIN32
// The browser window opened, watched and closed by window_win32.cpp, and
// the tray icon over the Win32 facility with Start with Windows offered to
// the installed copy only.
DesktopParts windows_parts(const std::string& version);
#endif

}  // namespace executor::winapp
