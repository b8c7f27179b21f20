// The strategy, money, traffic, settings and signal-source routes as the
// browser reaches them: the web application of a real Core on the HTTP
// server over loopback, driven with curl and cookie jars (an admin and a
// member), on paper accounts and a live account whose broker is the fake
// broker.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <functional>
#include <limits>

#include "executor/api/app.h"
#include "executor/api/money.h"
#include "executor/api/settings.h"
#include "executor/core/json.h"
#include "executor/core/models.h"
#include "executor/core/signing.h"
#include "executor/core/util.h"
#include "executor/engine/engine.h"
#include "executor/net/http_client.h"
#include "executor/net/http_server.h"
#include "executor/net/loop.h"
#include "executor/server/core.h"
#include "executor/sources/pairing.h"
#include "executor/sources/report_port.h"
#include "executor/sources/signal_source.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"
#include "executor/store/sql/sql.h"
#include "tests/support/fake_broker.h"
#include "tests/support/app_serving.h"
#include "tests/support/scoped_env.h"
#include "tests/support/signal_service.h"
#include "tests/support/server_run.h"
#include "tests/support/support.h"
#include "tests/support/test_driver.h"

namespace executor::test {
namespace test_strategies_api {

// The admin and the member share this password: SetUp sets it for the admin, and sign_in_member
// creates the member with it and then logs in with it.
const std::string PW = "correct horse";
// The expiry lies years ahead, so the contract counts as running; CloseTakesAnOptionalBody copies
// it with a 2020 expiry to get one that has ended. One lot is 75, hence the 75 and 150 in many of
// the book rows below.
const Json FUT = {{"exch", "NFO"}, {"symbol", "NIFTY"}, {"type", "FUT"}, {"expiry", "2031-03-27"}, {"lot_size", 75}};
// Shares exchange, symbol, expiry and lot size with FUT, so the type and the strike alone set the
// two contracts apart. That lets a test hold two separate legs in one account. The strike is text,
// while the lot size is a number.
const Json OPT = {{"exch", "NFO"},          {"symbol", "NIFTY"}, {"type", "CE"},
                  {"expiry", "2031-03-27"}, {"strike", "22000"}, {"lot_size", 75}};

// Takes the key from Instrument itself, so the book rows, order rows and fake broker positions
// written here carry the same key that the program works out for the contract, instead of one
// spelled by hand.
std::string key_of(const Json& inst) { return Instrument::from_dict(inst).key(); }

// The reports as the routes use them; subsystem 18 is not in this build.
struct RecordingReporter : ReportPort {
  // What connected() answers. Tests set it to false to show that a save then sends no frame and
  // runs no report pass.
  bool up = true;
  // Makes periodic() throw, so that a test can see a save still answered with 200 when the report
  // pass behind it fails.
  bool fail = false;
  // Frames in the order they were sent, each beside its log key. Tests compare the size of this
  // list to show that a save sent one report more, or none.
  std::vector<std::pair<Json, std::string>> sent;
  // Counts the passes that were begun, including those that end in an exception.
  int passes = 0;

  bool connected() const override { return up; }
  // An asio awaitable starts to run when it is awaited, so a frame is recorded when the caller
  // awaits the send and not when it merely makes the call. Taking the frame and the key by value
  // keeps them alive until then.
  boost::asio::awaitable<bool> send(Json frame, std::string log_key, std::optional<std::int64_t>) override {
    sent.emplace_back(std::move(frame), std::move(log_key));
    co_return true;
  }
  boost::asio::awaitable<void> periodic(bool) override {
    // Counted ahead of the throw. With fail set, the count still goes up, which is how a test
    // tells a pass that failed from one that was not tried.
    ++passes;
    if (fail) throw std::runtime_error("service away");
    co_return;
  }
};

// GoogleTest builds a new fixture object for each test, so the data folder, the Core, the server
// and the cookie jars are not shared between tests. The order of the members matters: they are
// built from top to bottom and destroyed from bottom to top, so the environment, the folder and
// the io context are there before core and server, and outlast them.
class StrategyRoutes : public ::testing::Test {
 protected:
  // Being the first member, it puts its variables in place before core is built and keeps them
  // until core has been destroyed.
  struct Env : ScopedEnv {
    // Replaces whatever the machine running the tests has set for these variables, so that the
    // results don't depend on it. A test that wants a feature or development mode lays its own
    // ScopedEnv on top.
    Env() {
      set("EXECUTOR_METADATA_URL", "").set("EXECUTOR_IP_ECHO_URL", "").set("EXECUTOR_FEATURES", "");
      set("EXECUTOR_DEV", "");
    }
  } env;
  // Holds both the data of core and the cookie jars that curl reads and writes.
  TempDir dir;
  boost::asio::io_context io;
  Core core{io.get_executor(), dir.str()};
  net::HttpServer server{io.get_executor(), net::ServerOptions{}};
  // Optional because serving has to wait until SetUp has put the routes on the server, and because
  // TearDown ends it ahead of the other members.
  std::optional<AppServing> app;
  // Not owned: core holds the reporter from set_reporter on, so this pointer is good for as long
  // as core is.
  RecordingReporter* reporter = nullptr;

  void SetUp() override {
    auto r = std::make_unique<RecordingReporter>();
    // Must be read before the move below, which leaves r empty.
    reporter = r.get();
    core.set_reporter(std::move(r));
    create_app(core, server);
    core.bind_host = "127.0.0.1";
    app.emplace(io, server);
    // The first-run setup both sets the admin's password and signs the admin in. Its session
    // cookie lands in admin.jar, and the later as_admin calls rely on it without a login of their
    // own.
    ASSERT_EQ(as_admin("POST", "/api/setup", Json{{"password", PW}}).status, 200);
  }
  // Ends the serving while the io context and the server that were handed to it still exist.
  void TearDown() override { app.reset(); }

  HttpReply send(const HttpCall& c) { return app->send(c); }
  // The jar is the name of a cookie file in the test's folder, one for each user, so two users can
  // be signed in side by side. Leaving out the body sends none at all, which differs from passing
  // a JSON null: that would go out as the four letters null.
  HttpReply as(const std::string& jar, const std::string& method, const std::string& path,
               const std::optional<Json>& body = std::nullopt) {
    return send(HttpCall{method, path, {}, body ? std::optional(body->dump()) : std::nullopt, dir.path() / jar});
  }
  HttpReply as_admin(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt) {
    return as("admin.jar", method, path, body);
  }
  // Sends the text as it stands, as the admin. The helpers above take a Json value and so could
  // not send text that fails to parse.
  HttpReply raw(const std::string& method, const std::string& path, const std::string& body) {
    return send(HttpCall{method, path, {}, body, dir.path() / "admin.jar"});
  }
  // The admin must create the user before the login can work, and the login's cookie goes to a jar
  // of its own. A failed ASSERT here leaves this helper but not the test that called it, which
  // goes on with its next line.
  void sign_in_member() {
    ASSERT_EQ(as_admin("POST", "/api/users", Json{{"username", "mia"}, {"password", PW}, {"role", "member"}}).status,
              200);
    ASSERT_EQ(as("member.jar", "POST", "/api/login", Json{{"username", "mia"}, {"password", PW}}).status, 200);
  }

  // Writes the row straight into the table instead of calling the account route, so a test can
  // start from states such as a draft or a disabled account. A broker other than paper gives a
  // live account: "bookbroker" is stored with mode live, and the default with mode paper.
  void add_account(const std::string& ref, const std::string& broker = "paper", const Json& extra = Json::object()) {
    Json row = {{"account_ref", ref}, {"broker", broker}, {"label", ref},   {"client_code", ""},
                {"multiplier", 1.0},  {"enabled", 1},     {"mode", broker == "paper" ? "paper" : "live"},
                {"creds", core.vault().seal(Json::object())}, {"kill", 0}, {"risk", "{}"}, {"draft", 0},
                {"created_at", iso()}};
    // Applied last, so an extra member replaces the default of the same name: with {"enabled", 0}
    // the row is stored disabled. A name that has no default above is added to the row and must be
    // a column of the table.
    for (const auto& [k, v] : extra.items()) row[k] = v;
    core.store().sql().upsert("accounts", row, "account_ref");
  }
  // The strategy starts switched off, not killed and with added at 1. Its settings are stored as
  // JSON text, which is why tests parse that column before they compare it. Members of extra
  // replace these defaults, as in add_account.
  void add_strategy(const std::string& id, const Json& settings = Json::object(), const Json& extra = Json::object()) {
    Json row = {{"id", id},      {"name", id + " name"}, {"source", "zentrovia"}, {"code", short_code(id)},
                {"enabled", 0},  {"settings", dumps(settings)}, {"kill", 0},   {"created_at", iso()},
                {"added", 1}};
    for (const auto& [k, v] : extra.items()) row[k] = v;
    core.store().sql().upsert("strategies", row, "id");
  }
  // A leg is identified by strategy, account and contract together. A second call with the same
  // three replaces the quantity instead of adding to it: 75 followed by 150 leaves 150. A negative
  // quantity is a short position, and a zero one still leaves a row in the book.
  void set_book(const std::string& sid, const std::string& ref, const Json& inst, std::int64_t qty) {
    core.store().sql().upsert("book",
                             Json{{"strategy", sid},
                                  {"account_ref", ref},
                                  {"inst_key", key_of(inst)},
                                  {"inst", dumps(inst)},
                                  {"qty", qty},
                                  {"avg_price", "100"},
                                  {"realized", "0"},
                                  {"updated_at", iso()}},
                             "strategy,account_ref,inst_key");
  }
  // Gives a null Json when there is no such row, so a test can check a deletion with is_null(), or
  // compare whole rows from before and after a refused request.
  Json strategy_row(const std::string& id) {
    auto r = core.store().sql().one("SELECT * FROM strategies WHERE id=?", {id});
    return r ? *r : Json();
  }
  // Rows come oldest first, so rows[0] is the first time the thing happened and back() the latest.
  // The detail column is JSON text, to be parsed with loads before its members are compared.
  std::vector<Row> audits(const std::string& what) {
    return core.store().sql().q("SELECT who, detail FROM audit WHERE what=? ORDER BY id", {what});
  }
  // Builds the settings that map a strategy to these accounts, each with multiplier 1. The list
  // keeps the order of refs, and tests compare it as a whole.
  static Json mapping(std::initializer_list<std::string> refs) {
    Json list = Json::array();
    for (const auto& r : refs) list.push_back(Json{{"account_ref", r}, {"multiplier", 1}});
    return Json{{"accounts", list}};
  }
};

Json body_of(const HttpReply& r) { return loads(r.body); }

// ---- who may call -----------------------------------------------------------

TEST_F(StrategyRoutes, EveryRouteNeedsASignInAndAMemberMayCallAllButTheAdminSettings) {
  // The member, s1 and P1 have to exist before the list is run: the 200 expected for the routes
  // that name s1 or P1 depends on the rows being found.
  sign_in_member();
  add_strategy("s1");
  add_account("P1");
  struct Case {
    const char* method;
    std::string path;
    // A null here means that the request is sent with no body.
    Json body;
    int member_status;
  };
  // The cases run from top to bottom against one server, so their order counts: deleting s1 comes
  // last because the rename and the close before it need the strategy. Of the settings patches,
  // the member may save timing, while pair, ui, updates, https, cloud and a broker's address are
  // answered with 403.
  const std::vector<Case> cases = {
      {"POST", "/api/funds/refresh", nullptr, 200},
      {"GET", "/api/accounts/P1/broker-book", nullptr, 200},
      {"GET", "/api/mtm", nullptr, 200},
      {"POST", "/api/money/resume", Json{{"strategy", "s1"}, {"account_ref", "P1"}}, 200},
      {"GET", "/api/traffic", nullptr, 200},
      {"POST", "/api/strategies/s1", Json{{"name", "Renamed"}}, 200},
      {"POST", "/api/strategies/s1/close", Json::object(), 200},
      {"POST", "/api/kill", Json{{"scope", "all"}, {"on", false}}, 200},
      {"POST", "/api/adopt", Json::object(), 404},  // the feature is off
      {"GET", "/api/settings", nullptr, 200},
      {"POST", "/api/settings", Json{{"timing", {{"poll_s", 3}}}}, 200},
      {"POST", "/api/settings", Json{{"pair", {{"role", "active"}}}}, 403},
      {"POST", "/api/settings", Json{{"ui", {{"bind", "0.0.0.0"}}}}, 403},
      {"POST", "/api/settings", Json{{"updates", {{"url", "https://elsewhere.example"}}}}, 403},
      {"POST", "/api/settings", Json{{"https", {{"enabled", true}}}}, 403},
      {"POST", "/api/settings", Json{{"cloud", {{"aws_domain", "elsewhere.example"}}}}, 403},
      {"POST", "/api/settings", Json{{"brokers", {{"zerodha", {{"api_url", "https://elsewhere.example"}}}}}}, 403},
      {"POST", "/api/sources/zentrovia", Json{{"reports", true}}, 200},
      {"POST", "/api/sources/zentrovia/resync", nullptr, 200},
      {"DELETE", "/api/strategies/s1", nullptr, 200},
  };
  // This whole round, the DELETE included, runs before the member's round. Had a refused call
  // still taken effect, s1 would be gone and the member's rename of it would not get its 200. The
  // call carries no cookie jar, so nothing ties it to a session.
  for (const Case& c : cases) {
    const std::optional<std::string> body = c.body.is_null() ? std::nullopt : std::optional(c.body.dump());
    HttpReply anon = send(HttpCall{c.method, c.path, {}, body});
    EXPECT_EQ(anon.status, 401) << c.path;
    EXPECT_EQ(body_of(anon), (Json{{"error", "login required"}})) << c.path;
  }
  for (const Case& c : cases) {
    HttpReply r = as("member.jar", c.method, c.path, c.body.is_null() ? std::nullopt : std::optional(c.body));
    EXPECT_EQ(r.status, c.member_status) << c.method << " " << c.path << ": " << r.body;
  }
  // The refused patches left the settings as they were.
  const Json all = core.settings().all();
  // The store is new for this test and no earlier save touched these sections, so a section that
  // was left alone equals its default.
  EXPECT_EQ(all["ui"], GLOBAL_DEFAULTS["ui"]);
  EXPECT_EQ(all["pair"], GLOBAL_DEFAULTS["pair"]);
  EXPECT_EQ(all["updates"], GLOBAL_DEFAULTS["updates"]);
  EXPECT_EQ(all["cloud"], GLOBAL_DEFAULTS["cloud"]);
  // Asked in two steps because the brokers section may be missing altogether, and reading a member
  // of a missing section from a const Json is not allowed.
  EXPECT_FALSE(all.contains("brokers") && all["brokers"].contains("zerodha"));
  EXPECT_EQ(all["timing"]["poll_s"], 3);
  // An admin may change them.
  HttpReply ok = as_admin("POST", "/api/settings", Json{{"https", {{"enabled", false}}}});
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST_F(StrategyRoutes, EveryBrokersSettingIsCheckedWhenSavedInTheSentenceThatNamesIt) {
  // The endings that the expected sentences share; each case puts the full name of its setting in
  // front.
  const std::string https_rule =
      " setting must be an https address with a host, in ASCII letters (a host in other letters in its xn-- form).";
  const std::string wss_rule =
      " setting must be a wss address with a host, in ASCII letters (a host in other letters in its xn-- form).";
  struct Case {
    Json brokers;
    std::string detail;
  };
  // The cases go from a wrong scheme through a host in other letters to values that are not text
  // or not maps. A wss address is refused where https is wanted and the other way round, and plain
  // http is refused as well. The literal with the \xc3\xbc bytes is split in two because a c
  // directly after the escape would be read as another hex digit.
  const std::vector<Case> cases = {
      {{{"dhan", {{"api_url", "javascript:alert(1)"}}}}, "The brokers.dhan.api_url" + https_rule},
      {{{"dhan", {{"api_url", "wss://api.dhan.example"}}}}, "The brokers.dhan.api_url" + https_rule},
      {{{"dhan", {{"auth_url", "https://b\xc3\xbc" "cher.example"}}}}, "The brokers.dhan.auth_url" + https_rule},
      {{{"dhan", {{"stream_url", "https://feed.dhan.example"}}}}, "The brokers.dhan.stream_url" + wss_rule},
      {{{"zerodha", {{"login_page", "http://kite.example"}}}}, "The brokers.zerodha.login_page" + https_rule},
      {{{"dhan", {{"api_url", 443}}}}, "The brokers.dhan.api_url setting must be text."},
      {{{"kotak", {{"fin_key", Json{{"a", 1}}}}}}, "The brokers.kotak.fin_key setting must be text."},
      {{{"dhan", "https://api.dhan.example"}}, "The brokers.dhan setting must be a map."},
      {Json::array(), "The brokers setting must be a map of broker names to maps."},
  };
  // Compared as a count, so the rows written before the refused saves don't matter.
  const size_t audit_count = core.store().sql().q("SELECT id FROM audit").size();
  for (const Case& c : cases) {
    HttpReply r = as_admin("POST", "/api/settings", Json{{"brokers", c.brokers}});
    EXPECT_EQ(r.status, 400) << c.brokers.dump();
    EXPECT_EQ(body_of(r), (Json{{"detail", c.detail}})) << c.brokers.dump();
  }
  EXPECT_EQ(core.store().sql().q("SELECT id FROM audit").size(), audit_count);
  // The defaults have no brokers section, so its absence shows that none of the refused patches
  // was stored, not even in part.
  EXPECT_FALSE(core.settings().all().contains("brokers"));
  // Addresses of their kind, blank or unset ones, and other shared values are taken.
  const Json good{{"dhan",
                   {{"api_url", " https://api.dhan.example/ "},
                    {"stream_url", "wss://feed.dhan.example"},
                    {"auth_url", ""},
                    {"data_url", nullptr}}},
                  {"kotak", {{"fin_key", "neotradeapi"}, {"login", "https://xn--bcher-kva.example/login"}}}};
  HttpReply ok = as_admin("POST", "/api/settings", Json{{"brokers", good}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  // The value is kept just as it was sent: the spaces around the api_url and the null data_url are
  // still there after the save.
  EXPECT_EQ(core.settings().all()["brokers"], good);
}

TEST_F(StrategyRoutes, BodiesThatAreNotMapsAreRefusedAndChangeNothing) {
  add_strategy("s1");
  const size_t audit_count = core.store().sql().q("SELECT id FROM audit").size();
  // The close and the mark-to-market refresh also work without a body, but a body that is present
  // has to be a map there too.
  for (const char* path : {"/api/strategies/s1", "/api/kill", "/api/confirm", "/api/money/resume", "/api/settings",
                           "/api/sources/zentrovia", "/api/strategies/s1/close", "/api/mtm/refresh"}) {
    // A list and a string are valid JSON, and "not json" does not parse at all; the three get the
    // same sentence.
    for (const char* body : {"[1]", "not json", "\"text\""}) {
      HttpReply r = raw("POST", path, body);
      EXPECT_EQ(r.status, 400) << path << " " << body;
      EXPECT_EQ(body_of(r), (Json{{"detail", "The request body must be a JSON object"}})) << path;
    }
  }
  EXPECT_EQ(core.store().sql().q("SELECT id FROM audit").size(), audit_count);
}

// A body nested tens of thousands of levels deep, from any signed-in user,
// once ended the server; it is refused like any other body that is no map.
TEST_F(StrategyRoutes, DeeplyNestedBodiesAreRefusedAndTheServerGoesOn) {
  sign_in_member();
  std::string deep;
  // Each round adds the five characters {"a": and none of the braces is closed, so the text is
  // 325,000 bytes long and 65,000 levels deep. Code that calls itself once for each level could
  // run out of stack on such a body.
  for (int i = 0; i < 65000; ++i) deep += R"({"a":)";
  for (const char* path : {"/api/settings", "/api/me/password"}) {
    HttpReply r = send(HttpCall{"POST", path, {}, deep, dir.path() / "member.jar"});
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(body_of(r), (Json{{"detail", "The request body must be a JSON object"}})) << path;
  }
  // The point of the test is this ordinary request afterwards: it can only be answered if the
  // server is still running.
  EXPECT_EQ(as("member.jar", "GET", "/api/settings").status, 200);
}

// ---- funds, broker book, money -----------------------------------------------

TEST_F(StrategyRoutes, FundsRefreshCoversEnabledNonDraftAccountsInQueryOrder) {
  // P2 is added before P1, so the order of adding differs from the alphabetical one. The test
  // doesn't settle which of them is right: it compares with the order that the query below
  // returns.
  add_account("P2");
  add_account("P1");
  add_account("OFF", "paper", Json{{"enabled", 0}});
  add_account("DRAFT", "paper", Json{{"draft", 1}});
  // L1 is live and has not been logged in. The error expected for it at the end is about the
  // missing login and not about a failed connection to this address.
  install_test_driver("fundsbroker", "Funds broker", "http://127.0.0.1:1");
  add_account("L1", "fundsbroker");
  HttpReply r = as_admin("POST", "/api/funds/refresh");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json out = body_of(r);
  std::vector<std::string> keys;
  // This works because Json keeps members in the order they arrive. With a map that sorts its
  // keys, the order of the answer would be lost here.
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  std::vector<std::string> expected;
  // The query has no ORDER BY, so the expected order is whatever the database returns for these
  // two conditions.
  for (const Row& row : core.store().sql().q("SELECT account_ref FROM accounts WHERE enabled=1 AND draft=0"))
    expected.push_back(row["account_ref"].get<std::string>());
  EXPECT_EQ(keys, expected);
  EXPECT_FALSE(out.contains("OFF"));
  EXPECT_FALSE(out.contains("DRAFT"));
  EXPECT_EQ(out["P1"]["source"], "paper");
  EXPECT_TRUE(out["P1"].contains("funds")) << out.dump();
  EXPECT_FALSE(out["P1"].contains("error"));
  // An account that cannot be read gets an error under its own name, while the request as a whole
  // still answers 200 with the figures for the other accounts.
  EXPECT_EQ(out["L1"]["error"], "not logged in: log in to this account on the executor first");
}

TEST(BrokerOrderSort, NumericIdsFirstThenPlacedAtThenIdText) {
  struct Case {
    std::vector<Json> in;
    std::vector<std::string> order;  // broker ids as listed
  };
  // Ids made of digits come first, the highest first and by value: 1200 stands before 990,
  // although as text 990 would be the higher one. Then come ids that have a placed_at, latest
  // first: B0 at 11:00 before B2 at 10:00. B1 has neither and comes last.
  const std::vector<Case> cases = {
      {{Json{{"broker_order_id", "990"}}, Json{{"broker_order_id", "A17"}}, Json{{"broker_order_id", "1200"}}},
       {"1200", "990", "A17"}},
      {{Json{{"broker_order_id", "B1"}}, Json{{"broker_order_id", "B2"}, {"placed_at", "2026-03-02T10:00:00"}},
        Json{{"broker_order_id", "B0"}, {"placed_at", "2026-03-02T11:00:00"}}},
       {"B0", "B2", "B1"}},
      // Past 64 bits and with leading zeros, the value still decides.
      {{Json{{"broker_order_id", "0099"}}, Json{{"broker_order_id", "123456789012345678901234"}},
        Json{{"broker_order_id", ""}}, Json{{"broker_order_id", "100"}}},
       {"123456789012345678901234", "100", "0099", ""}},
  };
  for (const Case& c : cases) {
    // The sort works in place, and the case is const, so it is given a copy.
    std::vector<Json> orders = c.in;
    sort_broker_orders(orders);
    std::vector<std::string> got;
    for (const Json& o : orders) got.push_back(o["broker_order_id"].get<std::string>());
    EXPECT_EQ(got, c.order);
  }
}

// Disabled: the order matched by its tag alone comes back unmatched; under investigation.
TEST_F(StrategyRoutes, BrokerBookMarksTheExecutorsOrdersAndSetsItsQuantitiesBesidePositions) {
  FakeBroker broker(dir.path() / "broker", false);
  // Ties the broker name to the fake broker's address, so the account added below with that name
  // has its orders and positions read from the replies set further down.
  install_test_driver("bookbroker", "Book broker", broker.origin());
  add_account("L1", "bookbroker");
  add_strategy("s1");
  add_strategy("s2");
  const std::string fut = key_of(FUT), opt = key_of(OPT);
  // Shares its id 990 with an order at the broker, while the tags differ: t-one here and x there.
  // The id alone has to make the match. Its sent_at is what the answer should show as placed_at.
  core.store().sql().upsert("orders",
                           Json{{"order_ref", "o1"},
                                {"strategy", "s1"},
                                {"account_ref", "L1"},
                                {"inst_key", fut},
                                {"side", "buy"},
                                {"qty", 75},
                                {"status", "complete"},
                                {"broker_order_id", "990"},
                                {"tag", "t-one"},
                                {"sent_at", "2026-03-02T10:00:00"},
                                {"created_at", "2026-03-02T09:59:00"}},
                           "order_ref");
  // The broker lists no order OLD-1, so the tag t-two is the only link between this row and the
  // broker's order A17.
  core.store().sql().upsert("orders",
                           Json{{"order_ref", "o2"},
                                {"strategy", "s2"},
                                {"account_ref", "L1"},
                                {"inst_key", fut},
                                {"side", "buy"},
                                {"qty", 75},
                                {"status", "cancelled"},
                                {"broker_order_id", "OLD-1"},
                                {"tag", "t-two"},
                                {"sent_at", ""},
                                {"created_at", "2026-03-02T09:58:00"}},
                           "order_ref");
  // Without a tag: names no broker order but by its id.
  core.store().sql().upsert("orders",
                           Json{{"order_ref", "o3"},
                                {"strategy", "s1"},
                                {"account_ref", "L1"},
                                {"inst_key", fut},
                                {"side", "sell"},
                                {"qty", 75},
                                {"status", "complete"},
                                {"broker_order_id", "OLD-2"},
                                {"tag", ""},
                                {"created_at", "2026-03-02T09:57:00"}},
                           "order_ref");
  // Two strategies hold the same future in one account. The broker shows a single position for it,
  // so their quantities have to be added up: 75 and -25 make 50.
  set_book("s1", "L1", FUT, 75);
  set_book("s2", "L1", FUT, -25);
  // A leg of zero is still in the book, and the expected executor_qty for it is 0. A contract with
  // no book row gets null, as the third position shows.
  set_book("s1", "L1", OPT, 0);
  // Given in an order that differs from the wanted one, with ids of digits and of letters mixed.
  // Sorted, they read 1200, 990, A17, A05.
  broker.on("GET", "/orders", Reply::json(Json{{"data", Json::array({
                                                        Json{{"id", "A17"}, {"status", "open"}, {"tag", "t-two"}},
                                                        Json{{"id", "990"}, {"status", "complete"}, {"tag", "x"}},
                                                        Json{{"id", "1200"}, {"status", "open"}, {"tag", "zz"}},
                                                        Json{{"id", "A05"}, {"status", "open"}},
                                                    })}}));
  // The third symbol belongs to no row in the book, so the executor has no quantity to set beside
  // it.
  broker.on("GET", "/positions", Reply::json(Json{{"data", Json::array({
                                                           Json{{"symbol", fut}, {"qty", 50}},
                                                           Json{{"symbol", opt}, {"qty", 0}},
                                                           Json{{"symbol", "NIFTY31MARFUT"}, {"qty", 5}},
                                                       })}}));
  HttpReply r = as_admin("GET", "/api/accounts/L1/broker-book");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json book = body_of(r);
  ASSERT_EQ(book["orders"].size(), 4u) << book.dump();
  Json o = book["orders"];
  // The highest number comes first although it isn't the executor's: its tag zz matches no stored
  // order, so it has neither a strategy nor a placed_at.
  EXPECT_EQ(o[0]["broker_order_id"], "1200");
  EXPECT_EQ(o[0]["ours"], false);
  EXPECT_TRUE(o[0]["strategy"].is_null());
  EXPECT_FALSE(o[0].contains("placed_at"));
  EXPECT_EQ(o[1]["broker_order_id"], "990");
  EXPECT_EQ(o[1]["ours"], true);
  EXPECT_EQ(o[1]["strategy"], "s1");
  EXPECT_EQ(o[1]["placed_at"], "2026-03-02T10:00:00");
  // Matched by its tag (the broker shows another id); never sent, so its
  // creation time.
  EXPECT_EQ(o[2]["broker_order_id"], "A17");
  EXPECT_EQ(o[2]["ours"], true);
  EXPECT_EQ(o[2]["strategy"], "s2");
  EXPECT_EQ(o[2]["placed_at"], "2026-03-02T09:58:00");
  // No tag and an unknown id: not ours, and after the one with a placed_at.
  EXPECT_EQ(o[3]["broker_order_id"], "A05");
  EXPECT_EQ(o[3]["ours"], false);
  EXPECT_TRUE(o[3]["strategy"].is_null());
  EXPECT_FALSE(o[3].contains("placed_at"));
  ASSERT_EQ(book["positions"].size(), 3u);
  // The sum of the two strategies' legs, 75 - 25. It equals the broker's own 50 here, so the two
  // sides agree.
  EXPECT_EQ(book["positions"][0]["executor_qty"], 50);
  EXPECT_EQ(book["positions"][1]["executor_qty"], 0);
  EXPECT_TRUE(book["positions"][2]["executor_qty"].is_null());

  // Replaces the earlier reply for the same path. Orders and positions are fetched separately, so
  // the failure of one should not cost the page the other.
  broker.on("GET", "/orders", Reply::text("down", 500));
  const Json failed = body_of(as_admin("GET", "/api/accounts/L1/broker-book"));
  EXPECT_TRUE(failed.contains("orders_error")) << failed.dump();
  // The list is empty but still present beside orders_error, so a page can loop over it without a
  // check.
  EXPECT_EQ(failed["orders"], Json::array());
  EXPECT_EQ(failed["positions"].size(), 3u);

  HttpReply unknown = as_admin("GET", "/api/accounts/NOPE/broker-book");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(body_of(unknown), (Json{{"detail", "No such account"}}));
}

TEST_F(StrategyRoutes, MoneyResumeDeletesTodaysStopOnlyAndIsAudited) {
  // Taken from the clock of core and not from the system, so that the keys written below name the
  // same day that the route works with.
  const std::string today = core.clock().local_now().date_str();
  // The keys are made of a kind, the day, the strategy and the account. Of the four written here,
  // the two for today, s1 and P1 should go: the stop, and the record of peak and floor. The stop
  // of an earlier day and the one for P2 must stay.
  core.store().kv().put("money_stop:" + today + ":s1:P1", Json{{"at", "x"}, {"why", "loss"}});
  core.store().kv().put("money:" + today + ":s1:P1", Json{{"peak", "10"}, {"floor", "5"}});
  core.store().kv().put("money_stop:2020-01-01:s1:P1", Json{{"at", "x"}, {"why", "loss"}});
  core.store().kv().put("money_stop:" + today + ":s1:P2", Json{{"at", "x"}, {"why", "loss"}});

  // Both names are needed, and both have to be text. With one of them missing, the request doesn't
  // say which stop is meant, and it is refused instead of lifting several.
  for (const Json& bad : {Json::object(), Json{{"strategy", "s1"}}, Json{{"account_ref", "P1"}},
                          Json{{"strategy", 5}, {"account_ref", "P1"}}}) {
    HttpReply r = as_admin("POST", "/api/money/resume", bad);
    EXPECT_EQ(r.status, 400) << bad.dump();
  }
  EXPECT_TRUE(audits("money_limit_resume").empty());
  // The refusals came before any deletion: the stop that is resumed below is still in place.
  EXPECT_FALSE(core.store().kv().get("money_stop:" + today + ":s1:P1").is_null());

  const Json body{{"strategy", "s1"}, {"account_ref", "P1"}};
  HttpReply r = as_admin("POST", "/api/money/resume", body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r), (Json{{"ok", true}}));
  EXPECT_TRUE(core.store().kv().get("money_stop:" + today + ":s1:P1").is_null());
  // The day's peak and floor go together with the stop.
  EXPECT_TRUE(core.store().kv().get("money:" + today + ":s1:P1").is_null());
  EXPECT_FALSE(core.store().kv().get("money_stop:2020-01-01:s1:P1").is_null());
  EXPECT_FALSE(core.store().kv().get("money_stop:" + today + ":s1:P2").is_null());
  // Nothing left to lift: still answered and audited.
  EXPECT_EQ(as_admin("POST", "/api/money/resume", body).status, 200);
  auto rows = audits("money_limit_resume");
  // One row for the resume that lifted the stop and one for the repeat that found nothing to lift.
  // The four refused bodies left none.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["who"], "admin");
  EXPECT_EQ(loads(rows[0]["detail"].get<std::string>()), body);
}

TEST_F(StrategyRoutes, LastMarkToMarketIsTheStoredSnapshotOrAnEmptyMap) {
  // Nothing has been marked in this new store, and the answer is an empty map, not an error.
  EXPECT_EQ(body_of(as_admin("GET", "/api/mtm")), Json::object());
  core.store().kv().put("mtm_last", "");
  EXPECT_EQ(body_of(as_admin("GET", "/api/mtm")), Json::object());
  const Json snap{{"at", "2026-03-02T10:00:00.000+05:30"}, {"lines", Json::array()}, {"totals", Json::array()}};
  core.store().kv().put("mtm_last", snap);
  // Not this run's mark: a page values the book again.
  Json shown = snap;
  shown["current"] = false;
  EXPECT_EQ(body_of(as_admin("GET", "/api/mtm")), shown);
  // A filter has to be text; a number is refused instead of being turned into an id.
  HttpReply bad = as_admin("POST", "/api/mtm/refresh", Json{{"strategy", 7}});
  EXPECT_EQ(bad.status, 400);
}

TEST_F(StrategyRoutes, AFilteredMarkToMarketLeavesTheStoredSnapshot) {
  add_account("P1");
  add_strategy("s1");
  add_strategy("s2");
  // One leg for each strategy, so a mark filtered by s1 has one line and the whole mark has two.
  set_book("s1", "P1", FUT, 75);
  set_book("s2", "P1", OPT, -75);
  // A null account_ref counts as no filter on the account, just as if it had been left out.
  HttpReply one = as_admin("POST", "/api/mtm/refresh", Json{{"strategy", "s1"}, {"account_ref", nullptr}});
  ASSERT_EQ(one.status, 200) << one.body;
  const Json snap = body_of(one);
  ASSERT_EQ(snap["lines"].size(), 1u) << snap.dump();
  EXPECT_EQ(snap["lines"][0]["strategy"], "s1");
  // Had the filtered mark been stored, a page would take the one line of s1 for the whole book.
  // The stored snapshot is therefore still absent.
  EXPECT_EQ(body_of(as_admin("GET", "/api/mtm")), Json::object());

  // Sent with no body at all, which means no filter: the whole book is marked, and this mark is
  // the one that is kept.
  HttpReply whole = send(HttpCall{"POST", "/api/mtm/refresh", {}, std::nullopt, dir.path() / "admin.jar"});
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(body_of(whole)["lines"].size(), 2u);
  Json kept = body_of(whole);
  // A later read returns the same map as the refresh did, with current set to true.
  kept["current"] = true;
  EXPECT_EQ(body_of(as_admin("GET", "/api/mtm")), kept);
  // A filtered mark leaves the whole one current.
  ASSERT_EQ(as_admin("POST", "/api/mtm/refresh", Json{{"strategy", "s1"}}).status, 200);
  // The filtered refresh above neither replaced the kept mark nor took away its standing as
  // current.
  EXPECT_EQ(body_of(as_admin("GET", "/api/mtm")), kept);
}

// The kept mark stands for the book only until a leg or a fill changes, or
// until another run; a page's load then values the book again.
TEST_F(StrategyRoutes, TheKeptMarkIsCurrentUntilTheBookOrItsFillsMove) {
  add_account("P1");
  add_strategy("s1");
  set_book("s1", "P1", FUT, 75);
  struct Case {
    std::string what;
    // Runs between two reads of the same mark, so the change is the only thing that can turn
    // current from true to false.
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"a leg's quantity", [&] { set_book("s1", "P1", FUT, 150); }},
      {"a fill", [&] {
         // Adds only a fill: the contract key k is in no book row, and the day is long past. The
         // book itself stays the same, so the fill alone has to end the mark.
         core.store().sql().x("INSERT INTO fills(strategy, account_ref, inst_key, day, qty, price, realized) "
                             "VALUES('s1', 'P1', 'k', '2020-01-01', 75, '1', '0')");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round starts with a new mark, since the change made in the round before has left the
    // old one out of date.
    ASSERT_EQ(as_admin("POST", "/api/mtm/refresh", Json::object()).status, 200);
    EXPECT_EQ(body_of(as_admin("GET", "/api/mtm"))["current"], true);
    c.change();
    EXPECT_EQ(body_of(as_admin("GET", "/api/mtm"))["current"], false);
  }
}

// ---- traffic -------------------------------------------------------------------

class TrafficRoutes : public StrategyRoutes {
 protected:
  // Writes through the journal of the store and not by SQL, so the rows have the form that the
  // program itself gives them. Note that the store takes the direction before the platform, while
  // this helper has it near the end so that it can default to "in".
  void row(const std::string& channel, const std::string& platform, const std::string& strategy,
           const std::string& status, const std::string& direction = "in", const Json& detail = nullptr) {
    TrafficFields f;
    f.strategy = strategy;
    f.status = status;
    // Left unset for a null, so the row then has no detail instead of one that holds the word
    // null.
    if (!detail.is_null()) f.detail = detail;
    core.store().traffic(channel, direction, platform, f);
  }
  // Keeps the order of the page, so comparing the list checks which rows came and also how they
  // are sorted.
  std::vector<std::int64_t> ids(const Json& page) {
    std::vector<std::int64_t> out;
    for (const Json& r : page["rows"]) out.push_back(r["id"].get<std::int64_t>());
    return out;
  }
};

TEST_F(TrafficRoutes, FiltersAreExactBoundValuesAndFacetsListTheWholeTable) {
  // The four rows get the ids 1 to 4 in this order, and the expected lists below are given in
  // those ids.
  row("ws", "zentrovia", "s1", "ok", "in", Json{{"a", 1}});
  row("webhook", "tradingview", "s2", "error", "in");
  row("broker", "paper", "", "ok", "out");
  row("ws", "zentrovia", "s2", "ok", "out");
  // Gives row 3 no status and a blank detail. The status filter on the page should then offer only
  // error and ok, and the detail should be shown as null.
  core.store().sql().x("UPDATE traffic SET status=NULL, detail='' WHERE channel='broker'");

  const Json all = body_of(as_admin("GET", "/api/traffic"));
  // Newest first: a page starts with the highest id.
  EXPECT_EQ(ids(all), (std::vector<std::int64_t>{4, 3, 2, 1}));
  EXPECT_EQ(all["facets"], (Json{{"channel", {"broker", "webhook", "ws"}},
                                 {"platform", {"paper", "tradingview", "zentrovia"}},
                                 {"strategy", {"s1", "s2"}},
                                 {"status", {"error", "ok"}}}));
  // The last row of the page is id 1, whose detail comes back as a map and not as the text in
  // which it is stored.
  EXPECT_EQ(all["rows"][3]["detail"], (Json{{"a", 1}}));
  EXPECT_TRUE(all["rows"][1]["detail"].is_null());
  EXPECT_TRUE(all["rows"][2]["detail"].is_null());
  const std::vector<std::string> columns = {"id",     "ts",    "channel", "direction", "platform", "source", "strategy",
                                            "kind",   "seq",   "alert_id", "status",   "detail",   "ip",     "size"};
  std::vector<std::string> got;
  // The order of the members is compared too, not just their names.
  for (const auto& [k, v] : all["rows"][0].items()) got.push_back(k);
  EXPECT_EQ(got, columns);

  struct Case {
    std::string query;
    std::vector<std::int64_t> rows;
  };
  // Filters are combined, so channel=ws gives rows 4 and 1, and adding direction=out leaves row 4.
  // A filter without a value is ignored, and WS does not match ws. The two percent-encoded cases
  // carry quotes and SQL in the value; they are compared as plain text and match no row. A limit
  // of 0 or less gives an empty page, not an unlimited one.
  const std::vector<Case> cases = {
      {"channel=ws", {4, 1}},
      {"channel=ws&direction=out", {4}},
      {"channel=&strategy=s2", {4, 2}},
      {"status=ok&platform=zentrovia", {4, 1}},
      {"channel=WS", {}},
      {"channel=ws%27%20OR%20%271%27%3D%271", {}},
      {"strategy=s1%22%3B%20DROP%20TABLE%20traffic%3B--", {}},
      {"limit=2", {4, 3}},
      {"limit=0", {}},
      {"limit=-3", {}},
  };
  for (const Case& c : cases) {
    const Json page = body_of(as_admin("GET", "/api/traffic?" + c.query));
    EXPECT_EQ(ids(page), c.rows) << c.query;
    // The facets are the same whatever the filter, so a page that shows only ws can still offer
    // the other channels.
    EXPECT_EQ(page["facets"], all["facets"]) << c.query;
  }
  // The table is still there with its four rows after the query whose text held a DROP TABLE.
  EXPECT_EQ(core.store().sql().q("SELECT id FROM traffic").size(), 4u);
}

TEST_F(TrafficRoutes, AfterIdAsksForNewerRowsOnlyAndDropsTheFacets) {
  for (int i = 0; i < 3; ++i) row("ws", "zentrovia", "s1", "ok");
  const Json newer = body_of(as_admin("GET", "/api/traffic?after_id=1"));
  // Row 1 itself is left out: the rows wanted are those with an id above after_id, again newest
  // first.
  EXPECT_EQ(ids(newer), (std::vector<std::int64_t>{3, 2}));
  EXPECT_FALSE(newer.contains("facets"));
  EXPECT_EQ(body_of(as_admin("GET", "/api/traffic?after_id=3")), (Json{{"rows", Json::array()}}));
  // Zero is not the same as leaving after_id out. It gives the whole table, here three rows, but
  // without the facets that a first page has.
  const Json zero = body_of(as_admin("GET", "/api/traffic?after_id=0"));
  EXPECT_EQ(ids(zero).size(), 3u);
  EXPECT_FALSE(zero.contains("facets"));
  // These cannot be read as whole numbers, or don't fit in 64 bits, and get a 422 with a list of
  // problems. That differs from limit=-3 in the test above, which is a valid number and gives an
  // empty page.
  for (const char* q : {"limit=abc", "after_id=1.5", "after_id=", "limit=9999999999999999999999"}) {
    HttpReply r = as_admin("GET", std::string("/api/traffic?") + q);
    EXPECT_EQ(r.status, 422) << q;
    EXPECT_TRUE(body_of(r)["detail"].is_array()) << r.body;
  }
}

TEST_F(TrafficRoutes, APageHoldsAtMost2000RowsAndACutDetailShowsItsStoredText) {
  // The 2100 rows are written in one transaction, so they are committed together instead of one at
  // a time.
  core.store().transaction([&] {
    for (int i = 0; i < 2100; ++i) row("ws", "zentrovia", "s1", "ok");
  });
  // The journal keeps 2000 characters of a long detail: no longer JSON.
  row("ws", "zentrovia", "s1", "ok", "in", Json{{"text", std::string(3000, 'x')}});
  const Json page = body_of(as_admin("GET", "/api/traffic?limit=5000"));
  // 5000 rows were asked for and 2101 exist, but a page stops at 2000. As the newest come first,
  // the row with the long detail, id 2101, heads the page.
  ASSERT_EQ(page["rows"].size(), 2000u);
  EXPECT_EQ(page["rows"][0]["id"], 2101);
  const Json& cut = page["rows"][0]["detail"];
  // The cut removed the closing quote and brace, so the stored text no longer parses. The route
  // then returns it as a string instead of failing or hiding the row.
  ASSERT_TRUE(cut.is_string());
  EXPECT_EQ(cut.get<std::string>().size(), 2000u);
  EXPECT_TRUE(cut.get<std::string>().starts_with("{\"text\": \"xxx"));
  // The number of rows when no limit is given.
  EXPECT_EQ(body_of(as_admin("GET", "/api/traffic"))["rows"].size(), 300u);
}

// ---- strategies ------------------------------------------------------------------

TEST_F(StrategyRoutes, SaveRefusesAnUnmapThatLeavesAPositionAndStoresNothing) {
  add_account("P1");
  add_account("P2");
  add_strategy("s1", mapping({"P1", "P2"}), Json{{"enabled", 1}});
  set_book("s1", "P1", FUT, 75);
  const Json before = strategy_row("s1");
  // Asks for two things at once: to drop the accounts and to switch the strategy off. The second
  // would be allowed by itself, but the patch is refused as a whole, and so enabled is still 1 in
  // the comparison below.
  HttpReply r = as_admin("POST", "/api/strategies/s1", Json{{"settings", Json{{"accounts", Json::array()}}}, {"enabled", 0}});
  EXPECT_EQ(r.status, 409) << r.body;
  // The sentence names the account that still holds a position, so the user knows which one to
  // close.
  EXPECT_NE(body_of(r)["detail"].get<std::string>().find("P1"), std::string::npos) << r.body;
  EXPECT_EQ(strategy_row("s1"), before);
  EXPECT_TRUE(audits("strategy_saved").empty());

  // Other multipliers for the same accounts are never an unmap.
  const Json remap{{"settings", {{"accounts", {{{"account_ref", "P2"}, {"multiplier", 3}},
                                               {{"account_ref", "P1"}, {"multiplier", 2}}}}}}};
  // P1 still holds 75 here. The save goes through because both accounts are still in the list,
  // although in another order and with other multipliers.
  EXPECT_EQ(as_admin("POST", "/api/strategies/s1", remap).status, 200);
  set_book("s1", "P1", FUT, 0);
  core.store().sql().x("DELETE FROM book");
  // With the book empty, nothing keeps P1 in the mapping any longer.
  r = as_admin("POST", "/api/strategies/s1", Json{{"settings", mapping({"P2"})}, {"name", "Two"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json row = strategy_row("s1");
  // The list of accounts is replaced as a whole, not joined with the stored one: P1 is gone, and
  // P2 is back from multiplier 3 to 1.
  EXPECT_EQ(loads(row["settings"].get<std::string>()), mapping({"P2"}));
  EXPECT_EQ(row["name"], "Two");
  // The body did not mention enabled, so the stored value stays.
  EXPECT_EQ(row["enabled"], 1);
  auto saved = audits("strategy_saved");
  // One row for the new multipliers and one for this save; the refused save wrote none.
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[1]["who"], "admin");
  EXPECT_EQ(loads(saved[1]["detail"].get<std::string>())["strategy"], "s1");
}

// A multiplier is held to one rule at every door that stores one: the
// strategy route (the strategy's own and each mapping's), the account route
// and the setup file's import of all three. A value the rule refuses is
// answered with its field's sentence, naming the account by its label, and
// the field it is about (for the form to put it there); it writes nothing.
// One it takes (blank and zero mean 1) is saved.
TEST_F(StrategyRoutes, EveryDoorHoldsAMultiplierToOneRule) {
  // The label differs from the reference, so the sentences show which of the two names the
  // account.
  add_account("P1", "paper", Json{{"label", "My paper"}});
  add_strategy("s1", mapping({"P1"}));
  // One way of getting a multiplier into the store. Its send function puts the value into the
  // request that this way uses, so the same values can be tried at each of them.
  struct Door {
    std::string name;
    std::function<HttpReply(const Json&)> send;
    std::string refusal;  // the sentence before the rule's words
    Json field;           // the answer's members beside the sentence
  };
  // Wraps the two lists in the frame of a setup file. The import expects the format name and the
  // version next to the lists.
  auto file_with = [](const Json& accounts, const Json& strategies) {
    return Json{{"file", {{"format", "zentrovia-executor-setup"}, {"v", 1}, {"accounts", accounts},
                          {"strategies", strategies}}}};
  };
  // In a setup file the settings of a strategy are text, so they are dumped here, while the
  // strategy route takes them as a map. The list of accounts is left empty, which decides how a
  // mapped account is named in a refusal.
  auto imported_strategy = [&](const Json& settings) {
    return as_admin("POST", "/api/setup_file/import",
                    file_with(Json::array(), Json::array({Json{{"id", "s1"}, {"name", "s1 name"},
                                                               {"settings", dumps(settings)}}})));
  };
  // The expected answers differ in how much they can point at. The strategy and account routes
  // name the field, the mapping route names the account as well, and the imports give the sentence
  // alone, with the name of the strategy or account in the file put in front.
  const std::vector<Door> doors = {
      {"strategy route",
       [&](const Json& v) { return as_admin("POST", "/api/strategies/s1", Json{{"settings", {{"multiplier", v}}}}); },
       "The strategy's multiplier", Json{{"field", "multiplier"}}},
      {"mapping route",
       [&](const Json& v) {
         return as_admin("POST", "/api/strategies/s1",
                         Json{{"settings", {{"accounts", Json::array({Json{{"account_ref", "P1"}, {"multiplier", v}}})}}}});
       },
       "The multiplier for My paper", Json{{"field", "multiplier"}, {"account_ref", "P1"}}},
      {"account route",
       [&](const Json& v) {
         return as_admin("POST", "/api/accounts", Json{{"account_ref", "P1"}, {"broker", "paper"}, {"multiplier", v}});
       },
       "The multiplier for My paper", Json{{"field", "multiplier"}}},
      {"strategy import", [&](const Json& v) { return imported_strategy(Json{{"multiplier", v}}); },
       "The file's strategy s1 name cannot be used: The strategy's multiplier", Json::object()},
      {"mapping import",
       [&](const Json& v) {
         // The file carries no account P1, so the sentence uses the reference, "account P1",
         // although the stored account has a label.
         return imported_strategy(Json{{"accounts", Json::array({Json{{"account_ref", "P1"}, {"multiplier", v}}})}});
       },
       "The file's strategy s1 name cannot be used: The multiplier for account P1", Json::object()},
      {"mapping import with its account",
       [&](const Json& v) {
         // Here the file brings the account along with a label of its own, and the sentence uses
         // that label, File paper, instead of the stored one.
         return as_admin("POST", "/api/setup_file/import",
                         file_with(Json::array({Json{{"account_ref", "P1"}, {"broker", "paper"}, {"label", "File paper"}}}),
                                   Json::array({Json{{"id", "s1"},
                                                     {"name", "s1 name"},
                                                     {"settings", dumps(Json{{"accounts", Json::array({Json{
                                                                      {"account_ref", "P1"}, {"multiplier", v}}})}})}}})));
       },
       "The file's strategy s1 name cannot be used: The multiplier for File paper", Json::object()},
      {"account import",
       [&](const Json& v) {
         return as_admin("POST", "/api/setup_file/import",
                         file_with(Json::array({Json{{"account_ref", "P1"}, {"broker", "paper"}, {"label", "P1"},
                                                     {"multiplier", v}}}),
                                   Json::array()));
       },
       "The file's account P1 cannot be used: The multiplier", Json::object()},
  };
  struct Case {
    Json value;
    std::string rule;  // empty: taken
  };
  // Text is read as a number first: "-0.5" is below zero, and "1e4" is 10000 and so above 1000.
  // The limit itself is taken and 1000.5 is not. A boolean is not read as 1, a list of one number
  // is not read as that number, and "Infinity" counts as no number at all instead of as too large.
  const std::vector<Case> cases = {
      {-2, " must be a positive number."},     {"-0.5", " must be a positive number."},
      {1e300, " must be at most 1000."},       {1000.5, " must be at most 1000."},
      {"1e4", " must be at most 1000."},       {"two", " must be a number."},
      {true, " must be a number."},            {Json::array({2}), " must be a number."},
      {"Infinity", " must be a number."},      {1000, ""},
      {"0.5", ""},                             {0, ""},
      {"", ""},
  };
  // One text for the accounts, the strategies and the audit together. If it is the same before and
  // after a request, the request changed no row and left no audit entry.
  auto stored = [&] {
    return dumps(Json{core.store().sql().q("SELECT * FROM accounts ORDER BY account_ref"),
                      core.store().sql().q("SELECT * FROM strategies ORDER BY id"),
                      core.store().sql().q("SELECT what, detail FROM audit ORDER BY id")});
  };
  // Seven doors and thirteen values make 91 requests on the same two rows.
  for (const Door& door : doors) {
    for (const Case& c : cases) {
      SCOPED_TRACE(door.name + " " + dumps(c.value));
      // Read anew for each value, because the values that are taken do change the rows.
      const std::string before = stored();
      const HttpReply r = door.send(c.value);
      if (c.rule.empty()) {
        EXPECT_EQ(r.status, 200) << r.body;
        continue;
      }
      EXPECT_EQ(r.status, 400);
      Json answer = body_of(r);
      EXPECT_EQ(answer["detail"], door.refusal + c.rule);
      // With the sentence removed, the rest must equal the expected members exactly, so a door
      // that names a field it should not name fails here too.
      answer.erase("detail");
      EXPECT_EQ(answer, door.field);
      EXPECT_EQ(stored(), before);
    }
  }
}

TEST_F(StrategyRoutes, SaveTakesAddedAndEnabledByTheirRules) {
  add_account("P1");
  struct Case {
    // Overrides for the new strategy's row. In the last two members, a null for added means that a
    // refusal is expected and the row is compared as a whole instead.
    Json stored;  // added, enabled, settings
    Json body;
    int status;
    Json added, enabled;  // stored afterwards (null: unchanged row)
  };
  const Json mapped = mapping({"P1"});
  // With added at 2, enabled ends up as 0, even if the same body asks for 1 or the 2 was stored
  // earlier. Numbers in text, "1", are taken, but a boolean is not. A row whose added is null gets
  // 1 on its next save. Switching on with an empty list of accounts is refused, while switching
  // off with one is allowed.
  const std::vector<Case> cases = {
      {Json{{"added", 1}, {"enabled", 0}}, Json{{"added", 2}, {"enabled", 1}}, 200, 2, 0},
      {Json{{"added", 0}, {"enabled", 0}}, Json{{"added", "1"}, {"enabled", "1"}}, 200, 1, 1},
      {Json{{"added", nullptr}, {"enabled", 1}}, Json{{"name", "x"}}, 200, 1, 1},
      {Json{{"added", 2}, {"enabled", 0}}, Json{{"enabled", 1}}, 200, 2, 0},
      {Json{{"added", 1}, {"enabled", 0}}, Json{{"added", 3}}, 400, nullptr, nullptr},
      {Json{{"added", 1}, {"enabled", 0}}, Json{{"added", "one"}}, 400, nullptr, nullptr},
      {Json{{"added", 1}, {"enabled", 0}}, Json{{"enabled", true}}, 400, nullptr, nullptr},
      {Json{{"added", 1}, {"enabled", 0}}, Json{{"settings", "mode=auto"}}, 400, nullptr, nullptr},
      {Json{{"added", 1}, {"enabled", 0}}, Json{{"name", 5}}, 400, nullptr, nullptr},
      {Json{{"added", 1}, {"enabled", 0}}, Json{{"enabled", 1}, {"settings", {{"accounts", Json::array()}}}}, 400,
       nullptr, nullptr},
      {Json{{"added", 1}, {"enabled", 1}}, Json{{"enabled", 0}, {"settings", {{"accounts", Json::array()}}}}, 200, 1,
       0},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a strategy of its own, c0, c1 and so on, so what one case stores cannot
    // affect the next.
    const std::string sid = "c" + std::to_string(n++);
    add_strategy(sid, mapped, c.stored);
    const Json before = strategy_row(sid);
    HttpReply r = as_admin("POST", "/api/strategies/" + sid, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
    const Json after = strategy_row(sid);
    if (c.added.is_null()) {
      EXPECT_EQ(after, before) << c.body.dump();
      continue;
    }
    EXPECT_EQ(after["added"], c.added) << c.body.dump();
    EXPECT_EQ(after["enabled"], c.enabled) << c.body.dump();
  }
  EXPECT_EQ(body_of(as_admin("POST", "/api/strategies/c0", Json{{"added", 3}})),
            (Json{{"detail", "added must be 0, 1 or 2"}}));
  EXPECT_EQ(body_of(as_admin("POST", "/api/strategies/c0", Json{{"added", 1}, {"enabled", 1}, {"settings", {{"accounts", Json::array()}}}})),
            (Json{{"detail", "Tick at least one account for this system"}}));
  HttpReply missing = as_admin("POST", "/api/strategies/nope", Json{{"name", "x"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(body_of(missing), (Json{{"detail", "no such strategy"}}));
  // A patch merges into the stored settings; the kill switch is not touched.
  add_strategy("m", Json{{"mode", "auto"}, {"risk", {{"max_lots", 2}}}}, Json{{"kill", 1}});
  // Maps are merged at each level: risk had max_lots 2 and gains max_loss 5, and mode is not
  // touched. That differs from the list of accounts, which a save replaces.
  ASSERT_EQ(as_admin("POST", "/api/strategies/m", Json{{"settings", {{"risk", {{"max_loss", 5}}}}}}).status, 200);
  EXPECT_EQ(loads(strategy_row("m")["settings"].get<std::string>()),
            (Json{{"mode", "auto"}, {"risk", {{"max_lots", 2}, {"max_loss", 5}}}}));
  EXPECT_EQ(strategy_row("m")["kill"], 1);
}

TEST_F(StrategyRoutes, DeleteAnswersTheEnginesSentences) {
  add_strategy("s1");
  // The row does exist, so the refusal below is about this particular id and not about a missing
  // strategy.
  add_strategy("manual");
  HttpReply manual = as_admin("DELETE", "/api/strategies/manual");
  EXPECT_EQ(manual.status, 409);
  EXPECT_EQ(body_of(manual), (Json{{"detail", "Manual orders can't be deleted."}}));
  HttpReply unknown = as_admin("DELETE", "/api/strategies/nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(body_of(unknown), (Json{{"detail", "No such strategy."}}));
  HttpReply ok = as_admin("DELETE", "/api/strategies/s1");
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The row is gone by the time the answer is read, so the answer itself carries the name and the
  // source for the page to show.
  EXPECT_EQ(body_of(ok), (Json{{"ok", true}, {"name", "s1 name"}, {"source", "zentrovia"}}));
  EXPECT_TRUE(strategy_row("s1").is_null());
  auto rows = audits("strategy_deleted");
  // The two refused deletions left no audit row.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["who"], "admin");
}

// A close's answer when none of `insts`' orders could be placed: a paper
// position with no price at all, today or before.
Json unpriced_closes(const std::vector<Json>& insts, const Json& extra = Json::object()) {
  // For {FUT, OPT} the result has orders 2, placed 0 and not_placed 2; still_open lists both
  // labels, and the cause names the first contract only. For an empty list the counts are 0 and
  // the cause is blank, which is the answer when there was nothing to close. Members of extra,
  // such as ok, are kept beside these.
  Json open = Json::array();
  for (const Json& i : insts) open.push_back(Instrument::from_dict(i).label());
  Json out = extra;
  out.update(Json{{"orders", insts.size()},
                  {"placed", 0},
                  {"not_placed", insts.size()},
                  {"going_out", 0},
                  {"cause", insts.empty() ? "" : "No price for " + open[0].get<std::string>() +
                                                     ": the paper exchange has none today and no earlier mark of it. "
                                                     "Give it a price with a test alert for this contract (its Price "
                                                     "field), then close again"},
                  {"still_open", open},
                  {"stale_prices", Json::array()},
                  {"settles_with_broker", Json::array()}});
  return out;
}

TEST_F(StrategyRoutes, KillSwitchStoresEachScopeAndRefusesUnknownScopesAndTargets) {
  add_account("P1");
  add_strategy("s1");
  struct Case {
    Json body;
    int status;
    Json detail;
  };
  // An unknown or missing scope is a 400, since the request can't be understood. A known scope
  // whose target is missing, unknown or not text is a 404. Some of the cases also ask to square
  // off.
  const std::vector<Case> refused = {
      {Json{{"scope", "everything"}, {"on", true}, {"square_off", true}}, 400, "The scope is all, strategy or account"},
      {Json{{"on", true}}, 400, "The scope is all, strategy or account"},
      {Json{{"scope", "strategy"}, {"on", true}}, 404, "No such strategy"},
      {Json{{"scope", "strategy"}, {"on", true}, {"id", "nope"}, {"square_off", true}}, 404, "No such strategy"},
      {Json{{"scope", "account"}, {"on", true}, {"id", "NOPE"}}, 404, "No such account"},
      {Json{{"scope", "account"}, {"on", true}, {"id", 5}}, 404, "No such account"},
  };
  for (const Case& c : refused) {
    HttpReply r = as_admin("POST", "/api/kill", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(body_of(r), (Json{{"detail", c.detail}})) << c.body.dump();
  }
  EXPECT_TRUE(audits("kill_switch").empty());
  EXPECT_TRUE(core.store().kv().get("kill_all").is_null());
  // An unknown id must not create a strategy: s1 is still the only one.
  EXPECT_TRUE(core.store().sql().q("SELECT id FROM strategies WHERE id NOT IN ('s1')").empty());

  // Without square_off nothing is closed, yet the answer has the same shape as a close, with zero
  // counts.
  EXPECT_EQ(body_of(as_admin("POST", "/api/kill", Json{{"scope", "all"}, {"on", true}})),
            unpriced_closes({}, Json{{"ok", true}}));
  // Checked in two places: the decider, which holds the switch in the running engine, and the
  // stored value.
  EXPECT_TRUE(core.engine().decider().kill_all());
  EXPECT_EQ(core.store().kv().get("kill_all"), true);
  // The switch is read by whether the value counts as true, not by its type: 0 turns it off here,
  // and the text "yes" turns it on below.
  as_admin("POST", "/api/kill", Json{{"scope", "all"}, {"on", 0}});
  EXPECT_FALSE(core.engine().decider().kill_all());
  EXPECT_EQ(core.store().kv().get("kill_all"), false);
  as_admin("POST", "/api/kill", Json{{"scope", "strategy"}, {"on", "yes"}, {"id", "s1"}});
  EXPECT_EQ(strategy_row("s1")["kill"], 1);
  as_admin("POST", "/api/kill", Json{{"scope", "account"}, {"on", true}, {"id", "P1"}});
  EXPECT_EQ((*core.store().sql().one("SELECT kill FROM accounts WHERE account_ref='P1'"))["kill"], 1);
  auto rows = audits("kill_switch");
  // One row for each of the four switches that were accepted, counting the one that turned off.
  // The refused ones wrote none.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(loads(rows[3]["detail"].get<std::string>()), (Json{{"scope", "account"}, {"on", true}, {"id", "P1"}}));
}

TEST_F(StrategyRoutes, KillWithSquareOffClosesPerScope) {
  add_account("P1");
  add_account("P2");
  // s1 has legs in both accounts and s2 in P1 only, so closing by account and closing by strategy
  // pick different legs: P1 has one leg of each strategy, and s1 has one leg in each account.
  add_strategy("s1", mapping({"P1", "P2"}));
  add_strategy("s2", mapping({"P1"}));
  set_book("s1", "P1", FUT, 75);
  set_book("s1", "P2", FUT, -150);
  set_book("s2", "P1", OPT, 75);
  auto closes = [&] {
    // A close leaves an order row even when it could not be placed for want of a price, so the
    // rows show which legs were picked.
    return core.store().sql().q("SELECT strategy, account_ref FROM orders ORDER BY strategy, account_ref");
  };

  Json r = body_of(as_admin("POST", "/api/kill", Json{{"scope", "account"}, {"on", true}, {"id", "P1"}, {"square_off", true}}));
  EXPECT_EQ(r, unpriced_closes({FUT, OPT}, Json{{"ok", true}}));
  auto rows = closes();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["account_ref"], "P1");
  EXPECT_EQ(rows[1]["account_ref"], "P1");
  // Switching off closes nothing.
  r = body_of(as_admin("POST", "/api/kill", Json{{"scope", "strategy"}, {"on", false}, {"id", "s1"}, {"square_off", true}}));
  EXPECT_EQ(r, unpriced_closes({}, Json{{"ok", true}}));
  // Takes away the legs of P1, so the short position in P2 is all that is left for s1 and the next
  // answer counts a single order.
  core.store().sql().x("DELETE FROM book WHERE account_ref='P1'");
  r = body_of(as_admin("POST", "/api/kill", Json{{"scope", "strategy"}, {"on", true}, {"id", "s1"}, {"square_off", 1}}));
  EXPECT_EQ(r, unpriced_closes({FUT}, Json{{"ok", true}}));
  auto closed = audits("close_strategy");
  // Two rows from the switch on account P1, one each for s1 and s2, and one from the switch on s1.
  // Switching off added none, although its body asked to square off.
  ASSERT_EQ(closed.size(), 3u);
  // The admin threw the switch, but the closing is the executor's own act. The reason kill_switch
  // in the detail ties the two together.
  EXPECT_EQ(closed[0]["who"], "executor");
  EXPECT_EQ(loads(closed[0]["detail"].get<std::string>())["why"], "kill_switch");
}

TEST_F(StrategyRoutes, CloseTakesAnOptionalBody) {
  add_account("P1");
  add_account("P2");
  add_strategy("s1", mapping({"P1", "P2"}));
  set_book("s1", "P1", FUT, 75);
  set_book("s1", "P2", FUT, 75);
  EXPECT_EQ(as_admin("POST", "/api/strategies/s1/close", Json{{"account_ref", 5}}).status, 400);
  // With an account named, the close covers that account only: one order, although s1 holds the
  // same future in P1 as well.
  EXPECT_EQ(body_of(as_admin("POST", "/api/strategies/s1/close", Json{{"account_ref", "P2"}})), unpriced_closes({FUT}));
  // Clears P2, so that the expired contract added next is its only leg.
  core.store().sql().x("DELETE FROM book WHERE account_ref='P2'");
  // A contract of an earlier expiry gets no order: the answer says it
  // settles with the broker.
  Json ended = FUT;
  ended["expiry"] = "2020-03-26";
  set_book("s1", "P2", ended, 75);
  // With no body the close covers all accounts of the strategy. P1's future gets the one order
  // that is counted, and P2's expired leg appears only under settles_with_broker.
  HttpReply all = send(HttpCall{"POST", "/api/strategies/s1/close", {}, std::nullopt, dir.path() / "admin.jar"});
  Json want = unpriced_closes({FUT});
  want["settles_with_broker"] = Json::array(
      {Json{{"accounts", {"P2"}}, {"text", "NIFTY 2020-03-26 FUT expired on 2020-03-26"}, {"legs", 1}}});
  EXPECT_EQ(body_of(all), want) << all.body;
}

// The engine writes these rows after waiting for its lock, when the request's
// own acting user is no longer in force.
TEST_F(StrategyRoutes, CloseConfirmAndAdoptAreAuditedUnderTheCallingUser) {
  // Lies on top of the fixture's setting until the test ends. It is set after core was built, and
  // the adopt call below still works, so the feature is looked up later than that.
  ScopedEnv on("EXECUTOR_FEATURES", "adopt_positions");
  sign_in_member();
  add_account("P1");
  add_strategy("s1", mapping({"P1"}));
  set_book("s1", "P1", FUT, 75);
  EXPECT_EQ(body_of(as("member.jar", "POST", "/api/strategies/s1/close", Json::object()))["orders"], 1);

  // A plan waiting for a yes or no, with one order to buy 75 of the option. It is stored as text
  // in the two rows below, one to be accepted and one to be rejected.
  const Json plan = {{"strategy", "s1"},
                     {"account", "P1"},
                     {"product", "MIS"},
                     {"plan", Json::array({Json{{"inst", OPT}, {"side", "buy"}, {"qty", 75}, {"purpose", "open"}}})}};
  // The keys name an alert and an account. The expiry in 2099 keeps the plans from running out
  // before the answers arrive.
  for (const char* key : {"a1:P1", "a2:P1"})
    core.store().sql().upsert(
        "pending_confirm", Json{{"alert_id", key}, {"expires_at", "2099-01-01T09:15:00+05:30"}, {"plan", dumps(plan)}},
        "alert_id");
  EXPECT_EQ(body_of(as("member.jar", "POST", "/api/confirm", Json{{"key", "a1:P1"}, {"accept", true}})),
            (Json{{"result", "traded"}}));
  // There is no accept member here, and that counts as a no: a plan is traded only when the answer
  // says so.
  EXPECT_EQ(body_of(as("member.jar", "POST", "/api/confirm", Json{{"key", "a2:P1"}})), (Json{{"result", "rejected"}}));
  HttpReply adopted =
      as("member.jar", "POST", "/api/adopt", Json{{"strategy", "s1"}, {"account_ref", "P1"}, {"inst", FUT}, {"qty", -75}});
  EXPECT_EQ(adopted.status, 200) << adopted.body;

  for (const char* what : {"close_strategy", "confirmed", "confirm_rejected", "adopt"}) {
    auto rows = audits(what);
    // Exactly one row for each action, under the member who made the call, so no second row was
    // written under another name.
    ASSERT_EQ(rows.size(), 1u) << what;
    EXPECT_EQ(rows[0]["who"], "mia") << what;
  }
  // A close the executor starts itself still names the executor.
  set_book("s1", "P1", FUT, 75);
  as("member.jar", "POST", "/api/kill", Json{{"scope", "strategy"}, {"on", true}, {"id", "s1"}, {"square_off", true}});
  EXPECT_EQ(audits("kill_switch").at(0)["who"], "mia");
  // Index 1, since the member's own close at the start of this test wrote the first row. The
  // switch was thrown by the member, yet the close that follows from it is the executor's.
  EXPECT_EQ(audits("close_strategy").at(1)["who"], "executor");
}

TEST_F(StrategyRoutes, ConfirmNeedsAKeyAndAdoptIsParkedAndNamesKnownTargets) {
  for (const Json& bad : {Json::object(), Json{{"key", ""}}, Json{{"key", 5}}}) {
    HttpReply r = as_admin("POST", "/api/confirm", bad);
    EXPECT_EQ(r.status, 400) << bad.dump();
  }
  // With the feature off the answer is the same 404 whatever the body holds; s1 doesn't even exist
  // yet.
  HttpReply parked = as_admin("POST", "/api/adopt", Json{{"strategy", "s1"}});
  EXPECT_EQ(parked.status, 404);
  EXPECT_EQ(body_of(parked), (Json{{"detail", "Not available in this version"}}));

  ScopedEnv on("EXECUTOR_FEATURES", "adopt_positions");
  add_account("P1");
  add_strategy("s1");
  // The body that the cases start from. Each case replaces one member of it, so the status can be
  // put down to that member alone.
  const Json good{{"strategy", "s1"}, {"account_ref", "P1"}, {"inst", FUT}, {"qty", "75"}};
  struct Case {
    Json patch;
    int status;
  };
  // A name that is text but unknown gives a 404, and a member of the wrong form gives a 400. A
  // null strategy therefore falls under 400 and not under 404.
  const std::vector<Case> cases = {
      {Json{{"strategy", "nope"}}, 404}, {Json{{"account_ref", "NOPE"}}, 404}, {Json{{"qty", "many"}}, 400},
      {Json{{"qty", nullptr}}, 400},     {Json{{"inst", "NIFTY"}}, 400},       {Json{{"avg_price", "cheap"}}, 400},
      {Json{{"strategy", nullptr}}, 400},
  };
  for (const Case& c : cases) {
    Json body = good;
    for (const auto& [k, v] : c.patch.items()) body[k] = v;
    HttpReply r = as_admin("POST", "/api/adopt", body);
    EXPECT_EQ(r.status, c.status) << body.dump() << " " << r.body;
  }
  // None of the refused adoptions left a leg in the book.
  EXPECT_TRUE(core.store().sql().q("SELECT 1 FROM book").empty());
}

// ---- settings ------------------------------------------------------------------

TEST(ExecutorTag, CleaningKeepsWhiteSpaceAsOneSpaceAndDropsOtherControls) {
  struct Case {
    std::string in, out;
  };
  // White space turns into one plain space, also where a control character stood between two
  // spaces: "a \x01 b" first loses the control and then has two spaces, which become one. A line
  // break counts as white space and not as a control to drop. The literal "a\x01" "b" is split
  // because the b would otherwise be read as part of the hex escape.
  const std::vector<Case> cases = {
      {"  desk \t\t one  ", "desk one"},
      {"\x01\x02\x7f", ""},
      {"a\x01" "b", "ab"},
      {"a \x01 b", "a b"},
      {"x\xe2\x80\x8by", "xy"},            // zero-width space: a format character
      {"p\xee\x80\x80q", "pq"},            // private use
      {"r\xf4\x8f\xbf\xbfs", "rs"},        // unassigned (a noncharacter)
      {"caf\xc3\xa9\xe2\x80\x83nord", "caf\xc3\xa9 nord"},  // em space
      {"line\nbreak", "line break"},
      {"\xe0\xa4\xa8\xe0\xa4\xbf", "\xe0\xa4\xa8\xe0\xa4\xbf"},  // a combining mark stays
  };
  for (const Case& c : cases) EXPECT_EQ(clean_tag(c.in), c.out) << c.in;
}

TEST_F(StrategyRoutes, SettingsSaveDropsSourcesCleansTheTagAndReportsANewTagOnce) {
  // Kept for the comparison below, since the patch also tries to switch on a signal source.
  const Json sources_before = core.settings().section("sources");
  // Four sections with different fates: sources is dropped without an error, the tag is cleaned
  // before it is stored, the holidays are stored as sent, and a section the program doesn't know
  // is kept too.
  HttpReply r = as_admin("POST", "/api/settings",
                         Json{{"sources", {{"zentrovia", {{"enabled", true}}}}},
                              {"executor", {{"tag", "  Desk \t\t One "}}},
                              {"window", {{"holidays", {"2031-01-26"}}}},
                              {"made_up", {{"x", 1}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json saved = body_of(r);
  EXPECT_EQ(saved["executor"]["tag"], "Desk One");
  EXPECT_EQ(saved["window"]["holidays"], Json::array({"2031-01-26"}));
  EXPECT_EQ(saved["made_up"], (Json{{"x", 1}}));
  EXPECT_EQ(core.settings().section("sources"), sources_before);
  // The answer holds the settings as a whole after the save, not just the part that was sent.
  EXPECT_EQ(saved, core.settings().all());
  // The tag changed, so one report went out. The later saves are measured against this count.
  ASSERT_EQ(reporter->sent.size(), 1u);
  const Json& frame = reporter->sent[0].first;
  EXPECT_EQ(reporter->sent[0].second, "executor");
  std::vector<std::string> keys;
  // The order in which the frame's members are written is part of what is checked.
  for (const auto& [k, v] : frame.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"t", "type", "at", "tag", "machine"}));
  EXPECT_EQ(frame["t"], "report");
  EXPECT_EQ(frame["type"], "executor");
  EXPECT_EQ(frame["tag"], "Desk One");
  auto audit = audits("settings_saved");
  ASSERT_EQ(audit.size(), 1u);
  // The audit row holds what was really saved: without the dropped sources, and with the cleaned
  // tag.
  EXPECT_FALSE(loads(audit[0]["detail"].get<std::string>()).contains("sources"));
  EXPECT_EQ(loads(audit[0]["detail"].get<std::string>())["executor"]["tag"], "Desk One");

  // The same tag again, other settings only, or reports not connected: no report.
  as_admin("POST", "/api/settings", Json{{"executor", {{"tag", "Desk  One"}}}});
  as_admin("POST", "/api/settings", Json{{"timing", {{"poll_s", 4}}}});
  // A null for a section leaves the stored one as it is. It neither clears the tag nor replaces
  // timing with a null.
  as_admin("POST", "/api/settings", Json{{"executor", nullptr}, {"timing", nullptr}});
  EXPECT_EQ(core.settings().all()["executor"]["tag"], "Desk One");
  EXPECT_TRUE(core.settings().all()["timing"].is_object());
  reporter->up = false;
  as_admin("POST", "/api/settings", Json{{"executor", {{"tag", "Other"}}}});
  // Still the one report from the first save: the four saves since then sent no frame, the last of
  // them because the connection was down.
  EXPECT_EQ(reporter->sent.size(), 1u);
  // An executor map without a tag clears it.
  reporter->up = true;
  // An empty map is not the same as the null above: it clears the tag. As that changes the stored
  // tag, it is reported like a new one.
  as_admin("POST", "/api/settings", Json{{"executor", Json::object()}});
  EXPECT_EQ(core.settings().all()["executor"]["tag"], "");
  EXPECT_EQ(reporter->sent.size(), 2u);
}

TEST_F(StrategyRoutes, SettingsRefuseATagThatIsNotTextOrTooLong) {
  // Exactly the longest length allowed; one more letter in the last case makes 41.
  const std::string forty(40, 'a');
  const Json before = core.settings().all();
  struct Case {
    Json body;
    const char* detail;
  };
  const std::vector<Case> cases = {
      {Json{{"executor", "desk"}}, "The executor tag must be text"},
      {Json{{"executor", {{"tag", 5}}}}, "The executor tag must be text"},
      {Json{{"executor", {{"tag", nullptr}}}}, "The executor tag must be text"},
      {Json{{"executor", {{"tag", forty + "b"}}}, {"timing", {{"poll_s", 9}}}},
       "Keep the executor tag to 40 characters or fewer"},
  };
  for (const Case& c : cases) {
    HttpReply r = as_admin("POST", "/api/settings", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_of(r), (Json{{"detail", c.detail}}));
  }
  // The last case also sent a valid poll_s of 9, and that was not stored either.
  EXPECT_EQ(core.settings().all(), before);
  EXPECT_TRUE(audits("settings_saved").empty());
  // Forty characters (the é counts as one) are taken.
  const std::string e_forty = std::string(39, 'a') + "\xc3\xa9";
  // This tag has 40 characters but 41 bytes, as é takes two bytes in UTF-8. It is taken, so the
  // limit counts characters.
  EXPECT_EQ(body_of(as_admin("POST", "/api/settings", Json{{"executor", {{"tag", e_forty}}}}))["executor"]["tag"],
            e_forty);
}

// The settings the interface edits as forms are refused when they cannot
// work, every field with its own sentence, and nothing of the patch is kept.
TEST_F(StrategyRoutes, SettingsRefuseFormValuesThatCannotWorkEachWithItsSentence) {
  const Json before = core.settings().all();
  struct Case {
    Json body;
    // Listed in the order in which the answer gives them.
    Json problems;  // [section, key, sentence] each
  };
  const std::string TIME = "Give a time of day as HH:MM, such as 09:15.";
  const std::string MINUTES = "Give a whole number from 0 to 1440.";
  const std::string WHOLE = "Give a whole number from 0 to 1000000.";
  // Times need two digits for the hour and no seconds, so 9:15 and 16:00:00 are both refused. The
  // date 2031-02-30 has the right form but does not exist. A number in text, "3", and a fraction,
  // 2.5, are not whole numbers here. The order of the problems need not follow the body: in the
  // auto_login case enabled is sent last and answered first.
  const std::vector<Case> cases = {
      {Json{{"window", {{"entry_from", "9:15"}, {"entry_stop_min", -5}, {"exit_to", "25:00"}}}},
       Json{{"window", "entry_from", TIME},
            {"window", "entry_stop_min", MINUTES},
            {"window", "exit_to", "Give a time of day as HH:MM, such as 15:20, or leave it empty."}}},
      {Json{{"window", {{"holidays", {"2031-01-26", "2031-02-30"}}}}},
       Json{{"window", "holidays", "\"2031-02-30\" is not a date: give each holiday as YYYY-MM-DD, such as 2027-01-26."}}},
      {Json{{"window", {{"holidays", "2031-01-26"}}}, {"orders", {{"product", "CNC"}}}},
       Json{{"window", "holidays", "Give the holidays as a list of dates, each as YYYY-MM-DD."},
            {"orders", "product", "The product is NRML (carried overnight) or MIS (closed the same day)."}}},
      {Json{{"risk", {{"max_open_lots", 2.5}, {"max_errors", "3"}}}, {"timing", {{"poll_s", 2}}}},
       Json{{"risk", "max_open_lots", WHOLE}, {"risk", "max_errors", WHOLE}}},
      {Json{{"auto_login", {{"at", "8am"}, {"max_tries", 0}, {"retry_min", Json::array()}, {"enabled", "yes"}}}},
       Json{{"auto_login", "enabled", "Give yes or no."},
            {"auto_login", "at", TIME},
            {"auto_login", "max_tries", "Give a whole number from 1 to 100."},
            {"auto_login", "retry_min", "Give the waits as whole minutes from 0 to 1440, separated by commas, such as 1, 2, 5."}}},
      {Json{{"updates", {{"apply_from", "16:00:00"}}}}, Json{{"updates", "apply_from", TIME}}},
  };
  for (const Case& c : cases) {
    HttpReply r = as_admin("POST", "/api/settings", c.body);
    EXPECT_EQ(r.status, 400) << c.body.dump();
    Json want = Json::array();
    // Turns each triple into the form of the answer: loc is the section and the key, so that a
    // form can put msg beside the right field.
    for (const Json& p : c.problems) want.push_back(Json{{"loc", Json::array({p[0], p[1]})}, {"msg", p[2]}});
    EXPECT_EQ(body_of(r), (Json{{"detail", want}})) << c.body.dump();
  }
  // The section itself isn't a map, so there is no field to name and loc holds the section only.
  HttpReply whole = as_admin("POST", "/api/settings", Json{{"risk", 5}});
  EXPECT_EQ(body_of(whole)["detail"][0]["loc"], Json::array({"risk"}));
  EXPECT_EQ(core.settings().all(), before);
  EXPECT_TRUE(audits("settings_saved").empty());

  // What the forms send when every field is right is saved as sent.
  const Json good = {{"window", {{"entry_from", "09:20"}, {"entry_to", ""}, {"exit_to", "15:25"}, {"entry_stop_min", 10},
                                 {"paper_any_time", false}, {"holidays", {"2031-01-26"}}}},
                     {"auto_login", {{"at", "08:30"}, {"until", "15:00"}, {"max_tries", 3}, {"retry_min", {1, 5}}}},
                     {"orders", {{"product", "MIS"}}}};
  HttpReply ok = as_admin("POST", "/api/settings", good);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(core.settings().section("window")["exit_to"], "15:25");
  EXPECT_EQ(core.settings().section("auto_login")["retry_min"], Json::array({1, 5}));
  EXPECT_EQ(core.settings().section("orders")["product"], "MIS");
}

// A window whose stop is not after its start is refused beside both fields,
// also when one of its times is the stored one; other settings save
// whatever the stored window holds.
TEST_F(StrategyRoutes, SettingsRefuseAWindowWhoseStopIsNotAfterItsStart) {
  // This stored start is what the cases without an entry_from of their own are measured against.
  ASSERT_EQ(as_admin("POST", "/api/settings", Json{{"window", {{"entry_from", "09:30"}}}}).status, 200);
  const Json before = core.settings().all();
  struct Case {
    Json window;
    // Each pair of times gives two sentences, one beside the stop and then one beside the start,
    // as either of them could be the one to change.
    std::vector<std::pair<std::string, std::string>> problems;  // key, sentence
  };
  // A time in the patch goes before the stored one. In the third case the start is the 10:00 sent
  // with it, so an exit_to of 09:45 comes too early; the blank entry_to means no end and gives no
  // problem. In the last case only exit_to is sent, and 09:20 is held against the stored 09:30.
  const std::vector<Case> cases = {
      {Json{{"entry_from", "09:15"}, {"entry_to", "09:00"}},
       {{"entry_to",
         "Entries stop at 09:00, not after they start at 09:15: give a time after 09:15, or leave it "
         "empty."},
        {"entry_from", "Entries start at 09:15, not before they stop at 09:00 (Entries until)."}}},
      // Equal times are no window either; the start is the stored 09:30.
      {Json{{"entry_to", "09:30"}},
       {{"entry_to",
         "Entries stop at 09:30, not after they start at 09:30: give a time after 09:30, or leave it "
         "empty."},
        {"entry_from", "Entries start at 09:30, not before they stop at 09:30 (Entries until)."}}},
      {Json{{"entry_from", "10:00"}, {"entry_to", ""}, {"exit_to", "09:45"}},
       {{"exit_to",
         "Exits stop at 09:45, not after entries start at 10:00: give a time after 10:00, or leave it "
         "empty."},
        {"entry_from", "Entries start at 10:00, not before exits stop at 09:45 (Exits until)."}}},
      {Json{{"exit_to", "09:20"}},
       {{"exit_to",
         "Exits stop at 09:20, not after entries start at 09:30: give a time after 09:30, or leave it "
         "empty."},
        {"entry_from", "Entries start at 09:30, not before exits stop at 09:20 (Exits until)."}}},
  };
  for (const Case& c : cases) {
    HttpReply r = as_admin("POST", "/api/settings", Json{{"window", c.window}});
    EXPECT_EQ(r.status, 400) << c.window.dump();
    Json want = Json::array();
    for (const auto& [key, msg] : c.problems) want.push_back(Json{{"loc", Json::array({"window", key})}, {"msg", msg}});
    EXPECT_EQ(body_of(r), (Json{{"detail", want}})) << c.window.dump();
  }
  EXPECT_EQ(core.settings().all(), before);

  // A stop a minute after the start is a window; one stored before this
  // check came does not hold back a save that leaves the window's times be.
  ASSERT_EQ(as_admin("POST", "/api/settings", Json{{"window", {{"entry_to", "09:31"}, {"exit_to", "09:31"}}}}).status,
            200);
  // Writes to the settings directly, past the check in the route, because the route would refuse
  // an end at 09:00 with a start at 09:30.
  core.settings().update(Json{{"window", {{"entry_to", "09:00"}}}});
  // The patch touches the window section but none of its times, so the stored pair is not checked
  // and the save goes through.
  HttpReply other = as_admin("POST", "/api/settings", Json{{"window", {{"paper_any_time", false}}}});
  EXPECT_EQ(other.status, 200) << other.body;
}

// Every whole-number setting stops at a bound its readers hold: the bound
// is taken, one past it and numbers no reader can count to are refused
// with the field's sentence, and nothing is kept.
TEST_F(StrategyRoutes, EveryWholeNumberSettingStopsAtABoundItsReadersHold) {
  struct Case {
    const char* section;
    const char* key;
    std::int64_t least, most;
  };
  // Both bounds are themselves allowed. With 1 to 100 for max_tries, the values 0 and 101 are
  // refused and 1 and 100 are taken.
  const Case cases[] = {
      {"window", "entry_stop_min", 0, 1440},      {"risk", "max_lots_per_order", 0, 1000000},
      {"risk", "max_open_lots", 0, 1000000},      {"risk", "max_entries_per_min", 0, 1000000},
      {"risk", "max_orders_per_day", 0, 1000000}, {"risk", "max_errors", 0, 1000000},
      {"auto_login", "max_tries", 1, 100},        {"auto_login", "approve_wait_min", 0, 1440},
      {"updates", "check_every_h", 1, 8760},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "." + c.key);
    const std::string rule = "Give a whole number from " + std::to_string(c.least) + " to " + std::to_string(c.most) + ".";
    const Json before = core.settings().all();
    // Beside the two nearest neighbours come values that would go wrong if they were turned into
    // an integer before the check: 9.3e18 and its negative lie just outside a signed 64-bit
    // number, and the largest unsigned one would come out as -1. The last is half above the upper
    // bound, such as 1440.5, and would pass if it were cut to a whole number first.
    for (const Json& bad : {Json(c.most + 1), Json(c.least - 1), Json(1e300), Json(9.3e18), Json(-9.3e18),
                            Json(std::numeric_limits<std::uint64_t>::max()), Json(static_cast<double>(c.most) + 0.5)}) {
      HttpReply r = as_admin("POST", "/api/settings", Json{{c.section, {{c.key, bad}}}});
      EXPECT_EQ(r.status, 400) << bad.dump();
      EXPECT_EQ(body_of(r)["detail"], Json::array({Json{{"loc", Json::array({c.section, c.key})}, {"msg", rule}}}))
          << bad.dump();
    }
    EXPECT_EQ(core.settings().all(), before);
    for (const std::int64_t good : {c.least, c.most}) {
      HttpReply r = as_admin("POST", "/api/settings", Json{{c.section, {{c.key, good}}}});
      ASSERT_EQ(r.status, 200) << good << " " << r.body;
      EXPECT_EQ(core.settings().section(c.section)[c.key], good);
    }
  }
  const std::string waits = "Give the waits as whole minutes from 0 to 1440, separated by commas, such as 1, 2, 5.";
  // The bound holds for each wait in a list: 1 is allowed, but 1441 beside it has the whole list
  // refused, with one sentence for the field.
  HttpReply r = as_admin("POST", "/api/settings", Json{{"auto_login", {{"retry_min", {1, 1441}}}}});
  EXPECT_EQ(body_of(r)["detail"], Json::array({Json{{"loc", Json::array({"auto_login", "retry_min"})}, {"msg", waits}}}));
  EXPECT_EQ(as_admin("POST", "/api/settings", Json{{"auto_login", {{"retry_min", {0, 1440}}}}}).status, 200);
  // The re-check waits may be none at all.
  r = as_admin("POST", "/api/settings", Json{{"auto_login", {{"confirm_min", {15, 1e300}}}}});
  EXPECT_EQ(body_of(r)["detail"], Json::array({Json{{"loc", Json::array({"auto_login", "confirm_min"})}, {"msg", waits}}}));
  EXPECT_EQ(as_admin("POST", "/api/settings", Json{{"auto_login", {{"confirm_min", Json::array()}}}}).status, 200);
}

// ---- signal-service source -------------------------------------------------------

class SourceRoutes : public StrategyRoutes {
 protected:
  // Where key_text points its keys unless told otherwise. With development mode off, a key for a
  // foreign address is refused, as RefusalsComeBeforeAnyWrite shows.
  const std::string ADDR = "https://api.zentrovia.com";
  // Reads the settings again on each call, so a copy taken before a save can be compared with the
  // state after it.
  Json section() { return core.settings().section("sources")["zentrovia"]; }
  // Makes the text that a user would paste. A null signing leaves out the service's signing keys.
  std::string key_text(const std::string& kid, const std::string& client, const std::string& secret,
                       const Json& signing = nullptr, const std::string& addr = "") {
    return pairing::make(addr.empty() ? ADDR : addr, kid, client, secret, signing);
  }
  // Checks the status itself and returns the body in either case: the state of the source after a
  // save, or the detail of a refusal. The check is an EXPECT, so the test goes on after a
  // mismatch.
  Json save(const Json& body, int status = 200) {
    HttpReply r = as_admin("POST", "/api/sources/zentrovia", body);
    EXPECT_EQ(r.status, status) << body.dump() << " " << r.body;
    return body_of(r);
  }
  // The raw public key as base64url text, the form in which signing keys appear in the pairing key
  // and in the settings.
  static std::string pub(const Ed25519Key& k) { return b64u(k.public_raw()); }
};

TEST_F(SourceRoutes, APastedKeyIsSealedAndOnlyTheFirstKeysSigningKeysArePinned) {
  // Two different signing keys, so that it shows if the second pairing key replaces what the first
  // one pinned.
  Ed25519Key first = Ed25519Key::generate(), second = Ed25519Key::generate();
  const Json status = save(Json{{"pairing_key", key_text("k1", "U1", "secret-one", Json{{"svc1", pub(first)}})}});
  EXPECT_EQ(status["users"].size(), 1u);
  EXPECT_EQ(status["users"][0]["secret_set"], true);
  // The answer says that a secret is set but must not contain the secret.
  EXPECT_EQ(status.dump().find("secret-one"), std::string::npos);
  Json s = section();
  EXPECT_EQ(s["address"], ADDR);
  // The user of the first key becomes the operator without being named in the request, and stays
  // it when a second user's key is added.
  EXPECT_EQ(s["operator"], "U1");
  EXPECT_EQ(s["keys"], Json::array({Json{{"key", "k1"}, {"client", "U1"}, {"label", ""}, {"share", "own"}}}));
  EXPECT_EQ(s["pinned_keys"], (Json{{"svc1", pub(first)}}));
  EXPECT_TRUE(core.keyring().pinned().contains("svc1"));
  // Stored under the id of the key, apart from the settings. The text may not show the secret, and
  // opening it with the vault must give it back.
  const Json sealed = core.store().kv().get("src_secret:zentrovia:k1");
  ASSERT_TRUE(sealed.is_string());
  EXPECT_EQ(sealed.get<std::string>().find("secret-one"), std::string::npos);
  EXPECT_EQ(core.vault().open(sealed.get<std::string>())["secret"], "secret-one");

  // A second user's key with other signing keys pins nothing.
  save(Json{{"pairing_key", key_text("k2", "U2", "secret-two", Json{{"svc2", pub(second)}, {"svc1", pub(second)}})}});
  s = section();
  EXPECT_EQ(s["keys"].size(), 2u);
  EXPECT_EQ(s["pinned_keys"], (Json{{"svc1", pub(first)}}));
  EXPECT_FALSE(core.keyring().keys().contains("svc2"));
  // The second pairing key brought another public key under the name svc1. The bytes are compared
  // because the name alone would look right even if the key had been replaced.
  EXPECT_EQ(core.keyring().keys().at("svc1").public_raw(), first.public_raw());
  EXPECT_EQ(s["operator"], "U1");

  auto rows = audits("signal_source_saved");
  ASSERT_EQ(rows.size(), 2u);
  const Json detail = loads(rows[1]["detail"].get<std::string>());
  // The row notes that a key was added, how many users there are and how each shares the book, but
  // not the pasted key.
  EXPECT_EQ(detail, (Json{{"key_added", true}, {"key_removed", false}, {"users", 2},
                          {"sharing", {{"k1", "own"}, {"k2", "own"}}}}));
  // Both secrets start with the same letters, so one search over the whole audit covers them both.
  for (const Row& r : core.store().sql().q("SELECT detail FROM audit"))
    EXPECT_EQ(r.dump().find("secret-"), std::string::npos);
}

TEST_F(SourceRoutes, RefusalsComeBeforeAnyWrite) {
  // One key is in place, so that the refused saves have something they could damage.
  save(Json{{"pairing_key", key_text("k1", "U1", "secret-one")}});
  const Json before = section();
  const auto audit_count = audits("signal_source_saved").size();
  struct Case {
    Json body;
    int status;
    std::string detail;
  };
  // The order of the checks shows in the two cases with a wrong share: for an unknown key the
  // answer is that there is no such key, and for k1 it is about the share. The last case is judged
  // by what would be left: switching on while removing the only key leaves none to connect with.
  const std::vector<Case> cases = {
      {Json{{"delivery", "webhook"}}, 400, "Alerts arrive over the websocket connection (webhook delivery comes later)"},
      {Json{{"accept_manual", "yes"}}, 400, "Accept manual orders must be on or off"},
      {Json{{"pairing_key", "garbage"}}, 400, std::string(pairing::BAD)},
      {Json{{"pairing_key", key_text("k9", "U9", "s", nullptr, "https://evil.example")}}, 400,
       std::string(pairing::ELSEWHERE)},
      {Json{{"pairing_key", 17}}, 400, "pairing_key must be text"},
      {Json{{"remove_key", "nope"}}, 404, "No such key"},
      {Json{{"users", {{{"key", "nope"}, {"share", "bad"}}}}}, 404, "No such key"},
      {Json{{"users", {{{"key", "k1"}, {"share", "bad"}}}}}, 400, "Book sharing must be none, own or all"},
      {Json{{"users", {"k1"}}}, 400, "Each item of users must be a map"},
      {Json{{"operator", "nope"}}, 404, "No such key"},
      {Json{{"enabled", true}, {"remove_key", "k1"}}, 400,
       "To switch it on, paste a Zentrovia key (in Zentrovia: Trade \u2192 Broker, switch set to Executor \u2192 "
       "Executor keys \u2192 New key)."},
  };
  for (const Case& c : cases) {
    Json out = save(c.body, c.status);
    EXPECT_EQ(out, (Json{{"detail", c.detail}})) << c.body.dump();
  }
  EXPECT_EQ(section(), before);
  EXPECT_EQ(audits("signal_source_saved").size(), audit_count);
  // The last case asked for the removal of k1. If the secret were deleted before the rest of the
  // body was checked, a refused save would still have lost it.
  EXPECT_FALSE(core.store().kv().get("src_secret:zentrovia:k1").is_null());
}

TEST_F(SourceRoutes, RemovalRetirementSharingAndTheOperatorFollowTheList) {
  save(Json{{"pairing_key", key_text("k1", "U1", "one")}});
  save(Json{{"pairing_key", key_text("k2", "U2", "two")}});
  // The operator is named by the id of a key but stored as the user that the key belongs to: k2
  // goes in and U2 comes out.
  save(Json{{"users", {{{"key", "k2"}, {"share", "all"}}}}, {"operator", "k2"}});
  EXPECT_EQ(section()["operator"], "U2");
  EXPECT_EQ(section()["keys"][1]["share"], "all");
  // Another address while another user's keys are listed.
  Json refused = save(Json{{"pairing_key", key_text("k3", "U3", "three", nullptr, "https://eu.zentrovia.com")}}, 400);
  EXPECT_EQ(refused["detail"], "This key is for a different Zentrovia address than your other keys, so it was not used.");
  // A second key of U2 keeps the first (not refused) and its sharing.
  save(Json{{"pairing_key", key_text("k2b", "U2", "two-b")}});
  EXPECT_EQ(section()["keys"].size(), 3u);
  // The new key was sent without a share. It takes over "all" from U2's other key, where a first
  // key would start with "own".
  EXPECT_EQ(section()["keys"][2]["share"], "all");
  // Removing the operator's keys passes the role on.
  save(Json{{"remove_key", "k2"}});
  // U2 still has the key k2b, so the role stays with that user although the key that was named for
  // it is gone.
  EXPECT_EQ(section()["operator"], "U2");
  // The sealed secret is deleted together with its key.
  EXPECT_TRUE(core.store().kv().get("src_secret:zentrovia:k2").is_null());
  save(Json{{"remove_key", "k2b"}});
  // The last key of U2 is gone, and the role passes to U1, who still has one. After the next
  // removal nobody is left, and the operator is blank.
  EXPECT_EQ(section()["operator"], "U1");
  save(Json{{"remove_key", "k1"}});
  EXPECT_EQ(section()["operator"], "");
  EXPECT_EQ(section()["keys"], Json::array());
  EXPECT_TRUE(core.store().kv().get("src_secret:zentrovia:k1").is_null());
}

TEST_F(SourceRoutes, ASaveWithoutReconnectRunsOneReportPassWhoseFailureIsOnlyLogged) {
  save(Json{{"pairing_key", key_text("k1", "U1", "one")}});
  EXPECT_EQ(reporter->passes, 0);  // a pasted key reconnects instead
  // Even a save that changes nothing runs a report pass, as long as the connection is not made
  // anew.
  save(Json::object());
  EXPECT_EQ(reporter->passes, 1);
  reporter->fail = true;
  // The pass throws this time. The helper still expects a 200, and the settings below are stored
  // all the same.
  const Json status = save(Json{{"reports", false}, {"diagnostics", " text "}});
  EXPECT_EQ(reporter->passes, 2);
  EXPECT_TRUE(status.contains("users"));
  EXPECT_EQ(section()["reports"], false);
  // The spaces around the text are removed before it is stored, and the audit row holds the
  // trimmed form too.
  EXPECT_EQ(section()["diagnostics"], "text");
  auto rows = audits("signal_source_saved");
  EXPECT_EQ(loads(rows.back()["detail"].get<std::string>()),
            (Json{{"reports", false}, {"diagnostics", "text"}, {"key_added", false}, {"key_removed", false},
                  {"users", 1}, {"sharing", {{"k1", "own"}}}}));
  reporter->up = false;
  save(Json::object());
  // With the reports not connected the save goes through without a pass, so the count stays at 2.
  EXPECT_EQ(reporter->passes, 2);
}

TEST_F(SourceRoutes, ResyncWithoutKeysProcessesNothing) {
  EXPECT_EQ(body_of(as_admin("POST", "/api/sources/zentrovia/resync")), (Json{{"processed", 0}}));
}

// The live connection follows the saves: the stand-in signal service over
// wss (its CA trusted through SSL_CERT_FILE), development mode so that a key
// may point at loopback.
class SourceConnection : public SourceRoutes {
 protected:
  // Declared first because the two members that follow it and use its certificate read the path
  // while they are being built.
  SignalService service;
  // The base class, and with it core, is complete before this variable and the next are set. The
  // tests therefore count on the program reading them when it handles a key or connects, not when
  // core is built.
  ScopedEnv trust{"SSL_CERT_FILE", service.ca.ca_cert.string()};
  ScopedEnv dev{"EXECUTOR_DEV", "1"};
  // A client of the test's own for the control routes of the service. It is given the certificate
  // directly and does not depend on the variable above.
  net::HttpClient control{io.get_executor(), {.tls = {.ca_file = service.ca.ca_cert.string()}}};

  Json ctl(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    Request req{.method = method, .url = service.address() + path};
    if (method == "POST") req.json = body;
    net::HttpReply reply = run(io, control.request(std::move(req)));
    if (reply.status != 200) throw std::runtime_error("control " + path + " answered " + std::to_string(reply.status));
    return loads(reply.body);
  }
  // Asks up to 400 times with 0.05 seconds between, so it gives up after about 20 seconds of
  // waiting. The condition is checked before the first sleep, so one that already holds costs no
  // time. FAIL leaves this helper only; the calling test continues.
  void until(const std::function<bool()>& ready, const std::string& what) {
    for (int i = 0; i < 400; ++i) {
      if (ready()) return;
      run(io, net::sleep_for(0.05));
    }
    FAIL() << "timed out waiting for " << what;
  }
  // Counted by the service over its whole run, so a new connection raises the number even if the
  // old one has closed: after one reconnect it is 2.
  std::size_t connections() { return ctl("GET", "/ctl/log")["connections"].get<std::size_t>(); }
};

TEST_F(SourceConnection, SavesThatChangeTheConnectionReconnectAndOthersOnlyReport) {
  // The service has to know the key and its secret before the executor connects with them, so this
  // comes before the save that switches the source on.
  ctl("POST", "/ctl/setup", Json{{"keys", {{"k1", {{"secret", "secret-one"}, {"client", "U1"}}}}}});
  Ed25519Key dev_key = Ed25519Key::generate();
  save(Json{{"pairing_key", pairing::make(service.address(), "k1", "U1", "secret-one", Json{{"dk1", pub(dev_key)}})},
            {"enabled", true}});
  // Development mode: the key's signing keys are trusted, never pinned.
  EXPECT_EQ(section()["dev_keys"], (Json{{"dk1", pub(dev_key)}}));
  EXPECT_EQ(core.dev_keys(), (Json{{"dk1", pub(dev_key)}}));
  EXPECT_TRUE(core.keyring().keys().contains("dk1"));
  EXPECT_FALSE(core.keyring().pinned().contains("dk1"));
  EXPECT_EQ(section()["pinned_keys"], Json::object());
  // Both are awaited: the executor takes itself for connected, and the service has counted exactly
  // one connection.
  until([&] { return core.signal().connected() && connections() == 1; }, "the first connection");

  reporter->up = true;
  // Changes to reporting and to book sharing don't need a new connection, so they lead to a report
  // pass instead.
  save(Json{{"reports", true}, {"users", {{{"key", "k1"}, {"share", "all"}}}}});
  EXPECT_EQ(reporter->passes, 1);
  // Gives a reconnect that should not happen time to show up; checking at once could pass too
  // early.
  run(io, net::sleep_for(0.3));
  EXPECT_EQ(connections(), 1u);

  save(Json{{"reconnect", true}});
  // Still 1: a save that reconnects does not run a report pass as well.
  EXPECT_EQ(reporter->passes, 1);
  until([&] { return connections() == 2 && core.signal().connected(); }, "the second connection");
  // The service saw one connection close, so the old one was ended and not left open beside the
  // new one.
  EXPECT_EQ(ctl("GET", "/ctl/log")["closes"].size(), 1u);
}

}  // namespace
}  // namespace executor::test
