#include "executor/net/loop.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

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

void Task::cancel() {
  if (state_ && !state_->done) state_->signal.emit(asio::cancellation_type::terminal);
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
                   if (state->on_done) std::exchange(state->on_done, nullptr)();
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

Blocking& Blocking::shared() {
  static Blocking pool(2);
  return pool;
}

}  // namespace executor::net
