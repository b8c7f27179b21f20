// The broker-account routes as the browser interface and a broker's login
// redirect reach them: the web application of a real Core on the HTTP server
// over loopback, driven with curl and a cookie jar per user (127.0.0.2 as a
// remote client), with a test driver whose plain JSON API is a fake broker.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "executor/accounts/accounts.h"
#include "executor/api/accounts.h"
#include "executor/api/app.h"
#include "executor/api/setup_file.h"
#include "executor/brokers/registry.h"
#include "executor/core/json.h"
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "executor/net/http_server.h"
#include "executor/net/loop.h"
#include "executor/server/core.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/sql/sql.h"
#include "executor/store/vault.h"
#include "tests/support/fake_broker.h"
#include "tests/support/scoped_env.h"
#include "tests/support/app_serving.h"
#include "tests/support/server_run.h"
#include "tests/support/support.h"
#include "tests/support/test_driver.h"

namespace executor::test {
namespace test_accounts_api {

using brokers::NeedInput;
using brokers::Pending;
using brokers::TextMap;

// The one password for admin and for the members that add_member creates, so a test can sign any
// of them in or answer a password prompt with the same constant. The browser tests place it
// between single quotes in a shell command, so a value containing a single quote would break those
// commands.
const std::string PW = "correct horse";
// The refusal for a state token that can't be used, such as one that already finished a login. The
// text must match the route's wording exactly, because the callback test compares it with the
// error in the broker_login_failed row.
const std::string NO_SUCH_LOGIN =
    "This broker login wasn't started from this executor, or it took longer than 10 minutes. Start the login again.";

// The test driver with a login outcome a test can choose: by default the
// fake broker's /login reply; `step` may throw NeedInput or Pending instead.
class ScriptedDriver : public TestDriver {
 public:
  using TestDriver::TestDriver;
  // Runs with the login's parameters before the fake broker is contacted. An exception thrown here
  // becomes the outcome of the login, and /login is not called. An empty function is skipped.
  // Tests also use it to record the parameters a route passed on.
  std::function<void(const Json&)> step;
  // `step` has to come first, because `params` is moved into the base call and would be empty
  // afterwards. The base login is then awaited as usual, so a step that returns normally leaves
  // the fake broker's reply as the result.
  awaitable<TextMap> login(brokers::Account acct, Json params, brokers::Send send) const override {
    if (step) step(params);
    auto base = TestDriver::login(std::move(acct), std::move(params), std::move(send));
    co_return co_await std::move(base);
  }
};

// Members are built in the order they are declared and destroyed in reverse, and the fixture
// depends on it: the environment is set before Core starts, the fake broker exists before
// install() asks for its origin, and the driver is registered before Core is built. Keep this
// order when adding a member.
class AccountsApi : public ::testing::Test {
 protected:
  // Setting the variables in a constructor makes them hold while the later members are
  // initialized. In SetUp it would be too late, since Core is constructed by then.
  struct Env : ScopedEnv {
    Env() { set("EXECUTOR_METADATA_URL", "").set("EXECUTOR_IP_ECHO_URL", "").set("EXECUTOR_ALLOW_LIVE", "1"); }
  } env;
  TempDir dir;
  FakeBroker fake{dir.path(), false};
  // The registry owns the driver and this is only a reference to it, so a test can change its
  // flags, login methods or `step` while the server is already running.
  ScriptedDriver& driver = install();
  boost::asio::io_context io;
  Core core{io.get_executor(), dir.str()};
  net::HttpServer server{io.get_executor(), net::ServerOptions{}};
  // Empty until SetUp has registered the routes, which is why it is optional: serving starts when
  // it is constructed and not together with the other members.
  std::optional<AppServing> app;

  // Takes the reference before the pointer is moved into the registry; afterwards `d` is null and
  // the object could not be reached through it. The driver is set up as a redirect login, which
  // the browser and callback tests need.
  ScriptedDriver& install() {
    // The display name carries angle brackets on purpose: the callback page must print it as `Test
    // &lt;Broker&gt;`, while JSON answers and notices keep it as it is.
    auto d = std::make_unique<ScriptedDriver>("test", "Test <Broker>", fake.origin());
    ScriptedDriver& out = *d;
    out.login_kind = "redirect";
    out.redirect_login = true;
    brokers::install_driver("test", std::move(d));
    return out;
  }

  // Prepares the fake broker's replies, registers the routes, starts serving and finally creates
  // the admin through the real setup route. That last call also fills admin.jar, so a test can
  // call as("admin", ...) at once.
  void SetUp() override {
    fake.on("POST", "/login", Reply::json(Json{{"access_token", "tok-1"}}));
    fake.on("GET", "/profile", Reply::json(Json{{"data", {{"client_code", "AB12"}, {"name", "Asha"}}}}));
    create_app(core, server);
    core.bind_host = "127.0.0.1";
    app.emplace(io, server);
    // The local callback address is built from this setting, so it has to hold the port the server
    // really got. The test that sets it to 0 sees 8770 in the address instead.
    core.settings().update(Json{{"ui", {{"port", server.port()}}}});
    ASSERT_EQ(as("admin", "POST", "/api/setup", Json{{"password", PW}}).status, 200);
  }
  // Ends the serving while the server, Core and the io_context still exist.
  void TearDown() override { app.reset(); }

  // One curl call, run off the loop so that the server keeps answering.
  HttpReply send(HttpCall c) {
    return app->send(c);
  }
  // `who` names a cookie jar, not necessarily a user: "remote" and "x" are jars used to sign in as
  // admin from another address. An empty `who` sends no cookies, and `from` picks the client's
  // source address. Without a body nothing is sent, which differs from passing Json::object(),
  // where the route receives "{}".
  HttpReply as(const std::string& who, const std::string& method, const std::string& path,
               const std::optional<Json>& body = std::nullopt, const std::string& from = "") {
    return send(HttpCall{method, path, {}, body ? std::optional(body->dump()) : std::nullopt,
                         who.empty() ? fs::path() : dir.path() / (who + ".jar"), from});
  }
  // Sends the body byte for byte and without cookies. The callback tests need this for form posts
  // and invalid UTF-8, which could not pass through Json::dump, and because a broker's post
  // arrives without a session.
  HttpReply raw(const std::string& method, const std::string& path, const std::string& body) {
    return send(HttpCall{method, path, {}, body});
  }
  // The admin creates the user, then the user signs in under a jar of the same name, so later
  // calls to as(name, ...) carry that user's own session. A failed ASSERT_EQ leaves only this
  // helper; the calling test goes on.
  void add_member(const std::string& name) {
    ASSERT_EQ(as("admin", "POST", "/api/users", Json{{"username", name}, {"password", PW}}).status, 200);
    ASSERT_EQ(as(name, "POST", "/api/login", Json{{"username", name}, {"password", PW}}).status, 200);
  }
  // Returns the reference the route answered with, which may differ from the one sent when the
  // save merged into an older account. The check is an EXPECT because an ASSERT cannot be used in
  // a function that returns a value. An answer without a reference gives "".
  std::string save(const Json& body) {
    HttpReply r = as("admin", "POST", "/api/accounts", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return loads(r.body).value("account_ref", "");
  }
  std::string add_test_account(const std::string& ref, const Json& creds = Json{{"api_key", "k1"}}) {
    return save(Json{{"account_ref", ref}, {"broker", "test"}, {"creds", creds}});
  }
  // Rows come oldest first, so [0] is the first entry of that kind and back() the latest. `detail`
  // is JSON kept as text, and tests parse it with loads before comparing.
  std::vector<Row> audits(const std::string& what) {
    return core.store().sql().q("SELECT who, detail FROM audit WHERE what=? ORDER BY rowid", {what});
  }
  size_t accounts() { return core.store().sql().q("SELECT account_ref FROM accounts").size(); }
  // Writes the row straight into the table, so no broker is involved and the order stays 'open'
  // until the test changes it. This one order is what the refusals count as "1 order still
  // working". Tests finish, move or remove it with SQL.
  void working_order(const std::string& ref) {
    core.store().sql().x("INSERT INTO orders (order_ref, account_ref, status) VALUES ('o1', ?, 'open')", {ref});
  }
  // The state token of a browser login started through the route.
  std::string start_login(const std::string& ref) {
    HttpReply r = as("admin", "GET", "/api/accounts/" + ref + "/login");
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string url = loads(r.body)["url"].get<std::string>();
    // Takes everything after "state=" (6 characters), so the driver's login address must have the
    // state as its last parameter.
    return url.substr(url.find("state=") + 6);
  }
};

Json body_of(const HttpReply& r) { return loads(r.body); }

// Searches a lower-cased copy but cuts the value from the original text, so the name matches in
// any case and the value keeps its own. For "Location: /callback/test" and "location", the match
// plus 8 + 2 characters lands on the slash, and the value runs to the carriage return. A header
// that isn't there gives "".
std::string header(const HttpReply& r, const std::string& name) {
  const std::string h = to_lower(r.headers);
  size_t at = h.find(to_lower(name) + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 2;
  return r.headers.substr(at, r.headers.find('\r', at) - at);
}

// ---- broker list and account records

TEST_F(AccountsApi, TheBrokerListGivesEachDriversLoginAndItsCallbackAddresses) {
  HttpReply listed = as("admin", "GET", "/api/brokers");
  ASSERT_EQ(listed.status, 200) << listed.body;
  Json list = body_of(listed);
  // Both stay null if the list lacks the broker, and the is_object checks then stop the test
  // instead of comparing against nothing.
  Json test, paper;
  for (const Json& b : list) {
    if (b["name"] == "test") test = b;
    if (b["name"] == "paper") paper = b;
  }
  ASSERT_TRUE(test.is_object()) << list.dump();
  const std::string own = "http://127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(test["callback_url"], own + "/callback/test");
  EXPECT_EQ(test["callback_local"], own + "/callback/test");
  EXPECT_EQ(test["callback_default"], "local");
  EXPECT_EQ(test["cred_fields"][0], (Json{{"name", "api_key"}, {"label", "API key"}, {"secret", true},
                                          {"required", true}, {"help", ""}}));
  EXPECT_EQ(test["login_inputs"], Json::array());
  EXPECT_EQ(test["orders_supported"], true);
  EXPECT_TRUE(test["app_redirect_url"].is_null());
  ASSERT_TRUE(paper.is_object());
  EXPECT_TRUE(paper["callback_url"].is_null());
  EXPECT_TRUE(paper["callback_local"].is_null());

  // A broker that posts its login as a form gets no local address; the
  // public one follows the host the request used.
  driver.local_callback = false;
  // curl matches the jar's cookies against the Host it sends: the cookie by hand.
  const std::string jar = read_file(dir.path() / "admin.jar");
  // In curl's jar format a cookie is one line of tab-separated fields with the value last. Cutting
  // after the last tab of the file therefore yields the value of the last cookie, and trim drops
  // the line end.
  const std::string cookie = "Cookie: xs=" + trim(jar.substr(jar.rfind('\t') + 1));
  HttpReply r = send(HttpCall{"GET", "/api/brokers", {"Host: localhost:" + std::to_string(server.port()), cookie}});
  ASSERT_EQ(r.status, 200) << r.body;
  for (const Json& b : body_of(r))
    if (b["name"] == "test") {
      EXPECT_EQ(b["callback_url"], "http://localhost:" + std::to_string(server.port()) + "/callback/test");
      EXPECT_TRUE(b["callback_local"].is_null());
    }
}

// The list is written once and kept: a settings change shows in the next one.
TEST_F(AccountsApi, TheBrokerListFollowsEachSettingsChange) {
  // Fetches the list anew on each call, so a list kept from before a settings change would show. A
  // broker missing from the list gives null, which fails the comparison.
  auto default_of = [&](const char* name) {
    for (const Json& b : body_of(as("admin", "GET", "/api/brokers")))
      if (b["name"] == name) return b["callback_default"];
    return Json();
  };
  EXPECT_EQ(default_of("test"), "local");
  core.settings().update(Json{{"callback", {{"default", "public"}}}});
  EXPECT_EQ(default_of("test"), "public");
  // The default is one setting for the whole executor, so it is reported for the paper broker too,
  // although that broker has no callback address.
  EXPECT_EQ(default_of("paper"), "public");
  // An empty setting counts as not set, and the answer returns to "local".
  core.settings().update(Json{{"callback", {{"default", ""}}}});
  EXPECT_EQ(default_of("test"), "local");
}

// Follows an account from draft to finished. The draft carries the client code of an existing
// account and must stay separate; the finishing save then moves its keys into the older account
// and removes the new one.
TEST_F(AccountsApi, ASavedAccountMergesIntoTheOlderAccountOfTheSameClientOnlyWhenFinished) {
  const std::string older = save(Json{{"broker", "test"}, {"client_code", "AB12"}, {"creds", {{"api_key", "old"}}}});
  // Both accounts start with failed tries on record, so the test can see which entry each save
  // clears: first only the draft's own, later the older account's when it receives the new keys.
  core.store().kv().put("autologin_state", Json{{older, {{"tries", 3}}}, {"acc_new", {{"tries", 2}}}});
  // Still a draft: no merge, but new credentials forget the day's tries.
  Json draft{{"account_ref", "acc_new"}, {"broker", "test"}, {"client_code", " ab12 "}, {"draft", 1},
             {"creds", {{"api_key", "new"}}}};
  EXPECT_EQ(body_of(as("admin", "POST", "/api/accounts", draft)), (Json{{"account_ref", "acc_new"}}));
  EXPECT_EQ(core.store().kv().get("autologin_state"), (Json{{older, {{"tries", 3}}}}));
  // Names neither the broker nor the client code; both come from the stored draft. Only the change
  // of `draft` lets the merge happen.
  Json finished{{"account_ref", "acc_new"}, {"draft", "0"}, {"creds", {{"api_secret", "s2"}}}};
  HttpReply r = as("admin", "POST", "/api/accounts", finished);
  ASSERT_EQ(r.status, 200) << r.body;
  // The answer names the surviving account. A caller that kept using "acc_new" would point at an
  // account that no longer exists.
  EXPECT_EQ(body_of(r), (Json{{"account_ref", older}, {"merged", true}}));
  EXPECT_FALSE(core.account_rows().get("acc_new"));
  // The draft's key replaces "old": on a merge the newer credentials win over those of the older
  // account.
  EXPECT_EQ(core.driver_accounts().creds_of(*core.account_rows().get(older)).value("api_key", ""), "new");
  EXPECT_EQ(core.store().kv().get("autologin_state"), Json::object());
  ASSERT_EQ(audits("account_merged").size(), 1u);
  EXPECT_EQ(audits("account_merged")[0]["who"], "admin");
}

TEST_F(AccountsApi, RefusedSavesAnswer400AndStoreNothing) {
  // Counted before the refused saves and compared afterwards, because the store already holds the
  // paper account at this point and absolute numbers would depend on it.
  const size_t before = accounts(), saved = audits("account_saved").size();
  struct Case {
    std::string body, detail;
  };
  // An empty `detail` means that only the status is checked for that body. The rest must match
  // word for word, since the interface presents these sentences to the user.
  const std::vector<Case> cases = {
      {R"({"broker": "nobody"})", "Unknown broker 'nobody'"},
      {R"({"creds": {}})", "Unknown broker None"},
      {R"({"broker": "test", "creds": {"callback": "both"}})", "The login callback must be local or public"},
      {R"({"broker": "test", "creds": {"login_method": "x"}})", "Unknown login method 'x'"},
      {R"({"broker": "test", "creds": {"api_key": " zntv_abc"}})",
       "API key: that is your Zentrovia key, not a broker key (your browser may have filled it in). Paste the key "
       "from your broker's API app."},
      // A key is text: a map or a number is no key the broker reads.
      {R"({"broker": "test", "creds": {"api_key": {"x": 1}}})", "The API key must be text."},
      {R"({"broker": "test", "creds": {"api_key": 12345}})", "The API key must be text."},
      {R"({"broker": "test", "multiplier": "two"})", ""},
      {R"({"broker": "test", "kill": "yes"})", ""},
      {R"([{"broker": "test"}])", "The request body must be a JSON object"},
      {"not json", "The request body must be a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Uses send with the raw text, because some of the bodies are not JSON and as() could only
    // send a Json value. The admin's jar is still needed, or the answer would be 401 and not the
    // refusal under test.
    HttpReply r = send(HttpCall{"POST", "/api/accounts", {}, c.body, dir.path() / "admin.jar"});
    EXPECT_EQ(r.status, 400);
    if (!c.detail.empty()) {
      EXPECT_EQ(body_of(r)["detail"], c.detail);
    }
  }
  EXPECT_EQ(accounts(), before);
  EXPECT_EQ(audits("account_saved").size(), saved);
}

// An account's orders, fills and positions are its broker's: a save naming
// another broker for an existing account is refused and writes nothing (no
// row, no audit, no credentials sealed anew); its own broker, named or left
// out, saves as before.
TEST_F(AccountsApi, AnAccountKeepsItsBrokerAndSoItsMode) {
  // The practice account is already there after setup; the test does not create it.
  const std::string paper =
      core.store().sql().q("SELECT account_ref FROM accounts WHERE broker='paper'").at(0)["account_ref"];
  const std::string kite = save(Json{{"broker", "zerodha"}, {"label", "My Zerodha"}, {"draft", 0},
                                     {"creds", {{"api_key", "kk"}, {"api_secret", "ks"}, {"callback", "local"}}}});
  ASSERT_FALSE(kite.empty());
  // Dumps three whole tables into one string, so a refused save that touched any row or column of
  // them makes the before and after texts differ. The credentials are compared in the sealed form
  // in which they are stored.
  auto stored = [&] {
    std::string out;
    for (const char* table : {"accounts", "audit", "kv"})
      out += dumps(Json(core.store().sql().q(std::string("SELECT * FROM ") + table + " ORDER BY rowid")));
    return out;
  };
  struct Case {
    std::string ref, broker, refusal;
    Json creds;
  };
  // One case would turn a practice account into a live one, the other would move a live account to
  // a different live broker. Both send complete credentials for the new broker, so the refusal can
  // only come from the change of broker.
  const std::vector<Case> cases = {
      {paper, "zerodha", "An account keeps its broker: add a new account for Zerodha",
       {{"api_key", "zk"}, {"api_secret", "zs"}}},
      {kite, "dhan", "An account keeps its broker: add a new account for Dhan",
       {{"pin", "123456"}, {"totp_secret", "JBFHX9CSUMMI2IFV"}, {"login_method", "totp_auto"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.broker);
    const std::string before = stored();
    HttpReply r = as("admin", "POST", "/api/accounts",
                     Json{{"account_ref", c.ref}, {"broker", c.broker}, {"label", "Moved"}, {"draft", 0},
                          {"creds", c.creds}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(body_of(r)["detail"], c.refusal);
    EXPECT_EQ(stored(), before);
  }
  EXPECT_EQ(core.account_rows().get(paper)->mode_word, "paper");
  EXPECT_EQ(core.account_rows().get(kite)->mode_word, "live");

  // The same broker, named or not, changes what the form sends.
  EXPECT_EQ(save(Json{{"account_ref", paper}, {"broker", "paper"}, {"label", "Paper desk"}, {"draft", 0}}), paper);
  EXPECT_EQ(save(Json{{"account_ref", kite}, {"label", "Kite desk"}, {"creds", {{"api_key", "kk2"}}}}), kite);
  // Sends no label and no credentials. The checks below still expect "Kite desk" and "kk2" from
  // the save before, so fields left out of a save must keep their stored values.
  EXPECT_EQ(save(Json{{"account_ref", kite}, {"broker", "zerodha"}, {"client_code", "ZX1"}, {"draft", 0}}), kite);
  const std::optional<AccountRow> p = core.account_rows().get(paper), k = core.account_rows().get(kite);
  ASSERT_TRUE(p && k);
  EXPECT_EQ((std::vector<std::string>{p->broker, p->mode_word, p->label}),
            (std::vector<std::string>{"paper", "paper", "Paper desk"}));
  EXPECT_EQ((std::vector<std::string>{k->broker, k->mode_word, k->label, k->client_code}),
            (std::vector<std::string>{"zerodha", "live", "Kite desk", "ZX1"}));
  EXPECT_EQ(core.driver_accounts().creds_of(*k).value("api_key", ""), "kk2");
}

// Deleting is refused with 409 while an order is open and allowed once it is filled.
TEST_F(AccountsApi, DeleteIsRefusedWhileAnOrderWorksAndThenRemovesTheAccount) {
  add_test_account("acc_a");
  working_order("acc_a");
  HttpReply r = as("admin", "DELETE", "/api/accounts/acc_a");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(body_of(r)["detail"],
            "This account has 1 order still working with the broker. Wait for it to finish or cancel it, then delete.");
  EXPECT_TRUE(core.account_rows().get("acc_a"));
  core.store().sql().x("UPDATE orders SET status='filled'");
  EXPECT_EQ(body_of(as("admin", "DELETE", "/api/accounts/acc_a")), (Json{{"ok", true}}));
  EXPECT_FALSE(core.account_rows().get("acc_a"));
  // Deleting an account that does not exist also answers 200 and is journaled. Together with acc_a
  // this makes the two audit rows expected below; the refused attempt wrote none.
  EXPECT_EQ(as("admin", "DELETE", "/api/accounts/acc_none").status, 200);
  EXPECT_EQ(audits("account_deleted").size(), 2u);
}

TEST_F(AccountsApi, ProfileAndFundsReadNowAndAnUnknownAccountIs404) {
  add_test_account("acc_a");
  // With no session stored, the route still answers 200 and puts the reason in `error`. Only an
  // account that does not exist is an HTTP error here.
  HttpReply funds = as("admin", "POST", "/api/accounts/acc_a/funds");
  ASSERT_EQ(funds.status, 200) << funds.body;
  EXPECT_EQ(body_of(funds)["error"], "not logged in: log in to this account on the executor first");
  // One body is sent to all these routes although it fits only the callback. The 404 must
  // therefore come from the account lookup, before the route judges what it was sent: the address,
  // for example, carries no state and would be refused for a known account.
  for (auto [method, path] : {std::pair{"GET", "/api/accounts/x/profile"}, std::pair{"POST", "/api/accounts/x/funds"},
                              std::pair{"GET", "/api/accounts/x/login"}, std::pair{"POST", "/api/accounts/x/login"},
                              std::pair{"POST", "/api/accounts/x/keys"}, std::pair{"POST", "/api/accounts/x/logout"},
                              std::pair{"POST", "/api/accounts/x/auto_login"}, std::pair{"POST", "/api/accounts/x/sync"},
                              std::pair{"POST", "/api/accounts/x/callback"}}) {
    HttpReply r = as("admin", method, path, Json{{"url", "code=1"}});
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(body_of(r), (Json{{"detail", "No such account"}})) << path;
  }
}

// A broker that cannot be reached (here: its host pointed at a closed
// loopback port) is a refusal naming the broker and the host the call was
// for, with a notice, on every route that calls it; never an internal error.
TEST_F(AccountsApi, AnUnreachableBrokerIsARefusalInWordsWithANoticeOnEveryRoute) {
  add_test_account("acc_a");
  // Logs in while the broker can still be reached, so the later calls have a session and get as
  // far as contacting the broker. Without it, funds would answer "not logged in".
  ASSERT_EQ(as("admin", "POST", "/api/accounts/acc_a/login", Json::object()).status, 200);
  // The part after "://", that is host and port, which is how the sentence names the broker's
  // address.
  const std::string host = fake.origin().substr(fake.origin().find("://") + 3);
  // Redirects calls for the fake broker's origin to a port where nothing listens. The sentences
  // must still name the original host, not this replacement. It is set after the first login,
  // which had to succeed.
  ScopedEnv hosts("EXECUTOR_BROKER_HOSTS", fake.origin() + "=http://127.0.0.1:" + std::to_string(free_port()));
  const std::string login_again = unreachable_sentence("Test <Broker>", host, "log in again");
  const std::string try_again = unreachable_sentence("Test <Broker>", host, "try again");
  EXPECT_EQ(login_again, "Couldn't reach Test <Broker> (" + host +
                             "): check this computer's internet connection, then log in again.");
  struct Case {
    const char *method, *path, *field;
    int status;
    std::string sentence;
  };
  // Only the login turns the failure into an HTTP 400. The reading routes answer 200 and carry the
  // sentence in a field of their own. The advice differs too: login and profile say to log in
  // again, funds and broker book to try again.
  const std::vector<Case> cases = {
      {"POST", "/api/accounts/acc_a/login", "detail", 400, login_again},
      {"GET", "/api/accounts/acc_a/profile", "error", 200, login_again},
      {"POST", "/api/accounts/acc_a/funds", "error", 200, try_again},
      {"GET", "/api/accounts/acc_a/broker-book", "orders_error", 200, try_again},
  };
  for (const Case& c : cases) {
    // The method is compared as a std::string because both sides would otherwise be char pointers,
    // and comparing those compares addresses and not text.
    HttpReply r =
        as("admin", c.method, c.path, c.method == std::string("POST") ? std::optional(Json::object()) : std::nullopt);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    EXPECT_EQ(body_of(r)[c.field], c.sentence) << c.path;
  }
  // Each notice is led by the account it was for.
  std::string label = core.account_rows().get("acc_a")->label;
  // An account saved without a label is named by its reference in the notices, so the expected
  // prefix follows the same rule.
  if (label.empty()) label = "acc_a";
  std::vector<std::string> notices;
  for (const Json& n : core.store().kv().get("notices"))
    if (n.value("text", "").find("Couldn't reach") != std::string::npos)
      notices.push_back(n["text"].get<std::string>());
  // Notices are stored newest first. The calls ran as login, profile, funds, broker book, so the
  // two "try again" texts come before the two "log in again" ones. Equal sentences are not folded
  // into one.
  EXPECT_EQ(notices, (std::vector<std::string>{label + ": " + try_again, label + ": " + try_again,
                                               label + ": " + login_again, label + ": " + login_again}));
}

// ---- keys, switches, logout, intervals

TEST_F(AccountsApi, KeysAreForAdminsAndNeedThePasswordFromAnotherComputer) {
  // `callback` and the empty `login_method` are saved with the credentials but must not be listed
  // as keys.
  add_test_account("acc_a", Json{{"api_key", "k1"}, {"api_secret", "s1"}, {"callback", "public"}, {"login_method", ""}});
  // A save takes no key the broker does not declare; one stored before is shown by name.
  Json stored = core.driver_accounts().creds_of(*core.account_rows().get("acc_a"));
  stored["zeta"] = "z";
  stored["alpha"] = "";
  core.store().sql().x("UPDATE accounts SET creds=? WHERE account_ref='acc_a'", {core.vault().seal(stored)});
  add_member("bob");
  HttpReply r = as("bob", "POST", "/api/accounts/acc_a/keys", Json{{"password", PW}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(body_of(r)["detail"], "Only an admin can see an account's keys");
  EXPECT_EQ(as("bob", "POST", "/api/accounts/nobody/keys").status, 403);  // before the lookup

  // The admin's browser on this computer needs no password, so no body is sent.
  r = as("admin", "POST", "/api/accounts/acc_a/keys");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json keys = body_of(r)["keys"];
  ASSERT_EQ(keys.size(), 3u) << keys.dump();
  EXPECT_EQ(keys[0], (Json{{"name", "api_key"}, {"label", "API key"}, {"value", "k1"}, {"secret", true}}));
  EXPECT_EQ(keys[1]["name"], "api_secret");
  EXPECT_EQ(keys[2], (Json{{"name", "zeta"}, {"label", "zeta"}, {"value", "z"}, {"secret", true}}));

  // A second jar signs in as the same admin, but from 127.0.0.2. The session is valid, and still
  // the keys route asks this client for the password again.
  ASSERT_EQ(as("remote", "POST", "/api/login", Json{{"username", "admin"}, {"password", PW}}, "127.0.0.2").status,
            200);
  // A missing password is answered like a wrong one.
  r = as("remote", "POST", "/api/accounts/acc_a/keys", Json::object(), "127.0.0.2");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(body_of(r)["detail"], "Wrong password");
  r = as("remote", "POST", "/api/accounts/acc_a/keys", Json{{"password", PW}}, "127.0.0.2");
  EXPECT_EQ(r.status, 200) << r.body;
  // One row for the local request and one for the remote request with the right password. The row
  // lists the names of the keys and the client's address, not the values.
  auto shown = audits("keys_shown");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1]["who"], "ui:admin");
  EXPECT_EQ(loads(shown[1]["detail"].get<std::string>()),
            (Json{{"account_ref", "acc_a"}, {"fields", {"api_key", "api_secret", "zeta"}}, {"ip", "127.0.0.2"}}));
  // Only the remote attempt without a password counts as refused here. Bob's two 403 answers write
  // no such row.
  EXPECT_EQ(audits("keys_show_refused").size(), 1u);
}

TEST_F(AccountsApi, FiveFailuresWithSignInsCountedMakeTheSixthKeyAttemptWait) {
  add_test_account("acc_a");
  ASSERT_EQ(as("remote", "POST", "/api/login", Json{{"username", "admin"}, {"password", PW}}, "127.0.0.2").status,
            200);
  // The first of the five failures, made at the sign-in route with a different jar. The four wrong
  // passwords at the keys route below complete the count: 1 + 4 = 5, which shows that both routes
  // share one counter for this user and address.
  EXPECT_EQ(as("x", "POST", "/api/login", Json{{"username", "admin"}, {"password", "wrong one"}}, "127.0.0.2").status,
            401);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(as("remote", "POST", "/api/accounts/acc_a/keys", Json{{"password", "bad"}}, "127.0.0.2").status, 401);
  // The password is right this time; the attempt is refused only because of the failures before
  // it.
  HttpReply r = as("remote", "POST", "/api/accounts/acc_a/keys", Json{{"password", PW}}, "127.0.0.2");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(body_of(r)["detail"], "This user is locked for 5 minutes after 5 failed sign-ins");
  // The local browser is counted apart.
  EXPECT_EQ(as("admin", "POST", "/api/accounts/acc_a/keys").status, 200);
}

TEST_F(AccountsApi, AutoLoginSwitchKeepsOneEntryAndForgetsTheDaysTries) {
  add_test_account("acc_a");
  // Written after the account was saved, since saving credentials clears the tries as well. What
  // empties the entry below is therefore the switch.
  core.store().kv().put("autologin_state", Json{{"acc_a", {{"tries", 2}}}});
  // Switching off twice must leave a single entry in the list, or switching on again would have to
  // remove several.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(body_of(as("admin", "POST", "/api/accounts/acc_a/auto_login", Json{{"on", 0}})),
              (Json{{"ok", true}, {"on", false}}));
  EXPECT_EQ(core.settings().section("auto_login")["off"], Json::array({"acc_a"}));
  EXPECT_EQ(core.store().kv().get("autologin_state"), Json::object());
  // The switch takes 0 and "yes" as well as real booleans, and it answers with the boolean it
  // understood.
  EXPECT_EQ(body_of(as("admin", "POST", "/api/accounts/acc_a/auto_login", Json{{"on", "yes"}}))["on"], true);
  EXPECT_EQ(core.settings().section("auto_login")["off"], Json::array());
  EXPECT_EQ(audits("auto_login_switch")[0]["who"], "ui:admin");
}

TEST_F(AccountsApi, LogoutRefusesPaperAndWorkingOrdersThenForgetsTheSession) {
  add_test_account("acc_a");
  // Stores the session directly, so the test needs no login at the fake broker.
  core.account_sessions().save_session("acc_a", Json{{"access_token", "t"}});
  core.account_changes().ensure_paper();
  const std::string paper =
      core.store().sql().q("SELECT account_ref FROM accounts WHERE broker='paper'")[0]["account_ref"];
  // The order is put on the practice account first, so the answer shows which check comes first:
  // 400 for the kind of account, not 409 for the order.
  working_order(paper);
  HttpReply r = as("admin", "POST", "/api/accounts/" + paper + "/logout");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_of(r)["detail"], "A practice account has no broker login.");
  // Moves the same order to acc_a, which now has both a session and a working order.
  core.store().sql().x("UPDATE orders SET account_ref='acc_a'");
  r = as("admin", "POST", "/api/accounts/acc_a/logout");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(body_of(r)["detail"],
            "This account has 1 order still working with the broker. Wait for it to finish or cancel it, then log "
            "out.");
  core.store().sql().x("DELETE FROM orders");
  EXPECT_EQ(body_of(as("admin", "POST", "/api/accounts/acc_a/logout")), (Json{{"ok", true}}));
  EXPECT_FALSE(core.account_rows().get("acc_a")->session);
  // Besides dropping the session, a logout records its time for the account.
  EXPECT_TRUE(core.account_sessions().logged_out_at("acc_a"));
  EXPECT_EQ(audits("broker_logout")[0]["who"], "ui:admin");
}

TEST_F(AccountsApi, ReadIntervalsAreClampedRefusedWhenNotNumbersAndResetByAnEmptyBody) {
  add_test_account("acc_a");
  struct Case {
    Json body;
    int status;
    Json answer;
  };
  // The cases build on each other, so their order matters. 0.1 is raised to 0.5 while idle_s stays
  // at its default 5.0; 1000 is then lowered to 600 while active_s is still 0.5 from the case
  // before. The three refusals change nothing, and the empty object brings back 1.0 and 5.0.
  const std::vector<Case> cases = {
      {{{"active_s", 0.1}}, 200, {{"active_s", 0.5}, {"idle_s", 5.0}, {"custom", true}}},
      {{{"idle_s", 1000}}, 200, {{"active_s", 0.5}, {"idle_s", 600.0}, {"custom", true}}},
      {{{"active_s", 0}}, 400, {{"detail", "Enter the number of seconds"}}},
      {{{"active_s", true}}, 400, {{"detail", "Enter the number of seconds"}}},
      {{{"idle_s", "5"}}, 400, {{"detail", "Enter the number of seconds"}}},
      {Json::object(), 200, {{"active_s", 1.0}, {"idle_s", 5.0}, {"custom", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    HttpReply r = as("admin", "POST", "/api/accounts/acc_a/sync", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(body_of(r), c.answer);
  }
  // A bad number on an unknown account answers 400 and not 404: this route checks the values
  // before it looks up the account.
  EXPECT_EQ(as("admin", "POST", "/api/accounts/nobody/sync", Json{{"active_s", "x"}}).status, 400);
  EXPECT_EQ(audits("account_sync_saved")[0]["who"], "admin");
}

// ---- logins

TEST_F(AccountsApi, TypedLoginsAnswerEachOutcome) {
  add_test_account("acc_a");
  HttpReply r = as("admin", "POST", "/api/accounts/acc_a/login", Json{{"otp", "123456"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r)["ok"], true);
  EXPECT_EQ(body_of(r)["profile"]["name"], "Asha");
  // No callback mode stored: the public address of the request.
  Json sent = loads(fake.requests().front().body);
  EXPECT_EQ(sent["redirect_uri"], "http://127.0.0.1:" + std::to_string(server.port()) + "/callback/test");
  EXPECT_EQ(sent["otp"], "123456");

  struct Case {
    std::function<void(const Json&)> step;
    int status;
    Json answer;
  };
  // Each step throws before the fake broker is contacted, so the answer depends only on the
  // exception. Pending is 202. NeedInput is 409, with `redirect` when it carries a url, or with
  // `need` and `state` when it asks for fields the user must type. LiveBlocked is a plain 400.
  const std::vector<Case> cases = {
      {[](const Json&) { throw Pending("Approve the login in your broker's app."); }, 202,
       {{"pending", true}, {"message", "Approve the login in your broker's app."}}},
      {[](const Json&) { throw NeedInput("Open the page.", {}, TextMap{{"url", "https://b.test/p"}}); }, 409,
       {{"redirect", "https://b.test/p"}, {"message", "Open the page."}}},
      {[](const Json&) {
         throw NeedInput("Type the OTP.", {TextMap{{"name", "otp"}, {"label", "OTP"}, {"secret", "1"}}},
                         TextMap{{"step", "2"}});
       },
       409,
       {{"need", {{{"name", "otp"}, {"label", "OTP"}, {"secret", "1"}}}},
        {"state", {{"step", "2"}}},
        {"message", "Type the OTP."}}},
      {[](const Json&) { throw brokers::LiveBlocked("Orders are off."); }, 400, {{"detail", "Orders are off."}}},
  };
  for (const auto& c : cases) {
    driver.step = c.step;
    r = as("admin", "POST", "/api/accounts/acc_a/login", Json{{"redirect_uri", "keep"}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(body_of(r), c.answer);
  }
  EXPECT_EQ(as("admin", "POST", "/api/accounts/acc_a/login", Json::array()).status, 400);
}

TEST_F(AccountsApi, ABrowserLoginLandsOnTheCallbackPageAndItsStateWorksOnce) {
  add_test_account("acc_a", Json{{"api_key", "k1"}, {"callback", "local"}});
  // With port 0 stored, the local address falls back to 8770. The test server listens on another
  // port, so the callback below is requested by its path and not by following the address.
  core.settings().update(Json{{"ui", {{"port", 0}}}});
  HttpReply r = as("admin", "GET", "/api/accounts/acc_a/login");
  ASSERT_EQ(r.status, 200) << r.body;
  Json start = body_of(r);
  EXPECT_EQ(start["redirect_uri"], "http://127.0.0.1:8770/callback/test");
  EXPECT_EQ(start["login_kind"], "redirect");
  EXPECT_EQ(start["callback_mode"], "local");
  const std::string url = start["url"];
  const std::string state = url.substr(url.find("state=") + 6);

  // No cookie jar is sent: the broker's redirect has to work without a session, and the state
  // token alone ties it to the login.
  r = send(HttpCall{"GET", "/callback/test?request_token=rt&state=" + state});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("<p>Logged in to Test &lt;Broker&gt; as Asha (AB12). This tab closes by itself.</p>"),
            std::string::npos)
      << r.body;
  // The page tells the window that opened it how the login ended and closes itself after 1500 ms.
  // The message goes only to its own origin.
  EXPECT_NE(r.body.find("ok:true,error:\"\"},location.origin)}catch(e){}setTimeout(function(){window.close()},1500)"),
            std::string::npos);
  // The login has to send the broker the same redirect address that the start of the login
  // announced.
  EXPECT_EQ(loads(fake.requests().front().body)["redirect_uri"], "http://127.0.0.1:8770/callback/test");
  EXPECT_FALSE(core.driver_accounts().session_of(*core.account_rows().get("acc_a")).empty());

  // Used up, and the broker's pending login ended with the success.
  r = send(HttpCall{"GET", "/callback/test?request_token=rt&state=" + state});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("<title>Login didn't work</title>"), std::string::npos);
  auto failed = audits("broker_login_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(loads(failed[0]["detail"].get<std::string>()), (Json{{"broker", "test"}, {"error", NO_SUCH_LOGIN}}));

  // The older address form passes the query on unchanged.
  r = send(HttpCall{"GET", "/login/acc_a?a=1&b="});
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(header(r, "location"), "/callback/test?a=1&b=");
  // An unknown account still redirects, to a broker called "unknown", and the question mark stays
  // although there is no query.
  EXPECT_EQ(header(send(HttpCall{"GET", "/login/nobody"}), "location"), "/callback/unknown?");
}

TEST_F(AccountsApi, ThePostedCallbackReadsJsonOrFormFromItsFirstBytesAndRefusesHugeBodies) {
  add_test_account("acc_a");
  std::vector<Json> seen;
  driver.step = [&](const Json& p) { seen.push_back(p); };
  struct Case {
    std::string query, body;
    Json expect;  // members the login must have received
  };
  // Body members win over the query: "q" becomes "5" or "f". JSON values become text, with null as
  // "None". An empty query value is kept, an empty form value dropped. Each invalid byte becomes
  // one replacement character. An array, or an object padded by 20000 blanks beyond the part that
  // is read, adds nothing, so the query's code stands.
  const std::vector<Case> cases = {
      {"?code=q&empty=", R"({"code": 5, "n": null})", {{"code", "5"}, {"empty", ""}, {"n", "None"}}},
      {"?code=q", "code=f&blank=&x=%C3%A9", {{"code", "f"}, {"x", "é"}}},
      {"", "code=\xff\xfe", {{"code", "\xef\xbf\xbd\xef\xbf\xbd"}}},
      {"?code=q", "[1, 2]", {{"code", "q"}}},
      {"?code=q", "{\"code\": \"json\"" + std::string(20000, ' ') + "}", {{"code", "q"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " " + c.body.substr(0, 40));
    // Each case needs a login of its own, since a successful one uses it up. The posted callback
    // carries no state, so the route must find the login that is pending for this broker.
    start_login("acc_a");
    seen.clear();
    HttpReply r = raw("POST", "/callback/test" + c.query, c.body);
    EXPECT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(seen.size(), 1u);
    // A parameter that is missing gives null here and fails the comparison instead of throwing.
    for (const auto& [k, v] : c.expect.items()) EXPECT_EQ(seen[0].value(k, Json()), v) << k;
    EXPECT_FALSE(seen[0].contains("blank"));
  }
  start_login("acc_a");
  seen.clear();
  // One byte above the limit is enough for 413. The login must not run at all, which the empty
  // `seen` proves.
  HttpReply r = raw("POST", "/callback/test", std::string(CALLBACK_MAX_BODY + 1, 'a'));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(body_of(r), (Json{{"detail", "too large"}}));
  EXPECT_TRUE(seen.empty());
}

TEST_F(AccountsApi, APastedAddressIsReadAsUsersCopyItAndRefusedInOrder) {
  add_test_account("acc_a");
  add_test_account("acc_b");
  std::vector<Json> seen;
  driver.step = [&](const Json& p) { seen.push_back(p); };
  auto paste = [&](const std::string& ref, const std::string& url) {
    return as("admin", "POST", "/api/accounts/" + ref + "/callback", Json{{"url", url}});
  };
  // A's address pasted into B: A's token is used up and B refused.
  std::string state = start_login("acc_a");
  HttpReply r = paste("acc_b", "http://127.0.0.1:8770/callback/test?code=c&state=" + state);
  EXPECT_EQ(body_of(r), (Json{{"detail", "That address is from a login started for another account."}}));
  EXPECT_EQ(paste("acc_a", "?code=c&state=" + state).status, 400);
  EXPECT_TRUE(seen.empty());

  struct Case {
    std::string url;
    int status;
    Json expect;  // the detail, or members the login received
  };
  // The placeholder {S} stands for a token made just before the case runs. Extra leading question
  // marks and a missing scheme are accepted. When a name comes twice the last value wins, so code
  // is "d", and empty values such as e are dropped. A value after # wins over the query, so code
  // is "f" there.
  const std::vector<Case> cases = {
      {"  ", 400, "That address has no login details in it. After logging in, copy the whole address from that tab's "
                  "address bar (it starts with http://127.0.0.1)."},
      {"http://127.0.0.1/callback/zerodha?code=c&state={S}", 400, "That address is from another broker's login."},
      {"??code=c&state={S}", 200, {{"code", "c"}}},
      {"127.0.0.1:8770/callback/test?code=c&code=d&e=&state={S}", 200, {{"code", "d"}}},
      {"/callback/test?code=c&state={S}#code=f", 200, {{"code", "f"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string url = c.url;
    // The blank address has no placeholder, so no login is started for it.
    if (auto at = url.find("{S}"); at != std::string::npos) url.replace(at, 3, start_login("acc_a"));
    seen.clear();
    r = paste("acc_a", url);
    EXPECT_EQ(r.status, c.status) << r.body;
    // For a refusal, `expect` is the sentence itself and not a map of parameters.
    if (c.status != 200) {
      EXPECT_EQ(body_of(r)["detail"], c.expect);
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    for (const auto& [k, v] : c.expect.items()) EXPECT_EQ(seen[0][k], v);
    EXPECT_FALSE(seen[0].contains("e"));
    // The redirect address comes from the login that was started. The 8770 in the pasted text
    // plays no part in it.
    EXPECT_EQ(seen[0]["redirect_uri"], "http://127.0.0.1:" + std::to_string(server.port()) + "/callback/test");
  }
  // A pending login is a failure here.
  driver.step = [](const Json&) { throw Pending("Approve it in the app."); };
  r = paste("acc_a", "code=c&state=" + start_login("acc_a"));
  EXPECT_EQ(body_of(r), (Json{{"detail", "Approve it in the app."}}));
}

// The broker's login page: straight back to the redirect address it was
// given, with a request token and the state.
Reply connect_page(const Received& r) {
  // Cuts one parameter out of the query without percent-decoding it. For
  // "/connect?redirect=R&state=S", the name "redirect" gives "R", ending at the ampersand, and
  // "state" gives "S", running to the end. A parameter that is absent gives "".
  auto value = [&](const std::string& name) {
    const std::string q = r.target.substr(r.target.find('?') + 1);
    const size_t at = q.find(name + "=");
    if (at == std::string::npos) return std::string();
    const size_t end = q.find('&', at);
    return q.substr(at + name.size() + 1, end == std::string::npos ? std::string::npos : end - at - name.size() - 1);
  };
  Reply reply;
  reply.status = 302;
  reply.headers = {{"Location", value("redirect") + "?request_token=rt&state=" + value("state")}};
  return reply;
}

TEST_F(AccountsApi, InTheBrowserTheLoginWindowReturnsClosesAndTheCardShowsLoggedIn) {
  fake.on("GET", "/connect", connect_page);
  const std::string cmd = "node " + (source_dir() / "tests" / "peers" / "accounts_browser.js").string() + " " +
                          "http://127.0.0.1:" + std::to_string(server.port()) + " admin '" + PW + "' 2>&1";
  // The script's requests are answered by the loop that run() drives on this thread. Waiting for
  // the shell command here directly would stop the server, so the command runs on the blocking
  // pool and the loop keeps turning until it ends.
  CommandResult r = run(io, net::Blocking::shared().run([cmd] { return sh(cmd); }));
  EXPECT_EQ(r.status, 0) << r.output;
  // The account is created through the interface, so its reference is unknown here and the label
  // has to find it.
  const auto saved = core.store().sql().one("SELECT account_ref FROM accounts WHERE label='Web'");
  ASSERT_TRUE(saved.has_value());
  EXPECT_FALSE(
      core.driver_accounts().session_of(*core.account_rows().get((*saved)["account_ref"].get<std::string>())).empty());
}

// The interface's "Log in now" goes through the automatic login's route and
// the card then shows the session it made.
TEST_F(AccountsApi, InTheBrowserLogInNowLogsTheAccountInAutomatically) {
  // Turns off the background logins, so the session found at the end can only come from the
  // button.
  core.settings().update(Json{{"auto_login", {{"enabled", false}}}});
  brokers::LoginMethod automatic;
  automatic.id = "auto";
  automatic.auto_ = true;
  // The driver needs a login method marked automatic, or there would be nothing for "Log in now"
  // to run.
  driver.login_methods = {automatic};
  const std::string cmd = "node " + (source_dir() / "tests" / "peers" / "accounts_browser.js").string() + " " +
                          "http://127.0.0.1:" + std::to_string(server.port()) + " admin '" + PW + "' auto-now 2>&1";
  CommandResult r = run(io, net::Blocking::shared().run([cmd] { return sh(cmd); }));
  EXPECT_EQ(r.status, 0) << r.output;
  const auto saved = core.store().sql().one("SELECT account_ref FROM accounts WHERE label='Web'");
  ASSERT_TRUE(saved.has_value());
  const std::string ref = (*saved)["account_ref"].get<std::string>();
  EXPECT_FALSE(core.driver_accounts().session_of(*core.account_rows().get(ref)).empty());
  EXPECT_EQ(audits("auto_login_now").size(), 1u);
}

TEST(CallbackPage, ErrorTextCanNeitherCloseTheScriptNorBeCutInsideACharacter) {
  // Markup that would end the script, a two-byte character and a long tail, so that escaping and
  // cutting are tested together.
  const std::string error = "Bad </script><b>\xc3\xa9" + std::string(300, 'x');
  net::HttpResponse page = _callback_page(false, "Login didn't work", "shown", error);
  EXPECT_EQ(page.status, 400);
  const std::string expected =
      "<!doctype html><meta charset='utf-8'><meta name='viewport' content='width=device-width'><title>Login didn't "
      "work</title><body style='font:15px system-ui;max-width:460px;margin:15vh auto;padding:0 16px'><h2 "
      "style='color:#b42318'>Login didn't work</h2><p>shown</p><p><a href='/#accounts'>Back to the "
      "executor</a></p><script>try{window.opener&&window.opener.postMessage({t:'broker-login',ok:false,error:\"Bad "
      "\\u003c/script>\\u003cb>\\u00e9" +
      std::string(300 - 17, 'x') + "\"},location.origin)}catch(e){}</script>";
  EXPECT_EQ(page.body, expected);
  EXPECT_EQ(_callback_page(true, "Logged in", "t").status, 200);
}

TEST_F(AccountsApi, AMemberMayUseEveryAccountRouteButTheKeys) {
  add_test_account("acc_a");
  add_member("bob");
  struct Case {
    std::string method, path;
    Json body;
    int status;
  };
  // The cases share state and run in order: acc_b is created by the second and deleted by the
  // last, and the logout comes before the logins whose session profile and funds then use. The
  // callback answers 400 because the address is useless, which still shows that the member was let
  // in.
  const std::vector<Case> cases = {
      {"GET", "/api/brokers", nullptr, 200},
      {"POST", "/api/accounts", {{"account_ref", "acc_b"}, {"broker", "test"}}, 200},
      {"POST", "/api/accounts/acc_a/keys", Json::object(), 403},
      {"POST", "/api/accounts/acc_a/auto_login", {{"on", true}}, 200},
      {"POST", "/api/accounts/acc_a/logout", nullptr, 200},
      {"POST", "/api/accounts/acc_a/sync", Json::object(), 200},
      {"GET", "/api/accounts/acc_a/login", nullptr, 200},
      {"POST", "/api/accounts/acc_a/login", Json::object(), 200},
      {"POST", "/api/accounts/acc_a/callback", {{"url", "x=1"}}, 400},
      {"GET", "/api/accounts/acc_a/profile", nullptr, 200},
      {"POST", "/api/accounts/acc_a/funds", nullptr, 200},
      {"DELETE", "/api/accounts/acc_b", nullptr, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // A null body means that none is sent, while Json::object() sends "{}".
    std::optional<Json> body = c.body.is_null() ? std::nullopt : std::optional(c.body);
    EXPECT_EQ(as("bob", c.method, c.path, body).status, c.status);
    // The same call without a session. It comes after bob's, and acc_b is already gone by its last
    // turn, so the 401 shows that signing in is checked before the account is looked up.
    EXPECT_EQ(as("", c.method, c.path, body).status, 401);
  }
  EXPECT_EQ(audits("account_saved").back()["who"], "bob");
}

TEST_F(AccountsApi, NoMemberMovesWhereAnAccountsKeysAreSent) {
  // A second driver beside the fixture's own. Its credentials include the server address itself,
  // which is the field this test is about.
  auto& hosted = test::install_test_driver("thosted", "Test Hosted", fake.origin());
  hosted.cred_fields = {{"api_key", "API key"}, {"host", "Server address", false, false, "", true}};
  // A typed address is https (the fake here answers plain HTTP: nothing reaches it).
  const std::string host = "https://127.0.0.1:" + std::to_string(fake.port());
  add_member("bob");
  const size_t saved = audits("account_saved").size();
  struct Case {
    Json body;
    std::string detail;
  };
  // Two kinds of address: Dhan's api_url is not an account key at all and belongs in the settings,
  // whereas the typed host is a real field of the account that only an admin may set.
  const std::vector<Case> cases = {
      {{{"broker", "dhan"}, {"creds", {{"api_url", fake.origin()}}}},
       "api_url is a broker address, not a key of an account: an admin sets it in the settings (brokers.dhan.api_url)."},
      {{{"broker", "thosted"}, {"creds", {{"host", host}}}},
       "Only an admin can set or change the Server address of an account: every key of the account is sent to it."},
  };
  for (const Case& c : cases) {
    HttpReply r = as("bob", "POST", "/api/accounts", c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(body_of(r), (Json{{"detail", c.detail}}));
  }
  EXPECT_EQ(audits("account_saved").size(), saved);
  // The refusals come before any contact, so no key has been sent to an address bob typed.
  EXPECT_TRUE(fake.requests().empty());
  // An admin sets the typed address, and the audit row says who and which.
  save(Json{{"account_ref", "acc_h"}, {"broker", "thosted"}, {"creds", {{"host", host}}}});
  const Row row = audits("account_saved").back();
  EXPECT_EQ(row.at("who"), "admin");
  // The row lists which address fields were set, by name and not by value.
  EXPECT_EQ(loads(row.at("detail").get<std::string>())["addresses_set_by_admin"], Json::array({"host"}));
}

TEST(VaultNotice, AKeyThatDoesNotOpenTheSavedKeysIsToldOnceWithItsFile) {
  ScopedEnv env;
  env.set("EXECUTOR_METADATA_URL", "").set("EXECUTOR_IP_ECHO_URL", "");
  TempDir dir;
  // Each call is one complete start of Core on the same directory, and everything in memory is
  // gone when it returns. Only the files carry over, which is what makes the calls act as
  // restarts.
  const auto noticed = [&] {
    boost::asio::io_context io;
    Core core{io.get_executor(), dir.str()};
    // Only the first start saves the account, so its key stays sealed under the first vault key in
    // the later starts.
    if (!core.account_rows().get("acc_z"))
      core.account_changes().save(Json{{"account_ref", "acc_z"}, {"broker", "zerodha"}, {"creds", {{"api_key", "k"}}}});
    std::vector<std::string> texts;
    for (const Json& n : core.store().kv().get("notices", Json::array()))
      if (n.value("text", "").starts_with("The vault key")) texts.push_back(n["text"].get<std::string>());
    return texts;
  };
  EXPECT_TRUE(noticed().empty());
  // The next start finds no key file and makes a new one, which cannot open what the first key
  // sealed.
  fs::remove(dir.path() / "vault.key");
  const std::vector<std::string> texts = noticed();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(texts[0].starts_with("The vault key " + (dir.path() / "vault.key").string() +
                                   " does not open the saved keys of 1 account (acc_z): the file was missing, so a "
                                   "new key was made at this start."))
      << texts[0];
  // A third start with the new key still in place must not add a second notice. The list is
  // stored, so the count covers all the starts so far.
  EXPECT_EQ(noticed().size(), 1u);
}

// The trader loses vault.key, types an account's keys in again under the new
// key, then puts the original file back: the original keys are the
// account's again, and the ones typed in meanwhile are kept aside.
TEST(VaultNotice, TheKeysSetAsideAreGivenBackWithTheOriginalKey) {
  ScopedEnv env;
  env.set("EXECUTOR_METADATA_URL", "").set("EXECUTOR_IP_ECHO_URL", "");
  TempDir dir;
  const fs::path key = dir.path() / "vault.key";
  struct Seen {
    Json creds;
    std::vector<std::string> restored;  // the texts of the notices that say so
    std::size_t aside;
    std::size_t not_opening = 0;  // notices that the key does not open the saved keys
  };
  // One start of Core on the shared directory, with an optional save, returning what it left
  // behind. Passing null only starts and looks. The values are copied into `seen` before Core is
  // destroyed.
  const auto start = [&](const Json& save) {
    boost::asio::io_context io;
    Core core{io.get_executor(), dir.str()};
    if (!save.is_null()) core.account_changes().save(save);
    Seen seen{core.driver_accounts().creds_of(*core.account_rows().get("acc_z")), {}, 0};
    for (const Json& n : core.store().kv().get("notices", Json::array()))
      if (n.value("text", "").find("opens the keys set aside") != std::string::npos)
        seen.restored.push_back(n["text"].get<std::string>());
      else if (n.value("text", "").find("does not open the saved keys") != std::string::npos)
        ++seen.not_opening;
    // The keys set aside are kept as a list per account. Nothing stored counts as 0.
    seen.aside = core.store().kv().get(std::string(ASIDE_KEY) + "acc_z", Json::array()).size();
    return seen;
  };
  const Json original{{"api_key", "k-old"}, {"api_secret", "s-old"}};
  EXPECT_EQ(start(Json{{"account_ref", "acc_z"}, {"broker", "zerodha"}, {"creds", original}}).creds["api_key"], "k-old");
  const fs::path kept = dir.path() / "vault.key.saved";
  fs::rename(key, kept);
  // Saves only api_key. The old credentials can't be opened, so api_secret cannot be carried over
  // into the new set; the old set is put aside as one entry instead of being overwritten.
  const Seen lost = start(Json{{"account_ref", "acc_z"}, {"creds", {{"api_key", "k-new"}}}});
  EXPECT_EQ(lost.creds["api_key"], "k-new");
  EXPECT_FALSE(lost.creds.contains("api_secret"));
  EXPECT_EQ(lost.aside, 1u);
  EXPECT_EQ(lost.not_opening, 1u);
  // Replaces the key file that was made in the meantime. From here on, the keys typed in under
  // that file are the ones that cannot be opened.
  fs::rename(kept, key);

  const Seen back = start(nullptr);
  EXPECT_EQ(back.creds["api_key"], "k-old");
  EXPECT_EQ(back.creds["api_secret"], "s-old");
  ASSERT_EQ(back.restored.size(), 1u);
  EXPECT_EQ(back.restored[0], "The vault key " + key.string() +
                                  " opens the keys set aside for 1 account (acc_z): they are in use again. The keys "
                                  "typed in while this key was missing are kept aside.");
  EXPECT_EQ(back.not_opening, 0u) << "the notice of the missing key is over";
  // The keys typed in under the lost key wait aside in their turn, and a
  // later start changes nothing.
  EXPECT_EQ(back.aside, 1u);
  // Another start with the original key in place. The count stays at one because the notice from
  // the last start is still stored and no new one is added.
  const Seen again = start(nullptr);
  EXPECT_EQ(again.creds, back.creds);
  EXPECT_EQ(again.restored.size(), 1u);
  // Once every key opened, losing the file again is news again.
  fs::rename(key, kept);
  EXPECT_EQ(start(nullptr).not_opening, 1u);
}

TEST_F(AccountsApi, RecordingRoutesLocalTakesAnyWindowTheSessionAtMost24Hours) {
  core.local_token = "local-token";
  // The local route is opened by the token in the header and gets no cookie jar. Taking the body
  // as text allows values such as a bare array.
  auto local = [&](const std::string& body) {
    return send(HttpCall{"POST", "/local/recording", {"X-Local-Token: local-token"}, body});
  };
  const Json before = core.store().kv().get("settings", Json::object());
  // Sent to both routes, since both must refuse the same malformed hours: text that is no number,
  // "nan", a number far too large, a boolean, and a body that is no object.
  for (const std::string& bad : std::vector<std::string>{R"({"hours": "abc"})", R"({"hours": "nan"})",
                                                         R"({"hours": 1e300})", R"({"hours": true})", "[1]"}) {
    EXPECT_EQ(local(bad).status, 400) << bad;
    EXPECT_EQ(send(HttpCall{"POST", "/api/recording", {}, bad, dir.path() / "admin.jar"}).status, 400) << bad;
  }
  // A time without its offset, a word, and a window that ends at the moment it begins.
  for (const std::string& bad : std::vector<std::string>{
           R"({"until": "2030-01-01T00:00:00"})", R"({"until": "soon"})",
           R"({"from": "2030-01-01T00:00:00+05:30", "until": "2030-01-01T00:00:00+05:30"})"})
    EXPECT_EQ(local(bad).status, 400) << bad;
  // Compares the whole settings entry, so no refused request may have stored even part of a
  // window.
  EXPECT_EQ(core.store().kv().get("settings", Json::object()), before);
  HttpReply r = local(R"({"hours": "48"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(loads(r.body)["on"]);
  // The 48 arrived as text and was accepted. The end is checked against 47 hours because some time
  // has passed since the request.
  EXPECT_GT(parse_ts(loads(r.body)["until"].get<std::string>()) - now_ist(), std::chrono::hours(47));
  // The same 48 hours that the local route just took are refused for a signed-in user.
  EXPECT_EQ(as("admin", "POST", "/api/recording", Json{{"hours", 48}}).status, 400);
  EXPECT_EQ(loads(as("admin", "POST", "/api/recording", Json{{"hours", -1}}).body)["detail"],
            "Recording runs for at most 24 hours at a time");
  r = as("admin", "POST", "/api/recording", Json{{"hours", 24}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The clock is read after the request, so an end exactly 24 hours after it can only be nearer by
  // now.
  EXPECT_LE(parse_ts(loads(r.body)["until"].get<std::string>()) - now_ist(), std::chrono::hours(24));
  // Zero hours ends the recording and is not an error.
  EXPECT_FALSE(loads(as("admin", "POST", "/api/recording", Json{{"hours", 0}}).body)["on"]);
  EXPECT_EQ(loads(as("admin", "GET", "/api/recording").body)["dir"], (dir.path() / "captures").string());
  EXPECT_EQ(send(HttpCall{"GET", "/local/recording", {"X-Local-Token: wrong"}}).status, 403);
}

TEST_F(AccountsApi, SetupFileRoutesAreForAdminsAndImportAnExport) {
  add_member("bob");
  // A secret long enough that the sealed box's base64 cannot hold it by chance.
  add_test_account("acc_a", Json{{"api_key", "k1"}, {"api_secret", "secret-of-acc-a-9f3"}});
  EXPECT_EQ(as("bob", "POST", "/api/setup_file/export", Json::object()).status, 403);
  EXPECT_EQ(as("bob", "POST", "/api/setup_file/import", Json::object()).status, 403);
  EXPECT_EQ(as("admin", "POST", "/api/setup_file/export", Json{{"passphrase", "short"}}).status, 400);
  HttpReply r = as("admin", "POST", "/api/setup_file/export", Json{{"passphrase", "long enough pass"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json file = loads(r.body);
  // The secret was saved with the account and must not be readable in the file; has_secrets tells
  // that it is there in sealed form.
  EXPECT_EQ(r.body.find("secret-of-acc-a-9f3"), std::string::npos);
  EXPECT_TRUE(file["has_secrets"]);
  // A file with sealed secrets cannot be imported without its passphrase.
  EXPECT_EQ(as("admin", "POST", "/api/setup_file/import", Json{{"file", file}}).status, 400);
  // Even the right passphrase doesn't help while an order is working, because the import would
  // change the account under it. Removing the order makes the same request succeed.
  working_order("acc_a");
  EXPECT_EQ(loads(as("admin", "POST", "/api/setup_file/import", Json{{"file", file}, {"passphrase", "long enough pass"}})
                      .body)["detail"],
            "Orders are working on this executor: import when none are working");
  core.store().sql().x("DELETE FROM orders");
  r = as("admin", "POST", "/api/setup_file/import", Json{{"file", file}, {"passphrase", "long enough pass"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The file goes back into the executor it came from, so each account in it already exists: all
  // are updated and none is added.
  EXPECT_EQ(loads(r.body)["accounts_updated"], file["accounts"].size());
  EXPECT_EQ(loads(r.body)["accounts_added"], 0);
  // Above the import route's own limit the body is refused unread.
  const std::string big = R"({"file": ")" + std::string(SETUP_MAX_BODY, 'x') + R"("})";
  EXPECT_EQ(send(HttpCall{"POST", "/api/setup_file/import", {}, big, dir.path() / "admin.jar"}).status, 413);
}

TEST_F(AccountsApi, SetupFileDownloadIsNamedByIndiaTimeToTheMinute) {
  // The time has 50 seconds on it. The file name must say 2017 and not 2018, so the seconds are
  // cut off and not rounded.
  const double at = DateTime::from_local(2026, 12, 19, 20, 17, 50).timestamp();
  // Replaces Core's clock with one that stands still, so the name does not depend on when the test
  // runs.
  core.clock() = Clock([at] { return at; });
  const HttpReply r = as("admin", "POST", "/api/setup_file/export", Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.headers.find("attachment; filename=\"executor-setup-20261219-2017.json\""), std::string::npos)
      << r.headers;
}

TEST_F(AccountsApi, LogInNowRunsOnTheLocalAndSessionRoutesAndTheStateShowsTheDay) {
  // The background passes stay out of the way; log-in-now ignores the switch.
  core.settings().update(Json{{"auto_login", {{"enabled", false}}}});
  brokers::LoginMethod automatic;
  automatic.id = "auto";
  automatic.auto_ = true;
  driver.login_methods = {automatic};
  core.local_token = "local-token";
  add_test_account("acc_a");
  add_test_account("acc_b");
  auto local = [&](const std::optional<std::string>& body) {
    return send(HttpCall{"POST", "/local/auto_login/run", {"X-Local-Token: local-token"}, body});
  };
  // Counts the logins that really reached the fake broker, which tells a skipped account from one
  // that was logged in again.
  auto logins = [&] {
    size_t n = 0;
    for (const Received& r : fake.requests()) n += r.path() == "/login";
    return n;
  };

  struct Refused {
    std::string body, detail;
  };
  for (const Refused& c : {Refused{"[1]", "The request body must be a JSON object"},
                           Refused{R"({"refs": "acc_a"})", "refs must be a list of account references"},
                           Refused{R"({"refs": ["acc_a", 2]})", "refs must be a list of account references"}}) {
    HttpReply r = local(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(loads(r.body), (Json{{"detail", c.detail}})) << c.body;
  }
  EXPECT_EQ(send(HttpCall{"POST", "/local/auto_login/run", {"X-Local-Token: wrong"}, std::string("{}")}).status, 403);
  // None of the refused calls may have logged in an account or written a journal row, also not for
  // the valid reference in the mixed list.
  EXPECT_EQ(logins(), 0u);
  EXPECT_TRUE(audits("auto_login_now").empty());

  const Json done = {{"broker", "test"}, {"ok", true}, {"error", ""}};
  const Json skipped = {{"broker", "test"}, {"skipped", "already logged in"}};
  // No body and an empty list both mean all the accounts with an automatic login; the practice
  // account does not appear. Two logins come from the first call, none from the second because
  // both sessions exist, and one from the forced call for acc_b, which makes the 3 counted below.
  EXPECT_EQ(loads(local(std::nullopt).body), (Json{{"acc_a", done}, {"acc_b", done}}));
  EXPECT_EQ(loads(local(R"({"refs": []})").body), (Json{{"acc_a", skipped}, {"acc_b", skipped}}));
  EXPECT_EQ(loads(local(R"({"refs": ["acc_b"], "force": true})").body), (Json{{"acc_b", done}}));
  // An unknown reference is left out of the answer and is not an error, but the run is still
  // journaled.
  EXPECT_EQ(loads(local(R"({"refs": ["nobody"]})").body), Json::object());
  EXPECT_EQ(logins(), 3u);

  // The signed-in user's route runs every account unforced, whatever the body says.
  HttpReply ui = as("admin", "POST", "/api/auto_login/run", Json{{"refs", {"acc_a"}}, {"force", true}});
  EXPECT_EQ(loads(ui.body), (Json{{"acc_a", skipped}, {"acc_b", skipped}}));
  EXPECT_EQ(as("", "POST", "/api/auto_login/run").status, 401);
  const auto rows = audits("auto_login_now");
  // Four accepted local runs and one by the admin. The call without a session and the refused ones
  // leave no row.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0]["who"], "local");
  EXPECT_EQ(rows[4]["who"], "ui:admin");
  // A skipped account is journaled with a null `ok`, since it neither succeeded nor failed.
  EXPECT_EQ(loads(rows[4]["detail"].get<std::string>()),
            (Json{{"acc_a", {{"ok", nullptr}, {"skipped", true}}}, {"acc_b", {{"ok", nullptr}, {"skipped", true}}}}));

  const Json state = loads(as("admin", "GET", "/api/state").body);
  for (const Json& a : state["accounts"]) {
    if (a["account_ref"] == "acc_b") {
      // acc_b was tried twice, in the first run and in the forced one. Skipped runs do not count
      // as tries.
      EXPECT_EQ(a["auto_login"]["tries"], 2);
      EXPECT_EQ(a["auto_login"]["ok"], true);
      // Follows the setting that was switched off at the start, although the account did log in
      // through log-in-now.
      EXPECT_EQ(a["auto_login"]["on"], false);
      EXPECT_EQ(a["auto_login"]["paused"], false);
    } else if (a["broker"] == "paper") {
      EXPECT_EQ(a["auto_login"], nullptr);
    }
  }
}


// ---- the journal's actor

// Each route that journals a user's action names the user signed in on that
// request, also where the row is written after a wait for the broker; a
// callback without a session stays "ui".
TEST_F(AccountsApi, EachRouteJournalsTheUserOfItsOwnRequest) {
  add_test_account("acc_a");
  add_member("bob");
  struct Case {
    std::string user, what;
    std::function<HttpReply(const std::string& user)> call;
  };
  // In the callback cases the admin starts the login and somebody else finishes it. The row has to
  // name the session that made the finishing request, so an "admin" there would mean the name was
  // taken from the start of the login.
  const std::vector<Case> cases = {
      {"bob", "recording", [&](const std::string& u) { return as(u, "POST", "/api/recording", Json{{"hours", 1}}); }},
      {"bob", "broker_login",
       [&](const std::string& u) { return as(u, "POST", "/api/accounts/acc_a/login", Json::object()); }},
      {"bob", "broker_login",
       [&](const std::string& u) {
         return as(u, "POST", "/api/accounts/acc_a/callback", Json{{"url", "?code=c&state=" + start_login("acc_a")}});
       }},
      {"bob", "broker_login",
       [&](const std::string& u) {
         return as(u, "GET", "/callback/test?request_token=rt&state=" + start_login("acc_a"));
       }},
      {"", "broker_login",
       [&](const std::string& u) {
         return as(u, "GET", "/callback/test?request_token=rt&state=" + start_login("acc_a"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + " by " + (c.user.empty() ? "nobody" : c.user));
    // Several cases write the same kind of row, so each one looks for exactly one more than before
    // and then reads the newest.
    const size_t before = audits(c.what).size();
    HttpReply r = c.call(c.user);
    EXPECT_EQ(r.status, 200) << r.body;
    const auto rows = audits(c.what);
    ASSERT_EQ(rows.size(), before + 1);
    EXPECT_EQ(rows.back()["who"], c.user.empty() ? "ui" : c.user);
  }
}

// Two signed-in users at once on the one event loop: the admin's login is
// held at the broker while bob journals a change; then the login ends. Each
// row names its own user, neither the other's nor "ui".
TEST_F(AccountsApi, ALoginHeldAtTheBrokerKeepsItsUserWhileAnotherUserJournals) {
  add_test_account("acc_a");
  add_member("bob");
  // Set by the fake broker's handler and read by the coroutine on the loop, which may be different
  // threads, hence atomic.
  std::atomic<bool> held{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Blocks the broker's reply until the test releases it. The wait ends after 20 seconds at the
  // latest, so a test that goes wrong finishes instead of hanging. `held` tells the coroutine that
  // the login has really reached the broker.
  fake.on("POST", "/login", [&held, released](const Received&) {
    held = true;
    released.wait_for(std::chrono::seconds(20));
    return Reply::json(Json{{"access_token", "tok-1"}});
  });
  const int port = server.port();
  const HttpCall login{"POST", "/api/accounts/acc_a/login", {}, "{}", dir.path() / "admin.jar"};
  const HttpCall record{"POST", "/api/recording", {}, R"({"hours": 1})", dir.path() / "bob.jar"};
  // Off the loop on threads of their own, so that the loop keeps serving.
  auto both = [&]() -> awaitable<std::pair<HttpReply, HttpReply>> {
    auto done = [](const std::future<HttpReply>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    std::future<HttpReply> admin = std::async(std::launch::async, [&] { return request(port, login); });
    // Bob's request may start only once the admin's login is waiting at the broker, or the two
    // would not overlap. The loop gives up after 2000 × 0.01 s, about 20 seconds.
    for (int i = 0; i < 2000 && !held; ++i) co_await net::sleep_for(0.01);
    std::future<HttpReply> bob = std::async(std::launch::async, [&] { return request(port, record); });
    while (!done(bob)) co_await net::sleep_for(0.01);
    // Has to be read before the release. It proves that bob's request was finished while the
    // admin's was still open, without which the names in the rows would show nothing.
    const bool admin_was_waiting = !done(admin);
    release.set_value();
    while (!done(admin)) co_await net::sleep_for(0.01);
    EXPECT_TRUE(admin_was_waiting);
    // Both futures are ready by now, so get() returns at once and does not hold up the loop.
    co_return std::pair{admin.get(), bob.get()};
  };
  auto [admin, bob] = run(io, both());
  EXPECT_TRUE(held);
  EXPECT_EQ(admin.status, 200) << admin.body;
  EXPECT_EQ(bob.status, 200) << bob.body;
  const auto recorded = audits("recording"), logged_in = audits("broker_login");
  ASSERT_EQ(recorded.size(), 1u);
  ASSERT_EQ(logged_in.size(), 1u);
  EXPECT_EQ(recorded[0]["who"], "bob");
  EXPECT_EQ(logged_in[0]["who"], "admin");
}

}  // namespace
}  // namespace executor::test
