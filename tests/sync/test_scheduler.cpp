// The book-read scheduler: intervals, nudges, stream tasks and funds reads.
#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/sync/sync_env.h"
#include "executor/store/sql/sql.h"

namespace executor::test {
namespace test_scheduler {

// Runs the book-read scheduler one step at a time against fake clocks and checks which accounts
// get read and when. Tests put an account into the store, plant state in the engine or in the
// sync's own sets, then call step() or next_read() and look at the poll counts. Two clocks are
// involved: now measures the intervals between reads, while wall decides whether the market window
// is open. The last two tests run the real loop instead, and so have to stop and join it before
// their local BookSync goes away.
class Scheduler : public ::testing::Test, public SyncEnv {};

TEST_F(Scheduler, ReadIntervalsFollowWorkingOrdersStreamAndLastRead) {
  struct Case {
    const char* name;
    bool working;
    bool connected;
    bool failed;
    double every;
  };
  const std::vector<Case> cases = {
      {"idle, no stream", false, false, false, 5},
      {"idle, stream live", false, true, false, 30},
      {"idle, last read failed", false, false, true, 60},
      {"idle, live and failed", false, true, true, 60},
      {"working, no stream", true, false, false, 1},
      {"working, stream live", true, true, false, 5},
      {"working, last read failed", true, false, true, 1},
  };
  for (const auto& c : cases) {
    const std::string ref = std::string("Z-") + c.name;
    logged_in(ref);
    // Each flag reaches the scheduler from a different place: the engine's working orders, the
    // stream state and the result of the last read. Working orders win over a failed read (1 s,
    // not 60), and a failed read wins over a live stream (60 s, not 30).
    if (c.working) engine.working.insert(ref);
    if (c.connected) inside.streams()[ref] = {{"status", "connected"}};
    if (c.failed) engine.reads[ref] = {{"ok", false}, {"error", "timed out"}};
    // The first call uses up the read that is due at once, so that the second one measures the
    // interval after it.
    ASSERT_EQ(next_read(ref), 0) << c.name;  // never read: due at once
    EXPECT_EQ(next_read(ref), c.every) << c.name;
    // Without this the accounts of earlier cases would still be there to be read in the later
    // ones.
    env.store.sql().x("DELETE FROM accounts");
  }
}

TEST_F(Scheduler, HeartbeatDoubtCountsAsNotLive) {
  logged_in("Z");
  inside.streams()["Z"] = {{"status", "connected"}};
  // The state still says connected, but an account in doubt gets the 5 s of one without a stream,
  // not the 30 s of a live one.
  inside.doubt().insert("Z");
  next_read("Z");
  EXPECT_EQ(next_read("Z"), 5);
}

TEST_F(Scheduler, NoTimedReadsOutsideTheWindowOrWithoutLogin) {
  logged_in("Z");
  env.add("OUT", "zerodha");  // no session
  env.add("P", "paper");
  engine.working.insert("P");
  wall += 8 * 3600;  // 18:00
  // The paper account is read some thirty times while this call looks for a read of Z, which shows
  // that time did pass and that only Z was held back.
  EXPECT_EQ(next_read("Z", 30), -1);
  EXPECT_EQ(engine.polls_of("OUT"), 0);
  EXPECT_GE(engine.polls_of("P"), 30);  // the paper account's working orders, every active_s
}

TEST_F(Scheduler, NudgesCoalesceAndOneDuringAReadGivesExactlyOneMore) {
  env.add("OUT", "zerodha");  // logged out: read only when nudged
  step();
  EXPECT_EQ(engine.polls_of("OUT"), 0);
  sync.nudge("OUT");
  sync.nudge("OUT");
  step();
  EXPECT_EQ(engine.polls_of("OUT"), 1);

  // A held read stays in flight until hold is cleared, which lets the nudges below arrive in the
  // middle of it.
  engine.hold.insert("OUT");
  sync.nudge("OUT");
  step();
  ASSERT_EQ(engine.polls_of("OUT"), 2);
  sync.nudge("OUT");
  sync.nudge("OUT");
  for (int i = 0; i < 3; ++i) step();
  EXPECT_EQ(engine.polls_of("OUT"), 2) << "a read is in flight";
  engine.hold.clear();
  ASSERT_TRUE(until([&] { return inside.reading().empty(); }));
  // One step serves the two nudges that came during the read; the second step would reveal a
  // further read if they had been kept apart.
  step();
  step();
  EXPECT_EQ(engine.polls_of("OUT"), 3);
}

TEST_F(Scheduler, ReadIntervalCountsFromTheEndOfTheRead) {
  logged_in("Z");
  engine.hold.insert("Z");
  step();
  // Counted from its start the next read would already be overdue when this one ends; counted from
  // its end it is due 5 s later, 15 s after the start.
  now += 10;  // the read took 10 s
  engine.hold.clear();
  ASSERT_TRUE(until([&] { return inside.reading().empty(); }));
  EXPECT_EQ(inside.last_read()["Z"], now);
  EXPECT_EQ(next_read("Z"), 5);
}

TEST_F(Scheduler, AFailingRowNeitherStopsTheOthersNorFloodsTheLog) {
  LogCapture logs;
  logged_in("A-BAD");
  // The failing account is added first, so an error that ended the whole step would show as
  // missing reads of C and B.
  engine.broken.insert("A-BAD");
  // An unknown broker: no adapter, so no stream, but still read.
  env.add("C", "nosuch", Json::object(), {{"access_token", "t"}}, {{"session_day", "2025-01-31"}});
  logged_in("B");
  // The eight steps have to fit within the 5 s idle interval, as B and C are expected to be read
  // just once.
  for (int i = 0; i < 8; ++i) {
    step();
    now += sync::STEP_S;
  }
  EXPECT_EQ(engine.polls_of("B"), 1);
  EXPECT_EQ(engine.polls_of("C"), 1);
  EXPECT_EQ(logs.messages("WARNING", "executor.sync"),
            std::vector<std::string>{"sync: database disk image is malformed"});
  now += 60;
  step();
  EXPECT_EQ(logs.messages("WARNING", "executor.sync").size(), 2u) << "again after a minute";
}

TEST_F(Scheduler, StreamTaskStartsWhenWantedAndStopsWhenNot) {
  std::map<std::string, int> started;
  inside.set_stream_task([&](std::string ref) -> boost::asio::awaitable<void> {
    ++started[ref];
    co_await net::sleep_for(3600);
  });
  logged_in("Z");
  env.add("P", "paper");
  step();
  // A second step must not start another task beside the one still running.
  step();
  EXPECT_EQ(started["Z"], 1);
  EXPECT_EQ(started.count("P"), 0u);
  ASSERT_TRUE(inside.tasks().contains("Z"));

  env.store.sql().x("UPDATE accounts SET enabled = 0 WHERE account_ref = 'Z'");
  step();
  // Switching the account off ends the task but keeps its entry and gives the state a reason; only
  // deleting the row, further down, removes both.
  EXPECT_TRUE(inside.tasks()["Z"].done());
  EXPECT_EQ(inside.streams()["Z"]["status"], "off");
  EXPECT_EQ(inside.streams()["Z"]["reason"], "account switched off");

  env.store.sql().x("UPDATE accounts SET enabled = 1 WHERE account_ref = 'Z'");
  step();
  EXPECT_EQ(started["Z"], 2);
  wall += 8 * 3600;
  step();
  EXPECT_EQ(inside.streams()["Z"]["reason"], "connects in market hours");

  // Back inside the window the stream is wanted again, so the row is deleted from an account that
  // would otherwise be streaming.
  wall -= 8 * 3600;
  step();
  env.store.sql().x("DELETE FROM accounts WHERE account_ref = 'Z'");
  step();
  EXPECT_FALSE(inside.tasks().contains("Z"));
  EXPECT_FALSE(inside.streams().contains("Z"));
}

TEST_F(Scheduler, AParkLastsUntilTheSessionChanges) {
  int started = 0;
  inside.set_stream_task([&](std::string) -> boost::asio::awaitable<void> {
    ++started;
    co_return;
  });
  logged_in("Z");
  inside.park("Z", "unavailable", "this login has no websocket details; polling instead");
  for (int i = 0; i < 3; ++i) step();
  EXPECT_EQ(started, 0);
  EXPECT_EQ(inside.streams()["Z"]["status"], "unavailable");
  EXPECT_EQ(next_read("Z"), 5) << "a parked account is polled at its idle interval";

  // A park is tied to the session it was made under. The new token changes that session, so the
  // next step lifts the park and starts the stream.
  logged_in("Z", Json::object(), "new-token");
  step();
  EXPECT_EQ(started, 1);
  EXPECT_FALSE(inside.parked().contains("Z"));
}

TEST_F(Scheduler, FundsReadsOnTheirPeriods) {
  logged_in("Z");
  env.add("P", "paper");
  env.add("OFF", "paper", Json::object(), Json::object(), {{"enabled", 0}});
  step();
  EXPECT_EQ(inside.funds_at()["Z"], now);
  EXPECT_EQ(inside.funds_at()["P"], now);
  EXPECT_FALSE(inside.funds_at().contains("OFF"));
  EXPECT_TRUE(until([&] { return inside.funds_reading().empty(); })) << "reads ended";
  const double first = now;
  // The loop steps at every time below first + 60 and leaves now at or just past it without
  // stepping there; the step after it is the first one at which Z's funds are due.
  for (; now < first + 60; now += sync::STEP_S) step();
  EXPECT_LT(inside.funds_at()["Z"], first + 1) << "not before 60 s";
  step();
  EXPECT_GE(inside.funds_at()["Z"], first + 60);
  EXPECT_LT(inside.funds_at()["P"], first + 1) << "the paper account every 300 s";
}

TEST_F(Scheduler, FailedReadWithALoginErrorEndsTheSession) {
  struct Case {
    const char* error;
    bool ends;
  };
  // The last two texts contain 401 or 403 only inside longer numbers (240140312, 14031), which
  // must not end a login.
  const std::vector<Case> cases = {
      {"HTTP 403", true},
      {"Invalid Token", true},
      {"not authorized (401)", true},
      {"order 240140312 timed out", false},
      {"read 14031 bytes", false},
  };
  for (const auto& c : cases) {
    // Logging in again undoes the expiry left by the case before, and the nudge gets the read done
    // in this step whatever the interval says.
    logged_in("Z");
    engine.reads["Z"] = {{"ok", false}, {"error", c.error}};
    sync.nudge("Z");
    step();
    const auto status = env.sessions.session_info(*env.rows.get("Z"))["status"];
    EXPECT_EQ(status == "expired", c.ends) << c.error;
  }
}

// A run loop whose wake-up comes without its cancellation (one already
// queued when the task was cancelled) ends there instead of stepping again:
// that step's reads would outlive the owner's join.
TEST_F(Scheduler, RunEndsAtItsFirstWakeUpAfterStop) {
  BookSync s = sync_with([](double) -> boost::asio::awaitable<void> { co_await net::sleep_for(0.01); });
  BookSyncTestPeer(s).set_stream_task(
      [](std::string) -> boost::asio::awaitable<void> { co_await net::sleep_for(3600); });
  logged_in("Z");
  auto runner = net::spawn(env.io.get_executor(), s.run());
  ASSERT_TRUE(until([&] { return engine.polls_of("Z") > 0; }));
  s.stop();  // the runner itself is not cancelled: its sleep ends as usual
  EXPECT_TRUE(until([&] { return runner.done(); }, 2));
  EXPECT_EQ(engine.polls_of("Z"), 1);
  runner.cancel();  // a loop that went on, and what its steps started, end here
  s.stop();
  env.run(s.join());
}

TEST_F(Scheduler, RunRegistersStepsAndStopEndsEveryTask) {
  // Declared before s, since the wait function given to s keeps a reference to it.
  std::vector<double> waits;
  BookSync s = sync_with([&](double w) -> boost::asio::awaitable<void> {
    waits.push_back(w);
    co_await net::sleep_for(0.001);
  });
  BookSyncTestPeer(s).set_stream_task(
      [](std::string) -> boost::asio::awaitable<void> { co_await net::sleep_for(3600); });
  logged_in("Z");
  auto runner = net::spawn(env.io.get_executor(), s.run());
  ASSERT_TRUE(until([&] { return engine.polls_of("Z") > 0 && !waits.empty(); }));
  EXPECT_EQ(engine.registered, &s);
  ASSERT_FALSE(waits.empty());
  EXPECT_EQ(waits.front(), sync::STEP_S);
  // The loop goes round every millisecond, but now stands still, so the 5 s interval never runs
  // out and the first read stays the only one.
  EXPECT_EQ(engine.polls_of("Z"), 1);

  runner.cancel();
  s.stop();
  env.run(s.join());
  // s is a local object, so a pointer to it left in the engine would dangle once the test returns.
  EXPECT_EQ(engine.registered, nullptr);
  EXPECT_TRUE(BookSyncTestPeer(s).tasks()["Z"].done());
}

}  // namespace
}  // namespace executor::test
