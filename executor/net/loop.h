// Tasks, timers, time limits and blocking work on the one event loop. Cheap
// to include (engine, API and adapter code do): the Asio machinery behind it
// (timers, co_spawn, cancellation signals, the thread pool) stays in loop.cpp.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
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

// Runs `op` and gives its error, or null when it succeeded.
awaitable<std::exception_ptr> error_as_value(awaitable<void> op);

namespace detail {
// Runs `op` under a time limit of `seconds`, as with_timeout does.
awaitable<void> time_limit(awaitable<void> op, double seconds);

// Runs `op` and keeps its result in `out`, which outlives the call.
template <typename T>
awaitable<void> store_into(awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}
}  // namespace detail

// Runs `op` and raises TimeoutError when it has not finished within `seconds`;
// the operation is cancelled (and unwound) before the error is raised. An
// error of the operation itself reaches the caller at once.
template <typename T>
awaitable<T> with_timeout(awaitable<T> op, double seconds) {
  if constexpr (std::is_void_v<T>) {
    co_await detail::time_limit(std::move(op), seconds);
  } else {
    std::optional<T> out;
    // Built apart from the co_await: GCC 12 destroys temporaries of a
    // co_await expression twice.
    auto limited = detail::time_limit(detail::store_into(std::move(op), out), seconds);
    co_await std::move(limited);
    co_return std::move(*out);
  }
}

// A running coroutine that can be cancelled and awaited.
class Task {
 public:
  Task() = default;
  bool valid() const { return state_ != nullptr; }
  bool done() const;
  // Asks the task to stop at its next suspension point.
  void cancel();
  // Waits until the task has ended (normally, by error or by cancellation).
  awaitable<void> wait();
  // The error the task ended with, if any (cancellation included).
  std::exception_ptr error() const;

  struct State;

 private:
  explicit Task(std::shared_ptr<State> s) : state_(std::move(s)) {}
  friend Task spawn(asio::any_io_executor ex, awaitable<void> op);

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

namespace detail {
// A blocking call's work and result, shared by the pool thread and the
// awaiting coroutine. The work is destroyed on the pool thread as soon as it
// has run, so nothing it holds outlives the call on the caller's side.
template <typename F>
class BlockingJob {
 public:
  using Result = std::invoke_result_t<F&>;
  explicit BlockingJob(F f) : f_(std::move(f)) {}

  void operator()() {
    struct Drop {
      std::optional<F>& f;
      ~Drop() { f.reset(); }
    } drop{f_};
    if constexpr (std::is_void_v<Result>) {
      (*f_)();
    } else {
      result_.emplace((*f_)());
    }
  }
  Result take() {
    if constexpr (!std::is_void_v<Result>) return std::move(*result_);
  }

 private:
  std::optional<F> f_;
  std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result_{};
};
}  // namespace detail

// Work that ends on another thread: `start` is handed the call that ends
// it, which may be made on any thread, or inside `start`, with the work's
// error or null. The caller resumes on its own executor then, its loop kept
// running meanwhile, and sees the error rethrown. The caller's cancellation
// is not passed on: it notices at its next wait.
using Finish = std::function<void(std::exception_ptr)>;
awaitable<void> finished_elsewhere(std::function<void(Finish)> start);

// A small pool for blocking or heavy work (key derivation, big files).
class Blocking {
 public:
  explicit Blocking(size_t threads = 2);
  ~Blocking();
  Blocking(const Blocking&) = delete;
  Blocking& operator=(const Blocking&) = delete;

  // Runs f() on the pool; the awaiting coroutine resumes on its own
  // executor, with f's result or its error. The caller's cancellation is not
  // passed on: a caller cancelled while the work runs resumes when the work
  // is done and notices at its next wait.
  // Not a coroutine itself: GCC 12 may destroy a coroutine's by-value
  // callable parameter twice. The shared job keeps the callable instead.
  template <typename F>
  auto run(F f) -> awaitable<std::invoke_result_t<F&>> {
    auto job = std::make_shared<detail::BlockingJob<F>>(std::move(f));
    return finish(run_erased([job] { (*job)(); }), job);
  }

  static Blocking& shared();

 private:
  // Runs work() on the pool and completes on the caller's executor; the pool
  // thread keeps nothing of the caller's once the caller can resume.
  awaitable<void> run_erased(std::function<void()> work);

  template <typename Job>
  static auto finish(awaitable<void> done, std::shared_ptr<Job> job) -> awaitable<typename Job::Result> {
    co_await std::move(done);
    co_return job->take();
  }

  struct Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace executor::net
