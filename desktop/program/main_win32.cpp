// ZentroviaExecutor.exe: the Windows desktop program, one file for every
// desktop role (launcher, server child, self-check, quit, uninstall hint).
// This build carries no server yet: its child says so in executor.log and
// ends with 1, and its self-check reports the server's parts as missing.
#include "desktop/launcher/files.h"
#include "desktop/platform/desktop.h"
#include "desktop/platform/process.h"
#include "desktop/trayapp/tray.h"
#include "desktop/winapp/entry.h"
#include "desktop/winapp/launcher.h"
#include "desktop/winapp/paths.h"
#include "desktop/winapp/startup.h"
#include "desktop/winapp/window.h"
#include "executor/server/selfcheck.h"
// Last: windows.h defines macros named like the message-box constants.
#include "desktop/platform/win/tray_win32.h"

#ifndef EXECUTOR_PROGRAM_VERSION
#define EXECUTOR_PROGRAM_VERSION "dev"
#endif

namespace {

using namespace executor;

class TrayOf final : public winapp::TrayHandle {
 public:
  explicit TrayOf(std::shared_ptr<trayapp::Tray> t) : t_(std::move(t)) {}
  bool quitting() const override { return t_->quitting(); }
  void window_closed() override { t_->window_closed(); }
  void stop() override { t_->stop(); }

 private:
  std::shared_ptr<trayapp::Tray> t_;
};

std::shared_ptr<winapp::TrayHandle> start_tray(const std::string& exe, const std::string& data,
                                               launcher::Control& control) {
  // Offered only to the installed copy, whose shortcut is the one to start.
  std::optional<trayapp::Startup> startup;
  if (winapp::shortcuts_on() && trayapp::same_program(exe, winapp::installed_exe()))
    startup = trayapp::Startup{[] { return winapp::startup_on(); },
                               [exe, data](bool on) {
                                 winapp::set_startup(on, exe, data, [](const std::string& p, const std::string& e,
                                                                       const std::string& a) {
                                   winapp::write_shortcut(p, e, a);
                                 });
                               }};
  trayapp::TrayKit kit;
  kit.facility = platform::win32_tray();
  kit.open_url = winapp::open_in_browser;
  kit.log = [data](const std::string& text) { launcher::_log(platform::path_of(data), text); };
  kit.compiled = true;
  kit.exe = exe;
  auto tray = trayapp::Tray::create(
      data, EXECUTOR_PROGRAM_VERSION, control, [data] { winapp::open_window(data); },
      [](const std::string& text, bool yesno, bool default_no) {
        return winapp::message(text, winapp::DISPLAY, yesno, default_no);
      },
      startup, kit);
  tray->start();
  return std::make_shared<TrayOf>(tray);
}

}  // namespace

int main(int argc, char** argv) {
  winapp::Program p;
  p.exe = platform::program_path();
  p.data_dir = winapp::data_dir;
  p.selfcheck = [] { return selfcheck::without_server("NoServer", "This build has no server."); };
  p.launcher = [](const std::string& exe, const std::string& data, bool background) {
    winapp::LauncherOptions o;
    o.parts.open_window = [](const std::string& d) { winapp::open_window(d); };
    o.parts.close_window = winapp::close_window;
    o.parts.watch_window = [](std::function<void()> on_closed, std::shared_ptr<platform::Waker> stop) {
      winapp::watch_window([] { return winapp::find_window() != nullptr; }, on_closed, *stop);
    };
    o.parts.start_tray = start_tray;
    return winapp::run_launcher(exe, data, background, o);
  };
  return winapp::desktop_main(platform::arguments(argc, argv), p);
}
