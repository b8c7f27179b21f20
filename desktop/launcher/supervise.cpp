#include "desktop/launcher/supervise.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "executor/core/release.h"

namespace executor::launcher {

namespace {

// What stop and restart share with the loop. The flags and the child's id
// are atomics so that a signal handler may set and read them; the holder,
// under its lock, serves the other threads. The tray's callbacks own it
// with the loop: a stop from another thread may still be waking or ending
// the child when the loop, seeing the flag, has already returned.
struct Flags {
  std::atomic<bool> stopping{false}, again{false};
  std::atomic<long> live{0};
  std::shared_ptr<ProcHolder> proc = std::make_shared<ProcHolder>();
  platform::Waker waker;

  void ask(std::atomic<bool>& flag) {
    flag = true;
    waker.wake();
    proc->terminate();
  }
  // Only what a signal handler may do: no lock, no allocation.
  void ask_from_signal() noexcept {
    stopping = true;
    waker.wake();
    platform::terminate_process(live.load());
  }
};

std::atomic<Flags*> signalled{nullptr};
void stop_by_signal() {
  if (Flags* f = signalled.load()) f->ask_from_signal();
}

// The handlers live as long as the call that installed them.
struct SignalScope {
  bool installed = false;
  explicit SignalScope(Flags& f) {
    signalled = &f;
    installed = platform::on_stop_signals(&stop_by_signal);
  }
  ~SignalScope() {
    if (installed) platform::restore_stop_signals();
    signalled = nullptr;
  }
};

std::string seconds_text(double s) {
  if (s == std::floor(s) && std::fabs(s) < 1e15) return std::to_string(static_cast<long long>(s));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

using Clock = std::chrono::steady_clock;

class Loop {
 public:
  Loop(const fs::path& data, Kind kind, const ChildFn& child, const SuperviseOptions& o)
      : data_(data), kind_(kind), child_(child), o_(o) {}

  int run() {
    if (o_.control) {
      o_.control->fill([f = shared_] { f->ask(f->stopping); }, [f = shared_] { f->ask(f->again); }, f_.proc);
    }
    SignalScope signals(f_);
    for (;;) {
      // Wakes belong to requests, which the flags below still hold.
      f_.waker.clear();
      // A stop that came while no child ran ends the loop without another
      // start; a restart then is the start that follows anyway.
      if (f_.stopping) return 0;
      if (f_.again.exchange(false)) _log(data_, "restarted from the tray");
      if (std::optional<int> done = one_run()) return *done;
    }
  }

 private:
  // One start and what its end leads to: a return value, or nullopt to
  // start again.
  std::optional<int> one_run() {
    State st = load_state(data_);
    platform::Command cmd = child_(st);
    const auto started = Clock::now();
    std::shared_ptr<platform::Child> c = platform::Child::start(cmd, o_.popen_kw);
    f_.proc->set(c);
    f_.live = c->id();
    // A request that found no child to end while this one was starting.
    if (f_.stopping || f_.again) c->terminate();
    auto forget = [this] {
      f_.live = 0;
      f_.proc->mark_ended();
    };
    bool healthy = false;
    std::optional<int> rc = c->wait_for(o_.timings.healthy_s, forget);
    if (!rc) {
      healthy = true;
      at_healthy(st);
      rc = c->wait_for(-1, forget);
    }
    const double ran = std::chrono::duration<double>(Clock::now() - started).count();
    return after_end(*rc, healthy, ran);
  }

  void at_healthy(State& st) {
    if (st.unverified && !st.unverified->empty()) {
      st.unverified = std::nullopt;
      save_state(data_, st);
      _log(data_, st.current.value_or("the built-in version") + " is up");
    }
    if (kind_ == Kind::windows_setup) prune_setups(data_, st);
    if (first_ && o_.on_healthy) o_.on_healthy();
    first_ = false;
    crashes_ = 0;
  }

  std::optional<int> after_end(int rc, bool healthy, double ran) {
    if (f_.stopping) return 0;
    if (f_.again.exchange(false)) {
      _log(data_, "restarted from the tray");
      return std::nullopt;
    }
    if (rc == RESTART) {
      State fresh = load_state(data_);
      if (apply_next(data_, fresh, kind_, o_.exe_path) && kind_ == Kind::windows_setup) return 0;
      return std::nullopt;
    }
    if (rc == 0) return 0;
    if (rc == BUSY) {
      _log(data_, "another executor is still running here; trying again in " + seconds_text(o_.timings.busy_wait_s) +
                      " s");
      return pause(o_.timings.busy_wait_s);
    }
    State st = load_state(data_);
    if (!healthy && st.unverified && !st.unverified->empty()) {
      if (rollback(data_, st, kind_, o_.exe_path)) return 0;
      return std::nullopt;
    }
    ++crashes_;
    const auto& b = o_.timings.backoff;
    const double wait = b.empty() ? 0 : b[std::min(crashes_ - 1, b.size() - 1)];
    _log(data_, "executor stopped (code " + std::to_string(rc) + ") after " +
                    std::to_string(static_cast<long long>(std::llround(ran))) + " s; starting again in " +
                    seconds_text(wait) + " s");
    return pause(wait);
  }

  // A wait between runs that a stop or a restart cuts short: a stop ends
  // the loop at once, a restart starts the child at once.
  std::optional<int> pause(double seconds) {
    if (!f_.stopping && !f_.again) f_.waker.sleep_for(seconds);
    if (f_.stopping) return 0;
    return std::nullopt;
  }

  const fs::path data_;
  const Kind kind_;
  const ChildFn& child_;
  const SuperviseOptions& o_;
  std::shared_ptr<Flags> shared_ = std::make_shared<Flags>();
  Flags& f_ = *shared_;
  size_t crashes_ = 0;
  bool first_ = true;
};

// The failed program file is kept under ".bad.exe".
void put_old_program_back(const fs::path& exe_path) {
  const fs::path old = beside(exe_path, ".old.exe");
  if (fs::exists(old)) replace_keeping(exe_path, old, beside(exe_path, ".bad.exe"));
}

void announce(const fs::path& data, const std::string& bad, const std::optional<std::string>& back_to) {
  write_record(_app(data) / "rolled_back.json",
               object_of("bad", bad, "back_to", back_to ? Json(*back_to) : Json(nullptr), "at", file_time()));
}

}  // namespace

int supervise(const fs::path& data, Kind kind, const ChildFn& child, const SuperviseOptions& options) {
  Loop loop(data, kind, child, options);
  return loop.run();
}

bool rollback(const fs::path& data, State& st, Kind kind, const std::optional<fs::path>& exe_path) {
  const std::string bad = st.unverified.value_or("");
  if (!bad.empty() && !st.is_bad(bad)) st.bad.push_back(bad);
  if (kind == Kind::windows_setup) {
    std::optional<fs::path> prev = setup_for(data, st.previous);
    // A Setup program this launcher checked before runs again only while it
    // has the digest it had then; one installed by hand has no record.
    if (prev && st.previous) {
      auto known = st.setup_sha256.find(*st.previous);
      if (known != st.setup_sha256.end() && sha256_file(prev->string()) != known->second) prev.reset();
    }
    if (prev) {
      st.current = st.previous;
      st.previous = std::nullopt;
      st.unverified = std::nullopt;
      save_state(data, st);
      announce(data, bad, st.current);
      _log(data, bad + " did not stay up: putting " + st.current.value_or("") + " back");
      run_setup(data, *prev, "roll back from " + bad);
      return true;
    }
    // Nothing can be put back: the state keeps naming what runs, and no
    // rollback is announced.
    st.unverified = std::nullopt;
    save_state(data, st);
    _log(data, bad + " did not stay up, and the previous Setup isn't here to put it back");
    return false;
  }
  if (kind == Kind::windows_x64 && exe_path && !exe_path->empty()) put_old_program_back(*exe_path);
  st.current = st.previous;
  st.previous = std::nullopt;
  st.unverified = std::nullopt;
  if (kind == Kind::bundle && st.current && !st.current->empty() && !bundle_dir(data, st)) st.current = std::nullopt;
  save_state(data, st);
  announce(data, bad, st.current);
  _log(data, bad + " did not stay up: rolled back to " +
                 (st.current && !st.current->empty() ? *st.current : std::string("the built-in version")));
  return false;
}

}  // namespace executor::launcher
