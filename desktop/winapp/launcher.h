// Launcher mode: one launcher per data folder (the first byte of
// <data>/app/launcher.lock), the app window opened once the server
// answers, the tray, then the supervisor running this program with
// --child.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "desktop/launcher/supervise.h"
#include "desktop/platform/desktop.h"

namespace executor::winapp {

// The single-launcher lock of one data folder.
class Lock {
 public:
  // Makes <data>/app; does not touch the lock file.
  explicit Lock(const std::string& data);
  // Tries at once and then every 0.5 s until `wait_s` has passed; true when
  // held. An access refusal on the file is raised, not retried.
  bool acquire(double wait_s = 0);
  // Closes the file, which frees the lock.
  void release() { f_.reset(); }
  bool held() const { return f_ != nullptr; }

  const std::string path;

 private:
  std::unique_ptr<platform::ByteLock> f_;
};

// The tray as the launcher sees it.
class TrayHandle {
 public:
  virtual ~TrayHandle() = default;
  // The user quit from the tray.
  virtual bool quitting() const = 0;
  virtual void window_closed() = 0;
  virtual void stop() = 0;
};

// The app window and the tray, which the launcher is given; an empty one is
// not there (no window opens, no tray shows).
struct DesktopParts {
  std::function<void(const std::string& data)> open_window;
  std::function<void()> close_window;
  // Runs until `stop` is set, calling `on_closed` when the user closes the
  // app window.
  std::function<void(std::function<void()> on_closed, std::shared_ptr<platform::Waker> stop)> watch_window;
  std::function<std::shared_ptr<TrayHandle>(const std::string& exe, const std::string& data,
                                            launcher::Control& control)>
      start_tray;
};

struct LauncherOptions {
  DesktopParts parts;
  launcher::Timings timings;
  // The waits of a second launcher.
  double lock_wait_s = 5;
  double second_sleep_s = 11;
};

// Returns the supervisor's result, or 0 when another launcher holds the lock.
int run_launcher(const std::string& exe, const std::string& data, bool background, const LauncherOptions& o = {});

// Returns at once; a detached thread probes the server every second for up
// to `wait_s` and opens the app window once when it answers.
void open_browser_when_up(const std::string& data, double wait_s, const std::function<void(const std::string&)>& open);

}  // namespace executor::winapp
