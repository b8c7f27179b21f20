// The accounts registry, roles, driver accounts, session status, the session
// expiry rule and the choice of accounts for reads and prices.
#include "executor/accounts/accounts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <vector>

#include "executor/brokers/registry.h"
#include "executor/core/signing.h"
#include "executor/store/sql/sql.h"
#include "tests/support/accounts_env.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_driver.h"

namespace executor {
namespace test_accounts {

using test::AccountsEnv;

// A JWT whose payload is `claims` (the signature is never read).
std::string jwt(const Json& claims) {
  // Joins header, payload and a fixed third part with dots, so the token has the three parts the
  // expiry reader looks for. A test that needs a malformed token appends to this one or builds its
  // own string.
  return b64u(R"({"alg":"HS256","typ":"JWT"})") + "." + b64u(claims.dump()) + ".c2ln";
}

// gtest builds a new fixture, and so a new env, for each test, so rows, roles and settings made in
// one test do not reach the next.
class AccountsTest : public ::testing::Test {
 protected:
  // Registers the two broker names that most rows here use. A row with a name no driver was
  // registered under can still be stored, but asking for its driver throws, which DriverChoice
  // relies on.
  void SetUp() override {
    test::install_test_driver("zerodha", "Zerodha", "https://127.0.0.1:1");
    test::install_test_driver("upstox", "Upstox", "https://127.0.0.1:1");
  }
  AccountsEnv env;
};

// set_roles takes the whole assignment, not a patch: an account left out goes back to main. It
// returns only the refs whose role differs from before, so a caller can act on real changes alone.
TEST_F(AccountsTest, RolesFollowTheLatestAssignment) {
  env.add("A", "zerodha");
  env.add("B", "zerodha");
  EXPECT_EQ(env.roles.role("A"), "main");
  EXPECT_EQ(env.roles.main_label("A"), "");

  // "ghost" has no row, so it is neither reported as changed nor kept in the stored roles.
  EXPECT_EQ(env.roles.set_roles({{"A", "standby"}, {"ghost", "standby"}}), std::vector<std::string>{"A"});
  EXPECT_EQ(env.roles.role("A"), "standby");
  EXPECT_FALSE(env.roles.roles()["accounts"].contains("ghost"));
  // Repeating an assignment changes nothing, so the list of changes is empty.
  EXPECT_TRUE(env.roles.set_roles({{"A", "standby"}}).empty());
  // Missing from the next assignment: back to main, reported as a change.
  EXPECT_EQ(env.roles.set_roles({{"B", "Standby"}}), std::vector<std::string>{"A"});
  EXPECT_EQ(env.roles.role("A"), "main");
  // Role words match exactly: "Standby" with a capital is not the standby role, so B stays main
  // and was not reported above.
  EXPECT_EQ(env.roles.role("B"), "main");
  // Sorted, whatever the assignment's order.
  EXPECT_EQ(env.roles.set_roles({{"B", "standby"}, {"A", "standby"}}), (std::vector<std::string>{"A", "B"}));
}

TEST_F(AccountsTest, MainLabelsAreCleanedAndCut) {
  env.add("A", "zerodha");
  env.add("B", "zerodha");
  env.add("C", "zerodha");
  env.add("D", "zerodha");
  env.add("E", "zerodha");
  // One entry for each shape a label can take: tag with address, address alone, plain text with
  // inner whitespace, text that is too long, blank text, and an account without a row.
  Json main = {{"A", {{"tag", "  home pc "}, {"ip", "1.2.3.4"}}},
               {"B", {{"tag", ""}, {"ip", "5.6.7.8"}}},
               {"C", "  office\n\tlaptop  "},
               {"D", std::string(100, 'x')},
               {"E", "   "},
               {"ghost", "x"}};
  env.roles.set_roles(Json::object(), main, "2025-01-31T09:00:00+05:30");
  // Tag and address are trimmed and joined by a spaced middle dot. With an empty tag the address
  // stands alone, without the dot, as B shows next.
  EXPECT_EQ(env.roles.main_label("A"), "home pc \u00b7 1.2.3.4");
  EXPECT_EQ(env.roles.main_label("B"), "5.6.7.8");
  // Each run of spaces, newlines and tabs inside the text shrinks to one space, and the ends are
  // trimmed.
  EXPECT_EQ(env.roles.main_label("C"), "office laptop");
  // 100 characters go in and 80 come out, the longest label kept.
  EXPECT_EQ(env.roles.main_label("D"), std::string(80, 'x'));
  // A label that is blank after trimming is left out altogether, not stored as an empty string.
  EXPECT_FALSE(env.roles.roles()["main"].contains("E"));
  EXPECT_FALSE(env.roles.roles()["main"].contains("ghost"));
  EXPECT_EQ(env.roles.roles()["at"], "2025-01-31T09:00:00+05:30");
}

TEST_F(AccountsTest, CallbackModeAndRowLookups) {
  // The arguments of add after the broker are the credentials, the session and then single columns
  // of the row, so "callback" here is one of the credentials.
  env.add("L", "zerodha", {{"callback", "local"}});
  env.add("P", "zerodha", {{"api_key", "k"}});
  EXPECT_EQ(env.drivers.callback_mode("L"), "local");
  EXPECT_EQ(env.drivers.callback_mode("P"), "public");
  // An unknown ref answers with the defaults instead of throwing: the public callback here, and
  // paper mode below, so a missing row never reads as live.
  EXPECT_EQ(env.drivers.callback_mode("nobody"), "public");
  EXPECT_FALSE(env.stored("nobody"));
  EXPECT_EQ(env.drivers.mode("nobody"), AccountMode::paper);
  EXPECT_EQ(env.drivers.mode("P"), AccountMode::live);
}

TEST_F(AccountsTest, DriverAccountOverlaysTheSessionAndCarriesTheMachine) {
  // "access_token" and "_at" stand in both the credentials and the session with different values,
  // to show which side wins; "api_key" is only in the credentials and has to survive the merge.
  env.add("A", "zerodha", {{"api_key", "k"}, {"access_token", "old"}, {"_at", "creds-time"}},
          {{"access_token", "new"}, {"_at", "login-time"}});
  env.drivers.set_detected({{"public_ip", "9.9.9.9"},
                            {"public_ip_source", "cloud metadata"},
                            {"mac", "AA:BB:CC:DD:EE:FF"},
                            {"mac_source", "network card"},
                            {"local_ip", "10.0.0.5"}});
  brokers::Account a = env.drivers.account("A");
  // The session is laid over the credentials key by key, so the login's token and time replace the
  // older ones.
  EXPECT_EQ(a.creds.get("access_token"), "new");
  EXPECT_EQ(a.creds.get("_at"), "login-time");
  EXPECT_EQ(a.creds.get("api_key"), "k");
  EXPECT_EQ(a.client_code, "");
  EXPECT_EQ(a.source_ip, "9.9.9.9");
  EXPECT_EQ(a.mac, "AA:BB:CC:DD:EE:FF");

  // An address in the settings beats the detected one and its source becomes "settings", while the
  // MAC and local address, which the settings do not name, stay as detected.
  env.store.kv().put("settings", {{"machine", {{"public_ip", "1.1.1.1"}}}});
  Json m = env.drivers.machine();
  EXPECT_EQ(m, (Json{{"public_ip", "1.1.1.1"}, {"mac", "AA:BB:CC:DD:EE:FF"}, {"public_ip_source", "settings"},
                     {"mac_source", "network card"}, {"local_ip", "10.0.0.5"}}));

  env.drivers.set_detected(Json::object());
  env.store.kv().put("settings", Json::object());
  // With nothing detected and nothing set, all five keys are still there as empty strings, so a
  // reader need not test for a missing key.
  EXPECT_EQ(env.drivers.machine(),
            (Json{{"public_ip", ""}, {"mac", ""}, {"public_ip_source", ""}, {"mac_source", ""}, {"local_ip", ""}}));
  // Caught by hand because the message is checked as well as the type; ADD_FAILURE makes the test
  // fail when nothing is thrown.
  try {
    env.drivers.account("gone");
    ADD_FAILURE();
  } catch (const BrokerError& e) {
    EXPECT_STREQ(e.what(), "account gone not found");
  }
}

// The driver account is kept between calls: each change of what it is made
// from (the row's columns, the stored settings, the machine identity), a
// rolled-back change and a removed row included, shows in the next one.
TEST_F(AccountsTest, DriverAccountFollowsEveryChangeOfWhatItIsMadeFrom) {
  env.add("A", "zerodha", {{"api_key", "k1"}}, {{"access_token", "t1"}});
  env.drivers.set_detected({{"public_ip", "9.9.9.9"}, {"mac", "AA:AA:AA:AA:AA:AA"}});
  const brokers::Account first = env.drivers.account("A");
  EXPECT_EQ(first.creds.get("access_token"), "t1");
  // Two reads with no change between them give equal accounts. This is the base against which the
  // changes below are judged.
  EXPECT_EQ(env.drivers.account("A"), first);

  // One step of the table: `change` alters a single source of the account and `shows` tells
  // whether the next account reflects it.
  struct Case {
    const char* what;
    std::function<void()> change;
    std::function<bool(const brokers::Account&)> shows;
  };
  // The steps run in order on the same row and build on each other. The last one expects "k2", the
  // key written by the second, so moving or removing a step can break a later one.
  const std::vector<Case> cases = {
      {"a new session",
       [&] {
         env.sessions.save_session("A", {{"access_token", "t2"}});
       },
       [](const brokers::Account& a) { return a.creds.get("access_token") == "t2"; }},
      {"new credentials",
       [&] {
         // Written by plain SQL, not through an account service, so the change has to be noticed
         // from the stored data and not from a call that announces it.
         env.store.sql().x("UPDATE accounts SET creds=? WHERE account_ref='A'", {env.vault.seal({{"api_key", "k2"}})});
       },
       [](const brokers::Account& a) { return a.creds.get("api_key") == "k2"; }},
      {"a client code", [&] { env.store.sql().x("UPDATE accounts SET client_code='C9' WHERE account_ref='A'"); },
       [](const brokers::Account& a) { return a.client_code == "C9"; }},
      {"the broker's shared values",
       [&] {
         env.store.kv().put("settings", {{"brokers", {{"zerodha", {{"app_id", "shared"}}}}}});
       },
       [](const brokers::Account& a) { return a.creds.get("app_id") == "shared"; }},
      {"the machine's address in the settings",
       [&] {
         // put replaces the whole "settings" value, so the shared "app_id" of the step before is
         // gone; the check below wants it gone from the credentials too, not just the new address
         // present.
         env.store.kv().put("settings", {{"machine", {{"public_ip", "1.1.1.1"}}}});
       },
       [](const brokers::Account& a) { return a.source_ip == "1.1.1.1" && !a.creds.contains("app_id"); }},
      {"the detected identity",
       [&] {
         env.drivers.set_detected({{"public_ip", "9.9.9.9"}, {"mac", "BB:BB:BB:BB:BB:BB"}});
       },
       [](const brokers::Account& a) { return a.mac == "BB:BB:BB:BB:BB:BB"; }},
      {"another broker", [&] { env.store.sql().x("UPDATE accounts SET broker='upstox' WHERE account_ref='A'"); },
       [](const brokers::Account& a) { return a.broker == "upstox"; }},
      {"a change rolled back after it was read",
       [&] {
         // The account is read inside the transaction, while the new key is visible, and then the
         // throw undoes the write. Anything kept from that inner read must not outlive the
         // rollback, or the next call would still answer "gone" where the row holds "k2".
         EXPECT_THROW(env.store.transaction([&] {
           env.store.sql().x("UPDATE accounts SET creds=? WHERE account_ref='A'",
                             {env.vault.seal({{"api_key", "gone"}})});
           EXPECT_EQ(env.drivers.account("A").creds.get("api_key"), "gone");
           throw std::runtime_error("undo");
         }),
                      std::runtime_error);
       },
       [](const brokers::Account& a) { return a.creds.get("api_key") == "k2"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    const brokers::Account after = env.drivers.account("A");
    EXPECT_TRUE(c.shows(after));
    // A second read with no change between must equal the first, so the refreshed account is
    // stable.
    EXPECT_EQ(env.drivers.account("A"), after);
  }

  // A removed row is not found, and a new row under the same ref is read afresh.
  env.store.sql().x("DELETE FROM accounts WHERE account_ref='A'");
  // The account was read just before the delete, so a kept copy must not answer for a row that no
  // longer exists.
  EXPECT_THROW(env.drivers.account("A"), BrokerError);
  env.add("A", "zerodha", {{"api_key", "k3"}});
  EXPECT_EQ(env.drivers.account("A").creds.get("api_key"), "k3");
  // The old row had a session and the new one has none; a leftover token here would mean that the
  // ref alone, and not the row's content, decided what was reused.
  EXPECT_FALSE(env.drivers.account("A").creds.contains("access_token"));
}

TEST_F(AccountsTest, DriverChoice) {
  env.add("Z", "zerodha");
  // A stored row whose broker has no registered driver, as opposed to a ref with no row at all;
  // the two fail in different ways below.
  env.add("S", "sahi-not-loaded");
  EXPECT_EQ(env.drivers.driver("Z").name, "zerodha");
  EXPECT_EQ(env.drivers.order_driver("Z").name, "zerodha");
  // For a missing row order_driver falls back to paper while driver throws BrokerError. For a row
  // with an unregistered broker both throw out_of_range, so such an account is not quietly traded
  // on paper.
  EXPECT_EQ(env.drivers.order_driver("gone").name, "paper");
  EXPECT_THROW(env.drivers.driver("gone"), BrokerError);
  EXPECT_THROW(env.drivers.driver("S"), std::out_of_range);
  EXPECT_THROW(env.drivers.order_driver("S"), std::out_of_range);
  {
    // Set for this block only. The spaces around the zero are ignored, so live use is off and
    // reads go to the paper driver; after the block the same row reads from its own broker again.
    test::ScopedEnv off(LIVE_ENV, " 0 ");
    EXPECT_EQ(env.drivers.read_driver("Z").name, "paper");
  }
  EXPECT_EQ(env.drivers.read_driver("Z").name, "zerodha");
}

// The value is trimmed and then compared with "0" as text, not as a number or a yes/no word: "00",
// "no" and an empty value leave live trading allowed, as does an unset variable.
TEST(LiveSwitchTest, OnlyAnExactZeroSwitchesOff) {
  for (auto [value, allowed] : std::vector<std::pair<const char*, bool>>{
           {nullptr, true}, {"0", false}, {" 0\t", false}, {"00", true}, {"no", true}, {"", true}, {"1", true}}) {
    // A null entry in the table becomes nullopt, the unset case, which is kept apart from the
    // variable being set to an empty string.
    test::ScopedEnv s(LIVE_ENV, value ? std::optional<std::string>(value) : std::nullopt);
    EXPECT_EQ(live_allowed(), allowed) << (value ? value : "(unset)");
  }
}

// ---------------------------------------------------------------- session status

TEST_F(AccountsTest, SessionStatusTable) {
  DateTime now = parse_ts("2025-01-31T10:00:00+05:30");
  // A time that many seconds from the fixed `now`, so the limits can be hit exactly without
  // depending on the real clock.
  auto at = [&](double seconds) { return iso(now + std::chrono::microseconds(std::int64_t(seconds * 1e6))); };
  struct Case {
    const char* name;
    std::string broker;
    Json session;
    std::string day;
    std::string status;
    std::string note;
  };
  // The end itself counts as past: 0 s left is expired. Below 3600 s the login is expiring, and
  // from exactly 3600 s it is valid. Where no end is known, the login holds only while the row's
  // session day is the day of `now`, so 2025-01-31 passes and 2025-01-30 does not.
  std::vector<Case> cases = {
      {"paper", "paper", {{"access_token", "x"}}, "2020-01-01", "valid", "paper account"},
      {"no session", "zerodha", Json::object(), "", "logged_out", ""},
      {"unknown end, today", "dhan", {{"access_token", "x"}}, "2025-01-31", "valid",
       "validity unknown; treated as today only"},
      {"unknown end, yesterday", "dhan", {{"access_token", "x"}}, "2025-01-30", "expired",
       "validity unknown; treated as today only"},
      {"ends now", "dhan", {{"token_validity", at(0)}}, "2025-01-31", "expired", ""},
      {"3599 s left", "dhan", {{"token_validity", at(3599)}}, "2025-01-31", "expiring", ""},
      {"3600 s left", "dhan", {{"token_validity", at(3600)}}, "2025-01-31", "valid", ""},
  };
  for (const auto& c : cases) {
    Json sess = c.session;
    // The login time is added only to a session that has something in it; otherwise the "no
    // session" case would no longer be empty.
    if (!sess.empty()) sess["_at"] = "2025-01-31T09:00:00.000+05:30";
    // The same ref is used for every case, each add taking the place of the row before. An empty
    // day is stored as null.
    env.add("X", c.broker, Json::object(), sess, {{"session_day", c.day.empty() ? Json() : Json(c.day)}});
    Json info = env.sessions.session_info(*env.rows.get("X"), now);
    EXPECT_EQ(info["status"], c.status) << c.name;
    EXPECT_EQ(info["note"], c.note) << c.name;
    // A paper row reports no login time and no end even though its session holds a token and a
    // time.
    if (c.broker == "paper" || sess.empty()) {
      EXPECT_TRUE(info["logged_in_at"].is_null()) << c.name;
      EXPECT_TRUE(info["valid_until"].is_null()) << c.name;
    } else {
      EXPECT_EQ(info["logged_in_at"], "2025-01-31T09:00:00.000+05:30") << c.name;
    }
  }
}

// The one rule of "this row may trade", at the accounts' own clock: a valid
// or expiring login; none, an ended one or a logout may not.
TEST_F(AccountsTest, ARowMayTradeOnlyOnAValidOrExpiringLogin) {
  const DateTime now = parse_ts("2025-01-31T10:00:00+05:30");
  // may_trade takes no time argument and reads the accounts' clock, so that clock is pinned to the
  // moment the cases are counted from.
  env.wall.set([now] { return now.timestamp(); });
  auto at = [&](double seconds) { return iso(now + std::chrono::microseconds(std::int64_t(seconds * 1e6))); };
  struct Case {
    const char* name;
    std::string broker;
    Json session;
    bool logged_out;
    bool may;
  };
  // Paper may trade without a login. The last case has the same two hours left as "valid" and
  // differs only by the logout, which alone must refuse it.
  const std::vector<Case> cases = {
      {"paper", "paper", Json::object(), false, true},
      {"no session", "zerodha", Json::object(), false, false},
      {"valid", "dhan", {{"token_validity", at(7200)}}, false, true},
      {"expiring", "dhan", {{"token_validity", at(60)}}, false, true},
      {"ended", "dhan", {{"token_validity", at(-1)}}, false, false},
      {"logged out", "dhan", {{"token_validity", at(7200)}}, true, false},
  };
  for (const auto& c : cases) {
    const std::string ref = std::string("R-") + c.name;
    Json sess = c.session;
    if (!sess.empty()) sess["_at"] = "2025-01-31T09:00:00.000+05:30";
    env.add(ref, c.broker, Json::object(), sess, {{"session_day", "2025-01-31"}});
    if (c.logged_out) env.sessions.logout(ref);
    // Read after the logout, because the row is a copy and would otherwise still carry the
    // session.
    const AccountRow row = *env.rows.get(ref);
    EXPECT_EQ(env.sessions.may_trade(row), c.may) << c.name;
    // The answer for a row must match the rule applied to its session status, so the two forms
    // cannot drift apart.
    EXPECT_EQ(env.sessions.may_trade(row), may_trade(env.sessions.session_status(row))) << c.name;
  }
}

TEST_F(AccountsTest, SessionTheBrokerEndedCountsOnlyWhileTheRowHoldsIt) {
  DateTime now = parse_ts("2025-01-31T10:00:00+05:30");
  env.add("Z", "zerodha", Json::object(), {{"access_token", "t"}, {"_at", "2025-01-31T09:15:00.000+05:30"}},
          {{"session_day", "2025-01-31"}});
  Json row = *env.stored("Z");
  // No end is stated in the session, so it comes from the broker's daily reset: login at 09:15 on
  // 31 January, next 06:00 on 1 February.
  EXPECT_EQ(env.sessions.session_info(row, now)["valid_until"], "2025-02-01T06:00:00+05:30");

  // The mark names the sealed session it is about. One for another text leaves this row valid, so
  // late word about an earlier login cannot end the present one.
  env.sessions.mark_session_ended("Z", "some other sealed text");
  EXPECT_EQ(env.sessions.session_info(row, now)["status"], "valid");
  env.sessions.mark_session_ended("Z", row["session"].get<std::string>());
  Json info = env.sessions.session_info(row, now);
  EXPECT_EQ(info["status"], "expired");
  EXPECT_EQ(info["note"], "the broker says this login has ended; log in again");
  // Already expired: keeps its own note.
  info = env.sessions.session_info(row, parse_ts("2025-02-02T10:00:00+05:30"));
  EXPECT_EQ(info["status"], "expired");
  EXPECT_EQ(info["note"], "");
}

TEST(TokenExpiryTest, Rules) {
  std::string exp_jwt = jwt({{"exp", 1738300000}});  // 2025-01-31T10:36:40+05:30
  // `login` is the login time and `day` the session day, either of which may be missing; a `want`
  // of nullopt means that no end can be told.
  struct Case {
    const char* name;
    std::string broker;
    Json sess;
    std::optional<std::string> login;
    std::optional<std::string> day;
    std::optional<std::string> want;
  };
  // Sources are tried in order: the token's own claim, then the stated validity, then the broker's
  // daily reset after the login, with the session day standing in for a missing login time. The
  // reset must be strictly later than the login: at 03:30:00 Upstox gives the next day, at
  // 03:29:59 the same day. The day is taken in India time, so a login at 23:00 UTC on 30 January
  // is 04:30 on the 31st and ends at 06:00 that day. "fyers" counts from the start of its session
  // day.
  std::vector<Case> cases = {
      {"jwt claim beats everything", "zerodha", {{"access_token", exp_jwt}, {"token_validity", "2030-01-01T00:00:00Z"}},
       "2025-01-31T09:00:00.000+05:30", "2025-01-31", "2025-01-31T10:36:40+05:30"},
      {"jwt under jwt", "dhan", {{"access_token", ""}, {"jwt", exp_jwt}}, {}, {}, "2025-01-31T10:36:40+05:30"},
      {"claim as whole-number text", "dhan", {{"access_token", jwt({{"exp", "1738300000"}})}}, {}, {},
       "2025-01-31T10:36:40+05:30"},
      {"claim zero falls through", "dhan",
       {{"access_token", jwt({{"exp", 0}})}, {"token_validity", "2025-01-31T12:00:00Z"}}, {}, {},
       "2025-01-31T17:30:00+05:30"},
      {"four dots are not a jwt", "dhan", {{"access_token", exp_jwt + ".x.y"}}, {}, {}, std::nullopt},
      {"stated validity in UTC, fraction dropped", "dhan", {{"token_validity", "2025-01-31T12:00:00.750Z"}}, {}, {},
       "2025-01-31T17:30:00+05:30"},
      {"expires_at", "dhan", {{"expires_at", "2025-01-31T12:00:00+00:00"}}, {}, {}, "2025-01-31T17:30:00+05:30"},
      {"no offset is India time", "dhan", {{"token_validity", "2025-01-31T15:30:00"}}, {}, {},
       "2025-01-31T15:30:00+05:30"},
      {"unreadable validity, no reset", "dhan", {{"token_validity", "tomorrow"}}, {}, {}, std::nullopt},
      {"zerodha next morning", "zerodha", Json::object(), "2025-01-31T09:15:00.000+05:30", {},
       "2025-02-01T06:00:00+05:30"},
      {"upstox same morning", "upstox", Json::object(), "2025-01-31T02:00:00.000+05:30", {},
       "2025-01-31T03:30:00+05:30"},
      {"upstox exactly at reset", "upstox", Json::object(), "2025-01-31T03:30:00.000+05:30", {},
       "2025-02-01T03:30:00+05:30"},
      {"upstox a second before", "upstox", Json::object(), "2025-01-31T03:29:59.000+05:30", {},
       "2025-01-31T03:30:00+05:30"},
      {"login in UTC is turned to India time", "zerodha", Json::object(), "2025-01-30T23:00:00+00:00", {},
       "2025-01-31T06:00:00+05:30"},
      {"fyers from the session day", "fyers", Json::object(), {}, "2025-01-31", "2025-01-31T06:00:00+05:30"},
      {"reset broker without times", "angelone", Json::object(), {}, {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(token_expiry(c.broker, c.sess, c.login, c.day), c.want) << c.name;
}

TEST(TokenExpiryTest, DamagedTokensReadAsNoClaim) {
  // A fractional claim is cut to whole seconds, not rounded: 12.9 gives 12.
  EXPECT_EQ(_jwt_exp(jwt({{"exp", 12.9}})), 12);
  EXPECT_FALSE(_jwt_exp(jwt({{"sub", "x"}})));
  EXPECT_FALSE(_jwt_exp(jwt({{"exp", "soon"}})));
  // The payload fails at a different stage in each line from here: it does not decode, decodes to
  // something that is not JSON, is JSON but not an object, or is absent because there are no dots.
  // Each gives no value and throws nothing.
  EXPECT_FALSE(_jwt_exp("a.!!!.c"));
  EXPECT_FALSE(_jwt_exp("a." + b64u("not json") + ".c"));
  EXPECT_FALSE(_jwt_exp("a." + b64u("[1,2]") + ".c"));
  EXPECT_FALSE(_jwt_exp("nodots"));
}

// ---------------------------------------------------------------- price accounts

TEST_F(AccountsTest, PriceAccountsPreferredFirstLoggedInOnly) {
  // Stamped with the present time, because price_accounts is given no moment to judge by and the
  // logins have to be running when it is called.
  Json live = {{"access_token", "t"}, {"_at", iso()}};
  env.add("A", "upstox", Json::object(), live);
  env.add("B", "upstox", Json::object(), live);
  env.add("C", "upstox", Json::object(), live);
  env.add("P", "paper");
  // The preferred refs come first in the order given, then the other usable accounts; C was not
  // asked for but follows. The unknown ref and the paper account are dropped without an error.
  EXPECT_EQ(env.sessions.price_accounts({"B", "A", "ghost", "P"}), (std::vector<std::string>{"B", "A", "C"}));

  env.add("B", "upstox");  // logged out
  EXPECT_EQ(env.sessions.price_accounts({"B", "A"}), (std::vector<std::string>{"A", "C"}));
  env.add("B", "upstox", Json::object(), live);
  // A has a running login but is disabled, which is enough to leave it out even when it is
  // preferred.
  env.add("A", "upstox", Json::object(), live, {{"enabled", 0}});
  EXPECT_EQ(env.sessions.price_accounts({"B", "A"}), (std::vector<std::string>{"B", "C"}));

  // With live use switched off no account qualifies, logged in or not.
  test::ScopedEnv off(LIVE_ENV, "0");
  EXPECT_TRUE(env.sessions.price_accounts({"B"}).empty());
}

// Rows made out of order of their creation, with every condition a filter
// reads set on some row and not on another.
struct FilterRig {
  // Z3 is added last but carries the earlier date, so stored order and creation order differ. It
  // is also a broker's row in paper mode, which tells live_only apart from brokers_only.
  explicit FilterRig(AccountsEnv& env) {
    env.add("Z1", "zerodha", {}, {}, {{"created_at", "2026-01-01T00:00:00"}, {"client_code", "ab1"}});
    env.add("U1", "upstox", {}, {}, {{"created_at", "2026-01-01T00:00:00"}, {"enabled", 0}});
    env.add("P1", "paper", {}, {}, {{"created_at", "2026-01-02T00:00:00"}});
    env.add("Z2", "zerodha", {}, {}, {{"created_at", "2026-01-02T00:00:00"}, {"draft", 1}});
    env.add("Z3", "zerodha", {}, {}, {{"created_at", "2026-01-01T00:00:00"}, {"mode", "paper"}, {"draft", nullptr}});
  }
};

TEST_F(AccountsTest, FilteredReadsTable) {
  FilterRig rig(env);
  using O = AccountFilter::Order;
  AccountRows& book = env.rows;
  // In the case with all four conditions each row but Z1 falls to a different one or two: U1 is
  // disabled, P1 is paper, Z2 is a draft and Z3 is in paper mode. For equal dates, created keeps
  // Z1 before U1 while created_then_ref turns them round.
  const struct {
    AccountFilter filter;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {"Z1", "U1", "P1", "Z2", "Z3"}},
      // Rows made at the same time: in stored order, or by ref.
      {{.order = O::created}, {"Z1", "U1", "Z3", "P1", "Z2"}},
      {{.order = O::created_then_ref}, {"U1", "Z1", "Z3", "P1", "Z2"}},
      {{.order = O::ref}, {"P1", "U1", "Z1", "Z2", "Z3"}},
      {{.enabled_only = true}, {"Z1", "P1", "Z2", "Z3"}},
      {{.brokers_only = true}, {"Z1", "U1", "Z2", "Z3"}},
      // A null draft flag is no draft.
      {{.settled_only = true}, {"Z1", "U1", "P1", "Z3"}},
      {{.live_only = true}, {"Z1", "U1", "Z2"}},
      {{.broker = "zerodha"}, {"Z1", "Z2", "Z3"}},
      {{.broker = "nobody"}, {}},
      {{.enabled_only = true, .brokers_only = true, .settled_only = true, .live_only = true}, {"Z1"}},
      {{.enabled_only = true, .broker = "paper", .order = O::ref}, {"P1"}},
  };
  // Every filter goes through all four readers, refs, rows, export_rows and any, which must agree
  // on the selection and, for the three lists, on the order.
  for (const auto& c : cases) {
    const std::vector<std::string> refs = book.refs(c.filter);
    EXPECT_EQ(refs, c.want);
    std::vector<std::string> typed, stored;
    for (const AccountRow& r : book.rows(c.filter)) typed.push_back(r.account_ref);
    for (const Json& r : book.export_rows(c.filter)) stored.push_back(r.at("account_ref").get<std::string>());
    EXPECT_EQ(typed, c.want);
    EXPECT_EQ(stored, c.want);
    EXPECT_EQ(book.any(c.filter), !c.want.empty());
  }
  // The whole stored row, sealed columns as stored.
  const std::vector<Json> whole = book.export_rows({.broker = "zerodha"});
  // Compared with the column read by plain SQL, so an export that opened or rewrote the sealed
  // value would fail here.
  EXPECT_EQ(whole.at(0).at("creds"),
            env.store.sql().one("SELECT creds FROM accounts WHERE account_ref='Z1'")->at("creds"));
  EXPECT_TRUE(book.exists("Z2"));
  EXPECT_FALSE(book.exists("nobody"));
}

TEST_F(AccountsTest, TypedRowReadsTheStoredColumns) {
  FilterRig rig(env);
  env.rows.set_kill("Z1", true);
  const std::vector<AccountRow> rows = env.rows.rows({.broker = "zerodha"});
  // ASSERT and not EXPECT: the lines below index into the rows, so the test has to stop if there
  // are fewer than three.
  ASSERT_EQ(rows.size(), 3u);
  const AccountRow& z1 = rows[0];
  EXPECT_EQ(z1.broker, "zerodha");
  EXPECT_EQ(z1.label, "Z1");
  EXPECT_EQ(z1.client_code, "ab1");
  EXPECT_EQ(z1.created_at, "2026-01-01T00:00:00");
  EXPECT_EQ(z1.mode, AccountMode::live);
  EXPECT_TRUE(z1.live());
  EXPECT_TRUE(z1.enabled);
  EXPECT_TRUE(z1.kill);
  EXPECT_FALSE(z1.draft);
  EXPECT_TRUE(rows[1].draft);
  EXPECT_FALSE(rows[1].kill);
  EXPECT_EQ(rows[2].mode, AccountMode::paper);
  env.rows.set_kill("Z1", false);
  // Read again because the rows fetched earlier are copies and do not follow the later write.
  EXPECT_FALSE(env.rows.rows({.broker = "zerodha"})[0].kill);
  // The role comes from the service's last assignment, main where it named none.
  for (const AccountRow& r : rows) EXPECT_EQ(r.role, AccountRole::main) << r.account_ref;
  // Roles are filled in when rows are read, so the new assignment shows only in the fresh read
  // below; the rows in hand keep main.
  env.roles.set_roles({{rows[1].account_ref, "standby"}});
  const std::vector<AccountRow> after = env.rows.rows({.broker = "zerodha"});
  EXPECT_EQ(after[0].role, AccountRole::main);
  EXPECT_EQ(after[1].role, AccountRole::standby);
}

TEST(AccountModeTest, StoredWordsReadStrictlyElseAsPaper) {
  EXPECT_EQ(mode_of("live"), AccountMode::live);
  EXPECT_EQ(mode_of("paper"), AccountMode::paper);
  // No trimming and no folding of case: a near miss such as "Live" or " live" gives no mode at
  // all.
  for (std::string_view word : {"", "Live", "LIVE", " live", "sim", "real"}) EXPECT_FALSE(mode_of(word)) << word;
  for (AccountMode m : {AccountMode::paper, AccountMode::live}) EXPECT_EQ(mode_of(text(m)), m);
  // A row whose word is none of the two, or none at all, never trades live.
  const struct {
    // Held as Json so that the table can also put a null and a number where the word belongs.
    Json mode;
    AccountMode want;
  } rows[] = {{"live", AccountMode::live}, {"paper", AccountMode::paper}, {"Live", AccountMode::paper},
              {"sim", AccountMode::paper}, {nullptr, AccountMode::paper}, {3, AccountMode::paper}};
  for (const auto& r : rows) {
    const AccountRow a = AccountRow::of(Json{{"account_ref", "A"}, {"broker", "zerodha"}, {"mode", r.mode}});
    EXPECT_EQ(a.mode, r.want) << r.mode.dump();
  }
  // A row without the key at all also reads as paper.
  EXPECT_EQ(AccountRow::of(Json{{"account_ref", "A"}, {"broker", "zerodha"}}).mode, AccountMode::paper);
}

// The typed row carries what callers read of a row, and tells a session's
// state exactly as the whole row does.
TEST_F(AccountsTest, TypedGetCarriesTheColumnsAndTheSessionState) {
  // Login time and session day both come from the env's clock, so the session counts as running
  // when its status is asked for below.
  env.add("L", "zerodha", {{"api_key", "k"}}, {{"access_token", "t"}, {"_at", iso(env.wall.now())}},
          {{"session_day", env.wall.today()}, {"multiplier", 2.5}, {"label", "Live one"}});
  env.add("O", "zerodha", {{"api_key", "k"}});
  env.add("P", "paper", Json::object(), Json::object(), {{"multiplier", nullptr}});
  env.rows.set_risk("L", R"({"sync": {"active_s": 2}})");
  env.rows.set_profile("L", Json{{"name", "A Trader"}});
  EXPECT_FALSE(env.rows.get("nobody"));
  const AccountRow l = *env.rows.get("L");
  EXPECT_EQ(l.label, "Live one");
  EXPECT_EQ(l.mode_word, "live");
  // The multiplier stays a Json value, which lets a null column, as in P, be told from a number.
  EXPECT_EQ(l.multiplier, Json(2.5));
  // Both sides are parsed before comparing, so spacing and key order in the stored text do not
  // matter.
  EXPECT_EQ(loads(l.risk), loads(R"({"sync": {"active_s": 2}})"));
  EXPECT_EQ(loads(l.profile)["name"], "A Trader");
  EXPECT_EQ(l.session_day, env.wall.today());
  EXPECT_EQ(env.drivers.session_of(l)["access_token"], "t");
  EXPECT_EQ(env.drivers.creds_of(l)["api_key"], "k");
  EXPECT_TRUE(env.rows.get("P")->multiplier.is_null());
  // A row never logged in has no session value at all, rather than an empty text.
  EXPECT_FALSE(env.rows.get("O")->session);
  for (const char* ref : {"L", "O", "P"}) {
    const Json row = *env.stored(ref);
    // session_info takes a typed row or the whole stored one. The three refs cover a login, a
    // broker row without one, and paper.
    EXPECT_EQ(env.sessions.session_info(*env.rows.get(ref)), env.sessions.session_info(row)) << ref;
  }
  // A session the broker ended counts in both forms.
  env.sessions.mark_session_ended("L", *l.session);
  // `l` was read before the mark, but it holds the same sealed text the mark names, so its status
  // turns to expired without a new read.
  EXPECT_EQ(env.sessions.session_status(l), SessionStatus::expired);
  EXPECT_EQ(env.sessions.session_info(l), env.sessions.session_info(*env.stored("L")));
}

TEST_F(AccountsTest, ColumnWritesChangeTheirRowOnly) {
  // A starts as a draft so that the end of the writes can show the flag cleared; B is there to
  // show that nothing spills over.
  env.add("A", "zerodha", {{"api_key", "k1"}}, {}, {{"draft", 1}});
  env.add("B", "zerodha", {{"api_key", "k2"}});
  AccountRows& book = env.rows;
  book.set_risk("A", R"({"sync":{"idle_s":60}})");
  book.set_profile("A", Json{{"name", "Asha"}});
  book.store_session("A", env.vault.seal(Json{{"access_token", "t"}}), "2026-01-05");
  book.store_creds("A", env.vault.seal(Json{{"api_key", "k3"}}));
  const Json a = *env.stored("A");
  EXPECT_EQ(a.at("risk"), R"({"sync":{"idle_s":60}})");
  EXPECT_EQ(Json::parse(a.at("profile").get<std::string>()), (Json{{"name", "Asha"}}));
  EXPECT_EQ(env.session("A"), (Json{{"access_token", "t"}}));
  EXPECT_EQ(a.at("session_day"), "2026-01-05");
  // The new credentials replace the old ones whole, and the session stored just before is left as
  // it was.
  EXPECT_EQ(env.creds("A"), (Json{{"api_key", "k3"}}));
  EXPECT_EQ(a.at("draft"), 0);
  const Json b = *env.stored("B");
  // B keeps the values a new row starts with: an empty JSON object for risk and null for the
  // session.
  EXPECT_EQ(b.at("risk"), "{}");
  EXPECT_EQ(env.creds("B"), (Json{{"api_key", "k2"}}));
  EXPECT_TRUE(b.at("session").is_null());
  // A ref without a row: nothing is made.
  book.set_kill("nobody", true);
  book.store_creds("nobody", "x");
  EXPECT_FALSE(book.exists("nobody"));

  // The last argument says whether the row is to be made: true creates C, false changes only the
  // named columns of the existing row.
  book.write_columns("C", {{"broker", "paper"}, {"label", "Paper 2"}, {"draft", 0}}, true);
  book.write_columns("C", {{"label", "Paper 3"}}, false);
  EXPECT_EQ(env.stored("C")->at("label"), "Paper 3");
  EXPECT_EQ(book.settled_match("paper", "Paper 3", ""), "C");
  // The earlier label no longer finds the row, so the match goes by what is stored now.
  EXPECT_EQ(book.settled_match("paper", "Paper 2", ""), std::nullopt);
}

TEST_F(AccountsTest, SettledMatchTable) {
  env.add("Z1", "zerodha", {}, {}, {{"client_code", "Ab1"}});
  env.add("Z2", "zerodha", {}, {}, {{"client_code", "cd2"}, {"draft", 1}});
  env.add("P1", "paper", {}, {}, {{"label", "Paper 1"}});
  // A broker's row matches by client code, ignoring case: "AB1" and "ab1" both find the stored
  // "Ab1", while its label alone does not. A paper row matches by label, with case kept, so "paper
  // 1" misses "Paper 1". The broker must agree too, and the draft Z2 is not found even by its own
  // code.
  const struct {
    std::string broker, label, code;
    std::optional<std::string> want;
  } cases[] = {
      {"zerodha", "", "AB1", "Z1"},   {"zerodha", "", "ab1", "Z1"},         {"upstox", "", "AB1", std::nullopt},
      {"zerodha", "Z1", "", std::nullopt}, {"zerodha", "", "CD2", std::nullopt}, {"paper", "Paper 1", "", "P1"},
      {"paper", "paper 1", "", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(env.rows.settled_match(c.broker, c.label, c.code), c.want) << c.broker << c.code;
}

}  // namespace
}  // namespace executor
