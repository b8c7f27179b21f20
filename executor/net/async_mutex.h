// A coroutine-aware mutex for the one event loop: FIFO hand-over, and a
// waiter cancelled while queued never ends up holding the lock.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <map>
#include <memory>
#include <string>

namespace executor::net {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release();

   private:
    AsyncMutex* m_ = nullptr;
  };

  explicit AsyncMutex(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits in FIFO order; throws boost::system::system_error(operation_aborted)
  // when the awaiting coroutine is cancelled before it got the lock.
  boost::asio::awaitable<void> lock();
  // lock() wrapped in a guard that unlocks when it goes out of scope.
  boost::asio::awaitable<Guard> scoped();
  bool try_lock();
  void unlock();
  bool locked() const { return locked_; }
  size_t waiting() const { return waiters_.size(); }

 private:
  struct Waiter;
  boost::asio::any_io_executor ex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// One mutex per key, made on first use (per-account and per-login locks).
class KeyedMutex {
 public:
  explicit KeyedMutex(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  AsyncMutex& operator[](const std::string& key);
  bool locked(const std::string& key) const;

 private:
  boost::asio::any_io_executor ex_;
  std::map<std::string, std::unique_ptr<AsyncMutex>> locks_;
};

}  // namespace executor::net
