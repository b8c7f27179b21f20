// Upstox's two logins through the web application of a real Core, with the
// Upstox driver and a fake broker standing in for its API host: the browser
// login back through /callback/upstox, and the approval login whose token
// Upstox posts to the notifier address, checked against the app's key and
// the client's profile before the session is saved.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "executor/accounts/accounts.h"
#include "executor/core/json.h"
#include "executor/core/wire.h"
#include "executor/server/core.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"
#include "executor/store/sql/sql.h"
#include "tests/support/app_server.h"
#include "tests/support/fake_broker.h"
#include "tests/support/scoped_env.h"
#include "tests/support/support.h"

namespace executor::test {
namespace test_upstox_routes {

const std::string PW = "correct horse";

// Member order matters here: the fake broker must exist before its origin can go into the host
// map, and the environment is set before Core is built. Destruction runs the other way, so the web
// application goes before the Core it refers to, and the variables are restored last.
class UpstoxRoutes : public ::testing::Test {
 protected:
  struct Env : ScopedEnv {
    Env() { set("EXECUTOR_METADATA_URL", "").set("EXECUTOR_IP_ECHO_URL", "").set("EXECUTOR_ALLOW_LIVE", "1"); }
  } env;
  TempDir dir;
  TempDir data;
  FakeBroker fake{dir.path(), false};
  // Each entry has the form real address=replacement, so calls meant for Upstox's API host land on
  // the fake.
  ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS", "https://api.upstox.com=" + fake.origin()};
  boost::asio::io_context io;
  Core core{io.get_executor(), data.str()};
  AppServer app{io, core, dir.path() / "admin.jar", PW};

  void SetUp() override {
    ASSERT_TRUE(app.signed_up);
    // Only the two tokens these tests hand out are accepted. A missing Authorization header is an
    // empty optional, equal to neither, so it gets the same 401 as an unknown token.
    fake.on("GET", "/v2/user/profile", [](const Received& q) {
      const auto auth = find_header(q.headers, "Authorization");
      if (auth != std::optional<std::string>("Bearer tok-approved") && auth != std::optional<std::string>("Bearer tok-browser"))
        return Reply::json({{"status", "error"}, {"errors", {{{"errorCode", "UDAPI100050"}, {"message", "Invalid token"}}}}},
                           401);
      return Reply::json({{"status", "success"}, {"data", {{"user_id", "AB1234"}, {"user_name", "Test Trader"}}}});
    });
    fake.on("GET", "/v2/order/retrieve-all", Reply::json({{"status", "success"}, {"data", Json::array()}}));
    fake.on("GET", "/v2/portfolio/short-term-positions", Reply::json({{"status", "success"}, {"data", Json::array()}}));
  }

  // Writes the row directly, keyed by account_ref, so no account route runs first. The credentials
  // are sealed with this Core's own vault, which must be able to open them later. The client code
  // is stored in lower case while the fake profile answers AB1234, so the successful logins also
  // cover a difference in case.
  void add_account(const std::string& ref, const Json& creds) {
    core.store().sql().upsert("accounts",
                             Json{{"account_ref", ref},
                                  {"broker", "upstox"},
                                  {"label", ref},
                                  {"client_code", "ab1234"},
                                  {"multiplier", 1.0},
                                  {"enabled", 1},
                                  {"mode", "live"},
                                  {"creds", core.vault().seal(creds)},
                                  {"session", nullptr},
                                  {"session_day", nullptr},
                                  {"kill", 0},
                                  {"risk", "{}"},
                                  {"draft", 0},
                                  {"profile", nullptr},
                                  {"created_at", "2026-01-01T00:00:00"}},
                             "account_ref");
  }
  // Reads the account row again on each call, so it shows what the last request saved. The lookup
  // is dereferenced unchecked: the account must have been added before.
  Json session(const std::string& ref) { return core.driver_accounts().session_of(*core.account_rows().get(ref)); }
  // Goes out through send rather than as_admin, since a notification comes from the broker and not
  // from the signed-in admin.
  HttpReply post(const std::string& path, const Json& body) { return app.send(HttpCall{"POST", path, {}, body.dump()}); }
  // Only the app's key varies; user and token match what the fake profile accepts, so a refusal
  // can be put down to the key. Both times are in milliseconds.
  Json notification(const std::string& client_id) {
    return {{"client_id", client_id},   {"user_id", "AB1234"},          {"access_token", "tok-approved"},
            {"token_type", "Bearer"},   {"expires_at", 1731457799000}, {"issued_at", 1731401689000},
            {"message_type", "access_token"}};
  }
};

TEST_F(UpstoxRoutes, TheBrowserLoginComesBackThroughTheCallback) {
  fake.on("POST", "/v2/login/authorization/token", Reply::json({{"access_token", "tok-browser"}, {"user_id", "AB1234"}}));
  add_account("U1", {{"api_key", "key-1"}, {"api_secret", "sec-1"}});
  HttpReply r = app.as_admin("GET", "/api/accounts/U1/login");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json start = loads(r.body);
  const std::string url = start["url"], redirect = start["redirect_uri"];
  // The compared tail is 16 characters long, the length of "/callback/upstox"; the origin in front
  // of it is left open.
  EXPECT_EQ(redirect.substr(redirect.size() - 16), "/callback/upstox");
  // Skips the 7 characters of "&state=" and takes all that follows, so state has to be the last
  // parameter of the login address.
  const std::string state = url.substr(url.find("&state=") + 7);

  // The callback carries just a code and the state, with no account name, so the state is what
  // leads back to U1.
  r = app.send(HttpCall{"GET", "/callback/upstox?code=c-1&state=" + state});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("Logged in to Upstox as Test Trader (AB1234)"), std::string::npos) << r.body;
  EXPECT_EQ(session("U1")["access_token"], "tok-browser");
  // Picks the first recorded token exchange. When there was none, an empty request is returned and
  // the check below fails on its text.
  const auto token = [&] {
    for (const Received& q : fake.requests())
      if (q.path() == "/v2/login/authorization/token") return q;
    return Received{};
  }();
  // The exchange must repeat the redirect address given at the start, form-encoded. The closing
  // "&" marks the end of the value, so a longer address that merely begins the same way does not
  // pass.
  EXPECT_NE(token.body.find("redirect_uri=" + quote_plus(redirect) + "&"), std::string::npos) << token.body;
}

TEST_F(UpstoxRoutes, AnApprovedLoginArrivesAtTheNotifierWithItsValidity) {
  // The app's key is part of the path, so this reply is found only when the approval request is
  // made for key-1.
  fake.on("POST", "/v3/login/auth/token/request/key-1",
          Reply::json({{"status", "success"}, {"data", {{"authorization_expiry", "1732226400000"}}}}));
  add_account("U1", {{"api_key", "key-1"}, {"api_secret", "sec-1"}, {"login_method", "approve"}});
  HttpReply r = app.as_admin("POST", "/api/accounts/U1/login", Json::object());
  // Starting an approval login yields no token yet: the answer is 202 with pending set, and the
  // account then waits for the notification.
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(loads(r.body)["pending"], true);
  ASSERT_TRUE(core.login().awaiting_notify("U1"));

  r = app.as_admin("GET", "/api/accounts/U1/notifier");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string path = loads(r.body)["path"];
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(path.rfind("/notifier/upstox/", 0), 0u);

  // Another app's key finds no account; nothing is saved.
  r = post(path, notification("key-2"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(loads(r.body), (Json{{"detail", "no account here for this app"}}));
  EXPECT_TRUE(session("U1").empty());

  // The refused message must leave the pending login as it was, since the same address now has to
  // accept the right key.
  r = post(path, notification("key-1"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(session("U1")["access_token"], "tok-approved");
  // Derived from expires_at: 1731457799000 ms is 00:29:59 UTC, and adding 5 h 30 min gives
  // 05:59:59 in India's time.
  EXPECT_EQ(session("U1")["token_validity"], "2024-11-13T05:59:59+05:30");
  EXPECT_FALSE(core.login().awaiting_notify("U1"));
  int checked = 0;
  // That token reaches the executor through the notification alone, so a profile read bearing it
  // shows the delivered token was tried at the broker.
  for (const Received& q : fake.requests())
    if (q.path() == "/v2/user/profile" && find_header(q.headers, "Authorization") == "Bearer tok-approved") ++checked;
  EXPECT_GE(checked, 1) << "the profile was read with the delivered token";
}

TEST_F(UpstoxRoutes, TheAccountsOwnAddressRefusesAnotherAppsToken) {
  add_account("U1", {{"api_key", "key-1"}, {"api_secret", "sec-1"}, {"login_method", "approve"}});
  // Fixes the secret part of this account's address in advance, so the path can be written out
  // below. No login is started in this test.
  core.store().kv().put("notifier:U1", "account-notifier-secret1");
  HttpReply r = post("/notifier/U1/account-notifier-secret1", notification("key-2"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(loads(r.body), (Json{{"detail", "the token is for another Upstox app"}}));
  // The key is the right one this time, leaving the missing message type as the sole reason for a
  // refusal.
  Json typeless = notification("key-1");
  typeless.erase("message_type");
  r = post("/notifier/U1/account-notifier-secret1", typeless);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(loads(r.body), (Json{{"detail", "not an access-token message"}}));
  EXPECT_TRUE(session("U1").empty());
}

// A token that arrives while the executor cannot reach Upstox (its API host
// pointed at a closed loopback port) cannot be checked: the notifier says
// so in words with a gateway's status and its own traffic row, not as a
// refusal of the notification, and saves no session.
TEST_F(UpstoxRoutes, ATokenThatCannotBeCheckedIsToldInWordsAndNotSaved) {
  add_account("U1", {{"api_key", "key-1"}, {"api_secret", "sec-1"}, {"login_method", "approve"}});
  HttpReply r = app.as_admin("GET", "/api/accounts/U1/notifier");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string path = loads(r.body)["path"];
  // Replaces the fixture's host map until the test ends. Core is already running by now, so the
  // map has to be looked up when the broker is called rather than once at the start.
  ScopedEnv closed("EXECUTOR_BROKER_HOSTS", "https://api.upstox.com=http://127.0.0.1:" + std::to_string(free_port()));
  r = post(path, notification("key-1"));
  // The same sentence is expected twice, in the answer to the sender and in the traffic row, so
  // both must stay in step.
  const std::string sentence = unreachable_sentence("Upstox", "api.upstox.com", "log in again");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(loads(r.body), (Json{{"detail", sentence}})) << r.body;
  EXPECT_TRUE(session("U1").empty());
  const auto rows = core.store().sql().q("SELECT platform, source, status, detail FROM traffic WHERE kind='notifier'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["platform"], "upstox");
  EXPECT_EQ(rows[0]["source"], "U1");
  EXPECT_EQ(rows[0]["status"], "unreachable");
  // The detail column holds JSON as text, so it is parsed before comparing.
  EXPECT_EQ(loads(rows[0]["detail"].get<std::string>()), (Json{{"error", sentence}}));
}

}  // namespace test_upstox_routes
}  // namespace executor::test
