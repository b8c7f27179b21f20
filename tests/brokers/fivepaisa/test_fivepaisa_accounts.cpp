// The 5paisa driver end to end through the accounts layer, against the fake
// broker over TLS on 127.0.0.1: the TOTP login and the login on 5paisa's page
// with its callback, a login of another client refused, an order placed,
// tracked through the book and cancelled by its exchange order id, and a
// book that 5paisa refuses inside an HTTP 200.
#include <gtest/gtest.h>

#include <ctime>

#include "executor/accounts/accounts.h"
#include "executor/brokers/fivepaisa/fivepaisa.h"
#include "executor/brokers/kit/crypto.h"
#include "executor/core/text.h"
#include "tests/support/accounts_env.h"
#include "tests/support/fake_broker.h"
#include "tests/support/scoped_env.h"

namespace executor {
namespace test_fivepaisa_accounts {

using test::FakeBroker;
using test::GoldenRequest;
using test::Received;
using test::Reply;

// Each POST route in these tests and seen() prepend this path, so a test names just the endpoint:
// seen("/TOTPLogin") matches /VendorsAPI/Service1.svc/TOTPLogin.
const std::string SERVICE = "/VendorsAPI/Service1.svc";
// Base32, which is what oathtool's -b option reads. The same text goes into the account as
// totp_secret, so the driver and oathtool compute their codes from one key.
const std::string SECRET = "JBFHX9CSUMMI2IFV";

// Gives the three dot-separated parts of a JWT. The third part is a constant, not computed from
// the other two, so the token serves where its claims are read but not where its signature is
// checked.
std::string jwt(const Json& claims) {
  return brokers::kit::b64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." +
         brokers::kit::b64url_encode(claims.dump()) + ".c2ln";
}

// The head reports success whatever the body holds. A refusal therefore has to be put in the
// body's own Status, as the last test does with 9.
Json reply_body(Json body) { return Json{{"body", std::move(body)}, {"head", {{"status", "0"}, {"statusDescription", "Success"}}}}; }

// The code oathtool gives for SECRET at `t`.
std::string oathtool_at(std::time_t t) {
  // A formatted time such as "2025-01-28 09:15:00 UTC" takes 23 characters and a terminator, so it
  // fits; a longer format needs the size checked again.
  char when[32];
  // The text ends in UTC, so the fields must come from gmtime: local time under that label would
  // make oathtool compute the code of another moment.
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&t));
  auto r = test::sh("oathtool --totp -b " + SECRET + " --now '" + when + "'");
  EXPECT_EQ(r.status, 0) << r.output;
  // oathtool ends its output with a newline, which would make a comparison with the bare code in
  // the request fail.
  return trim(r.output);
}

// Member order matters here: tmp comes before fake, which takes its path, and fake before hosts
// and env, which take its origin and CA file. Destruction runs the other way, so env is gone
// before the broker it talks to.
class FivePaisaAccounts : public ::testing::Test {
 protected:
  FivePaisaAccounts() {
    // Set in the constructor body because env.dir exists only once all members are built.
    vars.set("EXECUTOR_DATA", env.dir.str());
    const std::string csv = test::read_file(test::source_dir() / "tests/brokers/fivepaisa/fixtures/scrip_master.csv");
    // The four segments share one CSV, so a symbol lookup gets the same rows whichever list it
    // downloads.
    for (const char* segment : {"nse_fo", "bse_fo", "nse_eq", "bse_eq"})
      fake.on("GET", SERVICE + "/ScripMaster/segment/" + segment, Reply::text(csv));
  }

  // Filters on POST, so the scrip master downloads never disturb the counts the tests assert on.
  std::vector<Received> seen(const std::string& path) const {
    std::vector<Received> out;
    for (const Received& r : fake.requests())
      if (r.method == "POST" && r.path() == SERVICE + path) out.push_back(r);
    return out;
  }
  // The client code is stored in lower case while the broker's replies say AB123. A login that
  // passes therefore also shows that the two are matched without regard to case.
  void add(const Json& creds, const Json& session = Json::object()) {
    env.add("F1", "fivepaisa", creds, session, {{"client_code", "ab123"}});
  }
  // Seeds the session a login would have left, so the order tests start with a token and need no
  // login routes.
  void logged_in() { add(APP, {{"access_token", token}, {"client_code", "AB123"}}); }
  // Only ClientCode varies; the token's unique_name claim stays AB123. When ZZ999 is passed, the
  // refusal thus follows from the reply's field and not from the token.
  void answer_access_token(const std::string& client) {
    fake.on("POST", SERVICE + "/GetAccessToken",
            Reply::json(reply_body({{"AccessToken", token}, {"ClientCode", client}, {"Message", "Success"},
                                    {"Status", 0}, {"ClientName", "A B"}})));
  }
  // Turns a thrown error into its text so that the exact sentence can be compared. If nothing is
  // thrown, "no error" comes back and the comparison fails with a readable difference.
  template <typename T>
  std::string refusal(boost::asio::awaitable<T> op) {
    try {
      env.run(std::move(op));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }

  const Json APP = {{"user_key", "uk-1"}, {"encryption_key", "enc-1"}, {"user_id", "uid-1"}};
  // The exp claim, 4102444800, is the start of the year 2100 in UTC, so the token does not run out
  // during a test.
  const std::string token = jwt({{"unique_name", "AB123"}, {"RedirectServer", "A"}, {"exp", 4102444800}});
  test::TempDir tmp;
  FakeBroker fake{tmp.path()};
  test::ScopedEnv live{LIVE_ENV, std::nullopt};
  test::ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS", "https://openapi.5paisa.com=" + fake.origin()};
  test::ScopedEnv vars;
  test::AccountsEnv env{fake.ca_file().string()};
};

TEST_F(FivePaisaAccounts, TotpLoginSendsTheCodeThenExchangesTheRequestToken) {
  fake.on("POST", SERVICE + "/TOTPLogin", Reply::json(reply_body({{"RequestToken", "rt-1"}, {"Status", 0}})));
  answer_access_token("AB123");
  Json creds = APP;
  creds["pin"] = "1234";
  creds["totp_secret"] = SECRET;
  add(creds);

  // A TOTP code changes every 30 seconds and the login may straddle a change: started at second
  // 29, it can send the code of second 30. Taking the time on both sides lets the check accept
  // either code.
  const std::time_t before = std::time(nullptr);
  Json profile = env.run(env.login.complete_login("F1", Json::object()));
  const std::time_t after = std::time(nullptr);

  auto totp = seen("/TOTPLogin");
  ASSERT_EQ(totp.size(), 1u);
  // The code depends on the clock, so it is read out of the request, checked against oathtool and
  // then pasted into the golden body.
  const std::string code = loads(totp[0].body)["body"]["TOTP"];
  EXPECT_TRUE(code == oathtool_at(before) || code == oathtool_at(after)) << code;
  EXPECT_TRUE(test::matches_golden(
      totp[0], GoldenRequest{"POST", "https://openapi.5paisa.com" + SERVICE + "/TOTPLogin",
                             {{"Content-Type", "application/json"}},
                             R"({"head":{"Key":"uk-1"},"body":{"Email_ID":"ab123","TOTP":")" + code +
                                 R"(","PIN":"1234"}})"}));
  // No access token exists at this step, so the request must not carry a bearer header; the app is
  // identified by the Key in the head.
  EXPECT_FALSE(find_header(totp[0].headers, "Authorization"));
  auto exchange = seen("/GetAccessToken");
  ASSERT_EQ(exchange.size(), 1u);
  // rt-1 appears only in the TOTPLogin reply, so finding it here shows that the second request was
  // built from the answer to the first.
  EXPECT_EQ(loads(exchange[0].body),
            (Json{{"head", {{"Key", "uk-1"}}}, {"body", {{"RequestToken", "rt-1"}, {"EncryKey", "enc-1"}, {"UserId", "uid-1"}}}}));
  EXPECT_EQ(env.session("F1")["access_token"], token);
  EXPECT_EQ(env.session("F1")["client_code"], "AB123");
  // Both profile fields come from the GetAccessToken reply, ClientCode and ClientName; this test
  // sets up no separate profile route.
  EXPECT_EQ(profile["client_code"], "AB123");
  EXPECT_EQ(profile["name"], "A B");
}

TEST_F(FivePaisaAccounts, PageLoginFinishesThroughTheCallback) {
  answer_access_token("AB123");
  Json creds = APP;
  creds["login_method"] = "oauth";
  add(creds);
  // The first call has no RequestToken, so it must stop with NeedInput, which carries the page's
  // address. The return address inside it is percent-encoded, for example "://" as %3A%2F%2F, to
  // remain a single query value.
  try {
    env.run(env.login.complete_login("F1", Json{{"redirect_uri", "https://exec.test/callback/fivepaisa"}}));
    ADD_FAILURE() << "the page was not asked for";
  } catch (const brokers::NeedInput& e) {
    EXPECT_EQ(e.state.get("url"),
              "https://dev-openapi.5paisa.com/WebVendorLogin/VLogin/Index?VendorKey=uk-1&ResponseURL=https%3A%2F%2F"
              "exec.test%2Fcallback%2Ffivepaisa");
  }
  // The driver only hands out the address, so up to this point nothing may have reached the
  // broker.
  EXPECT_TRUE(fake.requests().empty());
  // This callback names neither an account nor a state, so callback_account has to find F1, the
  // one account here, by other means. The same JSON then finishes the login.
  const Json callback = {{"RequestToken", "rt-page"}};
  ASSERT_EQ(env.login.callback_account("fivepaisa", callback), "F1");
  env.run(env.login.complete_login("F1", callback));
  auto exchange = seen("/GetAccessToken");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_EQ(loads(exchange[0].body)["body"]["RequestToken"], "rt-page");
  EXPECT_EQ(env.session("F1")["access_token"], token);
}

TEST_F(FivePaisaAccounts, ALoginOfAnotherClientIsRefusedAndNothingIsKept) {
  answer_access_token("ZZ999");
  add(APP);
  EXPECT_EQ(refusal(env.login.complete_login("F1", Json{{"RequestToken", "rt-x"}})),
            "5paisa login failed: you logged in as client code ZZ999, not AB123");
  // The exchange itself succeeded and returned a token, so the client check must come before the
  // token is stored.
  EXPECT_FALSE(env.session("F1").contains("access_token"));
}

TEST_F(FivePaisaAccounts, PlacedOrderIsCancelledByTheExchangeIdTheBookGave) {
  logged_in();
  // ExchOrderID "0" means that no exchange id is known yet. It must not be taken for a real id, or
  // the first cancel below would be sent with it.
  fake.on("POST", SERVICE + "/V1/PlaceOrderRequest",
          Reply::json(reply_body({{"BrokerOrderID", 905001}, {"ExchOrderID", "0"}, {"Message", "Success"},
                                  {"Status", 0}, {"RemoteOrderID", "ent01"}})));
  // The same order as the book shows it later, now with a real exchange id. BrokerOrderId 905001
  // ties the row to the acknowledgement.
  Json row = {{"BrokerOrderId", 905001}, {"ExchOrderID", "1100000000905001"}, {"OrderStatus", "Pending"},
              {"Qty", 20},               {"TradedQty", 0},                   {"Rate", 212.5},
              {"BuySell", "S"},          {"RemoteOrderID", "ent01"},         {"ScripCode", 1130001}};
  fake.on("POST", SERVICE + "/V3/OrderBook",
          Reply::json(reply_body({{"OrderBookDetail", Json::array({row})}, {"Status", 0}})));
  fake.on("POST", SERVICE + "/V1/CancelOrderRequest",
          Reply::json(reply_body({{"BrokerOrderID", 905001}, {"Message", "Success"}, {"Status", 0}})));

  const brokers::BrokerDriver& drv = env.drivers.order_driver("F1");
  const Instrument sensex{"BFO", "SENSEX", "PE", "2025-01-28", "80000", 20, "1130001"};
  MasterRow sym = env.run(env.reads.symbol("F1", sensex));
  EXPECT_EQ(sym.broker_token, "1130001");
  // Several values change on the way to the wire: 212.50 is sent as 212.5, the tag "ent-01" as
  // "ent01", the token "1130001" as a number, BFO as Exchange "B" with ExchangeType "D", and NRML
  // as IsIntraday false.
  Order order{"o-1", sensex, Side::sell, 20, Decimal("212.50"), "NRML", "ent-01"};
  brokers::Send send = [this](Request r) { return env.gateway.send("F1", std::move(r), true); };
  EXPECT_EQ(env.run(drv.fetch_place(env.drivers.account("F1"), order, sym, send)),
            (OrderAck{true, "905001", "", false}));
  auto placed = seen("/V1/PlaceOrderRequest");
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_TRUE(test::matches_golden(
      placed[0],
      GoldenRequest{"POST", "https://openapi.5paisa.com" + SERVICE + "/V1/PlaceOrderRequest",
                    {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token},
                     {"5Paisa-API-Uid", "ka7SFqAU6SC"}},
                    R"({"head":{"key":"uk-1"},"body":{"ClientCode":"AB123","OrderType":"S","Exchange":"B",)"
                    R"("ExchangeType":"D","Price":212.5,"ScripCode":1130001,"Qty":20,"AHPlaced":"N",)"
                    R"("IsIntraday":false,"RemoteOrderID":"ent01"}})"}));
  // The placement named no exchange id yet: a cancel waits for the book.
  EXPECT_EQ(refusal(drv.fetch_cancel(env.drivers.account("F1"), "905001", order, sym, send)),
            "5paisa: this order has no exchange order id yet (read the order book first)");

  // This read is what makes the second cancel possible: the call refused just above is repeated
  // below with the same arguments, and only the book has supplied the exchange id in between.
  auto book = env.run(drv.fetch_order_book(env.drivers.account("F1"), env.gateway.read_send("F1")));
  ASSERT_EQ(book.size(), 1u);
  EXPECT_EQ(book[0].status, BrokerStatus::open);
  EXPECT_EQ(book[0].tag, "ent01");
  EXPECT_EQ(find_header(seen("/V3/OrderBook").at(0).headers, "5Paisa-API-Uid"), "ka7SFqAU6SC");
  EXPECT_EQ(env.run(drv.fetch_cancel(env.drivers.account("F1"), "905001", order, sym, send)),
            (OrderAck{true, "905001", "", false}));
  auto cancelled = seen("/V1/CancelOrderRequest");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(find_header(cancelled[0].headers, "5Paisa-API-Uid"), "ka7SFqAU6SC");
  // The body identifies the order by its exchange id alone; the broker id 905001, which the caller
  // passed, is not sent.
  EXPECT_EQ(loads(cancelled[0].body)["body"],
            (Json{{"ClientCode", "AB123"}, {"ExchOrderID", "1100000000905001"}}));
}

TEST_F(FivePaisaAccounts, ABookRefusedInsideAnHttp200Raises) {
  logged_in();
  // HTTP status and head both report success; only Status 9 in the body refuses. The null
  // OrderBookDetail must not pass for an empty book, which would make open orders seem to have
  // vanished.
  fake.on("POST", SERVICE + "/V3/OrderBook",
          Reply::json(reply_body({{"Message", "Invalid Session"}, {"OrderBookDetail", nullptr}, {"Status", 9}})));
  const std::string why = "5paisa: order book refused (session expired): log in again";
  EXPECT_EQ(refusal(env.drivers.driver("F1").fetch_order_book(env.drivers.account("F1"), env.gateway.read_send("F1"))),
            why);
  // The same refusal through the reading layer does not throw: broker_book returns normally and
  // puts the sentence under orders_error.
  Json book = env.run(env.reads.broker_book("F1"));
  EXPECT_EQ(book["orders_error"], why);
}

}  // namespace test_fivepaisa_accounts
}  // namespace executor
