// A wake-up call for coroutines on the one event loop that wait for a state
// other tasks change, so that they need not poll for it. Its timers live in
// loop.cpp with the rest of the Asio machinery.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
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

// A share of the loop's turn for work that comes in many slices at once
// (alerts that arrive together, each decided in one go): a turn runs slices
// while those run in it so far took less than TURN_SHARE_S, and the rest wait
// for the next turn, so that whatever else is queued (a page's request, a
// timer) is never behind more than about one share of them. Per loop thread.
inline constexpr double TURN_SHARE_S = 0.004;

// Waits, turn by turn, until this turn's share has room.
boost::asio::awaitable<void> share_turn();

// Times one slice from its making to its end, and charges it to the turn.
class TurnSlice {
 public:
  TurnSlice();
  ~TurnSlice();
  TurnSlice(const TurnSlice&) = delete;
  TurnSlice& operator=(const TurnSlice&) = delete;

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace executor::net
