// Order pacing per broker login: the limiter that hands out start
// permissions for one login's order calls.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "executor/accounts/awaitable.h"

namespace executor {

namespace test {
struct AccountsTestPeer;
}

// Order pacing per broker login.
inline constexpr int CLIENT_OPS_LIMIT = 10;
inline constexpr double OPS_WINDOW_S = 1.0;
inline constexpr double SLOW_AFTER_429_GAP_S = 0.25;
inline constexpr double SLOW_AFTER_429_FOR_S = 60.0;

// Hands out start permissions for the order calls of one broker login: at
// most `per_sec` calls counted in a one-second window (a call counts from its
// start until one window after its end), urgent calls first, arrival order
// within each class, and starts kept SLOW_AFTER_429_GAP_S apart for a while
// after a 429.
class RateLimiter {
 public:
  using ClockFn = std::function<double()>;
  using SleepFn = std::function<awaitable<void>(double)>;

  // `per_sec` is truncated and clamped to 1..CLIENT_OPS_LIMIT; `clock` and
  // `sleep` default to the monotonic clock and the event loop's sleep.
  explicit RateLimiter(double per_sec, ClockFn clock = {}, SleepFn sleep = {});
  ~RateLimiter() = default;
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Returns when the caller may start; the call then counts as in flight.
  // A waiter that is cancelled leaves no trace but its `waited` count.
  awaitable<void> acquire(bool urgent = false);
  // The admitted call has ended, well or not.
  void release();
  // The broker answered 429: start or extend slow mode.
  void slow_down();

  int per_sec() const { return per_sec_; }
  // Calls admitted and not yet released.
  int inflight() const { return inflight_; }
  // Heads of the queue that had to wait for their start, each counted once.
  std::int64_t waited() const { return waited_; }
  // Until when (on the limiter's clock) starts are kept apart after a 429.
  double slow_until() const { return slow_until_; }
  // The limiter's clock.
  double now() const { return clock_(); }

 private:
  friend struct test::AccountsTestPeer;

  // How long the head of the queue must still wait; absent when only a
  // release can help.
  std::optional<double> delay(double now);
  // Wakes every waiter.
  void notify();
  awaitable<void> wait_change();
  SleepFn sleep_fn() const;

  int per_sec_;
  ClockFn clock_;
  SleepFn sleep_;
  // End times of the calls still counted in the window, oldest first.
  std::deque<double> ended_;
  int inflight_ = 0;
  double last_start_ = -1000000000.0;
  double slow_until_ = -1000000000.0;
  // Min-heap of (class, sequence): class 0 urgent, 1 ordinary.
  std::vector<std::pair<int, std::int64_t>> waiting_;
  std::int64_t seq_ = 0;
  // The shared wake-up: a timer that never fires by itself and is cancelled
  // to wake everyone waiting on it; null when no one has waited since the
  // last wake-up.
  std::shared_ptr<void> changed_;
  std::int64_t waited_ = 0;
};

}  // namespace executor
