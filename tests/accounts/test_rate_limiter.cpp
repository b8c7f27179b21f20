// The order-call pacer, driven by a virtual clock: sleeps wake in time order
// once the loop has nothing else to do, so admission times are exact.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "executor/accounts/rate_limiter.h"
#include "executor/net/loop.h"
#include "tests/support/accounts_peer.h"

namespace executor {
namespace test_rate_limiter {

namespace asio = boost::asio;
using Timer = asio::steady_timer;
using Peer = test::AccountsTestPeer;

// Time that moves only when every task is asleep.
struct VirtualTime {
  explicit VirtualTime(asio::io_context& io) : io(io) {}
  asio::io_context& io;
  double now = 0;
  std::multimap<double, std::shared_ptr<Timer>> sleepers;

  awaitable<void> sleep(double seconds) {
    auto t = std::make_shared<Timer>(io, Timer::time_point::max());
    sleepers.emplace(now + seconds, t);
    boost::system::error_code ec;
    co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Still listed: not woken by the clock but cancelled.
    for (auto it = sleepers.begin(); it != sleepers.end(); ++it)
      if (it->second == t) {
        sleepers.erase(it);
        throw boost::system::system_error(asio::error::operation_aborted);
      }
  }

  // Runs the loop, advancing the clock from sleeper to sleeper, up to `until`.
  void settle(double until = std::numeric_limits<double>::infinity()) {
    for (;;) {
      io.restart();
      io.poll();
      if (sleepers.empty() || sleepers.begin()->first > until) break;
      auto first = sleepers.begin();
      now = first->first;
      auto t = first->second;
      sleepers.erase(first);
      t->cancel();
    }
    if (std::isfinite(until) && now < until) now = until;
  }
};

struct Admission {
  std::string name;
  double at;
};

class Limiter : public ::testing::Test {
 protected:
  asio::io_context io;
  VirtualTime vt{io};
  std::unique_ptr<RateLimiter> lim;
  std::vector<Admission> admitted;

  void make(double per_sec) {
    lim = std::make_unique<RateLimiter>(
        per_sec, [this] { return vt.now; }, [this](double s) { return vt.sleep(s); });
  }

  // An order call: waits its turn, holds its slot for `hold` seconds.
  net::Task call(std::string name, bool urgent = false, double hold = 0.125) {
    return net::spawn(io.get_executor(), work(std::move(name), urgent, hold));
  }

  awaitable<void> work(std::string name, bool urgent, double hold) {
    co_await lim->acquire(urgent);
    admitted.push_back({name, vt.now});
    if (hold > 0) co_await vt.sleep(hold);
    lim->release();
  }

  std::vector<std::string> order() const {
    std::vector<std::string> out;
    for (const auto& a : admitted) out.push_back(a.name);
    return out;
  }
  double at(const std::string& name) const {
    for (const auto& a : admitted)
      if (a.name == name) return a.at;
    ADD_FAILURE() << name << " was never admitted";
    return -1;
  }
};

TEST_F(Limiter, BudgetIsTruncatedAndClamped) {
  struct Case {
    double in;
    int out;
  };
  for (Case c : {Case{0, 1}, Case{-3, 1}, Case{9.9, 9}, Case{25, 10}, Case{1, 1}, Case{10, 10}, Case{0.5, 1}}) {
    RateLimiter l(c.in);
    EXPECT_EQ(l.per_sec(), c.out) << c.in;
  }
  EXPECT_THROW(RateLimiter(std::nan("")), std::invalid_argument);
  EXPECT_THROW(RateLimiter(std::numeric_limits<double>::infinity()), std::invalid_argument);
}

TEST_F(Limiter, DelayOfTheHead) {
  make(2);
  EXPECT_EQ(Peer::delay(*lim, 5.0), 0.0);
  Peer::inflight(*lim) = 2;  // whole budget in flight: only a release can help
  EXPECT_EQ(Peer::delay(*lim, 5.0), std::nullopt);

  Peer::inflight(*lim) = 1;
  Peer::window(*lim) = {4.5};
  EXPECT_DOUBLE_EQ(*Peer::delay(*lim, 5.0), 0.5);
  EXPECT_EQ(Peer::delay(*lim, 5.5), 0.0);  // exactly one window after the end: no longer counted
  EXPECT_TRUE(Peer::window(*lim).empty());

  Peer::inflight(*lim) = 0;
  Peer::last_start(*lim) = 10.0;
  Peer::slow_until(*lim) = 60.0;
  EXPECT_DOUBLE_EQ(*Peer::delay(*lim, 10.125), 0.125);
  EXPECT_EQ(Peer::delay(*lim, 11.0), 0.0);  // gap long past
  EXPECT_EQ(Peer::delay(*lim, 60.0), 0.0);  // slow mode over
  Peer::inflight(*lim) = 2;
  EXPECT_EQ(Peer::delay(*lim, 10.0), std::nullopt);  // a full window wins over the gap
}

TEST_F(Limiter, EleventhCallWaitsOneWindowAfterTheFirstRelease) {
  make(10);
  std::vector<net::Task> tasks;
  for (int i = 0; i < 11; ++i) tasks.push_back(call("c" + std::to_string(i)));
  vt.settle();
  ASSERT_EQ(admitted.size(), 11u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(at("c" + std::to_string(i)), 0.0);
  EXPECT_DOUBLE_EQ(at("c10"), 1.125);
  EXPECT_EQ(lim->waited(), 1);
  EXPECT_EQ(lim->inflight(), 0);
}

TEST_F(Limiter, OnePerSecondCountsFromTheRelease) {
  make(1);
  auto a = call("a", false, 0.5);
  auto b = call("b");
  vt.settle();
  EXPECT_EQ(at("a"), 0.0);
  EXPECT_DOUBLE_EQ(at("b"), 1.5);
}

TEST_F(Limiter, UrgentCallsFirstThenArrivalOrder) {
  make(1);
  std::vector<net::Task> tasks;
  tasks.push_back(call("a"));
  for (int i = 1; i <= 5; ++i) tasks.push_back(call("n" + std::to_string(i)));
  tasks.push_back(call("u1", true));
  tasks.push_back(call("u2", true));
  vt.settle();
  EXPECT_EQ(order(), (std::vector<std::string>{"a", "u1", "u2", "n1", "n2", "n3", "n4", "n5"}));
}

TEST_F(Limiter, UrgentArrivalOvertakesASleepingHead) {
  make(1);
  auto a = call("a");
  auto n = call("n");
  vt.settle(0.5);  // "n" is the head, asleep until 1.125
  auto u = call("u", true);
  vt.settle();
  EXPECT_EQ(order(), (std::vector<std::string>{"a", "u", "n"}));
  EXPECT_DOUBLE_EQ(at("u"), 1.125);
  EXPECT_DOUBLE_EQ(at("n"), 2.25);
}

TEST_F(Limiter, WaitedCountsHeadsThatHadToWaitOnce) {
  make(2);
  std::vector<net::Task> tasks;
  for (const char* n : {"a", "b", "c", "d"}) tasks.push_back(call(n));
  vt.settle();
  // "c" waited for a change, then slept: one count. "d" queued behind it but
  // found room on reaching the head: none.
  EXPECT_DOUBLE_EQ(at("c"), 1.125);
  EXPECT_DOUBLE_EQ(at("d"), 1.125);
  EXPECT_EQ(lim->waited(), 1);
}

TEST_F(Limiter, SlowModeKeepsStartsApartForAMinute) {
  make(10);
  lim->slow_down();
  std::vector<net::Task> tasks;
  for (const char* n : {"a", "b", "c", "d"}) tasks.push_back(call(n, false, 0));
  vt.settle();
  EXPECT_EQ(at("a"), 0.0);
  EXPECT_DOUBLE_EQ(at("b"), 0.25);
  EXPECT_DOUBLE_EQ(at("c"), 0.5);
  EXPECT_DOUBLE_EQ(at("d"), 0.75);

  vt.settle(30.0);
  lim->slow_down();  // a later 429 extends slow mode to 90 s
  vt.settle(89.0);
  tasks.push_back(call("e", false, 0));
  tasks.push_back(call("f", false, 0));
  vt.settle();
  EXPECT_DOUBLE_EQ(at("f") - at("e"), 0.25);

  vt.settle(91.0);
  tasks.push_back(call("g", false, 0));
  tasks.push_back(call("h", false, 0));
  vt.settle();
  EXPECT_EQ(at("g"), 91.0);
  EXPECT_EQ(at("h"), 91.0);
}

TEST_F(Limiter, CancelledHeadHandsOverAtOnce) {
  make(1);
  auto a = call("a");
  auto b = call("b");
  auto c = call("c");
  vt.settle(0.5);  // "b" sleeps until 1.125, "c" waits for a change
  b.cancel();
  vt.settle();
  // No release came after the cancel: only its wake-up let "c" look again.
  EXPECT_EQ(order(), (std::vector<std::string>{"a", "c"}));
  EXPECT_DOUBLE_EQ(at("c"), 1.125);
  EXPECT_TRUE(b.done());
  EXPECT_NE(b.error(), nullptr);
  EXPECT_TRUE(Peer::waiting(*lim).empty());
  EXPECT_EQ(lim->inflight(), 0);
}

TEST_F(Limiter, CancelledWaiterLeavesTheSharedWakeUpToTheOthers) {
  make(1);
  auto a = call("a", false, 0.5);
  auto b = call("b");
  auto c = call("c");
  auto d = call("d");
  vt.settle(0.25);  // all three wait for a change on one signal
  ASSERT_TRUE(Peer::signal_armed(*lim));
  c.cancel();
  vt.settle(0.375);
  EXPECT_TRUE(c.done());
  EXPECT_FALSE(b.done());
  EXPECT_FALSE(d.done());
  EXPECT_EQ(Peer::waiting(*lim).size(), 2u);
  vt.settle();
  EXPECT_EQ(order(), (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_DOUBLE_EQ(at("b"), 1.5);
}

TEST_F(Limiter, ReleaseWithoutAcquireStillCountsItsEnd) {
  make(1);
  lim->release();
  EXPECT_EQ(lim->inflight(), 0);
  auto a = call("a");
  vt.settle();
  EXPECT_DOUBLE_EQ(at("a"), 1.0);
}

awaitable<void> take(RateLimiter& lim) { co_await lim.acquire(); }

TEST(LimiterDefaults, RunOnTheMonotonicClockAndTheLoopsSleep) {
  asio::io_context io;
  RateLimiter lim(1);
  const double before = lim.now();
  // A call ended 0.95 s ago: the next start sleeps out the rest of its window.
  Peer::window(lim).push_back(before - OPS_WINDOW_S + 0.05);
  asio::co_spawn(io, take(lim), asio::detached);
  io.run();
  EXPECT_GE(lim.now() - before, 0.05);
  EXPECT_EQ(lim.inflight(), 1);
  EXPECT_EQ(lim.waited(), 1);
}

}  // namespace
}  // namespace executor
