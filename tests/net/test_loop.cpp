#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <spdlog/sinks/ostream_sink.h>
#include <thread>
#include <vector>

#include "executor/core/log.h"
#include "executor/net/async_mutex.h"
#include "executor/net/loop.h"
#include "executor/net/wakeup.h"
#include "tests/support/support.h"

using namespace executor;
using namespace executor::net;
namespace asio = boost::asio;

// Coroutine lambdas take what they use as parameters: captures live in the
// lambda object, which is gone once the coroutine first suspends.

TEST(AsyncMutex, HandsOverInFifoOrderUnderContention) {
  asio::io_context io;
  AsyncMutex mu(io.get_executor());
  std::vector<int> order;
  TaskGroup group(io.get_executor());
  for (int i = 0; i < 20; ++i) {
    group.spawn([](AsyncMutex& mu, std::vector<int>& order, int i) -> awaitable<void> {
      co_await mu.lock();
      order.push_back(i);
      co_await sleep_for(0.001);
      mu.unlock();
    }(mu, order, i));
  }
  test::run(io, group.join());
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(mu.locked());
}

TEST(AsyncMutex, CancelledWaiterNeverHoldsTheLock) {
  asio::io_context io;
  AsyncMutex mu(io.get_executor());
  std::vector<std::string> got;
  auto take = [](AsyncMutex& mu, std::vector<std::string>& got, std::string name, double hold) -> awaitable<void> {
    auto g = co_await mu.scoped();
    got.push_back(name);
    co_await sleep_for(hold);
  };
  auto holder = spawn(io.get_executor(), take(mu, got, "holder", 0.05));
  auto victim = spawn(io.get_executor(), take(mu, got, "victim", 0));  // must never run
  auto last = spawn(io.get_executor(), take(mu, got, "last", 0));
  test::run(io, [](AsyncMutex& mu, Task& holder, Task& victim, Task& last) -> awaitable<void> {
    co_await sleep_for(0.01);
    EXPECT_EQ(mu.waiting(), 2u);
    victim.cancel();
    co_await victim.wait();
    EXPECT_EQ(mu.waiting(), 1u);
    co_await last.wait();
    co_await holder.wait();
  }(mu, holder, victim, last));
  EXPECT_EQ(got, (std::vector<std::string>{"holder", "last"}));
  EXPECT_TRUE(victim.error() != nullptr);
  EXPECT_FALSE(mu.locked());
}

TEST(AsyncMutex, CancelAtTheMomentOfHandOverPassesTheLockOn) {
  asio::io_context io;
  AsyncMutex mu(io.get_executor());
  bool last_ran = false;
  test::run(io, [](asio::io_context& io, AsyncMutex& mu, bool& last_ran) -> awaitable<void> {
    co_await mu.lock();
    auto victim = spawn(io.get_executor(), mu.lock());
    auto last = spawn(io.get_executor(), [](AsyncMutex& mu, bool& ran) -> awaitable<void> {
      auto g = co_await mu.scoped();
      ran = true;
    }(mu, last_ran));
    co_await sleep_for(0.01);
    mu.unlock();      // grants the victim ...
    victim.cancel();  // ... which is cancelled before it resumes
    co_await victim.wait();
    co_await last.wait();
  }(io, mu, last_ran));
  EXPECT_TRUE(last_ran);
  EXPECT_FALSE(mu.locked());
}

TEST(Loop, TimeLimitCancelsTheOperation) {
  asio::io_context io;
  bool finished = false;
  auto slow = [](bool& finished) -> awaitable<void> {
    co_await sleep_for(10);
    finished = true;
  };
  EXPECT_THROW(test::run(io, with_timeout(slow(finished), 0.02)), TimeoutError);
  EXPECT_FALSE(finished);
  EXPECT_EQ(test::run(io, with_timeout([]() -> awaitable<int> { co_return 7; }(), 5)), 7);
}

TEST(Loop, TimeLimitPassesAnEarlyFailureOnAtOnce) {
  asio::io_context io;
  auto failing = []() -> awaitable<int> {
    co_await sleep_for(0.001);
    throw std::runtime_error("refused");
  };
  auto started = std::chrono::steady_clock::now();
  try {
    test::run(io, with_timeout(failing(), 600));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "refused");
  }
  // Generous bound: only shows that the 600 s limit was not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(300));
}

TEST(Loop, TaskGroupStopCancelsAndJoinsEveryTask) {
  asio::io_context io;
  TaskGroup group(io.get_executor());
  int ended = 0;
  for (int i = 0; i < 5; ++i) {
    group.spawn([](int& ended) -> awaitable<void> {
      struct Count {
        int& n;
        ~Count() { ++n; }
      } c{ended};
      co_await sleep_for(3600);
    }(ended));
  }
  test::run(io, [](TaskGroup& group) -> awaitable<void> {
    co_await sleep_for(0.01);
    co_await group.stop();
  }(group));
  EXPECT_EQ(ended, 5);
  EXPECT_EQ(group.running(), 0u);
}

// A cancel from outside the loop reaches the task on a later turn; a task
// that ended and was dropped before that turn must not be touched then (under
// the sanitizers a freed signal shows here).
TEST(Loop, CancelFromOutsideTheLoopOfATaskThatEndsFirstIsHarmless) {
  asio::io_context io;
  int turns = 0;
  auto t = spawn(io.get_executor(), [](int& turns) -> awaitable<void> {
    ++turns;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    ++turns;
  }(turns));
  while (turns == 0) io.run_one();
  t.cancel();
  while (!t.done()) io.run_one();
  EXPECT_EQ(t.error(), nullptr);
  t = Task();
  io.run();
  EXPECT_EQ(turns, 2);
}

TEST(Loop, TaskKeepsItsError) {
  asio::io_context io;
  auto t = spawn(io.get_executor(), []() -> awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }());
  test::run(io, t.wait());
  ASSERT_TRUE(t.error());
  try {
    std::rethrow_exception(t.error());
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
}

// A call wakes every coroutine waiting then, long before its limit, and no
// later one; a cancelled waiter ends with the cancellation and is left out
// of the next call (under the sanitizers a freed waiter shows there); a
// waiter nobody wakes ends at its limit.
TEST(Loop, WakeupWakesThoseWaitingAndLeavesTheCancelledAlone) {
  asio::io_context io;
  Wakeup wakeup;
  int woken = 0;
  // A context that ran out of work stops; the waits below may be the only
  // work left, so each turn starts it again. A wait that never ends fails
  // the test instead of spinning.
  auto run_until = [&io](const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      if (io.stopped()) io.restart();
      io.run_one_for(std::chrono::milliseconds(100));
    }
    return done();
  };
  auto waiter = [](Wakeup& w, int& woken, double limit) -> awaitable<void> {
    co_await w.wait(limit);
    ++woken;
  };
  std::vector<Task> early;
  for (int i = 0; i < 3; ++i) early.push_back(spawn(io.get_executor(), waiter(wakeup, woken, 3600)));
  Task cancelled = spawn(io.get_executor(), waiter(wakeup, woken, 3600));
  io.poll();
  cancelled.cancel();
  ASSERT_TRUE(run_until([&] { return cancelled.done(); }));
  EXPECT_TRUE(is_cancellation(cancelled.error()));
  wakeup.notify_all();
  Task late = spawn(io.get_executor(), waiter(wakeup, woken, 3600));
  ASSERT_TRUE(run_until([&] { return woken >= 3; }));
  io.restart();
  io.poll();
  EXPECT_FALSE(late.done()) << "woken by a call made before it waited";
  wakeup.notify_all();
  ASSERT_TRUE(run_until([&] { return late.done(); }));
  EXPECT_EQ(woken, 4);
  Task alone = spawn(io.get_executor(), waiter(wakeup, woken, 0.01));
  ASSERT_TRUE(run_until([&] { return alone.done(); }));
  EXPECT_EQ(alone.error(), nullptr);
  EXPECT_EQ(woken, 5);
}

TEST(Loop, BlockingWorkRunsOffTheLoopThread) {
  asio::io_context io;
  auto loop_thread = std::this_thread::get_id();
  auto [worker, after] = test::run(io, []() -> awaitable<std::pair<std::thread::id, std::thread::id>> {
    auto id = co_await Blocking::shared().run([] { return std::this_thread::get_id(); });
    co_return std::make_pair(id, std::this_thread::get_id());
  }());
  EXPECT_NE(worker, loop_thread);
  EXPECT_EQ(after, loop_thread);
}

namespace test_loop {

// Work of a length that depends on n, without sleeping.
std::uint64_t busy(int n) {
  std::uint64_t x = 1;
  for (int i = 0; i < n * 1000; ++i) x = x * 6364136223846793005u + 1442695040888963407u;
  return x;
}

// The caller's loop may end, and its io_context go, as soon as the awaited
// work has returned: the pool thread must hold nothing of the caller's by
// then (found by the sanitizers, not by an assertion).
TEST(Loop, LoopMayEndAsSoonAsBlockingWorkReturns) {
  for (int i = 0; i < 200; ++i) {
    asio::io_context io;
    auto got = test::run(io, [](int n) -> awaitable<int> {
      auto op = Blocking::shared().run([n] { return busy(n % 13) ? n : -1; });
      co_return co_await std::move(op);
    }(i));
    ASSERT_EQ(got, i);
  }
}

TEST(Loop, BlockingWorkReturnsAnyResultOrItsError) {
  struct NoDefault {
    explicit NoDefault(int v) : v(v) {}
    int v;
  };
  asio::io_context io;
  EXPECT_EQ(test::run(io, Blocking::shared().run([] { return NoDefault(4); })).v, 4);
  auto owned = test::run(io, Blocking::shared().run([] { return std::make_unique<int>(5); }));
  ASSERT_TRUE(owned);
  EXPECT_EQ(*owned, 5);
  // A move-only callable, run for its effect.
  auto seen = std::make_shared<int>(0);
  test::run(io, Blocking::shared().run([p = std::make_unique<int>(6), seen] { *seen = *p; }));
  EXPECT_EQ(*seen, 6);
  try {
    test::run(io, Blocking::shared().run([]() -> int { throw std::runtime_error("no key"); }));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no key");
  }
}

// The work's callable, and what it holds, is gone before the caller resumes.
TEST(Loop, BlockingWorkDropsItsCallableBeforeTheCallerResumes) {
  asio::io_context io;
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  auto released = test::run(io, [](std::shared_ptr<int> held, std::weak_ptr<int> watch) -> awaitable<bool> {
    auto op = Blocking::shared().run([held = std::move(held)] { return *held; });
    co_await std::move(op);
    co_return watch.expired();
  }(std::move(held), watch));
  EXPECT_TRUE(released);
}

// A caller cancelled while its work runs gets the work's result, then sees
// the cancellation at its next wait; the process carries on.
TEST(Loop, CancelledCallerOfBlockingWorkResumesAfterTheWork) {
  asio::io_context io;
  std::promise<void> started;
  std::promise<void> release;
  int got = 0;
  auto task = spawn(io.get_executor(), [](std::promise<void>& started, std::shared_future<void> release,
                                          int& got) -> awaitable<void> {
    auto op = Blocking::shared().run([&started, release] {
      started.set_value();
      release.wait();
      return 8;
    });
    got = co_await std::move(op);
    co_await sleep_for(0);
  }(started, release.get_future().share(), got));
  io.poll();  // starts the task, which hands its work to the pool
  started.get_future().wait();
  task.cancel();
  release.set_value();
  test::run(io, task.wait());
  EXPECT_EQ(got, 8);
  EXPECT_TRUE(is_cancellation(task.error()));
}

TEST(Log, WritesTimeLevelNameAndMessageOnOneLine) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_formatter(log::make_formatter());
  log::add_sink(sink);
  log::get("executor.engine")->warn("tick: {}", "boom");
  log::get("executor.engine")->debug("not shown at INFO");
  log::remove_sink(sink);
  auto line = out.str();
  // e.g. "2026-12-16 09:15:00,123+05:30 WARNING executor.engine: tick: boom\n"
  ASSERT_EQ(line.size(), 30 + std::string("WARNING executor.engine: tick: boom\n").size()) << line;
  EXPECT_EQ(line.substr(30), "WARNING executor.engine: tick: boom\n");
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line[19], ',');
  EXPECT_TRUE(line[23] == '+' || line[23] == '-') << line;
  EXPECT_EQ(line[26], ':') << line;
}

}  // namespace test_loop
