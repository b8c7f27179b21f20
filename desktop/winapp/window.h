// The app window: the browser's command line, and the watcher that tells
// the tray when the user closed the window. Choosing the browser, finding,
// focusing, closing and opening the window are the platform's
// (window_win32.cpp); elsewhere there is none.
#pragma once
#include <functional>
#include <memory>
#include <optional>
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

#ifdef _WIN32
// The program file that App Paths\<name> names (current user, then local
// machine; surrounding quotes removed) when that file exists.
std::optional<std::string> _app_path(const std::string& name);

// Edge by App Paths, then in the Program Files folders and the local
// application data; else Chrome by App Paths; nullopt when neither.
std::optional<std::string> window_browser();

// The first visible top-level window titled exactly DISPLAY whose class
// begins "Chrome_WidgetWin"; nullptr when there is none.
void* find_window();
void focus_window(void* hwnd);
// Asks the app window to close; does not wait.
void close_window();

// "focused", "window" (the browser started in app mode) or "browser" (the
// sign-in address handed to the default browser).
std::string open_window(const std::string& data);

// The address in the user's default browser.
void open_in_browser(const std::string& url);
#endif

}  // namespace executor::winapp
