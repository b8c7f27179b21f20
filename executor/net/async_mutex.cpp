#include "executor/net/async_mutex.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <algorithm>

namespace asio = boost::asio;

namespace executor::net {

struct AsyncMutex::Waiter {
  explicit Waiter(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool granted = false;
};

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    release();
    m_ = o.m_;
    o.m_ = nullptr;
  }
  return *this;
}

void AsyncMutex::Guard::release() {
  if (m_) {
    auto* m = m_;
    m_ = nullptr;
    m->unlock();
  }
}

bool AsyncMutex::try_lock() {
  if (locked_) return false;
  locked_ = true;
  return true;
}

asio::awaitable<void> AsyncMutex::lock() {
  if (waiters_.empty() && try_lock()) co_return;
  auto w = std::make_shared<Waiter>(ex_);
  waiters_.push_back(w);
  boost::system::error_code ec;
  co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  auto cs = co_await asio::this_coro::cancellation_state;
  bool cancelled = cs.cancelled() != asio::cancellation_type::none;
  if (w->granted && !cancelled) co_return;
  if (w->granted) {
    unlock();  // handed to us as we were cancelled: pass it on
  } else {
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
  }
  throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::scoped() {
  co_await lock();
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  auto next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;  // stays locked: ownership moves to the next waiter
  next->timer.cancel();
}

AsyncMutex& KeyedMutex::operator[](const std::string& key) {
  auto& slot = locks_[key];
  if (!slot) slot = std::make_unique<AsyncMutex>(ex_);
  return *slot;
}

bool KeyedMutex::locked(const std::string& key) const {
  auto it = locks_.find(key);
  return it != locks_.end() && it->second->locked();
}

}  // namespace executor::net
