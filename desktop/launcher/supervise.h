// The launcher's main loop: runs the server as its child, reads its exit
// code and decides what comes next (end, apply a staged release, wait for
// another copy, put the previous version back, or start again after a
// growing delay).
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "desktop/launcher/apply.h"
#include "desktop/launcher/files.h"
#include "desktop/platform/process.h"

namespace executor::launcher {

inline constexpr int RESTART = 75;
inline constexpr int BUSY = 76;
inline constexpr double BUSY_WAIT_S = 15;
inline constexpr double HEALTHY_S = 90;
inline const std::vector<double> BACKOFF = {2, 5, 10, 30, 60};

struct Timings {
  double healthy_s = HEALTHY_S;
  double busy_wait_s = BUSY_WAIT_S;
  std::vector<double> backoff = BACKOFF;
};

// The child of the latest start, shared with the threads that stop or
// restart it; it stays after the child ended until the next start.
class ProcHolder {
 public:
  std::shared_ptr<platform::Child> get() const {
    std::lock_guard<std::mutex> g(m_);
    return p_;
  }
  void set(std::shared_ptr<platform::Child> p) {
    std::lock_guard<std::mutex> g(m_);
    p_ = std::move(p);
    ended_ = false;
  }
  // Ends the child unless its end is already known: once the supervisor
  // has seen it end (before its id goes back to the system), nothing here
  // signals that id.
  void terminate() const {
    std::lock_guard<std::mutex> g(m_);
    if (p_ && !ended_) p_->terminate();
  }
  void mark_ended() {
    std::lock_guard<std::mutex> g(m_);
    ended_ = true;
  }

 private:
  mutable std::mutex m_;
  std::shared_ptr<platform::Child> p_;
  bool ended_ = false;
};

// Filled by supervise before the first start: the tray's stop and restart,
// callable from any thread, and the current child.
struct Control {
  std::function<void()> stop, restart;
  std::shared_ptr<ProcHolder> proc;

  // The tray reads the entries from its own threads, and may start before
  // supervise fills them: both go through the lock, and an entry not filled
  // yet reads as empty.
  void fill(std::function<void()> s, std::function<void()> r, std::shared_ptr<ProcHolder> p) {
    std::lock_guard<std::mutex> hold(m_);
    stop = std::move(s);
    restart = std::move(r);
    proc = std::move(p);
  }
  std::function<void()> stop_entry() const {
    std::lock_guard<std::mutex> hold(m_);
    return stop;
  }
  std::function<void()> restart_entry() const {
    std::lock_guard<std::mutex> hold(m_);
    return restart;
  }

 private:
  mutable std::mutex m_;
};

using ChildFn = std::function<platform::Command(const State&)>;

struct SuperviseOptions {
  std::optional<fs::path> exe_path;
  std::function<void()> on_healthy;
  platform::StartOptions popen_kw;
  Control* control = nullptr;
  Timings timings;
};

// Returns 0 when the launcher is to end: a stop was asked for, the child
// exited with 0, or a Setup program was started (an update or a rollback of
// "windows-setup"). A failure to start the child, save the state or move
// files leaves it as an exception.
int supervise(const fs::path& data, Kind kind, const ChildFn& child, const SuperviseOptions& options = {});

// Puts the previous version back after `st.unverified` did not stay up; true
// when a Setup program was started for it (the launcher then ends).
bool rollback(const fs::path& data, State& st, Kind kind, const std::optional<fs::path>& exe_path = std::nullopt);

}  // namespace executor::launcher
