#include "executor/net/loop.h"
#include "executor/net/wakeup.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace executor::net {

std::chrono::steady_clock::duration seconds_to_duration(double seconds) {
  if (seconds < 0) seconds = 0;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
}

bool is_cancellation(const std::exception& e) {
  auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se && se->code() == asio::error::operation_aborted;
}

bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return is_cancellation(x);
  } catch (...) {
    return false;
  }
}

awaitable<void> sleep_for(double seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor, seconds_to_duration(seconds));
  co_await timer.async_wait(asio::use_awaitable);
}

awaitable<std::exception_ptr> error_as_value(awaitable<void> op) {
  try {
    co_await std::move(op);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

awaitable<void> detail::time_limit(awaitable<void> op, double seconds) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, seconds_to_duration(seconds));
  // Asio's `||` waits for the first operation that *succeeds*, so an early
  // failure must not look like one.
  auto result = co_await (error_as_value(std::move(op)) || timer.async_wait(asio::use_awaitable));
  if (result.index() == 1) throw TimeoutError();
  if (auto error = std::get<0>(result)) std::rethrow_exception(error);
}

struct Task::State {
  explicit State(asio::any_io_executor ex) : ex(ex), done_timer(ex, asio::steady_timer::time_point::max()) {}
  asio::any_io_executor ex;
  asio::cancellation_signal signal;
  asio::steady_timer done_timer;
  bool done = false;
  std::exception_ptr error;
};

bool Task::done() const { return state_ && state_->done; }

std::exception_ptr Task::error() const { return state_ ? state_->error : nullptr; }

void Task::cancel() {
  if (!state_ || state_->done) return;
  // Boost 1.81's co_spawn hands a cancellation on to the coroutine through a
  // raw pointer to a signal that lives only as long as the coroutine, posting
  // it when the emit comes from outside the loop's thread; a coroutine that
  // ends before that post runs leaves it a freed signal. Emitting on the loop
  // itself keeps the hand-over inline, and a task that ended meanwhile is
  // left alone.
  asio::dispatch(state_->ex, [s = state_] {
    if (!s->done) s->signal.emit(asio::cancellation_type::terminal);
  });
}

awaitable<void> Task::wait() {
  if (!state_ || state_->done) co_return;
  auto keep = state_;
  boost::system::error_code ec;
  co_await keep->done_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Woken by the task's end, or cancelled ourselves: in the latter case the
  // task may still run, and the caller's cancellation must reach it.
  if (!keep->done) throw boost::system::system_error(asio::error::operation_aborted);
}

Task spawn(asio::any_io_executor ex, awaitable<void> op) {
  auto state = std::make_shared<Task::State>(ex);
  asio::co_spawn(ex, std::move(op),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                   state->done = true;
                   state->error = e;
                   state->done_timer.cancel();
                 }));
  return Task(state);
}

TaskGroup::~TaskGroup() { cancel_all(); }

Task TaskGroup::spawn(awaitable<void> op) {
  tasks_.remove_if([](const Task& t) { return t.done(); });
  Task t = net::spawn(ex_, std::move(op));
  if (!t.done()) tasks_.push_back(t);
  return t;
}

void TaskGroup::cancel_all() {
  for (auto& t : tasks_) t.cancel();
}

awaitable<void> TaskGroup::join() {
  while (!tasks_.empty()) {
    Task t = tasks_.front();
    tasks_.pop_front();
    co_await t.wait();
  }
}

awaitable<void> TaskGroup::stop() {
  cancel_all();
  co_await join();
}

awaitable<void> next_turn() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

namespace {
// The time slices took in this turn, and whether the reset at the next turn
// is queued. One loop is one thread.
struct TurnShare {
  std::chrono::steady_clock::duration spent{};
  bool reset_queued = false;
};
thread_local TurnShare turn_share;
}  // namespace

awaitable<void> share_turn() {
  while (turn_share.spent >= seconds_to_duration(TURN_SHARE_S)) {
    if (!turn_share.reset_queued) {
      // Queued ahead of the waiters, behind everything else this turn has.
      turn_share.reset_queued = true;
      asio::post(co_await asio::this_coro::executor, [] { turn_share = TurnShare{}; });
    }
    co_await next_turn();
  }
}

TurnSlice::TurnSlice() : start_(std::chrono::steady_clock::now()) {}

TurnSlice::~TurnSlice() { turn_share.spent += std::chrono::steady_clock::now() - start_; }

struct Wakeup::Waiter {
  explicit Waiter(asio::any_io_executor ex, double limit_s) : timer(std::move(ex), seconds_to_duration(limit_s)) {}
  asio::steady_timer timer;
  bool woken = false;
};

Wakeup::Wakeup() = default;

Wakeup::~Wakeup() { notify_all(); }

void Wakeup::notify_all() {
  for (Waiter* w : std::exchange(waiters_, {})) {
    w->woken = true;
    w->timer.cancel();
  }
}

awaitable<void> Wakeup::wait(double limit_s) {
  Waiter w(co_await asio::this_coro::executor, limit_s);
  const auto at = waiters_.insert(waiters_.end(), &w);
  boost::system::error_code ec;
  co_await w.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Woken: notify_all took it off the list. Otherwise its time ran out or
  // the caller was cancelled, and it leaves the list itself.
  if (w.woken) co_return;
  waiters_.erase(at);
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

struct Blocking::Pool {
  explicit Pool(size_t threads) : threads(threads) {}
  asio::thread_pool threads;
};

Blocking::Blocking(size_t threads) : pool_(std::make_unique<Pool>(threads)) {}

Blocking::~Blocking() { pool_->threads.join(); }

namespace {

// Runs the work on the pool thread, then hands the outcome to the caller's
// executor together with everything of the caller's: its handler and the
// work count that keeps its loop running. Asio's own completion (co_spawn)
// dropped that work count on the pool thread after the caller had resumed,
// when the caller's io_context might already be gone.
struct RunOnPool {
  template <typename Handler>
  void operator()(Handler handler, asio::thread_pool* pool, std::function<void()> work) const {
    auto caller = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    asio::post(*pool, [handler = std::move(handler), caller = std::move(caller), work = std::move(work)]() mutable {
      std::exception_ptr error;
      try {
        work();
      } catch (...) {
        error = std::current_exception();
      }
      work = nullptr;
      // An untracked copy to post with: destroying it touches nothing of the
      // caller's loop, which may end as soon as the handler has run.
      auto to = asio::prefer(caller, asio::execution::outstanding_work.untracked);
      asio::post(to, [handler = std::move(handler), caller = std::move(caller), error]() mutable {
        std::move(handler)(error);
      });
    });
  }
};

// Hands the outcome of work ended elsewhere to the caller's executor, as
// RunOnPool does.
struct EndElsewhere {
  template <typename Handler>
  void operator()(Handler handler, std::function<void(Finish)> start) const {
    auto caller = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    using Caller = decltype(caller);
    struct Waiting {
      Handler handler;
      Caller caller;
    };
    // A std::function is copied: the handler, which moves only, is shared.
    auto waiting = std::make_shared<std::optional<Waiting>>(Waiting{std::move(handler), std::move(caller)});
    start([waiting](std::exception_ptr error) {
      if (!*waiting) return;  // ended twice
      Waiting w = std::move(**waiting);
      waiting->reset();
      auto to = asio::prefer(w.caller, asio::execution::outstanding_work.untracked);
      asio::post(to, [handler = std::move(w.handler), caller = std::move(w.caller), error]() mutable {
        std::move(handler)(error);
      });
    });
  }
};

}  // namespace

// An error handed to the handler is rethrown in the caller, as Blocking's is.
awaitable<void> finished_elsewhere(std::function<void(Finish)> start) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
      EndElsewhere{}, asio::use_awaitable, std::move(start));
}

awaitable<void> Blocking::run_erased(std::function<void()> work) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
      RunOnPool{}, asio::use_awaitable, &pool_->threads, std::move(work));
}

Blocking& Blocking::shared() {
  static Blocking pool(2);
  return pool;
}

}  // namespace executor::net
