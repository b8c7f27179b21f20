// Automatic daily login on a real store, the real accounts and the real
// engine (notices, audit), against a fake broker on loopback through a test
// driver whose login the test scripts. Passes are driven with tick(now).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>

#include "executor/brokers/registry.h"
#include "executor/net/loop.h"
#include "executor/autologin/autologin.h"
#include "executor/store/sql/sql.h"
#include "tests/support/engine_env.h"
#include "tests/support/fake_broker.h"
#include "tests/support/log_capture.h"

namespace executor::test {
namespace test_autologin {

using brokers::LoginMethod;
using brokers::TextMap;
using std::chrono::minutes;
using std::chrono::seconds;

// March 2026: the 2nd is a Monday, the 7th and 8th a weekend.
DateTime at(int day, int h, int mi = 0, int s = 0) { return DateTime::from_local(2026, 3, day, h, mi, s); }
// The day that at(2, ...) falls on, written as the key under which al.state looks up a day's
// record.
const std::string DAY = "2026-03-02";

LoginMethod method(const std::string& id, bool automatic) {
  LoginMethod m;
  m.id = id;
  m.label = id;
  m.auto_ = automatic;
  return m;
}

// The test driver with a login a test can script: `step` may throw before
// the fake broker is asked.
class ScriptedDriver : public TestDriver {
 public:
  using TestDriver::TestDriver;
  // Runs inside the login coroutine, so what it throws reaches whoever awaits the login, just as a
  // driver's own error would. An empty function leaves the plain TestDriver login.
  std::function<void()> step;
  awaitable<TextMap> login(brokers::Account acct, Json params, brokers::Send send) const override {
    if (step) step();
    auto base = TestDriver::login(std::move(acct), std::move(params), std::move(send));
    co_return co_await std::move(base);
  }
};

// The expiry matters as much as the token: a login that ends too soon is counted as a failed try.
Reply login_reply(const std::string& token, const DateTime& until) {
  return Reply::json(Json{{"access_token", token}, {"expires_at", iso(until)}});
}

// Puts the automatic login on top of a full engine environment whose clock the tests set. The
// driver must be installed after the fake broker, whose origin it takes, and al is built last from
// the stores in env.
class AutoLoginTest : public ::testing::Test {
 protected:
  ScopedEnv live{"EXECUTOR_ALLOW_LIVE", "1"};
  TempDir dir;
  FakeBroker fake{dir.path(), false};
  EngineEnv env;
  // A reference into the driver that the registry owns, kept so tests can change step after
  // installation.
  ScriptedDriver& driver = install();
  // The callback passes notices on to the engine, where env.rec picks them up for notices().
  AutoLogin al{
      env.acc_env.autologin_accounts, env.settings, env.store,
      [this](const std::string& level, const std::string& text, const std::optional<std::string>& problem,
             const std::string& account) { env.engine.notices().notify(level, text, nullptr, problem, "", account); }};
  // Gives each added account a created_at one second after the one before, which fixes the order
  // in which a pass meets them.
  int created = 0;

  ScriptedDriver& install() {
    auto d = std::make_unique<ScriptedDriver>("auto", "Auto broker", fake.origin());
    // Taken before the pointer is moved away; the object itself stays where it is.
    ScriptedDriver& out = *d;
    out.login_methods = {method("auto", true), method("approve", true), method("manual", false)};
    brokers::install_driver("auto", std::move(d));
    return out;
  }

  // The defaults make a login succeed with a token good until 06:00 the next day, and make the
  // account check pass. Tests override them with on(), or for a single request with then().
  void SetUp() override {
    env.record();
    fake.on("POST", "/login", login_reply("tok-new", at(3, 6)));
    fake.on("GET", "/profile", Reply::json(Json{{"data", {{"client_code", "AB12"}}}}));
  }

  // An account of the scripted broker, in creation order; logged out unless
  // a session is given.
  void add(const std::string& ref, const Json& creds = Json{{"api_key", "k"}}, const Json& session = Json::object(),
           const Json& extra = Json::object()) {
    Json x = Json{{"created_at", iso(at(1, 9, 0, created++))}};
    // Applied after created_at, so a test can replace that too, or any other column such as broker
    // or enabled.
    for (const auto& [k, v] : extra.items()) x[k] = v;
    env.acc_env.add(ref, "auto", creds, session, x);
  }
  // _at is when the session was saved and expires_at when it ends; the first decides whether it
  // counts as today's login.
  static Json session(const std::string& token, const DateTime& saved, const DateTime& until) {
    return Json{{"access_token", token}, {"_at", iso(saved)}, {"expires_at", iso(until)}};
  }
  // One pass at `t`, with the accounts' clock at the same time.
  void pass(const DateTime& t) {
    // The clock comes first, because sessions saved during the pass are stamped with it.
    env.time.set(t);
    env.run(al.tick(t));
  }
  // Takes no time of its own, so the test must set env.time beforehand. The result is keyed by
  // account ref.
  Json run_now(const std::string& who, std::vector<std::string> refs = {}, bool force = false) {
    return env.run(al.run_now(who, std::move(refs), force));
  }
  // Counts requests that reached the fake broker. A try whose step throws never gets that far and
  // is not counted here, though it does count in DayState::tries.
  size_t logins() const {
    size_t n = 0;
    for (const Received& r : fake.requests()) n += r.path() == "/login";
    return n;
  }
  // Audit rows of automatic login: (actor, action, detail).
  std::vector<Json> audits(const std::string& what) {
    std::vector<Json> out;
    // Ordered by id, so back() is the latest row.
    for (const Row& r : env.store.sql().q("SELECT who, detail FROM audit WHERE what=? ORDER BY id", {what}))
      out.push_back(Json{{"who", r["who"]}, {"detail", r["detail"].is_string() ? loads(r["detail"].get<std::string>())
                                                                               : r["detail"]}});
    return out;
  }
  std::vector<Json> notices() { return env.rec.of("notice"); }
};

TEST_F(AutoLoginTest, AFailingDayRetriesAfterItsDelaysWarnsOnceAndGivesUpWithOneError) {
  add("A1");
  fake.on("POST", "/login", Reply::json(Json{{"message", "no"}}, 500));
  DateTime t = at(2, 10);
  // Five delays separate six tries: 10:00, 10:01, 10:03, 10:08, 10:18 and 10:33.
  for (int delay : {1, 2, 5, 10, 15}) {
    pass(t);
    const DayState st = al.state("A1", DAY);
    EXPECT_EQ(st.ok, false);
    EXPECT_EQ(st.error, "Auto broker: login refused");
    EXPECT_EQ(st.next_at, iso(t + minutes(delay))) << "try " << st.tries;
    const size_t made = logins();
    pass(t + minutes(delay) - seconds(1));  // not before the retry time
    EXPECT_EQ(logins(), made);
    t = t + minutes(delay);
  }
  // The sixth try, at 10:33, uses up the default limit, so no retry time is left.
  pass(t);
  const DayState st = al.state("A1", DAY);
  EXPECT_EQ(st.tries, 6);
  EXPECT_TRUE(st.gave_up);
  EXPECT_EQ(st.next_at, std::nullopt);
  pass(t + minutes(30));
  EXPECT_EQ(logins(), 6u);

  const auto n = notices();
  // Six failures give two notices: a warning after the first and an error after the last. Those
  // between show only in the audit.
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0]["level"], "warn");
  EXPECT_EQ(n[0]["text"], "Auto broker (A1): automatic login didn't work (Auto broker: login refused). Trying again at 10:01.");
  // The warning carries no problem code; only giving up raises one.
  EXPECT_EQ(n[0]["problem"], nullptr);
  EXPECT_EQ(n[1]["level"], "error");
  EXPECT_EQ(n[1]["text"], "Auto broker (A1): automatic login failed (Auto broker: login refused). Log in from the Accounts page.");
  EXPECT_EQ(n[1]["problem"], "auto_login_failed");
  EXPECT_EQ(n[1]["account"], "A1");
  const auto tries = audits("auto_login_try");
  ASSERT_EQ(tries.size(), 6u);
  // The first try gives the state of the session as its reason, later ones only that they are
  // retries.
  EXPECT_EQ(tries[0], (Json{{"who", "executor"}, {"detail", {{"account_ref", "A1"}, {"try", 1}, {"reason", "not logged in"}}}}));
  EXPECT_EQ(tries[1]["detail"]["reason"], "trying again");
  const auto failed = audits("auto_login_failed");
  ASSERT_EQ(failed.size(), 6u);
  EXPECT_EQ(failed[5]["detail"], (Json{{"account_ref", "A1"}, {"try", 6}, {"error", "Auto broker: login refused"}}));
}

TEST_F(AutoLoginTest, SuccessRecordsTheLoginAndItsRechecksAndCountsEarlierTries) {
  add("A1");
  // Replies queued with then() are used up before the standing one from SetUp, so two tries fail
  // and the third succeeds.
  fake.then("POST", "/login", Reply::json(Json::object(), 500));
  fake.then("POST", "/login", Reply::json(Json::object(), 500));
  pass(at(2, 10));
  pass(at(2, 10, 1));
  pass(at(2, 10, 3));
  const DayState st = al.state("A1", DAY);
  EXPECT_EQ(st.tries, 3);
  EXPECT_EQ(st.ok, true);
  EXPECT_EQ(st.error, "");
  EXPECT_EQ(st.next_at, std::nullopt);
  EXPECT_EQ(st.done_at, iso(at(2, 10, 3)));
  // Re-checks fall 15 and 60 minutes after the login at 10:03, so at 10:18 and 11:03.
  EXPECT_EQ(st.confirm_at, (std::vector<std::string>{iso(at(2, 10, 18)), iso(at(2, 11, 3))}));
  EXPECT_EQ(audits("auto_login_ok").back()["detail"], (Json{{"account_ref", "A1"}, {"try", 3}}));
  const auto n = notices();
  ASSERT_EQ(n.size(), 2u);  // the first failure's warning, then the success
  EXPECT_EQ(n[1]["level"], "info");
  EXPECT_EQ(n[1]["text"], "Auto broker (A1): logged in automatically after 3 tries.");
  // The session is valid and newer than the window's start: nothing more to do.
  pass(at(2, 10, 10));
  EXPECT_EQ(logins(), 3u);
}

// Outcomes of one attempt, each from a fresh logged-out account (or one
// holding the stored session given).
TEST_F(AutoLoginTest, AttemptOutcomes) {
  struct Case {
    std::string name;
    std::function<void()> script;
    DateTime now;
    Json stored;  // the session before the login
    std::optional<bool> ok;
    std::string error;
    bool gave_up;
  };
  const Json none = Json::object();
  // A new login must last an hour or, late in the day, until the window closes at 23:30: at 23:00
  // an end at 23:40 will do and 23:20 will not. A token the broker hands back unchanged is refused
  // if it was saved yesterday, but accepted if saved today, even at 07:30 before the window opens.
  // A refused TOTP secret or a request for input gives up after one try, since trying again cannot
  // help; the other failures leave retries open.
  const std::vector<Case> cases = {
      {"ends too soon", [&] { fake.then("POST", "/login", login_reply("t", at(2, 10, 20))); }, at(2, 10), none, false,
       "the broker's new login ends at 10:20", false},
      {"ends after the hour", [&] { fake.then("POST", "/login", login_reply("t", at(2, 11, 30))); }, at(2, 10), none,
       true, "", false},
      {"late: ends after the window", [&] { fake.then("POST", "/login", login_reply("t", at(2, 23, 40))); },
       at(2, 23), none, true, "", false},
      {"late: ends before the window does", [&] { fake.then("POST", "/login", login_reply("t", at(2, 23, 20))); },
       at(2, 23), none, false, "the broker's new login ends at 23:20", false},
      {"yesterday's token back", [&] { fake.then("POST", "/login", login_reply("same", at(3, 6))); }, at(2, 10),
       session("same", at(1, 9), at(2, 6)), false, "the broker gave back the previous login, not a new one", false},
      {"today's token back", [&] { fake.then("POST", "/login", login_reply("same", at(3, 6))); }, at(2, 10),
       session("same", at(2, 7, 30), at(3, 6)), true, "", false},
      {"totp refused", [&] { driver.step = [] { throw brokers::BrokerError("Auto: TOTP secret is not valid."); }; },
       at(2, 10), none, false, "Auto: TOTP secret is not valid.", true},
      {"silent broker error", [&] { driver.step = [] { throw brokers::BrokerError(""); }; }, at(2, 10), none, false,
       "the login failed", false},
      {"other error", [&] { driver.step = [] { throw std::runtime_error("socket closed"); }; }, at(2, 10), none,
       false, "the login failed: socket closed", false},
      {"needs input", [&] { driver.step = [] { throw brokers::NeedInput("Type the OTP", {}); }; }, at(2, 10), none,
       false, "the broker asked for more (Type the OTP)", true},
      {"account check fails", [&] { fake.then("GET", "/profile", Reply::json(Json::object(), 500)); }, at(2, 10),
       none, false, "logged in, but the account check failed: Auto broker: profile could not be read", false},
      {"garbled reply", [&] { fake.then("POST", "/login", Reply::text("<html>busy</html>")); }, at(2, 10), none,
       false, "Auto broker: no session in the reply", false},
  };
  for (const Case& c : cases) {
    // Each case starts from no account, no day record and no scripted step. Queued replies need no
    // clearing, because the case that queues one also uses it up.
    env.store.sql().x("DELETE FROM accounts");
    al.reset("A1");
    driver.step = nullptr;
    add("A1", Json{{"api_key", "k"}}, c.stored);
    // Runs after step is cleared, or the reset would wipe out the script.
    c.script();
    // One pass makes one try; the retry comes at a later time, so the state below belongs to that
    // try alone.
    pass(c.now);
    const DayState st = al.state("A1", c.now.date_str());
    EXPECT_EQ(st.tries, 1) << c.name;
    EXPECT_EQ(st.ok, c.ok) << c.name;
    EXPECT_EQ(st.error, c.error) << c.name;
    EXPECT_EQ(st.gave_up, c.gave_up) << c.name;
  }
}

TEST_F(AutoLoginTest, WindowEdgesWeekendsHolidaysAndSwitches) {
  add("A1");
  struct Case {
    DateTime now;
    Json settings;
    bool tries;
    bool live_off = false;
  };
  const Json plain = Json::object();
  // Both ends of the window are open to the second: 08:00:00 and 23:30:00 try, 07:59:59 and
  // 23:30:01 do not. Seconds in a setting are dropped, so an end of 18:45:59 still closes after
  // 18:45:00. A start that can't be read falls back to 08:00, while a start later than the end
  // gives a window that never opens.
  const Case cases[] = {
      {at(2, 7, 59, 59), plain, false},
      {at(2, 8), plain, true},
      {at(2, 23, 30), plain, true},
      {at(2, 23, 30, 1), plain, false},
      {at(7, 10), plain, false},  // Saturday
      {at(8, 10), plain, false},  // Sunday
      {at(2, 10), {{"window", {{"holidays", {"2026-03-02"}}}}}, false},
      {at(3, 10), {{"window", {{"holidays", {"2026-03-02"}}}}}, true},
      {at(2, 10), {{"auto_login", {{"enabled", false}}}}, false},
      {at(2, 10), plain, false, true},
      {at(2, 8), {{"auto_login", {{"at", "8"}}}}, true},        // no minutes: 08:00
      {at(2, 7, 30), {{"auto_login", {{"at", "8"}}}}, false},
      {at(2, 8), {{"auto_login", {{"at", "25:00"}}}}, true},    // no time of day: 08:00
      {at(2, 8), {{"auto_login", {{"at", 7}}}}, true},          // no text: 08:00
      {at(2, 18, 45), {{"auto_login", {{"until", "18:45:59"}}}}, true},
      {at(2, 18, 45, 1), {{"auto_login", {{"until", "18:45:59"}}}}, false},
      {at(2, 10), {{"auto_login", {{"at", "18:00"}, {"until", "09:00"}}}}, false},  // never opens
      {at(2, 19), {{"auto_login", {{"at", "18:00"}, {"until", "09:00"}}}}, false},
  };
  for (const Case& c : cases) {
    // A case that logs in leaves a session behind, which would keep the next one from trying.
    env.store.sql().x("UPDATE accounts SET session=NULL");
    al.reset("A1");
    // Puts back the base values first, as holidays or switches from an earlier case would
    // otherwise carry over; the case's own settings go on top.
    env.set(Json{{"auto_login", {{"enabled", true}, {"at", "08:00"}, {"until", "23:30"}}},
                 {"window", {{"holidays", Json::array()}}}});
    env.set(c.settings);
    // Lives for one round of the loop, so the fixture's value of 1 is back before the next case.
    std::optional<ScopedEnv> off;
    if (c.live_off) off.emplace("EXECUTOR_ALLOW_LIVE", "0");
    // The fake's request log grows over all cases, so only the difference belongs to this one.
    const size_t before = logins();
    pass(c.now);
    EXPECT_EQ(logins() - before, c.tries ? 1u : 0u) << iso(c.now) << " " << c.settings;
    if (!c.tries) {
      // A pass that may not try writes no day record either.
      EXPECT_EQ(env.store.kv().get(AutoLogin::KV, Json::object()), Json::object()) << iso(c.now) << " " << c.settings;
    }
  }
}

TEST_F(AutoLoginTest, ReasonsForALogin) {
  const DateTime start = at(2, 8), until = at(2, 23, 30);
  // Builds the session summary that _needs reads, with nothing else in it.
  auto sess = [](const std::string& status, const Json& login, const Json& ends = nullptr, const std::string& note = "") {
    return Json{{"status", status}, {"logged_in_at", login}, {"valid_until", ends}, {"note", note}};
  };
  // Differs from a fresh day only in ok, which is enough to ask for a retry.
  DayState failed = DayState::fresh(DAY);
  failed.ok = false;
  const DayState fresh = DayState::fresh(DAY);
  struct Case {
    Json sess;
    // A reference, so failed and fresh must outlive the table; both are locals of the test.
    const DayState& st;
    std::optional<std::string> reason;
  };
  // The window runs from 08:00 to 23:30. A login time before its start, or one that is missing or
  // unreadable, means a daily login. An expiring session is renewed only if it ends before the
  // window does: 23:10 asks for a login, 23:50 does not, and an unreadable end is left alone. An
  // expired session gives the broker's note as the reason, or a stock text without one. After a
  // failed try even a valid session from today is tried again.
  const Case cases[] = {
      {sess("valid", iso(at(1, 9))), fresh, "daily login"},  // saved yesterday, still valid
      {sess("valid", iso(at(2, 7, 30))), fresh, "daily login"},
      {sess("valid", iso(at(2, 8, 5))), fresh, std::nullopt},
      {sess("valid", "not a time"), fresh, "daily login"},
      {sess("valid", nullptr), fresh, "daily login"},
      {sess("expiring", iso(at(2, 8, 5)), iso(at(2, 23, 50))), fresh, std::nullopt},
      {sess("expiring", iso(at(2, 8, 5)), iso(at(2, 23, 10))), fresh, "the login ends within the hour"},
      {sess("expiring", iso(at(2, 8, 5)), "soon"), fresh, std::nullopt},
      {sess("expired", iso(at(2, 8, 5)), nullptr, "the broker says this login has ended; log in again"), fresh,
       "the broker says this login has ended; log in again"},
      {sess("expired", iso(at(2, 8, 5))), fresh, "the login ended"},
      {sess("logged_out", nullptr), fresh, "not logged in"},
      {sess("valid", iso(at(2, 8, 5))), failed, "trying again"},
  };
  // Calls the decision directly with the window's bounds, so no pass, clock or store is involved.
  for (const Case& c : cases)
    EXPECT_EQ(AutoLogin::_needs(c.sess, c.st, start, until), c.reason) << c.sess;
}

TEST_F(AutoLoginTest, ApprovalInTheAppIsAwaitedAndSeenOnceTheSessionArrives) {
  add("A1");
  // Pending means the broker has asked the user and the session will arrive by another way.
  driver.step = [] { throw brokers::Pending("Approve the login in your Auto app."); };
  pass(at(2, 10));
  DayState st = al.state("A1", DAY);
  EXPECT_EQ(st.waiting, true);
  // Neither success nor failure yet. The next step is due 20 minutes after the request, at 10:20.
  EXPECT_EQ(st.ok, std::nullopt);
  EXPECT_EQ(st.next_at, iso(at(2, 10, 20)));
  EXPECT_EQ(audits("auto_login_asked").size(), 1u);
  pass(at(2, 10, 10));  // nothing arrived, and the wait is not over
  EXPECT_EQ(al.state("A1", DAY).tries, 1);

  // The broker's notifier delivers the approved session.
  env.time.set(at(2, 10, 12));
  // Saved while the clock stands at 10:12, which becomes done_at below, not the 10:13 of the pass
  // that notices it.
  env.acc_env.sessions.save_session("A1", Json{{"access_token", "tok-app"}, {"expires_at", iso(at(3, 6))}}, "notifier");
  pass(at(2, 10, 13));
  st = al.state("A1", DAY);
  EXPECT_EQ(st.waiting, false);
  EXPECT_EQ(st.ok, true);
  EXPECT_EQ(st.next_at, std::nullopt);
  EXPECT_EQ(st.done_at, iso(at(2, 10, 12)));
  // Still try 1: the arriving session completes the try that was waiting and starts no new one.
  EXPECT_EQ(audits("auto_login_ok").back(),
            (Json{{"who", "executor"}, {"detail", {{"account_ref", "A1"}, {"try", 1}, {"approved", true}}}}));
  const auto n = notices();
  // The request for approval is the only notice; its success is recorded in the audit alone.
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0]["level"], "info");
  EXPECT_EQ(n[0]["text"], "Auto broker (A1): Approve the login in your Auto app.");
}

TEST_F(AutoLoginTest, AnApprovalThatNeverComesUsesUpTheTries) {
  // Low enough that the end of the first wait already reaches the limit.
  env.set(Json{{"auto_login", {{"max_tries", 2}}}});
  add("A1");
  driver.step = [] { throw brokers::Pending("Approve it in the app."); };
  env.time.set(at(2, 10));
  // A login still waiting for approval is reported as not ok with an empty error, as nothing has
  // failed yet.
  EXPECT_EQ(run_now("local"), (Json{{"A1", {{"broker", "auto"}, {"ok", false}, {"error", ""}}}}));
  pass(at(2, 10, 19));
  EXPECT_EQ(al.state("A1", DAY).tries, 1);
  // The 20 minutes from 10:00 are over at this exact time; a minute earlier the count was still 1.
  // The day is given up at once, with no second wait.
  pass(at(2, 10, 20));
  const DayState st = al.state("A1", DAY);
  EXPECT_EQ(st.tries, 2);
  EXPECT_TRUE(st.gave_up);
  EXPECT_EQ(st.waiting, false);
  EXPECT_EQ(st.error, "the login was not approved");
  const auto n = notices();
  ASSERT_EQ(n.size(), 2u);  // one info for the first wait, then the error
  EXPECT_EQ(n[1]["text"],
            "Auto broker (A1): the daily login was not approved in the broker's app. Log in from the Accounts page.");
  EXPECT_EQ(n[1]["problem"], "auto_login_failed");
  EXPECT_EQ(audits("auto_login_asked").size(), 1u);
}

TEST_F(AutoLoginTest, ALoginByHandAfterGivingUpStartsTheDayAfresh) {
  add("A1");
  // A request for typed input can't be met without a person, so the first try already gives up.
  driver.step = [] { throw brokers::NeedInput("Type the code from your app", {}); };
  pass(at(2, 10));
  ASSERT_TRUE(al.state("A1", DAY).gave_up);
  const auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0]["level"], "error");
  pass(at(2, 10, 30));  // still given up, nothing saved since
  EXPECT_TRUE(al.state("A1", DAY).gave_up);

  driver.step = nullptr;
  env.time.set(at(2, 10, 40));
  // Stamped 10:40, after the day was given up at 10:00; that newer session is what lets the next
  // pass drop the old record.
  env.acc_env.sessions.save_session("A1", Json{{"access_token", "by-hand"}, {"expires_at", iso(at(3, 6))}}, "ui");
  pass(at(2, 10, 41));
  const DayState st = al.state("A1", DAY);
  EXPECT_EQ(st.tries, 0);
  EXPECT_FALSE(st.gave_up);
  // A second pass shows that the fresh record doesn't set off a login while the session by hand is
  // good.
  pass(at(2, 10, 42));
  EXPECT_EQ(logins(), 0u);
  EXPECT_EQ(al.state("A1", DAY).tries, 0);
}

TEST_F(AutoLoginTest, ALogoutByHandPausesTheAccount) {
  // Saved at 08:30, inside the window, so without the logout there would be nothing to do anyway.
  add("A1", Json{{"api_key", "k"}}, session("t", at(2, 8, 30), at(3, 6)));
  // The account is now logged out, which would normally be a reason to log in; a logout by a
  // person holds that back.
  env.acc_env.sessions.logout("A1", "ui");
  pass(at(2, 10));
  EXPECT_EQ(logins(), 0u);
  EXPECT_EQ(al.status(*env.acc_env.rows.get("A1"), at(2, 10))["paused"], true);
}

TEST_F(AutoLoginTest, RechecksSpendOneDueTimePerPassAndAFailedOneLeadsToALogin) {
  add("A1", Json{{"api_key", "k"}}, session("t", at(2, 9), at(3, 6)));
  DayState st = DayState::fresh(DAY);
  // Seeds a day that already succeeded. The session was saved at 09:00, after the window opened,
  // so only the re-checks can lead to a login.
  st.ok = true;
  st.confirm_at = {iso(at(2, 9, 15)), iso(at(2, 10))};
  al._save("A1", st);

  pass(at(2, 10, 5));  // both due: only the first is spent, and the profile reads fine
  EXPECT_EQ(al.state("A1", DAY).confirm_at, (std::vector<std::string>{iso(at(2, 10))}));
  EXPECT_EQ(logins(), 0u);

  // Fails one read only: the re-check takes this reply, and the account check after the new login
  // gets the good one from SetUp.
  fake.then("GET", "/profile", Reply::json(Json::object(), 500));
  pass(at(2, 10, 6));
  EXPECT_EQ(logins(), 1u);
  const auto tries = audits("auto_login_try");
  ASSERT_EQ(tries.size(), 1u);
  EXPECT_EQ(tries[0]["detail"]["reason"], "the login stopped working: Auto broker: profile could not be read");
  // The failed re-check and the login that mends it happen in the same pass.
  st = al.state("A1", DAY);
  EXPECT_EQ(st.ok, true);
  EXPECT_EQ(st.confirm_at.size(), 2u);  // the new login's own re-checks
}

TEST_F(AutoLoginTest, LogInNowLeavesOutAnAccountWhoseRecheckIsRunning) {
  add("A1", Json{{"api_key", "k"}}, session("t", at(2, 9), at(3, 6)));
  DayState st = DayState::fresh(DAY);
  st.ok = true;
  st.confirm_at = {iso(at(2, 9, 15))};
  al._save("A1", st);
  // The re-check's profile read is held until the test lets it go; later
  // reads answer at once.
  std::promise<void> gate;
  // Shared, because the handler is stored as a copyable function and needs its own copy of the
  // future.
  std::shared_future<void> open = gate.get_future().share();
  // Counted on the fake broker's side while the test's loop reads it, hence atomic and held by
  // both.
  auto reads = std::make_shared<std::atomic<int>>(0);
  fake.on("GET", "/profile", [open, reads](const Received&) {
    if ((*reads)++ == 0) {
      // Blocks the fake broker's handler, not the test's loop, which must go on running to start
      // the second login.
      open.wait();
      return Reply::json(Json::object(), 500);
    }
    return Reply::json(Json{{"data", {{"client_code", "AB12"}}}});
  });

  env.time.set(at(2, 10));
  // Spawned, not run to its end, since the pass can't finish until the gate opens further down.
  net::Task task = net::spawn(env.acc_env.io.get_executor(), al.tick(at(2, 10)));
  // Gives the read up to 2000 rounds of 5 ms, about ten seconds, to reach the fake broker.
  for (int i = 0; i < 2000 && *reads == 0; ++i) env.run(net::sleep_for(0.005));
  ASSERT_EQ(*reads, 1);
  EXPECT_TRUE(al.busy("A1"));
  // (The fake broker's request log is locked while the read is held.)
  EXPECT_EQ(run_now("local", {"A1"}, true), Json::object());

  // Must come before the wait below, or the pass would hang on the held read for good.
  gate.set_value();
  env.run(task.wait());
  // Had the forced run not left A1 out, there would be a second login.
  EXPECT_EQ(logins(), 1u);  // only the pass's own attempt, after the failed re-check
  EXPECT_FALSE(al.busy("A1"));
}

TEST_F(AutoLoginTest, LogInNowPicksItsAccountsAndTriesAgainAfterGivingUp) {
  add("V", Json{{"api_key", "k"}}, session("v", at(2, 9), at(3, 6)));       // valid
  add("E", Json{{"api_key", "k"}}, session("e", at(2, 9), at(2, 10, 30)));  // expiring
  add("AP", Json{{"api_key", "k"}, {"login_method", "approve"}});
  // A paper account, created last of the accounts by its seconds value of 50, though G takes an
  // earlier one.
  env.acc_env.add("P", "paper", {}, {}, Json{{"created_at", iso(at(1, 9, 0, 50))}});
  add("G");
  // As a day looks after six failed tries: automatic passes leave the account alone, but a login
  // asked for by a person does not.
  DayState gave_up = DayState::fresh(DAY);
  gave_up.tries = 6;
  gave_up.ok = false;
  gave_up.gave_up = true;
  al._save("G", gave_up);
  env.time.set(at(2, 10));

  // The queue is used in account order: E takes the success and G the failure, because V and AP
  // make no request at all.
  fake.then("POST", "/login", login_reply("e2", at(3, 6)));
  fake.then("POST", "/login", Reply::json(Json::object(), 500));
  const Json first = run_now("local");
  // P is missing altogether, whereas V and AP are listed with the reason they were skipped.
  EXPECT_EQ(first, (Json{{"V", {{"broker", "auto"}, {"skipped", "already logged in"}}},
                         {"E", {{"broker", "auto"}, {"ok", true}, {"error", ""}}},
                         {"AP", {{"broker", "auto"}, {"skipped", "approve-in-app: approve it in the broker's app instead"}}},
                         {"G", {{"broker", "auto"}, {"ok", false}, {"error", "Auto broker: login refused"}}}}));
  DayState g = al.state("G", DAY);
  // The count goes on from the six stored tries, so a failed seventh is past the limit and gives
  // up again.
  EXPECT_EQ(g.tries, 7);
  EXPECT_TRUE(g.gave_up);
  EXPECT_EQ(audits("auto_login_try").back()["detail"]["reason"], "log in now");
  // The audit row keeps a shorter form than the result: ok is null for a skipped account, and the
  // texts are left out.
  EXPECT_EQ(audits("auto_login_now").back(),
            (Json{{"who", "local"},
                  {"detail", {{"V", {{"ok", nullptr}, {"skipped", true}}},
                              {"E", {{"ok", true}, {"skipped", false}}},
                              {"AP", {{"ok", nullptr}, {"skipped", true}}},
                              {"G", {{"ok", false}, {"skipped", false}}}}}}));
  auto n = notices();
  // E succeeded at its first try, which brings no notice; only the failure of G does.
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0]["text"], "Auto broker (G): automatic login failed (Auto broker: login refused). Log in from the Accounts page.");

  EXPECT_EQ(run_now("ui:asha", {"P"}), Json::object());
  // The request is recorded with who made it, even when no account was taken.
  EXPECT_EQ(audits("auto_login_now").back(), (Json{{"who", "ui:asha"}, {"detail", Json::object()}}));

  // Force overrides a valid session, as V shows, but not the approve method, which would need
  // someone at the app.
  const Json forced = run_now("local", {"V", "AP", "G"}, true);
  EXPECT_EQ(forced["V"]["ok"], true);
  EXPECT_EQ(forced["AP"]["skipped"], "approve-in-app: approve it in the broker's app instead");
  EXPECT_EQ(forced["G"], (Json{{"broker", "auto"}, {"ok", true}, {"error", ""}}));
  g = al.state("G", DAY);
  // Success clears gave_up but keeps the count, which the notice then quotes.
  EXPECT_EQ(g.tries, 8);
  EXPECT_FALSE(g.gave_up);
  n = notices();
  EXPECT_EQ(n.back()["text"], "Auto broker (G): logged in automatically after 8 tries.");
}

TEST_F(AutoLoginTest, SettingsThatAreNoNumbersCountAsTheirDefaultsWithOneWarningEach) {
  // Bad values stand both alone and inside lists, to show that a list is mended entry by entry and
  // its good entries are kept.
  env.set(Json{{"auto_login",
                {{"max_tries", "six"}, {"retry_min", {1, "soon", -3}}, {"confirm_min", {15, nullptr}},
                 {"approve_wait_min", "a while"}}}});
  LogCapture logs;
  add("A1");
  fake.on("POST", "/login", Reply::json(Json::object(), 500));
  DateTime t = at(2, 10);
  // 1 is taken as set, "soon" and -3 become the default's 2 and 5, and the last delay repeats for
  // the tries after that.
  for (int delay : {1, 2, 5, 5, 5}) {  // the bad entries take the default's at their place; later tries the last
    pass(t);
    EXPECT_EQ(al.state("A1", DAY).next_at, iso(t + minutes(delay)));
    t = t + minutes(delay);
  }
  pass(t);
  EXPECT_TRUE(al.state("A1", DAY).gave_up);  // six tries, counted every time
  EXPECT_EQ(al.state("A1", DAY).tries, 6);
  // Six passes read the settings, yet the warnings do not pile up with each one.
  EXPECT_EQ(logs.messages("WARNING", "executor.autologin").size(), 5u) << logs.text();

  add("B1");
  fake.on("POST", "/login", login_reply("b", at(3, 6)));
  pass(t + minutes(1));
  // The login is at 10:19 and its one re-check at 10:34, 15 minutes later; the null entry adds no
  // second one.
  EXPECT_EQ(al.state("B1", DAY).confirm_at, (std::vector<std::string>{iso(t + minutes(16))}));
  EXPECT_EQ(logs.messages("WARNING", "executor.autologin").size(), 5u);
  EXPECT_EQ(al.status(*env.acc_env.rows.get("B1"))["max_tries"], 6);
}

TEST_F(AutoLoginTest, StatusIsGivenOnlyForAccountsThatTakePart) {
  // Installed so that account N has a known broker that offers no way to log in.
  install_test_driver("plain", "Plain", fake.origin());  // no login methods
  env.set(Json{{"auto_login", {{"off", {"O"}}}}});
  add("A1");
  // Credentials that can't be opened hide any chosen login method, yet the account still takes
  // part.
  env.store.sql().x(
      "UPDATE accounts SET creds='not a token' WHERE account_ref='A1'");  // counts as empty: guessed method
  // From here each account drops out for a reason of its own: disabled, a draft, a manual method,
  // listed as off, an unknown broker, a broker without login methods, and a paper account.
  add("D", Json{{"api_key", "k"}}, Json::object(), Json{{"enabled", 0}});
  add("R", Json{{"api_key", "k"}}, Json::object(), Json{{"draft", 1}});
  add("M", Json{{"api_key", "k"}, {"login_method", "manual"}});
  add("O");
  add("X", Json{{"api_key", "k"}}, Json::object(), Json{{"broker", "ghost"}});
  add("N", Json{{"api_key", "k"}}, Json::object(), Json{{"broker", "plain"}});
  env.acc_env.add("P", "paper");
  for (const char* ref : {"D", "R", "M", "O", "X", "N", "P"})
    EXPECT_EQ(al.status(*env.acc_env.rows.get(ref), at(2, 10)), nullptr) << ref;

  // A Saturday: the status is still given, with trading_day false.
  const Json s = al.status(*env.acc_env.rows.get("A1"), at(7, 10));
  EXPECT_EQ(s, (Json{{"on", true}, {"at", "08:00"}, {"tries", 0}, {"ok", nullptr}, {"error", ""},
                     {"next_at", nullptr}, {"gave_up", false}, {"done_at", nullptr}, {"max_tries", 6},
                     {"trading_day", false}, {"waiting", false}, {"paused", false}}));
  // Collected in iteration order, so the order of the keys is checked as well as their values.
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"on", "at", "tries", "ok", "error", "next_at", "gave_up", "done_at",
                                            "max_tries", "trading_day", "waiting", "paused"}));
  pass(at(2, 10));
  EXPECT_EQ(logins(), 1u);  // only A1 takes part
}

TEST_F(AutoLoginTest, StoredRecordsOfAnotherDayOrShapeReadAsFresh) {
  // A1 has a record of the day before, B1 one that is no object, and C1 today's record with some
  // fields of the wrong type.
  env.store.kv().put(AutoLogin::KV, Json{{"A1", {{"day", "2026-03-01"}, {"tries", 4}, {"gave_up", true}}},
                                    {"B1", "garbage"},
                                    {"C1", {{"day", DAY}, {"tries", 2}, {"next_at", 5}, {"confirm_at", {1, "x"}}}}});
  EXPECT_EQ(al.state("A1", DAY).tries, 0);
  EXPECT_EQ(al.state("B1", DAY).tries, 0);
  // A record of today is kept field by field: the good count stays, the numeric next_at reads as
  // unset, and only the text entry of confirm_at survives.
  const DayState c = al.state("C1", DAY);
  EXPECT_EQ(c.tries, 2);
  EXPECT_EQ(c.next_at, std::nullopt);
  EXPECT_EQ(c.confirm_at, (std::vector<std::string>{"x"}));
  // Yesterday's record stays as stored until a save of today replaces it.
  EXPECT_EQ(env.store.kv().get(AutoLogin::KV)["A1"]["tries"], 4);
  al.reset("Z9");  // no record: nothing written
  EXPECT_EQ(env.store.kv().get(AutoLogin::KV).size(), 3u);
  // Replaces A1's entry alone; the unreadable one of B1 stays in the store as it was.
  al._save("A1", DayState::fresh(DAY));
  EXPECT_EQ(env.store.kv().get(AutoLogin::KV)["A1"],
            (Json{{"day", DAY}, {"tries", 0}, {"ok", nullptr}, {"error", ""}, {"next_at", nullptr},
                  {"last_at", nullptr}, {"gave_up", false}, {"confirm_at", Json::array()}, {"done_at", nullptr}}));
  EXPECT_EQ(env.store.kv().get(AutoLogin::KV)["B1"], "garbage");
}

TEST_F(AutoLoginTest, TheLoopLogsAFailedPassAndSleepsTwentySecondsAfterEach) {
  // Not derived from std::exception, unlike the error thrown by skip, so the test can tell its own
  // way out of the loop from a failed pass.
  struct Stop {};
  LogCapture logs;
  add("A1");
  // Fails each pass from within, before any login is made.
  al.skip = [](const AccountRow&) -> bool { throw std::runtime_error("the pair is unreachable"); };
  std::vector<double> slept;
  // Notes the requested time without waiting, and ends the loop at its second call, after two
  // whole passes. The lambda is a coroutine that uses its captures, so it must outlive the run.
  auto sleep = [&](double s) -> awaitable<void> {
    slept.push_back(s);
    if (slept.size() == 2) throw Stop{};
    co_return;
  };
  env.time.set(at(2, 10));
  EXPECT_THROW(env.run(al.run(sleep)), Stop);
  // The loop sleeps the full 20 seconds after a failed pass too, and the first failure did not
  // stop the second pass.
  EXPECT_EQ(slept, (std::vector<double>{20.0, 20.0}));
  EXPECT_EQ(logs.messages("WARNING", "executor.autologin"),
            (std::vector<std::string>{"auto login: the pair is unreachable", "auto login: the pair is unreachable"}));
}

}  // namespace
}  // namespace executor::test
