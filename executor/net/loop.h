// Tasks, timers, time limits and blocking work on the one event loop.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <type_traits>
#include <stdexcept>
#include <string>

namespace executor::net {

namespace asio = boost::asio;
using asio::awaitable;

// Raised when an operation runs past its time limit.
class TimeoutError : public std::runtime_error {
 public:
  TimeoutError() : std::runtime_error("timed out") {}
  explicit TimeoutError(const std::string& what) : std::runtime_error(what) {}
};

std::chrono::steady_clock::duration seconds_to_duration(double seconds);

// True for the error a cancelled coroutine sees at its suspension point
// (system_error with operation_aborted): code that catches "any error"
// must let this one pass.
bool is_cancellation(const std::exception& e);
bool is_cancellation(const std::exception_ptr& e);

// Sleeps on the current coroutine's executor.
awaitable<void> sleep_for(double seconds);

namespace detail {
// An operation's outcome carried as a value: Asio's `||` waits for the first
// operation that *succeeds*, so an early failure must not look like one.
template <typename T>
struct Outcome {
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  std::exception_ptr error;
};

template <typename T>
awaitable<Outcome<T>> capture(awaitable<T> op) {
  Outcome<T> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
    } else {
      out.value.emplace(co_await std::move(op));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}
}  // namespace detail

// Runs `op` and raises TimeoutError when it has not finished within `seconds`;
// the operation is cancelled (and unwound) before the error is raised. An
// error of the operation itself reaches the caller at once.
template <typename T>
awaitable<T> with_timeout(awaitable<T> op, double seconds) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, seconds_to_duration(seconds));
  auto result = co_await (detail::capture(std::move(op)) || timer.async_wait(asio::use_awaitable));
  if (result.index() == 1) throw TimeoutError();
  auto& outcome = std::get<0>(result);
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*outcome.value);
}

// A running coroutine that can be cancelled and awaited.
class Task {
 public:
  Task() = default;
  bool valid() const { return state_ != nullptr; }
  bool done() const { return state_ && state_->done; }
  // Asks the task to stop at its next suspension point.
  void cancel();
  // Waits until the task has ended (normally, by error or by cancellation).
  awaitable<void> wait();
  // The error the task ended with, if any (cancellation included).
  std::exception_ptr error() const { return state_ ? state_->error : nullptr; }

  struct State {
    explicit State(asio::any_io_executor ex)
        : done_timer(ex, asio::steady_timer::time_point::max()) {}
    asio::cancellation_signal signal;
    asio::steady_timer done_timer;
    bool done = false;
    std::exception_ptr error;
    std::function<void()> on_done;
  };
  explicit Task(std::shared_ptr<State> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<State> state_;
};

// Starts `op` on `ex` as a task. Errors other than cancellation are kept in
// the task; they never reach the event loop.
Task spawn(asio::any_io_executor ex, awaitable<void> op);

// The tasks owned by one component: cancel them all and wait for them, so
// that none outlives its owner.
class TaskGroup {
 public:
  explicit TaskGroup(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  Task spawn(awaitable<void> op);
  void cancel_all();
  awaitable<void> join();
  // cancel_all() then join().
  awaitable<void> stop();
  size_t running() const { return tasks_.size(); }

 private:
  asio::any_io_executor ex_;
  std::list<Task> tasks_;
};

// A small pool for blocking or heavy work (key derivation, big files).
class Blocking {
 public:
  explicit Blocking(size_t threads = 2) : pool_(threads) {}
  ~Blocking() { pool_.join(); }

  // Runs f() on the pool; the awaiting coroutine resumes on its own executor.
  // A caller that may be cancelled while the work runs must not pass its
  // cancellation on: Asio 1.81 raises it out of the pool thread and the
  // process ends (spawn the call with an empty cancellation slot).
  // Not a coroutine itself: GCC 12 may destroy a coroutine's by-value
  // callable parameter twice. co_spawn keeps the callable alive instead.
  template <typename F>
  auto run(F f) -> awaitable<decltype(f())> {
    using R = decltype(f());
    return asio::co_spawn(
        pool_.get_executor(), [f = std::move(f)]() mutable -> awaitable<R> { co_return f(); },
        asio::use_awaitable);
  }

  static Blocking& shared();

 private:
  asio::thread_pool pool_;
};

}  // namespace executor::net
