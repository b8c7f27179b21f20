// The broker login flow and broker profiles against a fake broker over
// HTTPS: browser logins and their callbacks, login attempts with the state
// between their steps, stored sessions, logouts, and the kept profiles.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "executor/accounts/accounts.h"
#include "executor/brokers/kit/request.h"
#include "executor/brokers/registry.h"
#include "executor/store/store.h"
#include "executor/store/sql/sql.h"
#include "tests/support/support.h"
#include "tests/support/accounts_env.h"
#include "tests/support/accounts_peer.h"
#include "tests/support/scoped_env.h"
#include "tests/support/fake_broker.h"
#include "tests/support/test_driver.h"

namespace executor {
namespace test_accounts_login {

using brokers::NeedInput;
using brokers::Pending;
using brokers::TextMap;
using test::AccountsEnv;
using test::FakeBroker;
using test::Received;
using test::Reply;
using test::TempDir;
using test::TestDriver;

constexpr double T0 = 1736915400.0;  // 2025-01-15 10:00:00 India time
// The same instant as T0, in the text form the stores write: milliseconds and the +05:30 offset.
// Expectations compare it whole, so a test that moves the clock before saving can't use it.
const std::string T0_ISO = "2025-01-15T10:00:00.000+05:30";
const std::string NO_SUCH_LOGIN =
    "This broker login wasn't started from this executor, or it took longer than 10 minutes. Start the login again.";
// Expected when a callback carries no state and two accounts of the broker have a live login.
// Matched word for word, like the refusal above.
const std::string TWO_LOGINS =
    "More than one account of this broker started a login in the last 10 minutes, so this reply can't be matched "
    "to its account. Log in one account at a time: wait 10 minutes, then start the login again.";

// A driver whose login attempt is a plain function of its parameters (it may
// throw NeedInput or Pending) and that remembers every attempt's parameters.
class ScriptedDriver : public TestDriver {
 public:
  using TestDriver::TestDriver;
  // Must be set before the first login attempt: calling an empty std::function throws
  // std::bad_function_call.
  std::function<TextMap(const Json&)> step;
  // Mutable because login() is const yet has to record its parameters.
  mutable std::vector<Json> seen;
  awaitable<TextMap> login(brokers::Account, Json params, brokers::Send) const override {
    // Recorded before the step runs, so an attempt that ends in NeedInput, Pending or a refusal is
    // remembered too.
    seen.push_back(params);
    // Whatever the step throws leaves through the coroutine, which is how a test plays a broker
    // that asks for more input.
    co_return step(params);
  }
};

// A driver that builds the profile from the stored session, without a call.
class SessionProfileDriver : public TestDriver {
 public:
  using TestDriver::TestDriver;
  // The send function goes unused, so the profile read produces no broker reply of its own. The
  // client code comes from the credentials, which hold the session's values by then: a login with
  // request token "a" gives "CL-a".
  awaitable<TextMap> fetch_profile(brokers::Account acct, brokers::Send) const override {
    co_return TextMap{{"client_code", acct.creds.get("client")}, {"name", "Asha"}};
  }
};

// Registers a driver of type D under `name` and hands back a reference, so the test can go on
// scripting it. The registry owns the driver; the reference is good only as long as that object
// lives.
template <typename D>
D& install(const std::string& name, const std::string& label, const std::string& origin) {
  auto d = std::make_unique<D>(name, label, origin);
  // Taken before the move, because `d` is null once ownership has passed to the registry.
  D& out = *d;
  brokers::install_driver(name, std::move(d));
  return out;
}

// Two accounts, A and B, share the broker "zerodha", which is what makes callbacks ambiguous. Time
// comes from `clock`, so tests age logins by adding seconds instead of waiting.
class LoginTest : public ::testing::Test {
 protected:
  LoginTest() : fake(dir.path()), env(fake.ca_file().string()) {
    zerodha = &test::install_test_driver("zerodha", "Zerodha", fake.origin());
    zerodha->redirect_login = true;
    // Reads the member at each call, so `clock += 900` is seen by the code under test at once.
    env.wall.set([this] { return clock; });
    env.add("A", "zerodha", {{"api_key", "ka"}});
    env.add("B", "zerodha", {{"api_key", "kb"}});
    // The session names the request token it was made from.
    fake.on("POST", "/login", [](const Received& r) {
      // Ties each session to its login: request token "a" yields access token "tok-a" and client
      // "CL-a". A session stored under the wrong account then shows in its value.
      std::string rt = loads(r.body).value("request_token", "");
      return Reply::json({{"access_token", "tok-" + rt}, {"client", "CL-" + rt}});
    });
    // The fields sit under "data", while the expected profiles are flat, so the driver's
    // unwrapping is part of what is tested.
    fake.on("GET", "/profile", Reply::json({{"data", {{"client_code", "AB12"}, {"name", "Asha"}}}}));
  }

  // Starts a browser login of `ref`; the state its address carries.
  std::string start(const std::string& ref) {
    // value() throws when no address is returned, so this helper needs a driver with
    // redirect_login set.
    std::string url = env.login.login_url(ref, "https://exec.test/cb").value();
    // Skips the 7 characters of "&state=" and takes the rest of the address, so state has to be
    // its last parameter.
    return url.substr(url.find("&state=") + 7);
  }
  std::string callback(const Json& params) { return env.login.callback_account("zerodha", params); }
  // The refusal's sentence, or "resolved to <ref>".
  std::string refusal(const Json& params) {
    // Turns both outcomes into a string, so a test can compare either with one EXPECT_EQ.
    // Exceptions other than BrokerError pass through and fail the test.
    try {
      return "resolved to " + callback(params);
    } catch (const BrokerError& e) {
      return e.what();
    }
  }
  // Runs the coroutine to its end and returns the profile. NeedInput, Pending and refusals come
  // out as exceptions, which the tests catch here.
  Json login(const std::string& ref, const Json& params) { return env.run(env.login.complete_login(ref, params)); }
  std::vector<Json> audits(const std::string& what) {
    // Ordered by id, so the rows come back in the order they were numbered.
    return env.store.sql().q("SELECT who, detail FROM audit WHERE what=? ORDER BY id", {what});
  }
  std::string profile_column(const std::string& ref) {
    // A NULL column reads as an empty string, so "" in an expectation means that no profile is
    // kept. The account has to exist, or value() throws.
    Json v = env.store.sql().one("SELECT profile FROM accounts WHERE account_ref=?", {ref}).value()["profile"];
    return v.is_string() ? v.get<std::string>() : "";
  }

  // Declaration order matters, since members are built in it: the fake broker needs the directory,
  // the environment needs the broker's CA file, and the peer needs the environment's parts.
  TempDir dir;
  FakeBroker fake;
  AccountsEnv env;
  // Opens the login flow's internal tables (issued states, pending logins, page states, awaited
  // approvals), so tests can check or clear them directly.
  test::AccountsTestPeer peer{env.parts};
  // Points at the driver the constructor installed. Tests that install their own driver under the
  // same name use the reference from install() instead.
  TestDriver* zerodha = nullptr;
  double clock = T0;
};

// ---------------------------------------------------------------- browser logins and callbacks

TEST_F(LoginTest, StateTokensAreFreshUrlSafeAndExpireFromTheTable) {
  std::string a = start("A");
  std::string b = start("A");
  for (const std::string& s : {a, b}) {
    // The token travels inside an address and start() reads it back without decoding, so it may
    // hold only characters that need no escaping.
    EXPECT_EQ(s.size(), 16u);
    EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  EXPECT_NE(a, b);
  // A second start for the same account adds a state and leaves the first in place.
  EXPECT_EQ(peer.login_states().size(), 2u);
  // Both of A's states are now exactly 900 seconds old, which counts as expired. After B's start
  // the table holds one entry, so old states don't pile up.
  clock += 900;
  start("B");
  EXPECT_EQ(peer.login_states().size(), 1u);
}

TEST_F(LoginTest, TokenCallbackLivesBelow900SecondsAndOnlyOnce) {
  struct Case {
    double age;
    std::string want;
  };
  // Pins the boundary from both sides. At 899 seconds the 600-second window for callbacks without
  // a state is already over, so it is the token that resolves to A; at 900 the token is refused as
  // well.
  for (const Case& c : {Case{899, "resolved to A"}, Case{900, NO_SUCH_LOGIN}}) {
    std::string st = start("A");
    clock += c.age;
    EXPECT_EQ(refusal({{"state", st}}), c.want) << c.age;
  }
  // Used once: the same state again is refused, although A's login is still
  // pending for the broker.
  std::string st = start("A");
  EXPECT_EQ(callback({{"state", st}}), "A");
  EXPECT_EQ(refusal({{"state", st}}), NO_SUCH_LOGIN);
  EXPECT_EQ(refusal({{"state", "not-issued-here"}}), NO_SUCH_LOGIN);
  // Using up the state leaves the broker's pending login alone, so a callback without a state
  // still finds A.
  EXPECT_EQ(callback(Json::object()), "A");
}

TEST_F(LoginTest, StatelessCallbackResolvesWithin600Seconds) {
  start("A");
  clock += 599;
  // Resolving without a state consumes nothing: the next line resolves the same login again, and
  // treats an empty state like a missing one.
  EXPECT_EQ(callback(Json::object()), "A");
  EXPECT_EQ(callback({{"state", ""}}), "A");
  // Brings the age from 599 to 600 seconds, the first moment at which the login no longer counts.
  clock += 1;
  EXPECT_EQ(refusal(Json::object()), NO_SUCH_LOGIN);
}

TEST_F(LoginTest, OverlappingLoginsOfOneBrokerNeverSwapSessions) {
  std::string sa = start("A");
  clock += 1;
  std::string sb = start("B");
  // Both starts are recent and nothing in the callback tells them apart, so it is refused rather
  // than given to the latest starter.
  EXPECT_EQ(refusal(Json::object()), TWO_LOGINS);

  // B, the later starter, comes back first. Pairing callbacks with logins by order would give A
  // the token "tok-b"; only the state can put each session in its place.
  for (const auto& [state, rt] : {std::pair{sb, "b"}, std::pair{sa, "a"}}) {
    std::string ref = callback({{"state", state}, {"request_token", rt}});
    login(ref, {{"request_token", rt}});
  }
  EXPECT_EQ(env.session("A")["access_token"], "tok-a");
  EXPECT_EQ(env.session("B")["access_token"], "tok-b");
  // Both logins are done and the broker's pending entry with them.
  EXPECT_EQ(refusal(Json::object()), NO_SUCH_LOGIN);
}

TEST_F(LoginTest, StatelessCallbackStaysAmbiguousWhileTheOtherLoginWaitsOnAPage) {
  auto& d = install<ScriptedDriver>("zerodha", "Zerodha", fake.origin());
  d.redirect_login = true;
  // A page address in NeedInput makes the unfinished login count as pending, as if B had started
  // in the browser.
  d.step = [](const Json&) -> TextMap { throw NeedInput("Continue.", {}, {{"url", "https://b.test/p"}}); };
  start("A");
  EXPECT_THROW(login("B", Json::object()), NeedInput);
  // The pending table has one entry per broker and B's has replaced A's. A's start must still
  // count, or the next callback would go to B without any doubt raised.
  EXPECT_EQ(peer.pending_login()["zerodha"].ref, "B");
  EXPECT_EQ(refusal(Json::object()), TWO_LOGINS);
  // Once A's start has aged out, B's page is the one login left.
  clock += 600;
  // The clock hasn't moved between the two logins, so B's page is 600 seconds old as well and
  // nothing is left to resolve.
  EXPECT_EQ(refusal(Json::object()), NO_SUCH_LOGIN);
  // A new attempt stamps B's entry with the current time, while A's start stays expired. The
  // callback is now unambiguous.
  EXPECT_THROW(login("B", Json::object()), NeedInput);
  EXPECT_EQ(callback(Json::object()), "B");
}

TEST_F(LoginTest, LoginUrlWithoutRedirectLoginStillRecordsTheLogin) {
  zerodha->redirect_login = false;
  // No address to open, yet the start is recorded, so a callback that arrives without a state can
  // still be matched to A.
  EXPECT_EQ(env.login.login_url("A", "https://exec.test/cb"), std::nullopt);
  EXPECT_EQ(peer.login_states().size(), 1u);
  EXPECT_EQ(callback(Json::object()), "A");
}

TEST_F(LoginTest, LoginUrlIsRefusedWhileBrokerAccessIsOff) {
  // The spaces around the zero are deliberate: the padded value must switch broker access off too.
  test::ScopedEnv off(LIVE_ENV, " 0 ");
  try {
    env.login.login_url("A", "https://exec.test/cb");
    ADD_FAILURE();
  } catch (const LiveBlocked& e) {
    EXPECT_STREQ(e.what(),
                 "Broker access is off on this executor, so it can't log in to your broker. Remove the "
                 "EXECUTOR_ALLOW_LIVE=0 setting and restart it.");
  }
  // The refusal comes before any bookkeeping, so a blocked start can't make a later callback
  // resolve or look ambiguous.
  EXPECT_TRUE(peer.login_states().empty());
  EXPECT_TRUE(peer.pending_login().empty());
}

// ---------------------------------------------------------------- login attempts

TEST_F(LoginTest, SuccessfulLoginStoresTheSealedSessionAndReadsTheProfile) {
  // Leaves a mark from an earlier logout, so that the login has something to clear.
  env.store.kv().put("logged_out:A", "2025-01-14T18:00:00.000+05:30");
  start("A");
  Json profile = login("A", {{"request_token", "a"}});

  EXPECT_EQ(profile, (Json{{"client_code", "AB12"}, {"name", "Asha"}}));
  Json row = env.stored("A").value();
  // The column holds sealed text, so the access token must not be readable in it. The session
  // helper on the next line gives the opened values.
  EXPECT_EQ(row["session"].get<std::string>().find("tok-a"), std::string::npos);
  // "_at" isn't in the broker's reply; it is added on saving, from the wall clock.
  EXPECT_EQ(env.session("A"), (Json{{"access_token", "tok-a"}, {"client", "CL-a"}, {"_at", T0_ISO}}));
  EXPECT_EQ(row["session_day"], "2025-01-15");
  EXPECT_FALSE(env.store.sql().one("SELECT k FROM kv WHERE k='logged_out:A'"));
  EXPECT_EQ(env.sessions.logged_out_at("A"), std::nullopt);
  EXPECT_FALSE(peer.pending_login().contains("zerodha"));
  // Compares the stored text itself, including the spaces after colons and commas.
  EXPECT_EQ(profile_column("A"), R"({"client_code": "AB12", "name": "Asha"})");

  auto sent = fake.requests();
  // One login call, then one profile call. The second carries "Bearer tok-a", so the profile is
  // read with the session just made.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(loads(sent[0].body), (Json{{"request_token", "a"}}));
  EXPECT_EQ(brokers::kit::header_value(sent[1].headers, "Authorization"), "Bearer tok-a");
  Json raw = env.profiles.raw("A");
  EXPECT_EQ(raw["source"], "profile");
  EXPECT_EQ(raw["at"], T0_ISO);
  // Each kept reply names its call as method, space and full address, and keeps the body as the
  // broker sent it, with the "data" wrapper that the stored profile lacks.
  EXPECT_EQ(raw["replies"], Json::array({Json{{"call", "GET " + fake.origin() + "/profile"},
                                             {"status", 200},
                                             {"body", {{"data", {{"client_code", "AB12"}, {"name", "Asha"}}}}}}}));
  auto rows = audits("broker_login");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["who"], "ui");
  EXPECT_EQ(loads(rows[0]["detail"].get<std::string>()), (Json{{"account_ref", "A"}, {"broker", "zerodha"}}));
}

TEST_F(LoginTest, MachineIdentityIsRequiredForAngelOneAndMotilal) {
  struct Case {
    std::string broker, label, ip, mac;
    bool refused;
  };
  // The first two rows each lack one half of the identity, and either gap is enough to refuse.
  // Upstox has neither and still logs in, so the rule depends on the broker.
  const std::vector<Case> cases = {
      {"angelone", "Angel One", "9.9.9.9", "", true},
      {"motilal", "Motilal Oswal", "", "AA:BB:CC:DD:EE:FF", true},
      {"angelone", "Angel One", "9.9.9.9", "AA:BB:CC:DD:EE:FF", false},
      {"upstox", "Upstox", "", "", false},
  };
  for (const Case& c : cases) {
    test::install_test_driver(c.broker, c.label, fake.origin());
    env.add("M", c.broker);
    env.drivers.set_detected({{"public_ip", c.ip}, {"mac", c.mac}});
    // Counted before the attempt, so that a refusal can be shown to have sent the broker nothing.
    std::size_t before = fake.requests().size();
    try {
      login("M", {{"request_token", "m"}});
      EXPECT_FALSE(c.refused) << c.broker;
    } catch (const BrokerError& e) {
      EXPECT_TRUE(c.refused) << c.broker;
      EXPECT_EQ(std::string(e.what()), c.label +
                                           " needs this machine's public IP and MAC address, and they couldn't be "
                                           "detected. Set them under Settings > Advanced > This machine.");
      EXPECT_EQ(fake.requests().size(), before) << c.broker;
    }
  }
}

TEST_F(LoginTest, UnfinishedLoginsKeepWhatTheNextStepNeeds) {
  auto& d = install<ScriptedDriver>("zerodha", "Zerodha", fake.origin());
  const std::vector<TextMap> otp_field = {{{"name", "otp"}, {"label", "OTP"}, {"secret", "1"}}};
  struct Case {
    std::string name;
    std::function<TextMap(const Json&)> step;
    bool keeps_page, awaits;
  };
  // Only a non-empty "url" makes a login one that waits on a page. An empty one counts like typed
  // values and keeps no state, Pending is noted for a later notice, and a plain refusal leaves
  // nothing.
  const std::vector<Case> cases = {
      {"page", [](const Json&) -> TextMap { throw NeedInput("Go on.", {}, {{"url", "https://b.test/p"}, {"n", "2"}}); },
       true, false},
      {"empty url", [&](const Json&) -> TextMap { throw NeedInput("Type it.", otp_field, {{"url", ""}}); }, false,
       false},
      {"typed values", [&](const Json&) -> TextMap { throw NeedInput("Type it.", otp_field); }, false, false},
      {"pending", [](const Json&) -> TextMap { throw Pending("Approve the login in the app."); }, false, true},
      {"refused", [](const Json&) -> TextMap { throw BrokerError("Zerodha: login refused"); }, false, false},
  };
  for (const Case& c : cases) {
    // Empties all three tables, so an entry left by the case before can't pass for one made by
    // this case.
    peer.pending_state().clear();
    peer.pending_login().clear();
    peer.awaiting_notify().clear();
    d.step = c.step;
    // Gives each case its own time: the page case runs at T0 + 5 and the pending case at T0 + 20.
    // The checks on `at` and the awaited time thus prove a fresh stamp.
    clock += 5;
    try {
      login("A", Json::object());
      ADD_FAILURE() << c.name;
    } catch (const NeedInput& e) {
      // The page case raises NeedInput without fields, so the field check applies to the two cases
      // that ask for an OTP.
      if (!c.keeps_page) {
        EXPECT_EQ(e.fields, otp_field) << c.name;
      }
    } catch (const BrokerError&) {
    }
    EXPECT_EQ(peer.pending_state().contains("A"), c.keeps_page) << c.name;
    EXPECT_EQ(peer.pending_login().contains("zerodha"), c.keeps_page) << c.name;
    if (c.keeps_page) {
      EXPECT_EQ(peer.pending_state()["A"], (Json{{"url", "https://b.test/p"}, {"n", "2"}}));
      EXPECT_EQ(peer.pending_login()["zerodha"].ref, "A");
      EXPECT_EQ(peer.pending_login()["zerodha"].at, clock);
    }
    EXPECT_EQ(peer.awaiting_notify().contains("A"), c.awaits) << c.name;
    if (c.awaits) {
      EXPECT_EQ(peer.awaiting_notify()["A"], clock);
    }
  }
  // None of the five outcomes finished a login, so no session may have been stored along the way.
  EXPECT_TRUE(env.session("A").empty());
}

TEST_F(LoginTest, ThePageStateIsHandedBackOnTheNextAttempt) {
  auto& d = install<ScriptedDriver>("zerodha", "Zerodha", fake.origin());
  const Json page = {{"url", "https://b.test/p"}, {"n", "2"}};
  // Plays a two-step login: without "_state" it asks for the page, with the page's own values it
  // succeeds, and with other values it refuses. Success therefore proves that the stored state
  // came back unchanged.
  d.step = [&](const Json& p) -> TextMap {
    if (!p.contains("_state")) throw NeedInput("Continue.", {}, TextMap::from_json(page));
    if (p["_state"] != page) throw BrokerError("Zerodha: unknown step");
    return {{"access_token", "tok-2"}};
  };
  EXPECT_THROW(login("A", Json::object()), NeedInput);
  // A state of the caller's own wins and the stored one stays.
  EXPECT_THROW(login("A", {{"_state", {{"mine", "1"}}}}), BrokerError);
  // A failed attempt must not drop the page state, or the user couldn't go on from the page
  // already open.
  EXPECT_EQ(peer.pending_state()["A"], page);

  login("A", {{"code", "c"}});
  // The stored state is added beside the caller's own parameters and doesn't replace them.
  EXPECT_EQ(d.seen.back(), (Json{{"code", "c"}, {"_state", page}}));
  // Success clears both tables; a state left behind would be handed to the next, unrelated login.
  EXPECT_FALSE(peer.pending_state().contains("A"));
  EXPECT_FALSE(peer.pending_login().contains("zerodha"));
  EXPECT_EQ(env.session("A")["access_token"], "tok-2");
}

// ---------------------------------------------------------------- sessions and logouts

TEST_F(LoginTest, AFailingHookNeitherStopsTheSaveNorTheAudit) {
  std::vector<std::string> called;
  // Records the account before throwing, so the test can tell a hook that ran and failed from one
  // that wasn't called.
  env.sessions.set_on_session_saved([&](const std::string& ref) {
    called.push_back(ref);
    throw std::runtime_error("peer link down");
  });
  env.store.kv().put("logged_out:A", "2025-01-14T18:00:00.000+05:30");
  // The third argument is the name written to the audit row's "who", here a login that no user
  // made.
  env.sessions.save_session("A", {{"access_token", "t"}}, "autologin");
  EXPECT_EQ(called, std::vector<std::string>{"A"});
  EXPECT_EQ(env.session("A"), (Json{{"access_token", "t"}, {"_at", T0_ISO}}));
  EXPECT_EQ(env.sessions.logged_out_at("A"), std::nullopt);
  auto rows = audits("broker_login");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["who"], "autologin");
}

TEST_F(LoginTest, LogoutMarksTheAccountAndClearsItsSession) {
  env.add("P", "paper");
  try {
    env.sessions.logout("P");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "A practice account has no broker login.");
  }
  // The refused logout must leave no mark on the practice account.
  EXPECT_EQ(env.sessions.logged_out_at("P"), std::nullopt);
  EXPECT_THROW(env.sessions.logout("ghost"), std::out_of_range);

  env.add("C", "zerodha", {{"api_key", "k"}}, {{"access_token", "t"}}, {{"session_day", "2025-01-15"}});
  // Marks this session as ended, identified by its stored sealed text, so that logout has an entry
  // to remove.
  env.sessions.mark_session_ended("C", env.stored("C").value()["session"].get<std::string>());
  env.sessions.logout("C");
  EXPECT_EQ(env.sessions.logged_out_at("C"), T0_ISO);
  Json row = env.stored("C").value();
  // Logout empties the session but keeps its day, the date of the last login.
  EXPECT_TRUE(row["session"].is_null());
  EXPECT_EQ(row["session_day"], "2025-01-15");
  EXPECT_FALSE(test::AccountsTestPeer::ended(env.sessions).contains("C"));
  auto rows = audits("broker_logout");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(loads(rows[0]["detail"].get<std::string>()), (Json{{"account_ref", "C"}, {"broker", "zerodha"}}));

  // Saving any new session lifts the logout mark, not only a login through the browser flow.
  env.sessions.save_session("C", {{"access_token", "t2"}});
  EXPECT_EQ(env.sessions.logged_out_at("C"), std::nullopt);
}

// ---------------------------------------------------------------- profiles

TEST_F(LoginTest, ALoginWithoutProfileRequestKeepsNothing) {
  // With no profile request the login still succeeds and stores its session; the returned profile
  // is an empty object, not an error.
  zerodha->has_profile = false;
  EXPECT_EQ(login("A", {{"request_token", "a"}}), Json::object());
  EXPECT_EQ(env.session("A")["access_token"], "tok-a");
  EXPECT_EQ(profile_column("A"), "");
  EXPECT_TRUE(env.profiles.raw("A").is_null());
}

TEST_F(LoginTest, AProfileBuiltFromTheSessionKeepsTheLoginRepliesMasked) {
  install<SessionProfileDriver>("zerodha", "Zerodha", fake.origin());
  EXPECT_EQ(login("A", {{"request_token", "a"}}), (Json{{"client_code", "CL-a"}, {"name", "Asha"}}));
  Json raw = env.profiles.raw("A");
  // The profile read made no call of its own, so the login's replies are kept and the source says
  // so. The access token is masked in them, while the client code stays readable.
  EXPECT_EQ(raw["source"], "login");
  EXPECT_EQ(raw["replies"], Json::array({Json{{"call", "POST " + fake.origin() + "/login"},
                                             {"status", 200},
                                             {"body", {{"access_token", "***"}, {"client", "CL-a"}}}}}));
}

TEST_F(LoginTest, TheProfileReadsOwnRepliesWinOverTheLoginReplies) {
  // Stands for the replies gathered during a login, which refresh() falls back on when the profile
  // read has none.
  Json from_login = Json::array({Json{{"call", "POST https://b.test/login"}, {"status", 200}, {"body", "ok"}}});
  Json profile = env.run(env.profiles.refresh("A", from_login));
  EXPECT_EQ(profile["client_code"], "AB12");
  Json raw = env.profiles.raw("A");
  EXPECT_EQ(raw["source"], "profile");
  // Exactly one reply: the login's replies are replaced, not put in front of the profile's.
  ASSERT_EQ(raw["replies"].size(), 1u);
  EXPECT_EQ(raw["replies"][0]["call"], "GET " + fake.origin() + "/profile");
}

TEST_F(LoginTest, OnlyGoodProfilesAreStored) {
  const std::string earlier = R"({"client_code": "OLD"})";
  // Puts an earlier profile and earlier replies in place, since a failed read has to leave both as
  // they were.
  env.store.sql().x("UPDATE accounts SET profile=? WHERE account_ref='A'", {earlier});
  env.profiles.save_raw("A", Json::array({Json{{"call", "GET x"}, {"status", 200}, {"body", "old"}}}));
  Json raw_before = env.profiles.raw("A");

  // A broker that refuses the read, then one that cannot be reached.
  fake.then("GET", "/profile", Reply::json({{"message", "down"}}, 500));
  EXPECT_EQ(env.run(env.profiles.refresh("A")), (Json{{"error", "Zerodha: profile could not be read"}}));
  // A port on which nothing listens, so the connection itself fails instead of the broker
  // answering with an error.
  zerodha->origin = "https://127.0.0.1:" + std::to_string(test::free_port());
  Json unreachable = env.run(env.profiles.refresh("A"));
  // Checks only that there is an error text, because its wording depends on how the connection
  // failed.
  EXPECT_FALSE(unreachable.value("error", "").empty());
  EXPECT_EQ(profile_column("A"), earlier);
  EXPECT_EQ(env.profiles.raw("A"), raw_before);

  // An empty error counts as no error.
  zerodha->origin = fake.origin();
  fake.then("GET", "/profile", Reply::json({{"data", {{"client_code", "X1"}, {"error", ""}}}}));
  EXPECT_EQ(env.run(env.profiles.refresh("A")), (Json{{"client_code", "X1"}, {"error", ""}}));
  EXPECT_EQ(profile_column("A"), R"({"client_code": "X1", "error": ""})");
}

// A list of two replies whose stored (masked) text is exactly `size`
// characters; the filler has no token-like runs, so masking keeps its length.
Json replies_of_size(std::size_t size) {
  Json list = Json::array({Json{{"call", "GET https://b.test/profile"}, {"status", 200}, {"body", ""}},
                           Json{{"call", "GET https://b.test/funds"}, {"status", 500}, {"body", {{"m", "x"}}}}});
  // The length with an empty body, measured with the serializer. The filler needs no escaping, so
  // each character adds exactly one. `size` must be at least this base, or the unsigned
  // subtraction wraps.
  std::size_t base = dumps(list).size();
  std::string filler;
  while (filler.size() < size - base) filler += "ab ";
  // The loop adds three characters at a time and may overshoot by two: for a gap of 10 it stops at
  // 12, and this cuts it back to 10.
  filler.resize(size - base);
  list[0]["body"] = filler;
  return list;
}

TEST_F(LoginTest, RawRepliesAreKeptUpTo40000Characters) {
  Json fits = replies_of_size(Profiles::RAW_MAX);
  // Fixes the limit as a number, so changing RAW_MAX alone makes this test fail.
  ASSERT_EQ(dumps(fits).size(), 40000u);
  env.profiles.save_raw("A", fits);
  EXPECT_EQ(env.profiles.raw("A")["replies"], fits);

  // One character over the limit. Every body is then replaced, even the short one of the second
  // reply, while calls and statuses stay, so it can still be seen what was asked and how it ended.
  Json over = replies_of_size(Profiles::RAW_MAX + 1);
  env.profiles.save_raw("A", over, "login");
  Json raw = env.profiles.raw("A");
  EXPECT_EQ(raw["source"], "login");
  const std::string gone = "(too large: not kept)";
  EXPECT_EQ(raw["replies"], Json::array({Json{{"call", "GET https://b.test/profile"}, {"status", 200}, {"body", gone}},
                                         Json{{"call", "GET https://b.test/funds"}, {"status", 500}, {"body", gone}}}));
}

TEST_F(LoginTest, RawRepliesAreMasked) {
  // An empty token has nothing to hide and stays empty, which keeps "no token" apart from a masked
  // one. The second reply has no body and comes back with a null one.
  Json replies = Json::array({Json{{"call", "POST https://b.test/token"},
                                   {"status", 200},
                                   {"body", {{"access_token", "abc"}, {"refresh_token", ""}, {"user", "U1"}}}},
                              Json{{"call", "GET https://b.test/me"}, {"status", 204}}});
  env.profiles.save_raw("A", replies);
  EXPECT_EQ(env.profiles.raw("A")["replies"],
            Json::array({Json{{"call", "POST https://b.test/token"},
                              {"status", 200},
                              {"body", {{"access_token", "***"}, {"refresh_token", ""}, {"user", "U1"}}}},
                         Json{{"call", "GET https://b.test/me"}, {"status", 204}, {"body", nullptr}}}));
  // Saving for A leaves B without replies, and an account with none reads as null.
  EXPECT_TRUE(env.profiles.raw("B").is_null());
}

}  // namespace
}  // namespace executor
