/*
 * Builds the DesktopParts the launcher runs with on Windows by binding the window functions and
 * the tray to its callbacks. windows_parts only stores closures; the tray itself is made when the
 * launcher calls start_tray, which hands it a message box, a link opener, a log and the launcher's
 * Control.
 */
#include "desktop/launcher/files.h"
#include "desktop/platform/desktop.h"
#include "desktop/platform/process.h"
#include "desktop/trayapp/tray.h"
#include "desktop/winapp/parts.h"
#include "desktop/winapp/paths.h"
#include "desktop/winapp/startup.h"
#include "desktop/winapp/window.h"
// Last: windows.h defines macros named like the message-box constants.
#include "desktop/platform/win/tray_win32.h"

namespace executor::winapp {

namespace {

// Adapts trayapp::Tray to the interface the launcher knows. Shared ownership keeps the tray alive
// while the watcher's detached thread still holds the handle.
class TrayOf final : public TrayHandle {
 public:
  explicit TrayOf(std::shared_ptr<trayapp::Tray> t) : t_(std::move(t)) {}
  bool quitting() const override { return t_->quitting(); }
  void window_closed() override { t_->window_closed(); }
  void stop() override { t_->stop(); }

 private:
  std::shared_ptr<trayapp::Tray> t_;
};

std::shared_ptr<TrayHandle> start_tray(const std::string& version, const std::string& exe, const std::string& data,
                                       launcher::Control& control) {
  // Offered only to the installed copy, whose shortcut is the one to start.
  std::optional<trayapp::Startup> startup;
  // When either test fails, startup stays empty and the tray gets no Start with Windows callbacks.
  if (shortcuts_on() && trayapp::same_program(exe, installed_exe()))
    startup = trayapp::Startup{[] { return startup_on(); }, [exe, data](bool on) {
                                 // exe and data are captured by copy, because the tray may call
                                 // this after start_tray has returned.
                                 set_startup(on, exe, data,
                                             [](const std::string& p, const std::string& e, const std::string& a) {
                                               write_shortcut(p, e, a);
                                             });
                               }};
  trayapp::TrayKit kit;
  kit.facility = platform::win32_tray();
  kit.open_url = open_in_browser;
  kit.log = [data](const std::string& text) { launcher::_log(platform::path_of(data), text); };
  kit.compiled = true;
  kit.exe = exe;
  auto tray = trayapp::Tray::create(
      data, version, control, [data] { open_window(data); },
      [](const std::string& text, bool yesno, bool default_no) { return message(text, DISPLAY, yesno, default_no); },
      startup, kit);
  tray->start();
  return std::make_shared<TrayOf>(tray);
}

}  // namespace

DesktopParts windows_parts(const std::string& version) {
  DesktopParts parts;
  parts.open_window = [](const std::string& d) { open_window(d); };
  parts.close_window = close_window;
  parts.watch_window = [](std::function<void()> on_closed, std::shared_ptr<platform::Waker> stop) {
    // The window handle is reduced to found or not found. The closure holds `stop` by value, so
    // the Waker lives as long as this blocking watch.
    watch_window([] { return find_window() != nullptr; }, on_closed, *stop);
  };
  parts.start_tray = [version](const std::string& exe, const std::string& data, launcher::Control& control) {
    return start_tray(version, exe, data, control);
  };
  return parts;
}

}  // namespace executor::winapp
