/*
 * Builds the browser's command line for the app window and polls for the window's disappearance,
 * leaving how it is found to the caller's callback.
 */
#include "desktop/winapp/window.h"


namespace executor::winapp {

std::vector<std::string> window_args(const std::string& browser, const std::string& url, const std::string& data) {
  const std::string profile = platform::text_of(platform::path_of(data) / "app" / "window");
  return {browser,          "--app=" + url,         "--user-data-dir=" + profile, "--no-first-run",
          "--no-default-browser-check", "--disable-sync", "--window-size=1280,860"};
}

void watch_window(const std::function<bool()>& find, const std::function<void()>& on_closed, platform::Waker& stop,
                  double every_s) {
  bool seen = false;
  while (!stop.sleep_for(every_s)) {
    // Only a change from seen to gone counts: looks giving no, yes, yes, no, no call on_closed
    // once, at the fourth.
    if (find()) {
      seen = true;
    } else if (seen) {
      seen = false;
      on_closed();
    }
  }
}

}  // namespace executor::winapp
