// A wake-up call for coroutines on the one event loop that wait for a state
// other tasks change, so that they need not poll for it. Its timers live in
// loop.cpp with the rest of the Asio machinery.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <list>

namespace executor::net {

// Wakes the coroutines waiting on it, for a waiter that would otherwise poll
// for a state another task changes. Used on the loop's thread alone.
class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Wakes every coroutine waiting now; each resumes from the loop, after
  // the caller's own turn. A wait that starts later waits for the next call.
  void notify_all();
  // Until the next notify_all or `limit_s` seconds, whichever comes first.
  // The caller's cancellation ends it with operation_aborted, as a timer's.
  boost::asio::awaitable<void> wait(double limit_s);

 private:
  struct Waiter;
  std::list<Waiter*> waiters_;
};

// Resumes the caller from the loop, behind the handlers queued by then: what
// they do in this turn is done when it returns (commits of requests that
// came together, say, to be made durable by one sync).
boost::asio::awaitable<void> next_turn();

}  // namespace executor::net
