/*
 * Runs one launcher per data folder. run_launcher takes the lock, starts the window opener and the
 * tray, then blocks in the supervisor, which gets the child's command from a callback. Tray and
 * supervisor share one Control object on run_launcher's stack. The opener and the window watcher
 * run on detached threads that own copies or shared pointers, and a shared Waker tells the watcher
 * to end.
 */
#include "desktop/winapp/launcher.h"

#include <chrono>
#include <thread>

#include "desktop/platform/process.h"
#include "desktop/winapp/entry.h"
#include "desktop/winapp/names.h"
#include "desktop/winapp/paths.h"

namespace executor::winapp {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::path_of;
using platform::text_of;

std::string lock_path(const std::string& data) {
  const fs::path app = path_of(app_dir(data));
  fs::create_directories(app);
  return text_of(app / "launcher.lock");
}

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

bool no_browser() { return platform::get_env("EXECUTOR_NO_BROWSER") == "1"; }

}  // namespace

Lock::Lock(const std::string& data) : path(lock_path(data)) {}

bool Lock::acquire(double wait_s) {
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait_s));
  for (;;) {
    f_ = platform::ByteLock::try_take(path);
    if (f_) return true;
    // The deadline is tested after a try, so a wait of 0 still makes one attempt.
    if (Clock::now() >= end) return false;
    sleep_s(0.5);
  }
}

// The thread owns copies of what it uses, so the launcher may end while it
// still waits.
void open_browser_when_up(const std::string& data, double wait_s, const std::function<void(const std::string&)>& open) {
  if (no_browser() || !open) return;
  std::thread([data, wait_s, open] {
    try {
      const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait_s));
      while (Clock::now() < end) {
        // The address is worked out anew on each round, so a port that appears in ui.json during
        // the wait is picked up.
        if (answers(ui_url(data))) {
          open(data);
          return;
        }
        sleep_s(1);
      }
    } catch (...) {
      // A window that cannot be opened is no reason to stop the launcher.
    }
  }).detach();
}

int run_launcher(const std::string& exe, const std::string& data, bool background, const LauncherOptions& o) {
  Lock lock(data);
  if (!lock.acquire(o.lock_wait_s)) {
    if (background) return 0;
    open_browser_when_up(data, 10, o.parts.open_window);
    // The opener thread is detached and would die with the process; the default 11 s outlasts its
    // 10 s of probing.
    sleep_s(o.second_sleep_s);
    return 0;
  }
  if (!background) open_browser_when_up(data, 90, o.parts.open_window);
  const std::string folder = text_of(path_of(exe).parent_path());
  launcher::ChildFn child = [&](const launcher::State&) {
    return platform::Command{{exe, "--child"}, child_env(data, COMPILED), folder};
  };
  launcher::Control control;
  std::shared_ptr<TrayHandle> tray;
  if (o.parts.start_tray && platform::get_env("EXECUTOR_NO_TRAY") != "1") {
    // A tray that fails to start is not fatal: the launcher goes on without one, and without the
    // window watcher, which has nobody else to report to.
    try {
      tray = o.parts.start_tray(exe, data, control);
    } catch (...) {
      tray.reset();
    }
  }
  auto stop_watch = std::make_shared<platform::Waker>();
  if (!no_browser() && tray && o.parts.watch_window) {
    std::thread([watch = o.parts.watch_window, tray, stop_watch] {
      try {
        watch([tray] { tray->window_closed(); }, stop_watch);
      } catch (...) {
      }
    }).detach();
  }
  // Wakes the watcher before closing the window, so that the launcher's own close is not normally
  // taken for the user's. The window is closed only after a quit from the tray.
  auto finish = [&] {
    stop_watch->wake();
    if (tray) {
      if (tray->quitting() && o.parts.close_window) o.parts.close_window();
      tray->stop();
    }
  };
  launcher::SuperviseOptions so;
  so.exe_path = path_of(exe);
  so.popen_kw.no_window = NO_WINDOW != 0;
  so.control = &control;
  so.timings = o.timings;
  try {
    const int rc = launcher::supervise(path_of(data), launcher::Kind::windows_setup, child, so);
    finish();
    return rc;
  } catch (...) {
    finish();
    throw;
  }
}

}  // namespace executor::winapp
