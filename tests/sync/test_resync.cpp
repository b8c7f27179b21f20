// Operator resyncs and funds refreshes, their cooldowns, postback addresses
// and the feed texts: a BookSync over the real engine, accounts and store,
// with the broker faked on loopback and the monotonic clock in the test's
// hands.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "executor/server/sync_engine.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/sql/sql.h"
#include "executor/sync/callbacks.h"
#include "tests/support/engine_env.h"
#include "tests/support/engine_peer.h"
#include "tests/support/fake_broker.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_driver.h"
#include "tests/sync/stream_env.h"

namespace executor::test {
namespace test_resync {

// The detail column holds JSON as text, so it is parsed here and the tests compare members rather
// than exact formatting.
Json detail_of(const Row& row) { return loads(row["detail"].get<std::string>()); }

// The session is stamped on the same day as TODAY's session_day. live() gives an account both, and
// the tests then read its session as "valid". An account added with neither reads as "logged_out".
const Json SESSION = {{"access_token", "tok"}, {"_at", "2026-03-02T09:15:00.000+05:30"}};
const Json TODAY = {{"session_day", "2026-03-02"}};

// Records what the order sync reports; raises on demand.
class Reports : public SyncReporter {
 public:
  std::vector<Json> resyncs;
  std::vector<Json> refreshes;
  // Checked before anything is recorded, so a call that raises leaves no entry in resyncs or
  // refreshes.
  bool raise = false;

  // Notes for each ref only whether a book came with it, which is enough to tell a successful read
  // from a failed one. The result is returned with a mark added, so a test can tell whether
  // BookSync keeps the reporter's version or its own.
  boost::asio::awaitable<Json> resync(std::vector<std::string> refs, std::string resync_id, Json result,
                                      ResyncBooks books, bool hard) override {
    if (raise) throw std::runtime_error("the signal service went away");
    Json read = Json::object();
    for (const auto& [ref, book] : books) read[ref] = book.has_value();
    resyncs.push_back({{"refs", refs}, {"id", resync_id}, {"books", read}, {"hard", hard}});
    for (auto& [ref, rec] : result.items()) rec["sent"] = true;
    co_return result;
  }
  // Unlike resync(), this hands nothing back, so a reporter can observe a funds refresh but not
  // alter its result.
  boost::asio::awaitable<void> funds_refresh(std::string refresh_id, Json result) override {
    if (raise) throw std::runtime_error("the signal service went away");
    refreshes.push_back({{"id", refresh_id}, {"result", result}});
    co_return;
  }
};

// A test broker whose refusals carry the HTTP status, as real adapters' do.
class PlainDriver : public TestDriver {
 public:
  using TestDriver::TestDriver;
  // The status has to be in the text: the hard resync test expects exactly "Test broker: HTTP 401
  // Invalid token" as the profile error, and the session to be "expired" afterwards. A 200 goes to
  // the base parser as usual.
  brokers::TextMap parse_profile(const Response& resp) const override {
    if (resp.status != 200) throw brokers::BrokerError(label + ": HTTP " + std::to_string(resp.status) + " Invalid token");
    return TestDriver::parse_profile(resp);
  }
};

// Member order matters here. sync holds references to e, for_sync and the objects inside e, and
// its lambdas read now and on_pause through this, so all of those are declared before it and
// outlive it.
class Resync : public ::testing::Test {
 protected:
  // Sets the standing replies of a healthy broker with an empty book; a test overrides only the
  // path it is about. Two adapters are installed by name: "testbroker", whose feed is polled, and
  // "streamer", whose feed is a websocket. Accounts pick one through their broker column.
  Resync() {
    fake.on("GET", "/orders", Reply::json({{"data", Json::array()}}));
    fake.on("GET", "/positions", Reply::json({{"data", Json::array()}}));
    fake.on("GET", "/funds", Reply::json({{"available", 100}, {"used", 5}, {"total", 105}}));
    fake.on("GET", "/profile", Reply::json({{"data", {{"client_code", "C1"}, {"name", "Amy"}}}}));
    auto d = std::make_unique<PlainDriver>("testbroker", "Test broker", fake.origin());
    brokers::install_driver("testbroker", std::move(d));
    auto s = std::make_unique<StreamDriver>(fake.origin());
    brokers::install_driver("streamer", std::move(s));
    // Puts fake_stream in place of the real stream task, so no websocket is opened. The ref is
    // passed by value because the coroutine keeps using it after this call has returned.
    inside.set_stream_task([this](std::string ref) { return fake_stream(std::move(ref)); });
  }
  // Coroutines started by sync use this fixture's members, and a fake stream sleeps for an hour.
  // They are therefore stopped and waited for here, in the destructor body, while every member
  // still exists.
  ~Resync() override {
    sync.stop();
    e.run(sync.join());
  }

  TempDir dir;
  FakeBroker fake{dir.path(), false};
  EngineEnv e;
  EngineForSync for_sync{e.engine};
  // Monotonic seconds as BookSync sees them. Only pause() moves the value, so cooldown ends and
  // stream waits can be compared exactly. It is separate from e.clock, which supplies the date and
  // time of day.
  double now = 1000.0;
  // Called at every pause of the order sync, after the clock has moved.
  std::function<void()> on_pause;
  // The last two arguments replace time itself: one reads now, the other advances it in place of
  // sleeping. A wait of 8 s in the order sync therefore takes almost no real time.
  BookSync sync{for_sync,
                e.acc_env.sync_accounts,
                e.settings,
                e.store,
                e.clock,
                e.acc_env.io.get_executor(),
                [this] { return now; },
                [this](double s) { return pause(s); }};
  BookSyncTestPeer inside{sync};

  // The order counts: the clock moves first, so on_pause sees the time at which the pause ends,
  // and whatever the hook changes is in place before BookSync looks again. The zero sleep then
  // yields, letting other coroutines such as the scheduler run between two checks.
  boost::asio::awaitable<void> pause(double s) {
    now += s;
    if (on_pause) on_pause();
    co_await net::sleep_for(0);
  }
  // A stream that opens and stays "connecting" until the test says otherwise.
  boost::asio::awaitable<void> fake_stream(std::string ref) {
    inside.set(ref, "connecting");
    // This is real time, not the test clock, so in practice the task ends by being cancelled and
    // not by returning.
    co_await net::sleep_for(3600);
  }

  // The scheduler as the server runs it beside a resync, on real time.
  boost::asio::awaitable<void> scheduler_on_real_time() {
    // The loop has no exit of its own; whoever spawns it has to cancel it.
    for (;;) {
      sync.step();
      co_await net::sleep_for(0.0005);
    }
  }
  // Adds a logged-in account. The extra columns are merged last, so they can override the session
  // day as well as add to it, as in {"enabled", 0} or {"draft", 1}.
  void live(const std::string& ref, const std::string& broker = "testbroker", const Json& extra = Json::object()) {
    Json cols = TODAY;
    cols.update(extra);
    e.acc_env.add(ref, broker, Json::object(), SESSION, cols);
  }
  // Runs the whole resync before returning, with "ui:amy" as the requester that later appears
  // under "by". start_resync(), by contrast, leaves the work in the background.
  Json resync(std::vector<std::string> refs, bool hard = false, const std::string& id = "r1") {
    return e.run(sync.full_resync(std::move(refs), id, "ui:amy", hard));
  }
  // Oldest row first, so front() is the earliest journal entry of that kind and back() the latest.
  std::vector<Row> journal(const std::string& kind) {
    return e.store.sql().q("SELECT status, detail, platform FROM traffic WHERE kind=? ORDER BY id", {kind});
  }
  // Counts since the fixture was built. A test that loops over cases has to compare with a count
  // taken beforehand.
  int requests(const std::string& path) {
    int n = 0;
    for (const auto& r : fake.requests()) n += r.path() == path;
    return n;
  }
  std::string session_status(const std::string& ref) {
    return e.acc_env.sessions.session_info(*e.acc_env.rows.get(ref))["status"];
  }
};

// GHOST stands between two good accounts to show that a missing one is recorded and the walk goes
// on to P.
TEST_F(Resync, ReadsEachAccountInTurnAndCountsAMissingOneAsFailed) {
  live("L");
  e.add_paper("P");
  const Json results = resync({"L", "GHOST", "P"});

  EXPECT_EQ(results, (Json{{"L", {{"ok", true}}}, {"GHOST", {{"ok", false}, {"error", "account missing"}}},
                           {"P", {{"ok", true}}}}));
  // One request for two accounts that succeeded: P is simulated and asks the broker for nothing.
  EXPECT_EQ(requests("/orders"), 1);
  EXPECT_EQ(requests("/funds"), 1);
  EXPECT_EQ(requests("/profile"), 0) << "a plain resync reads no profile";
  const auto rows = journal("resync");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["status"], "started");
  EXPECT_EQ(rows[0]["platform"], "");
  EXPECT_EQ(detail_of(rows[0]), (Json{{"id", "r1"}, {"accounts", {"L", "GHOST", "P"}}, {"by", "ui:amy"}}))
      << "no \"hard\" member on a plain resync";
  EXPECT_EQ(rows[1]["status"], "done");
  // The tally comes from the three results: L and P make ok 2, GHOST makes failed 1.
  EXPECT_EQ(detail_of(rows[1]), (Json{{"id", "r1"}, {"ok", 2}, {"failed", 1}}));
  ASSERT_TRUE(sync.resync_last());
  EXPECT_EQ((*sync.resync_last())["id"], "r1");
  EXPECT_EQ((*sync.resync_last())["by"], "ui:amy");
  EXPECT_EQ((*sync.resync_last())["accounts"], results);
  EXPECT_FALSE(sync.resync_running());
  // Books are held only while a resync needs them; none may stay behind once it has finished.
  EXPECT_TRUE(inside.books().empty());
}

// The two reads of an account are independent: a 502 on the orders makes the account's result a
// failure, yet its funds are requested all the same.
TEST_F(Resync, AFailedBookReadKeepsTheEnginesErrorAndTheFundsAreStillRead) {
  live("L");
  e.acc_env.add("OUT", "testbroker");  // not logged in: its funds read fails too
  fake.on("GET", "/orders", Reply::json({{"message", "gateway down"}}, 502));
  const Json results = resync({"L", "OUT"});

  ASSERT_FALSE(results["L"]["ok"].get<bool>());
  // Compared with the engine's own record rather than a fixed text, so the wording can change in
  // one place. If the engine had recorded no error, "?" would make the comparison fail.
  EXPECT_EQ(results["L"]["error"], test::OrderTrackingPeer(e.engine).book_reads()["L"].error.value_or("?"));
  EXPECT_FALSE(results["L"].contains("funds_error")) << "a failed funds read stays in the funds check";
  EXPECT_EQ(requests("/funds"), 1);
  EXPECT_FALSE(results["OUT"]["ok"].get<bool>());
  // With no login the funds read fails too, and that failure must not add a member to the resync
  // record.
  EXPECT_FALSE(results["OUT"].contains("funds_error"));
  EXPECT_EQ(detail_of(journal("resync").back()), (Json{{"id", "r1"}, {"ok", 0}, {"failed", 2}}));
}

// A refusal counts only against a login that exists. With a session, a 401 on the profile turns it
// from "valid" to "expired" and keeps the error. Without one, no profile is requested, so the same
// 401 reply is never met and the account stays "logged_out".
TEST_F(Resync, AHardResyncReadsLiveProfilesAndEndsALoginTheBrokerRefused) {
  struct Case {
    const char* name;
    Reply profile;
    bool session;
    Json profile_error;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"profile read", Reply::json({{"data", {{"client_code", "C1"}}}}), true, nullptr, "valid"},
      {"refused with 401", Reply::json({{"message", "no"}}, 401), true, "Test broker: HTTP 401 Invalid token", "expired"},
      {"no session to end", Reply::json({{"message", "no"}}, 401), false, nullptr, "logged_out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.on("GET", "/profile", c.profile);
    if (c.session)
      live("L");
    else
      e.acc_env.add("L", "testbroker");
    const int before = requests("/profile");
    const Json rec = resync({"L"}, true)["L"];
    EXPECT_EQ(requests("/profile") - before, c.session ? 1 : 0) << "only a live login's profile is read";
    // A record without the member yields null here, so a single comparison covers both the cases
    // with an error and those without.
    EXPECT_EQ(rec.value("profile_error", Json()), c.profile_error);
    EXPECT_EQ(rec["session"], c.after);
    // The same in all three cases: a polled feed counts as connected even when the session has
    // expired or there was none.
    EXPECT_EQ(rec["feed"], (Json{{"kind", "polling"}, {"connected", true}, {"detail", nullptr}}));
    // Each case adds an account called L again, so the earlier one has to go first.
    e.store.sql().x("DELETE FROM accounts");
  }
}

TEST_F(Resync, AHardResyncOfThePaperAccountReadsNoProfileButKeepsSessionAndFeed) {
  e.add_paper("P");
  const Json results = resync({"P", "GHOST"}, true);
  EXPECT_EQ(requests("/profile"), 0);
  EXPECT_EQ(results["P"], (Json{{"ok", true},
                                {"session", "valid"},
                                {"feed", {{"kind", "polling"}, {"connected", true}, {"detail", "simulated (paper)"}}}}));
  // Hard or not, a missing account's record has just these two members, so a reader must not count
  // on session and feed being present.
  EXPECT_EQ(results["GHOST"], (Json{{"ok", false}, {"error", "account missing"}})) << "no session or feed";
  EXPECT_EQ(detail_of(journal("resync").front())["hard"], true);
}

// The wait is measured on the test clock, and the three cases mark its bounds: it ends at the
// first check that finds the stream connected (2 s), gives up after 8 s, and is skipped when the
// account is logged out and no stream will start.
TEST_F(Resync, AHardResyncWaitsForItsReopenedStreamsFromTheEndOfTheReads) {
  struct Case {
    const char* name;
    bool logged_in;
    std::optional<double> connects_after;
    double waited;
  };
  const std::vector<Case> cases = {
      {"connects after 2 s: the next check ends the wait", true, 2.0, 2.0},
      {"never connects", true, std::nullopt, 8.0},
      {"not restarted (logged out)", false, std::nullopt, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.logged_in)
      live("S", "streamer");
    else
      e.acc_env.add("S", "streamer");
    // The resync and the scheduler run side by side, as the reopened stream is started by the
    // scheduler's steps and not by the resync waiting for it.
    auto scheduler = net::spawn(e.acc_env.io.get_executor(), scheduler_on_real_time());
    std::optional<double> reads_end;
    on_pause = [&] {
      // The hook first runs after one step has already been added to the clock. Taking that step
      // off again gives the moment the reads ended, which is where the 2 s and 8 s are counted
      // from.
      if (!reads_end) reads_end = now - sync::STEP_S;
      // The stream turns "connected" within the pause that brings the elapsed time to 2 s, so the
      // check right after that pause sees it and the total is 2 s, not one step more.
      if (c.connects_after && now - *reads_end >= *c.connects_after) inside.set("S", "connected");
    };
    const double start = now;
    const Json rec = resync({"S"}, true)["S"];
    EXPECT_DOUBLE_EQ(now - start, c.waited);
    EXPECT_EQ(rec["feed"]["kind"], "websocket");
    // The reopening is journalled in every case, including the logged-out one where nothing is
    // waited for.
    EXPECT_EQ(journal("stream").back()["status"], "reopen");
    // Cancelled before sync is stopped, so that no further step runs during the clean-up below.
    scheduler.cancel();
    // The hook refers to reads_end and c, which end with this pass of the loop, while on_pause
    // belongs to the fixture and would still be called at a later pause.
    on_pause = nullptr;
    sync.stop();
    e.run(sync.join());
    // Clears what the stream of S left behind, so the next case doesn't begin with an account that
    // already looks connected or has a task.
    inside.streams().clear();
    inside.tasks().clear();
    e.store.sql().x("DELETE FROM accounts");
  }
}

TEST_F(Resync, TheReporterGetsTheBooksAndItsResultsAreKept) {
  Reports reports;
  sync.set_reporter(&reports);
  live("L");
  // This reply is used once; afterwards the standing one from the fixture applies again. That is
  // why the first resync of L fails and the second, "r2", succeeds.
  fake.then("GET", "/orders", Reply::json({{"message", "busy"}}, 503));
  const Json results = resync({"GHOST", "L"});
  ASSERT_EQ(reports.resyncs.size(), 1u);
  // Each ref asked for has an entry in the books, even one that is missing or failed to read. The
  // entry is just empty, so a reporter has to check before using it.
  EXPECT_EQ(reports.resyncs[0], (Json{{"refs", {"GHOST", "L"}},
                                      {"id", "r1"},
                                      {"books", {{"GHOST", false}, {"L", false}}},
                                      {"hard", false}}));
  // The "sent" mark is put on by the reporter, so seeing it here and in resync_last() shows that
  // the reporter's returned result replaces the one passed in.
  EXPECT_EQ(results["L"]["sent"], true);
  EXPECT_EQ((*sync.resync_last())["accounts"], results);

  resync({"L"}, false, "r2");
  EXPECT_EQ(reports.resyncs[1]["books"], (Json{{"L", true}})) << "a successful read hands its book over";
}

// The reporter is called after the reads and before the resync is recorded as finished. When it
// raises, the running mark and the books must still be cleared, or later requests would be told to
// wait for a resync that is over.
TEST_F(Resync, AReporterThatRaisesLeavesNothingHalfDone) {
  Reports reports;
  sync.set_reporter(&reports);
  live("L");
  // A good resync first, so there is an earlier result that the broken one could wrongly
  // overwrite.
  resync({"L"}, false, "before");
  reports.raise = true;
  LogCapture log;
  sync.start_resync({"L"}, "broken", "ui:amy");
  // Already true before the loop has run the task: the id is registered by start_resync() itself.
  EXPECT_EQ(sync.resync_running(), "broken");
  e.run(net::sleep_for(0));
  // The task runs only while e.run() drives the loop, so it is driven in short turns of 10 ms, up
  // to 500 of them, about 5 s in all, before the test gives up.
  for (int i = 0; i < 500 && sync.resync_running(); ++i) e.run(net::sleep_for(0.01));

  EXPECT_FALSE(sync.resync_running());
  EXPECT_TRUE(inside.books().empty());
  EXPECT_EQ((*sync.resync_last())["id"], "before");
  const auto rows = journal("resync");
  // No "done" row follows. In the journal, a resync that broke off shows as a "started" row
  // without its counterpart.
  EXPECT_EQ(rows.back()["status"], "started");
  EXPECT_EQ(detail_of(rows.back())["id"], "broken");
  EXPECT_EQ(log.messages("WARNING", "executor.sync"),
            std::vector<std::string>{"resync broken: the signal service went away"});
}

TEST_F(Resync, AnEmptyResyncStillReportsAndJournals) {
  Reports reports;
  sync.set_reporter(&reports);
  // Hard, yet with no accounts there is no stream to wait for, so the clock must not move. The
  // reporter, the journal and resync_last() are served as for any other resync.
  EXPECT_EQ(resync({}, true), Json::object());
  EXPECT_EQ(reports.resyncs.at(0)["books"], Json::object());
  EXPECT_EQ(now, 1000.0) << "nothing reopened, nothing waited for";
  EXPECT_EQ((*sync.resync_last())["accounts"], Json::object());
  EXPECT_EQ(detail_of(journal("resync").back()), (Json{{"id", "r1"}, {"ok", 0}, {"failed", 0}}));
}

TEST_F(Resync, ScopeIsEveryEnabledAccountThatIsNotADraft) {
  e.add_paper("P");
  live("A");
  live("OFF", "testbroker", {{"enabled", 0}});
  live("D", "testbroker", {{"draft", 1}});
  // P comes first because it was added first; the names are not sorted.
  EXPECT_EQ(sync.resync_scope(), (std::vector<std::string>{"P", "A"}));
  EXPECT_EQ(sync.resync_scope(""), (std::vector<std::string>{"P", "A"})) << "empty means all";
  EXPECT_EQ(sync.resync_scope("A"), std::vector<std::string>{"A"});
  // Naming an account doesn't override the rule: a switched-off, draft or unknown one gives an
  // empty scope rather than an error.
  for (const char* ref : {"OFF", "D", "GHOST"}) EXPECT_TRUE(sync.resync_scope(ref).empty()) << ref;
}

// The answer is the longest wait that applies. A "*" cooldown holds every request, and an
// account's own holds only requests for that account. A running resync adds 5 s if it shares an
// account with the request, and a request for all overlaps with any that has accounts. So with A
// cooling for 30 s and also running, asking for A gives 30, not 5.
TEST_F(Resync, CooldownAndBusyWaits) {
  using Running = std::vector<std::pair<std::string, std::vector<std::string>>>;
  struct Case {
    const char* name;
    // Fractions are rounded up to whole seconds, so 0.002 s left gives 1, but a remainder as tiny
    // as 0.0004 s counts as over and gives 0.
    std::map<std::string, double> until;  // seconds left per scope
    Running running;
    std::optional<std::string> ask;
    int wait;
  };
  const std::vector<Case> cases = {
      {"all cooling, ask all", {{"*", 60}}, {}, std::nullopt, 60},
      {"all cooling, ask one", {{"*", 60}}, {}, "A", 60},
      {"one cooling, ask it", {{"A", 60}}, {}, "A", 60},
      {"one cooling, ask another", {{"A", 60}}, {}, "B", 0},
      {"one cooling, ask all", {{"A", 60}}, {}, std::nullopt, 0},
      {"one running, ask all", {{"A", 60}}, {{"r", {"A"}}}, std::nullopt, 5},
      {"A and B running, ask A", {}, {{"r", {"A", "B"}}}, "A", 5},
      {"A and B running, ask C", {}, {{"r", {"A", "B"}}}, "C", 0},
      {"running, cooling longer", {{"A", 30}}, {{"r", {"A"}}}, "A", 30},
      {"0.0004 s left", {{"*", 0.0004}}, {}, std::nullopt, 0},
      {"0.002 s left", {{"*", 0.002}}, {}, std::nullopt, 1},
      {"59.9995 s left", {{"*", 59.9995}}, {}, std::nullopt, 60},
      {"empty ref is all", {{"*", 10}}, {}, "", 10},
  };
  for (const auto& c : cases) {
    inside.resync_until().clear();
    // The map holds end times, not durations: 60 s left is stored as 1060 while the test clock
    // stands at 1000.
    for (const auto& [scope, left] : c.until) inside.resync_until()[scope] = now + left;
    inside.running() = c.running;
    EXPECT_EQ(sync.resync_wait(c.ask), c.wait) << c.name;
  }
}

TEST_F(Resync, FundsRefreshWaits) {
  struct Case {
    const char* name;
    std::map<std::string, double> until;
    std::optional<std::string> ask;
    int wait;
  };
  const std::vector<Case> cases = {
      {"3 s left", {{"*", 3.0}}, std::nullopt, 4},
      {"0.5 s left", {{"*", 0.5}}, std::nullopt, 1},
      {"9.2 s left", {{"*", 9.2}}, "A", 10},
      {"ended", {{"*", -0.1}}, std::nullopt, 0},
      {"one account's doesn't hold all", {{"A", 9.0}}, std::nullopt, 0},
      {"one account's holds it", {{"A", 9.0}}, "A", 10},
  };
  for (const auto& c : cases) {
    inside.funds_until().clear();
    for (const auto& [scope, left] : c.until) inside.funds_until()[scope] = now + left;
    EXPECT_EQ(sync.funds_refresh_wait(c.ask), c.wait) << c.name;
  }
}

// Nothing here runs the loop, so whatever is checked was set by the start calls themselves. Were
// the cooldown set by the task instead, a second request arriving before its first turn would slip
// through.
TEST_F(Resync, StartsSetTheirScopesCooldownBeforeTheyRun) {
  sync.start_resync({"A"}, "one", "", "A");
  sync.start_resync({"A", "B"}, "all", "");
  EXPECT_EQ(sync.resync_running(), "one") << "the earliest started";
  // The key comes from the scope argument and not from the refs: "one" names A, while "all" gives
  // no scope and so falls under "*". Both end at 1000 + 60.
  EXPECT_EQ(inside.resync_until(), (std::map<std::string, double>{{"*", now + 60}, {"A", now + 60}}));
  sync.start_funds_refresh({"A"}, "f1", "", "");
  // An empty scope also means "*", even though the refs name only A. The funds cooldown is 10 s
  // and has its own map, apart from the resync one.
  EXPECT_EQ(inside.funds_until(), (std::map<std::string, double>{{"*", now + 10}}));
}

TEST_F(Resync, FundsRefreshGivesResultsInRequestOrder) {
  Reports reports;
  sync.set_reporter(&reports);
  live("L");
  e.add_paper("P");
  // Leaves figures on record for L, so the failing read further down has something earlier to
  // return.
  e.run(e.acc_env.reads.funds("L"));  // an earlier good read
  // Long enough that the full error would exceed 200 characters, which shows that it is cut to
  // that length.
  const std::string why(220, 'x');
  fake.then("GET", "/funds", Reply::json({{"message", why}}, 500));
  const Json result = e.run(sync.funds_refresh({"L", "GHOST", "P"}, "f1", "svc"));

  ASSERT_EQ(result.size(), 3u);
  // Sorted keys would put GHOST first; L in front shows that the request's order is kept.
  EXPECT_EQ(result.begin().key(), "L");
  const Json& l = result["L"];
  EXPECT_FALSE(l["ok"].get<bool>());
  EXPECT_EQ(l["error"].get<std::string>().size(), 200u);
  EXPECT_TRUE(l["error"].get<std::string>().starts_with("Test broker: funds check failed: HTTP 500: xxx"));
  EXPECT_EQ(l["funds"]["available"], "100") << "the last figures come with the failure";
  EXPECT_TRUE(l["funds_at"].is_string());
  EXPECT_EQ(result["GHOST"], (Json{{"ok", false}, {"error", "account missing"}}));
  EXPECT_TRUE(result["P"]["ok"].get<bool>());
  EXPECT_TRUE(result["P"].contains("funds"));
  // A failed read is stamped just like a good one, so the stamp tells when the funds were last
  // tried. An account that doesn't exist gets none.
  EXPECT_EQ(inside.funds_at()["L"], now);
  EXPECT_EQ(inside.funds_at()["P"], now);
  EXPECT_FALSE(inside.funds_at().contains("GHOST"));
  ASSERT_EQ(reports.refreshes.size(), 1u);
  EXPECT_EQ(reports.refreshes[0]["result"], result);
  EXPECT_EQ((*sync.funds_last())["by"], "svc");
  const auto rows = journal("funds refresh");
  // A funds refresh writes a single row when it is finished; there is no "started" row as for a
  // resync.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "done");
  EXPECT_EQ(detail_of(rows[0]), (Json{{"id", "f1"}, {"by", "svc"}, {"ok", 1}, {"failed", 2}}));
}

// Here a raising reporter costs only a warning: the "done" row is still written, whereas a resync
// with the same failure gets none.
TEST_F(Resync, AFailedFundsReportIsLoggedAndTheRefreshStillCompletes) {
  Reports reports;
  reports.raise = true;
  sync.set_reporter(&reports);
  e.add_paper("P");
  LogCapture log;
  const Json result = e.run(sync.funds_refresh({"P", "P"}, "f2"));
  // The result is keyed by ref, so P listed twice leaves one entry, while the journal tally counts
  // both reads.
  EXPECT_EQ(result.size(), 1u);
  EXPECT_EQ(log.messages("WARNING", "executor.sync"),
            std::vector<std::string>{"funds refresh report: the signal service went away"});
  EXPECT_EQ(detail_of(journal("funds refresh").at(0)), (Json{{"id", "f2"}, {"by", ""}, {"ok", 2}, {"failed", 0}}))
      << "a ref listed twice counts twice";
}

// ---- postbacks

TEST_F(Resync, PostbackSecretsAreMadeOnceAndRenewedOnlyWhenDeleted) {
  // The secret is 24 characters from the URL-safe alphabet, so it can stand in a path without
  // escaping.
  const std::regex shape("/postback/zerodha/[A-Za-z0-9_-]{24}");
  const std::string first = sync.postback_path("zerodha");
  EXPECT_TRUE(std::regex_match(first, shape)) << first;
  EXPECT_EQ(sync.postback_path("zerodha"), first);
  // "/postback/zerodha/" is 18 characters long, so the rest is the secret alone; for
  // "/postback/fyers/" below it is 16.
  EXPECT_EQ(e.store.kv().get("postback:broker:zerodha"), first.substr(18));
  EXPECT_NE(sync.postback_path("fyers").substr(16), first.substr(18));
  const std::string own = sync.postback_secret("Z1");
  EXPECT_EQ(own.size(), 24u);
  EXPECT_NE(own, first.substr(18));

  // Renewing the address: the web layer deletes the broker's and its accounts' secrets.
  e.store.sql().x("DELETE FROM kv WHERE k IN ('postback:broker:zerodha', 'postback:Z1')");
  // The store was changed behind BookSync's back, so a new address here means the secret is looked
  // up in the store on each call. A copy kept in memory would go on giving out the deleted one.
  const std::string renewed = sync.postback_path("zerodha");
  EXPECT_TRUE(std::regex_match(renewed, shape));
  EXPECT_NE(renewed, first);
  EXPECT_NE(sync.postback_secret("Z1"), own);

  // A stored value that can't serve as a secret, such as null or the number 42, is treated as if
  // there were none, and a fresh one is made.
  for (const Json& stored : {Json(""), Json(nullptr), Json(42)}) {
    e.store.kv().put("postback:broker:odd", stored);
    EXPECT_TRUE(std::regex_match(sync.postback_path("odd"), std::regex("/postback/odd/[A-Za-z0-9_-]{24}")))
        << stored.dump();
  }
}

// A secret is good for one kind of callback and one owner, where a broker and an account are
// different owners even if their names are equal. A match has to agree on all of these.
TEST_F(Resync, TheTwoKindsOfCallbackSecretsAreKeptApart) {
  CallbackSecrets secrets(e.store);
  const std::string postback = secrets.of_broker(Callback::postback, "zerodha");
  const std::string notifier = secrets.of_broker(Callback::notifier, "zerodha");
  const std::string own = secrets.of_account(Callback::notifier, "Z1");
  EXPECT_NE(postback, notifier);
  EXPECT_TRUE(secrets.broker_matches(Callback::postback, "zerodha", postback));
  EXPECT_FALSE(secrets.broker_matches(Callback::notifier, "zerodha", postback));
  EXPECT_FALSE(secrets.account_matches(Callback::notifier, "zerodha", notifier)) << "a broker's is no account's";
  EXPECT_FALSE(secrets.account_matches(Callback::postback, "Z1", own));
  // A new postback address leaves the notifier addresses as they were.
  secrets.forget(Callback::postback, "zerodha", {"Z1"});
  EXPECT_FALSE(secrets.broker_matches(Callback::postback, "zerodha", postback));
  EXPECT_TRUE(secrets.broker_matches(Callback::notifier, "zerodha", notifier));
  EXPECT_TRUE(secrets.account_matches(Callback::notifier, "Z1", own));
  // After being forgotten, the next request makes a new secret and doesn't bring the old one back.
  EXPECT_NE(secrets.of_broker(Callback::postback, "zerodha"), postback);
}

TEST_F(Resync, PushedCountsStampsAndNudges) {
  sync.pushed("Z", "COMPLETE");
  sync.pushed("Z");
  // This is a copy taken after two pushes; the later ones don't change it.
  Json t = inside.postbacks()["Z"];
  EXPECT_EQ(t["count"], 2);
  EXPECT_EQ(t["last_status"], "COMPLETE") << "an empty status keeps the earlier one";
  // The time is also written to the store, where the feed finds it even when the tally in memory
  // is empty.
  EXPECT_EQ(e.store.kv().get("postback_seen:Z"), t["last_at"]);
  sync.pushed("Z", std::string(35, 'S'));
  // The status comes from outside and can have any length; only its first 20 characters are kept,
  // here 20 of 35.
  EXPECT_EQ(inside.postbacks()["Z"]["last_status"], std::string(20, 'S'));
  sync.pushed("Y");
  EXPECT_FALSE(inside.postbacks()["Y"].contains("last_status"));
  EXPECT_TRUE(inside.nudged().contains("Z"));
}

// Uses the environment whose engine counts its polls, as these tests are about how many reads the
// scheduler makes and not about what they return.
class Postbacks : public ::testing::Test, public SyncEnv {};

TEST_F(Postbacks, ThreeBeforeAStepGiveOneRead) {
  env.add("OUT", "zerodha");  // logged out: read only when asked
  // Lets the scheduler take its first step before any push, so the single poll counted below comes
  // from the pushes.
  step();
  for (int i = 0; i < 3; ++i) sync.pushed("OUT", "open");
  step();
  // A second step finds nothing left to do: the first one used up the request, however many pushes
  // had made it.
  step();
  EXPECT_EQ(engine.polls_of("OUT"), 1);
}

// Fixes the order inside pushed(): the tally and the request for a read come before the store
// write. The other way round, a failing store would also lose the read, and the order change would
// wait for the next regular poll.
TEST_F(Resync, APushedWhoseStoreWriteFailsHasStillAskedForTheRead) {
  e.store.sql().x("DROP TABLE kv");
  EXPECT_ANY_THROW(sync.pushed("Z", "COMPLETE"));
  EXPECT_TRUE(inside.nudged().contains("Z"));
  EXPECT_EQ(inside.postbacks()["Z"]["count"], 1);
}

// ---- feed status

TestDriver& postback_driver(const std::string& name, const std::string& origin, bool stream) {
  // The reference is to the driver already installed, so the members set below take effect for
  // accounts of this broker at once.
  TestDriver& d = install_test_driver(name, "Postback broker", origin);
  d.postback = true;
  d.postback_where = "Apps > Postback URL";
  d.postback_needed = "Paste the postback address in the broker's app settings.";
  d.has_stream = stream;
  return d;
}

// Each case sets up account X, then compares only the members it lists, so the tables show what
// matters for that state. The label follows the actual sync pace: slower while the stream is
// connected, back to the default without it, slower again while reads fail.
TEST_F(Resync, StatusLabelsAndFeedTexts) {
  postback_driver("pbonly", fake.origin(), false);
  postback_driver("pbstream", fake.origin(), true);
  struct Case {
    const char* name;
    std::function<void()> setup;
    Json status;  // the members checked
    Json feed;
  };
  const std::string dflt = "Syncs every 1 s while an order is pending, otherwise every 5 s in market hours";
  const std::vector<Case> cases = {
      {"paper", [&] { e.add_paper("X"); },
       {{"kind", "paper"}, {"label", "Simulated; pending orders checked every 1 s"}},
       {{"kind", "polling"}, {"connected", true}, {"detail", "simulated (paper)"}, {"poll_active_s", 1.0},
        {"poll_idle_s", 5.0}, {"last_event_at", nullptr}}},
      {"due to connect", [&] { live("X", "streamer"); },
       {{"websocket", true}, {"status", "connecting"}, {"reason", ""}, {"label", dflt}},
       {{"kind", "websocket"}, {"connected", false}, {"detail", "connecting"}}},
      {"outside the window",
       [&] {
         live("X", "streamer");
         // Moves the time of day past the end of the stream window at 15:45; the clean-up after
         // each case puts it back to 10:00.
         e.set_local(2026, 3, 2, 18, 0);
       },
       {{"status", "off"}, {"reason", "connects in market hours"}},
       {{"kind", "websocket"}, {"detail", "outside stream hours 09:00-15:45"}}},
      {"logged out", [&] { e.acc_env.add("X", "streamer"); },
       {{"status", "off"}, {"reason", "log in to connect"}}, {{"detail", "log in to connect"}}},
      {"switched off", [&] { live("X", "streamer", {{"enabled", 0}}); },
       {{"status", "off"}, {"reason", "account switched off"}}, {{"detail", "account switched off"}}},
      {"connected",
       [&] {
         live("X", "streamer");
         inside.streams()["X"] = {{"status", "connected"}, {"reason", ""}, {"last_event_at", "T1"}};
       },
       {{"label", "Live updates from the broker; book also checked every 30 s (5 s while an order is pending)"}},
       {{"kind", "websocket"}, {"connected", true}, {"detail", nullptr}, {"last_event_at", "T1"}}},
      {"connected, idle 45",
       [&] {
         // The risk column holds JSON as text. An idle_s of 45 replaces both figures in the
         // connected label, which are 30 s and 5 s by default.
         live("X", "streamer", {{"risk", R"({"sync": {"idle_s": 45}})"}});
         inside.streams()["X"] = {{"status", "connected"}};
       },
       {{"custom", true},
        {"label", "Live updates from the broker; book also checked every 45 s (45 s while an order is pending)"}},
       {{"poll_idle_s", 45.0}}},
      {"connected in doubt",
       [&] {
         live("X", "streamer");
         inside.streams()["X"] = {{"status", "connected"}};
         // Doubt doesn't change the connection state: the feed still says connected, and only the
         // pace goes back to 5 s and 1 s.
         inside.doubt().insert("X");
       },
       {{"label",
         "The broker's websocket isn't answering: book checked every 5 s until it does (1 s while an order is pending)"}},
       {{"connected", true}}},
      {"reads failing",
       [&] {
         live("X", "streamer");
         inside.streams()["X"] = {{"status", "down"}, {"reason", "closed by the broker; retrying in 5 s"}};
         // Written straight into the engine's record, as if its latest read had failed. This
         // outranks the stream's state in the label, while the feed's detail still explains the
         // stream.
         test::OrderTrackingPeer(e.engine).book_reads()["X"] = BookRead{false, "T0", std::string("HTTP 502")};
       },
       {{"label", "Book reads are failing: checked every 60 s until they work (every 1 s while an order is pending)"},
        {"last_read", {{"ok", false}, {"at", "T0"}, {"error", "HTTP 502"}}}},
       {{"detail", "reconnecting: closed by the broker; retrying in 5 s"}}},
      {"no stream, no postback", [&] { live("X"); },
       {{"websocket", false}, {"status", "none"}, {"label", dflt}, {"last_read", nullptr}},
       {{"kind", "polling"}, {"connected", true}, {"detail", nullptr}}},
      {"websocket refused",
       [&] {
         live("X", "streamer");
         // Without postbacks to fall back on, this reason is passed on as the feed's detail. In
         // the postback cases further down, the status leaves its reason blank.
         inside.streams()["X"] = {{"status", "unavailable"},
                                  {"reason", "the broker didn't allow its websocket; polling instead"}};
       },
       {{"status", "unavailable"}, {"label", dflt}},
       {{"kind", "polling"}, {"connected", true}, {"detail", "the broker didn't allow its websocket; polling instead"}}},
      {"postbacks only, none yet", [&] { live("X", "pbonly"); },
       {{"status", "none"}},
       {{"kind", "postback"}, {"connected", false}, {"last_event_at", nullptr},
        {"detail", "no postback received from the broker yet; checking the order book every 1.0 s while an order is open"}}},
      {"postbacks only, one came",
       [&] {
         live("X", "pbonly");
         // One received postback is what turns the feed to connected; until then, nothing shows
         // that the broker has the address.
         sync.pushed("X", "COMPLETE");
       },
       {{"status", "none"}},
       {{"kind", "postback"}, {"connected", true}, {"detail", nullptr}}},
      {"websocket refused, postbacks",
       [&] {
         live("X", "pbstream");
         inside.streams()["X"] = {{"status", "unavailable"}, {"reason", "refused; polling instead"}};
       },
       {{"status", "unavailable"}, {"reason", ""}, {"label", dflt}},
       {{"kind", "postback"}, {"connected", false}}},
      {"websocket refused, a postback seen",
       [&] {
         live("X", "pbstream");
         inside.streams()["X"] = {{"status", "unavailable"}, {"reason", "refused; polling instead"}};
         // Only the store knows of this postback, as after a restart with an empty tally, and that
         // is enough for the feed to count as connected.
         e.store.kv().put("postback_seen:X", "T2");
       },
       {{"label", "Order updates by postback; book also checked every 1 s while an order is pending, otherwise every 5 s"}},
       {{"kind", "postback"}, {"connected", true}, {"detail", "no websocket for this login; postback + polling"},
        {"last_event_at", "T2"}}},
      {"off with the no-websocket mark",
       [&] {
         live("X", "pbstream", {{"enabled", 0}});
         // The stored mark alone makes the websocket "unavailable", without any stream record and
         // before the account being switched off is considered.
         e.store.kv().put("nows:X", "T3");
       },
       {{"status", "unavailable"}, {"reason", ""}}, {{"kind", "postback"}}},
      {"no adapter loaded", [&] { live("X", "nosuchbroker"); },
       {{"kind", "broker"}, {"websocket", false}, {"status", "none"}},
       {{"kind", "polling"}, {"connected", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    const Json s = sync.status("X");
    // A member that is missing compares as "<absent>", so it can't pass for one that is present
    // and null, which several cases expect.
    for (const auto& [k, v] : c.status.items()) EXPECT_EQ(s.value(k, Json("<absent>")), v) << k;
    const auto f = sync.feed("X");
    ASSERT_TRUE(f);
    for (const auto& [k, v] : c.feed.items()) EXPECT_EQ(f->value(k, Json("<absent>")), v) << k;
    // Each feed has the same seven members whatever its kind: kind, connected, detail, the two
    // poll intervals, last_event_at and since.
    EXPECT_EQ(f->size(), 7u);
    // The cases share one fixture and one ref, so everything a setup may have touched is put back:
    // the account, the stored marks, the clock and the records in memory.
    e.store.sql().x("DELETE FROM accounts");
    e.store.sql().x("DELETE FROM kv WHERE k LIKE 'postback_seen:%' OR k LIKE 'nows:%'");
    e.set_local(2026, 3, 2, 10, 0);
    test::OrderTrackingPeer(e.engine).book_reads().clear();
    inside.streams().clear();
    inside.doubt().clear();
    inside.postbacks().clear();
  }
}

TEST_F(Resync, ThePostbackBlockShowsTheAddressAndTallyAndWhyItIsNeeded) {
  postback_driver("pbstream", fake.origin(), true);
  live("X", "pbstream");
  sync.pushed("X", "OPEN");
  e.store.kv().put("postback_old:X", "T0");
  // With the websocket refused, postbacks are the quickest news left, which is what brings in
  // "needed" and "why". Once the stream is connected, as below, "needed" is gone again.
  inside.streams()["X"] = {{"status", "unavailable"}, {"reason", "refused"}};
  const Json pb = sync.status("X")["postback"];
  EXPECT_EQ(pb["path"], sync.postback_path("pbstream"));
  EXPECT_EQ(pb["where"], "Apps > Postback URL");
  EXPECT_EQ(pb["count"], 1);
  EXPECT_EQ(pb["last_status"], "OPEN");
  // One push fills both: last_at from the tally in memory and seen_at from the time kept in the
  // store.
  EXPECT_EQ(pb["seen_at"], pb["last_at"]);
  EXPECT_EQ(pb["old_at"], "T0");
  EXPECT_EQ(pb["needed"], true);
  EXPECT_EQ(pb["why"], "Paste the postback address in the broker's app settings.");

  inside.streams()["X"] = {{"status", "connected"}};
  EXPECT_FALSE(sync.status("X")["postback"].contains("needed"));
}

// "since" tells how long the feed has been in its present state. Going from connected to down
// flips the connected member and moves it; going from down to connecting leaves both kind and
// connected as they were, so it stays.
TEST_F(Resync, FeedSinceMovesOnlyWithKindOrConnected) {
  live("X", "streamer");
  inside.streams()["X"] = {{"status", "connected"}};
  const std::string first = (*sync.feed("X"))["since"];
  // Without the pause both calls could fall in the same millisecond, and a stamp wrongly renewed
  // would look unchanged.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));  // a later time stamp
  EXPECT_EQ((*sync.feed("X"))["since"], first);
  inside.streams()["X"] = {{"status", "down"}, {"reason", "closed"}};
  const std::string moved = (*sync.feed("X"))["since"];
  EXPECT_NE(moved, first);
  inside.streams()["X"] = {{"status", "connecting"}};
  EXPECT_EQ((*sync.feed("X"))["since"], moved) << "only the detail changed";
}

// The two say "unknown" differently: status() gives an empty object, feed() no value at all, so a
// caller has to check the latter before reading from it.
TEST_F(Resync, AnUnknownAccountHasNoStatusAndNoFeed) {
  EXPECT_EQ(sync.status("GHOST"), Json::object());
  EXPECT_FALSE(sync.feed("GHOST"));
}

}  // namespace
}  // namespace executor::test
