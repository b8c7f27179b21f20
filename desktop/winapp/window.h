// The app window: the browser's command line, and the watcher that tells
// the tray when the user closed the window. Finding, focusing and closing
// the window are the platform's (window_win32.cpp); elsewhere there is none.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/platform/process.h"

namespace executor::winapp {

// The browser in app mode on `url` with a profile of its own in
// <data>/app/window: seven separate arguments, none quoted here (the
// process layer quotes them).
std::vector<std::string> window_args(const std::string& browser, const std::string& url, const std::string& data);

// Looks every `every_s` whether `find` sees the window until `stop` is
// woken; calls `on_closed` each time a window it had seen is gone.
void watch_window(const std::function<bool()>& find, const std::function<void()>& on_closed,
                  platform::Waker& stop, double every_s = 1);

}  // namespace executor::winapp
