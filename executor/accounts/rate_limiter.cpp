// The order-call pacer of one broker login. Everything runs on the one
// event loop, and each step between two waits runs uninterrupted, so the
// fields need no lock.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <stdexcept>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "executor/accounts/rate_limiter.h"
#include "executor/net/loop.h"

namespace executor {

namespace asio = boost::asio;

namespace {

using Entry = std::pair<int, std::int64_t>;
// std::push_heap builds a max-heap; greater<> turns it into the min-heap
// whose top is the oldest urgent entry, else the oldest entry.
constexpr std::greater<> kMinHeap{};

int budget_of(double per_sec) {
  // Whole calls only; a budget that is no number cannot be made into one.
  if (!std::isfinite(per_sec)) throw std::invalid_argument("RateLimiter: per_sec must be a finite number");
  return static_cast<int>(std::clamp(std::trunc(per_sec), 1.0, double(CLIENT_OPS_LIMIT)));
}

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void push_entry(std::vector<Entry>& heap, Entry e) {
  heap.push_back(e);
  std::push_heap(heap.begin(), heap.end(), kMinHeap);
}

void pop_top(std::vector<Entry>& heap) {
  std::pop_heap(heap.begin(), heap.end(), kMinHeap);
  heap.pop_back();
}

// True when the entry was there (sequences are unique, so value is identity).
bool remove_entry(std::vector<Entry>& heap, Entry e) {
  auto it = std::find(heap.begin(), heap.end(), e);
  if (it == heap.end()) return false;
  heap.erase(it);
  std::make_heap(heap.begin(), heap.end(), kMinHeap);
  return true;
}

using Signal = asio::steady_timer;
}  // namespace

RateLimiter::RateLimiter(double per_sec, ClockFn clock, SleepFn sleep)
    : per_sec_(budget_of(per_sec)),
      clock_(clock ? std::move(clock) : ClockFn(monotonic_seconds)),
      sleep_(std::move(sleep)) {}

awaitable<void> RateLimiter::acquire(bool urgent) {
  const Entry me{urgent ? 0 : 1, ++seq_};
  push_entry(waiting_, me);
  bool counted = false;
  try {
    for (;;) {
      if (waiting_.front() != me) {
        co_await wait_change();
        continue;
      }
      std::optional<double> d = delay(clock_());
      if (d && *d == 0.0) {
        pop_top(waiting_);
        ++inflight_;
        last_start_ = clock_();
        notify();  // the next head looks at once
        co_return;
      }
      if (!counted) ++waited_;
      counted = true;
      if (!d) {
        co_await wait_change();
      } else {
        SleepFn sleep = sleep_fn();
        co_await sleep(*d);
      }
    }
  } catch (...) {
    // Gone while waiting: take no slot, and let a new head take over.
    if (remove_entry(waiting_, me)) notify();
    throw;
  }
}

void RateLimiter::release() {
  inflight_ = std::max(0, inflight_ - 1);
  ended_.push_back(clock_());
  notify();
}

void RateLimiter::slow_down() { slow_until_ = clock_() + SLOW_AFTER_429_FOR_S; }

std::optional<double> RateLimiter::delay(double now) {
  while (!ended_.empty() && now - ended_.front() >= OPS_WINDOW_S) ended_.pop_front();
  double wait = 0.0;
  if (inflight_ + static_cast<long>(ended_.size()) >= per_sec_) {
    if (ended_.empty()) return std::nullopt;  // only a release can help
    wait = ended_.front() + OPS_WINDOW_S - now;
  }
  if (now < slow_until_) wait = std::max(wait, last_start_ + SLOW_AFTER_429_GAP_S - now);
  return std::max(0.0, wait);
}

void RateLimiter::notify() {
  // Cancelling the timer completes every wait on it; waiters arriving later
  // make a fresh one.
  if (auto taken = std::exchange(changed_, nullptr)) std::static_pointer_cast<Signal>(taken)->cancel();
}

awaitable<void> RateLimiter::wait_change() {
  if (!changed_) {
    auto ex = co_await asio::this_coro::executor;
    changed_ = std::make_shared<Signal>(ex, Signal::time_point::max());
  }
  auto mine = std::static_pointer_cast<Signal>(changed_);
  boost::system::error_code ec;
  co_await mine->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // A notify takes the signal away first. Still in place means that only this
  // waiter's own wait was cancelled: the shared signal stays for the others.
  if (changed_ == mine) throw boost::system::system_error(asio::error::operation_aborted);
}

RateLimiter::SleepFn RateLimiter::sleep_fn() const { return sleep_ ? sleep_ : SleepFn(net::sleep_for); }

}  // namespace executor
