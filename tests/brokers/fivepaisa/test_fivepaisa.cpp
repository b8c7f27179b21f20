// The 5paisa driver without I/O: every request against its golden wire form,
// the logins over a scripted send, and every parser against the replies 5paisa
// documents and the broken ones it must survive.
#include "executor/brokers/fivepaisa/fivepaisa.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "executor/brokers/kit/crypto.h"
#include "executor/brokers/registry.h"
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "tests/support/fake_broker.h"
#include "tests/support/support.h"

namespace executor::brokers {
namespace test_fivepaisa {

using namespace fivepaisa;
using test::GoldenRequest;
using test::matches_golden;

const std::string FIXTURES = "tests/brokers/fivepaisa/fixtures/";
const std::string SESSION_MISSING = "5paisa: log in first (today's session is missing)";
const std::string BASE = "https://openapi.5paisa.com/VendorsAPI/Service1.svc";
const Headers JSON_ONLY = {{"Content-Type", "application/json"}};
const Headers BEARER_UID = {
    {"Content-Type", "application/json"}, {"Authorization", "Bearer tok-1"}, {"5Paisa-API-Uid", "ka7SFqAU6SC"}};

Json sample(const std::string& name) { return loads(test::read_file(test::source_dir() / (FIXTURES + name))); }

Response reply(int status, Json body) { return Response{status, std::move(body), "", {}}; }

// A JWT whose payload is `claims` (the signature is never checked).
std::string jwt(const Json& claims) {
  return kit::b64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." + kit::b64url_encode(claims.dump()) + ".c2ln";
}

template <typename F>
std::string refusal(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// A head-and-body reply as 5paisa writes its order replies.
Json order_reply(Json body, const char* described = "Success") {
  return Json{{"body", std::move(body)}, {"head", {{"responseCode", "5PPlaceOrdReqV1"}, {"status", "0"},
                                                   {"statusDescription", described}}}};
}

Json book_reply(Json rows, Json status = 0) {
  return Json{{"body", {{"Message", "Success"}, {"OrderBookDetail", std::move(rows)}, {"Status", status}}},
              {"head", {{"responseCode", "5POrdBkV3"}, {"status", "0"}, {"statusDescription", "Success"}}}};
}

class FivePaisaTest : public ::testing::Test {
 protected:
  FivePaisa fp;
  Account acct{"F1", "fivepaisa", "ab123",
               {{"user_key", " uk-1 "}, {"encryption_key", "enc-1"}, {"user_id", "uid-1"}, {"pin", "1234"},
                {"access_token", "tok-1"}, {"client_code", "ab123"}}};
  Instrument ce{"NFO", "NIFTY", "CE", "2025-01-30", "23500", 75};
  MasterRow ce_row{"NFO|NIFTY|CE|2025-01-30|23500", "NIFTY 30 Jan 2025 CE 23500.00_20250130_CE_23500", "43120",
                   "43120", 75, Decimal("0.05"), 1800};

  Order order(Side side = Side::buy, const std::string& product = "NRML") const {
    return Order{"ref-1", ce, side, 75, Decimal("123.50"), product, "ent-0001_A"};
  }
  Account without(std::initializer_list<std::string_view> keys) const {
    Account a = acct;
    for (auto k : keys) a.creds.erase(k);
    return a;
  }
};

// ---------------------------------------------------------------- identity and framing

TEST_F(FivePaisaTest, RegisteredWithItsStreamAndThreeLoginMethods) {
  const BrokerDriver* found = DRIVERS.find("fivepaisa");
  ASSERT_NE(dynamic_cast<const FivePaisa*>(found), nullptr);
  EXPECT_TRUE(found->has_stream && found->redirect_login);
  EXPECT_EQ(found->login_kind, "totp");
  std::vector<std::string> ids;
  for (const auto& m : found->login_methods) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"totp_auto", "totp_code", "oauth"}));
  EXPECT_EQ(found->login_methods[2].require, (std::vector<std::string>{"user_key", "encryption_key", "user_id"}));
  // Under the page login the PIN and secret are not handed to the driver.
  TextMap creds{{"login_method", "oauth"}, {"user_key", "k"}, {"pin", "1"}, {"totp_secret", "S"}};
  EXPECT_FALSE(found->login_creds(creds).contains("pin"));
}

// Every call of a logged-in account goes as py5paisa 0.7.21.2 sends it
// (py5paisa.py: `order_request` for the orders and the depth by scrip code,
// `_user_info_request` for the order book, positions and margin): the bearer
// token and the application id in "5Paisa-API-Uid" on each, the user key in
// the head and the client code in the body.
TEST_F(FivePaisaTest, EveryRequestMatchesItsGoldenWireForm) {
  fp._exch_ids["250130000001"] = "1100000000012345";
  struct Case {
    const char* what;
    Request req;
    GoldenRequest want;
  };
  const Case cases[] = {
      {"totp login",
       fp.totp_login(acct, "123456"),
       {"POST", BASE + "/TOTPLogin", JSON_ONLY,
        R"({"head":{"Key":"uk-1"},"body":{"Email_ID":"ab123","TOTP":"123456","PIN":"1234"}})"}},
      {"access token",
       fp.access_token_request(acct, "rt-1"),
       {"POST", BASE + "/GetAccessToken", JSON_ONLY,
        R"({"head":{"Key":"uk-1"},"body":{"RequestToken":"rt-1","EncryKey":"enc-1","UserId":"uid-1"}})"}},
      {"place",
       fp.place(acct, order(), ce_row),
       {"POST", BASE + "/V1/PlaceOrderRequest", BEARER_UID,
        R"({"head":{"key":"uk-1"},"body":{"ClientCode":"AB123","OrderType":"B","Exchange":"N","ExchangeType":"D",)"
        R"("Price":123.5,"ScripCode":43120,"Qty":75,"AHPlaced":"N","IsIntraday":false,"RemoteOrderID":"ent0001A"}})"}},
      {"modify",
       fp.modify(acct, "250130000001", order(), ce_row, 150, Decimal("99.00")),
       {"POST", BASE + "/V1/ModifyOrderRequest", BEARER_UID,
        R"({"head":{"key":"uk-1"},"body":{"ClientCode":"AB123","Price":99.0,"Qty":150,"ExchOrderID":"1100000000012345"}})"}},
      {"cancel",
       fp.cancel(acct, "250130000001", order(), ce_row),
       {"POST", BASE + "/V1/CancelOrderRequest", BEARER_UID,
        R"({"head":{"key":"uk-1"},"body":{"ClientCode":"AB123","ExchOrderID":"1100000000012345"}})"}},
      {"depth",
       *fp.quote(acct, {ce_row, MasterRow{"BFO|SENSEX|PE|2025-01-28|80000", "S", "1"}}),
       {"POST", BASE + "/V2/MarketDepth", BEARER_UID,
        R"({"head":{"key":"uk-1"},"body":{"ClientCode":"AB123","Exchange":"N","ExchangeType":"D","ScripCode":43120,"ScripData":""}})"}},
      {"order book",
       fp.order_book(acct),
       {"POST", BASE + "/V3/OrderBook", BEARER_UID, R"({"head":{"key":"uk-1"},"body":{"ClientCode":"AB123"}})"}},
      {"positions",
       fp.positions(acct),
       {"POST", BASE + "/V2/NetPositionNetWise", BEARER_UID, R"({"head":{"key":"uk-1"},"body":{"ClientCode":"AB123"}})"}},
      {"funds",
       fp.margin(acct),
       {"POST", BASE + "/V4/Margin", BEARER_UID, R"({"head":{"key":"uk-1"},"body":{"ClientCode":"AB123"}})"}},
  };
  for (const Case& c : cases) EXPECT_TRUE(matches_golden(c.req, c.want)) << c.what;
  // The application id is the same for every app; the admin's setting
  // replaces it should 5paisa change it.
  Account moved = acct;
  moved.settings = TextMap{{"api_uid", " uid-new "}};
  for (const Request& r : {fp.place(moved, order(), ce_row), fp.order_book(moved), fp.margin(moved)})
    EXPECT_EQ(find_header(r.headers, "5Paisa-API-Uid"), "uid-new") << r.url;
  Order sell_mis = order(Side::sell, "MIS");
  const Json b = fp.place(acct, sell_mis, ce_row).json->at("body");
  EXPECT_EQ(b["OrderType"], "S");
  EXPECT_EQ(b["IsIntraday"], true);
}

TEST_F(FivePaisaTest, RequestsAreRefusedBeforeAnythingIsSent) {
  Account no_token = without({"access_token"});
  // The session is asked for first, even where the user key is missing too.
  EXPECT_EQ(refusal([&] { fp._session_headers(without({"access_token", "user_key"})); }), SESSION_MISSING);
  EXPECT_EQ(refusal([&] { fp.order_book(no_token); }), SESSION_MISSING);
  EXPECT_EQ(refusal([&] { fp.margin(no_token); }), SESSION_MISSING);
  EXPECT_EQ(refusal([&] { fp.positions(without({"user_key"})); }), "5paisa: add your API app's user key first");
  Account nobody = without({"client_code"});
  nobody.client_code = "";
  EXPECT_EQ(refusal([&] { fp.order_book(nobody); }),
            "5paisa: add your 5paisa client code as the account's client code");
  // Funds alone go out without a client code.
  EXPECT_EQ(fp.margin(nobody).json->at("body")["ClientCode"], "");
  // The API key stands in for an empty user key; the session's client code wins.
  Account other = acct;
  other.creds.set("user_key", "");
  other.creds.set("api_key", " ak-2 ");
  other.client_code = "zz9";
  EXPECT_EQ(fp._key(other), "ak-2");
  EXPECT_EQ(fp._order_code(other), "AB123");
  EXPECT_EQ(refusal([&] { fp.cancel(acct, "999", order(), ce_row); }),
            "5paisa: this order has no exchange order id yet (read the order book first)");
  MasterRow bare{"NFO|X|CE|2025-01-30|1", ""};
  EXPECT_EQ(refusal([&] { fp.place(acct, order(), bare); }), "5paisa: no ScripCode for NFO|X|CE|2025-01-30|1");
  MasterRow lettered = ce_row;
  lettered.broker_token = "NIFTY_X";
  EXPECT_NE(refusal([&] { fp.quote(acct, {lettered}); }), "no error");
  EXPECT_EQ(refusal([&] { fp.place(acct, order(), lettered); }), "5paisa: the ScripCode \"NIFTY_X\" is not a number");
}

TEST_F(FivePaisaTest, ErrorTextsAndBodiesOfBrokenReplies) {
  struct Case {
    Response resp;
    std::string want;
  };
  const std::string long_text(500, 'x');
  const Case cases[] = {
      {reply(200, Json{{"body", {{"Message", ""}}}, {"head", {{"statusDescription", "Invalid head"}}}}), "Invalid head"},
      {reply(200, Json{{"head", {{"StatusDescription", "Head says"}}}, {"message", "top"}}), "Head says"},
      {reply(400, Json{{"body", "text"}, {"head", Json::array({1})}, {"message", "top"}}), "top"},
      {Response{500, std::nullopt, long_text, {}}, long_text.substr(0, 200)},
      {Response{502, std::nullopt, "", {}}, "HTTP 502"},
      {reply(200, Json{{"body", {{"Message", 42}}}}), "42"},
  };
  for (const Case& c : cases) EXPECT_EQ(_err(&c.resp), c.want);
  EXPECT_EQ(_err(nullptr), "no reply");
  for (Json b : {Json::array({1}), Json("text"), Json()}) {
    Response r = reply(200, Json{{"body", b}});
    EXPECT_TRUE(_body(&r).empty());
  }
  EXPECT_EQ(EXCH_OF.at({"B", "D"}), "BFO");
  EXPECT_FALSE(EXCH_OF.contains({"M", "D"}));
}

// ---------------------------------------------------------------- logins

// A send that answers from a queue and keeps what it was given.
struct Script {
  std::vector<Response> replies;
  std::vector<Request> sent;
  Send send() {
    return [this](Request r) -> awaitable<Response> {
      sent.push_back(std::move(r));
      if (replies.empty()) throw std::runtime_error("no scripted reply");
      Response next = replies.front();
      replies.erase(replies.begin());
      co_return next;
    };
  }
};

Response token_reply(const Json& body) { return reply(200, Json{{"body", body}, {"head", {{"status", "0"}}}}); }

class FivePaisaLogin : public FivePaisaTest {
 protected:
  boost::asio::io_context io;
  Script script;
  const std::string token = jwt({{"unique_name", "AB123"}, {"RedirectServer", "B"}});

  TextMap login(const Account& a, Json params) { return test::run(io, fp.login(a, std::move(params), script.send())); }
  std::string login_error(const Account& a, Json params) {
    return refusal([&] { login(a, std::move(params)); });
  }
  Response access() const {
    return token_reply({{"AccessToken", token}, {"ClientCode", "AB123"}, {"Message", "Success"}, {"Status", 0}});
  }
};

TEST_F(FivePaisaLogin, TotpCodesMatchOathtool) {
  auto expected = test::sh("oathtool --totp -b JBSWY3DPEHPK3PXP --now '2026-01-01 00:00:00 UTC'");
  ASSERT_EQ(expected.status, 0) << expected.output;
  Account a = acct;
  a.creds.set("totp_secret", "jbsw y3dp ehpk 3pxp");
  EXPECT_EQ(fp._totp(a, Json::object(), 1767225600), trim(expected.output));
  // A typed code is taken as typed, blanks around it stripped.
  EXPECT_EQ(fp._totp(a, Json{{"totp", " 12 3456 "}}), "12 3456");
}

TEST_F(FivePaisaLogin, SavedSecretLogsInWithBothCalls) {
  Account a = acct;
  a.creds.set("totp_secret", "JBSWY3DPEHPK3PXP");
  script.replies = {token_reply({{"RequestToken", "rt-9"}, {"Status", 0}}), access()};
  TextMap session = login(a, Json::object());
  ASSERT_EQ(script.sent.size(), 2u);
  EXPECT_EQ(script.sent[0].url, BASE + "/TOTPLogin");
  EXPECT_EQ(script.sent[0].json->at("body")["TOTP"].get<std::string>().size(), 6u);
  EXPECT_EQ(script.sent[1].json->at("body")["RequestToken"], "rt-9");
  EXPECT_EQ(session, (TextMap{{"access_token", token}, {"client_code", "AB123"}}));
}

TEST_F(FivePaisaLogin, RefusedCodeFromTheSavedSecretGetsTheHint) {
  Account a = acct;
  a.creds.set("totp_secret", "JBSWY3DPEHPK3PXP");
  const std::string refused = "5paisa login failed: Invalid OTP";
  const Json invalid = {{"Message", "Invalid OTP"}, {"Status", 1}, {"RequestToken", ""}};
  script.replies = {token_reply(invalid)};
  const std::string hinted = login_error(a, Json::object());
  EXPECT_TRUE(hinted.starts_with(refused + ". The code made from your saved TOTP secret was refused")) << hinted;
  EXPECT_TRUE(hinted.ends_with("or log in with the code from your authenticator app.")) << hinted;
  script.replies = {token_reply(invalid)};
  EXPECT_EQ(login_error(a, Json{{"totp", "123456"}}), refused);
  // An unreadable secret says so, and the hint follows ("TOTP" is in it).
  a.creds.set("totp_secret", "not base32!");
  EXPECT_TRUE(login_error(a, Json::object())
                  .starts_with("5paisa: the TOTP secret is not valid, copy it again from 5paisa. The code made"));
  // A secret without a PIN: refused unchanged, nothing sent.
  a.creds.set("totp_secret", "JBSWY3DPEHPK3PXP");
  a.creds.set("pin", "");
  script.sent.clear();
  EXPECT_EQ(login_error(a, Json::object()), "5paisa: add your client code and PIN first");
  EXPECT_TRUE(script.sent.empty());
}

TEST_F(FivePaisaLogin, RoutesByWhatIsKnown) {
  // A PIN alone asks for the code and sends nothing.
  try {
    login(acct, Json::object());
    ADD_FAILURE() << "no input asked";
  } catch (const NeedInput& e) {
    EXPECT_EQ(std::string(e.what()), "Enter the 6-digit code from your authenticator app");
    ASSERT_EQ(e.fields.size(), 1u);
    EXPECT_EQ(e.fields[0].get("name"), "totp");
  }
  EXPECT_TRUE(script.sent.empty());
  // The page route, chosen or for want of anything to type.
  Account page = acct;
  page.creds.set("login_method", "oauth");
  EXPECT_EQ(login_error(page, Json{{"totp", "123456"}}),
            "5paisa: no callback address for the login page; start the login from the executor");
  try {
    login(page, Json{{"redirect_uri", " https://exec.test/callback/fivepaisa?a=b c "}});
    ADD_FAILURE() << "no page";
  } catch (const NeedInput& e) {
    EXPECT_EQ(std::string(e.what()), "Log in on 5paisa's page to finish");
    EXPECT_TRUE(e.fields.empty());
    EXPECT_EQ(e.state.get("url"),
              "https://dev-openapi.5paisa.com/WebVendorLogin/VLogin/Index?VendorKey=uk-1&ResponseURL=https%3A%2F%2F"
              "exec.test%2Fcallback%2Ffivepaisa%3Fa%3Db+c");
  }
  EXPECT_EQ(*fp.login_url(acct, "https://x/cb", "st-1"),
            "https://dev-openapi.5paisa.com/WebVendorLogin/VLogin/Index?VendorKey=uk-1&ResponseURL=https%3A%2F%2Fx%2Fcb"
            "&State=st-1");
  EXPECT_EQ(login_error(page, Json{{"Error", "user cancelled"}}), "5paisa login was not completed: user cancelled");
  // A request token goes straight to the exchange, whatever else is there.
  script.replies = {access()};
  login(acct, Json{{"request_token", " rt-7 "}, {"error", "ignored"}});
  ASSERT_EQ(script.sent.size(), 1u);
  EXPECT_EQ(script.sent[0].json->at("body")["RequestToken"], "rt-7");
}

TEST_F(FivePaisaLogin, TheLoginMustBelongToTheAccountsClientCode) {
  script.replies = {token_reply({{"AccessToken", token}, {"ClientCode", "ZZ999"}})};
  EXPECT_EQ(login_error(acct, Json{{"RequestToken", "rt"}}),
            "5paisa login failed: you logged in as client code ZZ999, not AB123");
  // Without "ClientCode" the token's claim names the client.
  Account other = acct;
  other.client_code = "CD456";
  script.replies = {token_reply({{"AccessToken", token}})};
  EXPECT_EQ(login_error(other, Json{{"RequestToken", "rt"}}),
            "5paisa login failed: you logged in as client code AB123, not CD456");
  // Nothing known anywhere: no check, an empty client code.
  Account unknown = without({"client_code"});
  unknown.client_code = "";
  script.replies = {token_reply({{"AccessToken", "opaque"}, {"RefreshToken", "rf"}, {"ClientName", "A B"}})};
  EXPECT_EQ(login(unknown, Json{{"RequestToken", "rt"}}),
            (TextMap{{"access_token", "opaque"}, {"client_code", ""}, {"refresh_token", "rf"}, {"client_name", "A B"}}));
  script.replies = {token_reply({{"AccessToken", ""}, {"Message", "Invalid Request Token"}})};
  EXPECT_EQ(login_error(acct, Json{{"RequestToken", "rt"}}), "5paisa login failed: Invalid Request Token");
}

TEST_F(FivePaisaLogin, ProfileComesFromTheSession) {
  EXPECT_EQ(test::run(io, fp.fetch_profile(acct, script.send())), (TextMap{{"client_code", "AB123"}, {"name", ""}}));
  EXPECT_TRUE(test::run(io, fp.fetch_profile(without({"access_token"}), script.send())).empty());
  EXPECT_TRUE(script.sent.empty());
  EXPECT_EQ(fp.parse_profile(token_reply({{"AccessToken", token}, {"ClientName", "Ann"}})),
            (TextMap{{"client_code", "AB123"}, {"name", "Ann"}}));
  EXPECT_EQ(refusal([&] { fp.parse_profile(token_reply({{"Message", "Invalid"}})); }), "5paisa profile: Invalid");
  EXPECT_TRUE(_jwt_claims("no-dots").empty());
  EXPECT_TRUE(_jwt_claims("a.%%%.c").empty());
  EXPECT_TRUE(_jwt_claims(jwt(Json::array({1}))).empty());
}

// ---------------------------------------------------------------- orders

TEST_F(FivePaisaTest, OrderRepliesAndTheExchangeIdsTheyLeave) {
  struct Case {
    const char* what;
    Response resp;
    OrderAck want;
  };
  const Case cases[] = {
      {"published acceptance", reply(200, sample("place_order.json")), {true, "305472839", "", false}},
      {"201 and SUCCESS",
       reply(201, order_reply({{"Status", "0"}, {"BrokerOrderID", 7}}, "SUCCESS")), {true, "7", "", false}},
      {"refused in the body",
       reply(200, order_reply({{"Status", 1}, {"Message", "Insufficient margin"}, {"BrokerOrderID", 0}})),
       {false, std::nullopt, "Insufficient margin", false}},
      {"no status", reply(200, order_reply({{"BrokerOrderID", 8}})), {false, std::nullopt, "Success", false}},
      {"id text 0, no message", reply(200, order_reply({{"Status", 0}, {"BrokerOrderID", "0"}})), {true, std::nullopt, "", false}},
      {"no id, Success", reply(200, order_reply({{"Status", 0}, {"Message", "Success"}})), {true, std::nullopt, "Success", false}},
      {"no id, other words",
       reply(200, order_reply({{"Status", 0}, {"Message", " Order rejected "}})), {false, std::nullopt, "Order rejected", false}},
      {"server error", Response{500, std::nullopt, "", {}}, {false, std::nullopt, "HTTP 500", false}},
  };
  for (const Case& c : cases) EXPECT_EQ(fp.parse_place(c.resp), c.want) << c.what;
  EXPECT_EQ(fp._exch_id("305472839"), "1100000023589745");

  // "BrokerOrderId" stands in for an absent "BrokerOrderID"; an exchange id
  // "0" is no id, so the order cannot be cancelled until a book names one.
  EXPECT_EQ(fp.parse_place(reply(200, order_reply({{"Status", 0}, {"BrokerOrderID", 0}, {"BrokerOrderId", 11},
                                                   {"ExchOrderID", "0"}}))),
            (OrderAck{true, "11", "", false}));
  EXPECT_EQ(refusal([&] { fp.cancel(acct, "11", order(), ce_row); }),
            "5paisa: this order has no exchange order id yet (read the order book first)");
  fp.parse_order_book(reply(200, book_reply(Json::array({{{"BrokerOrderId", 11}, {"ExchOrderID", " 1100000000000011 "},
                                                          {"OrderStatus", "Pending"}, {"Qty", 75}}}))));
  EXPECT_EQ(fp.cancel(acct, "11", order(), ce_row).json->at("body")["ExchOrderID"], "1100000000000011");
  // A later reply with another exchange id replaces it.
  fp.parse_modify(reply(200, order_reply({{"Status", 0}, {"BrokerOrderID", 11}, {"ExchOrderID", "1100000000000099"}})));
  EXPECT_EQ(fp._exch_id("11"), "1100000000000099");
}

TEST_F(FivePaisaTest, AnAcceptedPlacementWithoutAnIdIsLookedForAsLost) {
  boost::asio::io_context io;
  Script script;
  auto run_place = [&](Response resp) {
    script.replies = {std::move(resp)};
    return test::run(io, fp.fetch_place(acct, order(), ce_row, script.send()));
  };
  EXPECT_EQ(run_place(reply(200, order_reply({{"Status", 0}, {"Message", "Success"}}))),
            (OrderAck{false, std::nullopt, "5paisa: the order was accepted without an order id", true}));
  EXPECT_EQ(run_place(reply(500, Json{{"message", "gateway"}})), (OrderAck{false, std::nullopt, "gateway", true}));
  EXPECT_EQ(run_place(reply(200, sample("place_order.json"))), (OrderAck{true, "305472839", "", false}));
  // Modify and cancel keep an acceptance without an id as done.
  fp._exch_ids["5"] = "1100000000000005";
  script.replies = {reply(200, order_reply({{"Status", 0}}))};
  EXPECT_EQ(test::run(io, fp.fetch_cancel(acct, "5", order(), ce_row, script.send())),
            (OrderAck{true, std::nullopt, "", false}));
}

TEST_F(FivePaisaTest, DepthPricesOnlyTheFirstRow) {
  EXPECT_FALSE(fp.quote(acct, {}));
  const std::vector<MasterRow> rows = {ce_row, MasterRow{"NFO|NIFTY|PE|2025-01-30|23500", "P", "43121"}};
  const Response published = reply(200, sample("market_depth.json"));
  auto got = fp.parse_quote(published, {MasterRow{"NSE|RELIANCE|EQ||", "RELIANCE_EQ", "2885"}});
  ASSERT_EQ(got.size(), 1u);
  const Quote& q = got.at("NSE|RELIANCE|EQ||");
  EXPECT_EQ(q.bid, Decimal("2946.75"));
  EXPECT_EQ(q.ask, Decimal("2947"));
  EXPECT_EQ(q.ltp, std::nullopt);
  EXPECT_EQ(q.tick, Decimal("0.05"));

  auto depth = [](Json entries, Json code = nullptr) {
    return reply(200, Json{{"body", {{"ScripCode", code}, {"MarketDepthData", std::move(entries)}}}});
  };
  // Flags are numbers; zero prices are no prices; the row's tick is kept.
  Json buys = Json::array({{{"BbBuySellFlag", 66}, {"Price", 100}}, {{"BbBuySellFlag", 66}, {"Price", 100.5}},
                           {{"BbBuySellFlag", 66}, {"Price", 0}}, {{"BbBuySellFlag", "83"}, {"Price", 99}}});
  got = fp.parse_quote(depth(buys, ""), rows);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.at(ce_row.inst_key), (Quote{Decimal("100.5"), std::nullopt, std::nullopt, Decimal("0.05")}));
  EXPECT_TRUE(fp.parse_quote(depth(buys, 43121), rows).empty());
  EXPECT_TRUE(fp.parse_quote(depth(buys, 0), rows).empty());
  EXPECT_TRUE(fp.parse_quote(depth(Json::array({{{"BbBuySellFlag", 83}, {"Price", 0}}})), rows).empty());
  EXPECT_TRUE(fp.parse_quote(reply(200, Json::array()), rows).empty());
}

// ---------------------------------------------------------------- book, positions, funds

TEST_F(FivePaisaTest, PublishedBookRowsAndTheirStatuses) {
  auto book = fp.parse_order_book(reply(200, sample("order_book.json")));
  ASSERT_EQ(book.size(), 2u);
  OrderState open{"305472839", BrokerStatus::open, 75, 0, std::nullopt, Decimal("123.5"), Side::buy,
                  "ent0001A",  "NIFTY 30 Jan 2025 CE 23500.00", "43120"};
  EXPECT_EQ(book[0], open);
  EXPECT_EQ(book[1].status, BrokerStatus::rejected);
  EXPECT_EQ(book[1].message, "RMS:Margin Exceeds");
  EXPECT_EQ(book[1].side, Side::sell);
  EXPECT_EQ(fp._exch_id("305472839"), "1100000023589745");

  struct Case {
    Json row;
    BrokerStatus status;
    const char* message;
  };
  const Case cases[] = {
      {{{"OrderStatus", " Pending "}}, BrokerStatus::open, ""},
      {{{"OrderStatus", "Fully Executed"}, {"Qty", 50}, {"TradedQty", 10}}, BrokerStatus::complete, ""},
      {{{"OrderStatus", "pending"}}, BrokerStatus::pending,
       "5paisa sent the order status \"pending\", which this executor does not know; it is read as working."},
      {{{"Qty", 50}, {"TradedQty", 50}, {"Reason", "done"}}, BrokerStatus::complete, ""},
      {{{"Qty", 0}, {"RequestType", "C"}, {"Reason", "user"}}, BrokerStatus::cancelled, "user"},
      {{{"RequestType", "X"}}, BrokerStatus::pending, ""},
      {{{"OrderStatus", "Xmitted"}}, BrokerStatus::pending, ""},
  };
  for (const Case& c : cases) {
    Json row = c.row;
    row["BrokerOrderID"] = 1;
    auto got = fp.parse_order_book(reply(200, book_reply(Json::array({row}))));
    ASSERT_EQ(got.size(), 1u) << row.dump();
    EXPECT_EQ(got[0].status, c.status) << row.dump();
    EXPECT_EQ(got[0].message, c.message) << row.dump();
  }
  // Rows without an id, and rows that are no maps, are left out; the
  // lower-case id stands in for a zero "BrokerOrderId".
  auto rows = fp.parse_order_book(reply(
      200, book_reply(Json::array({{{"BrokerOrderId", 0}, {"BrokerOrderID", 123}, {"BuySell", "b"}, {"AveragePrice", 0},
                                    {"Rate", 0}, {"Qty", "50"}, {"TradedQty", 50.0}},
                                   {{"Qty", 1}},
                                   "text"}))));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].broker_order_id, "123");
  EXPECT_EQ(rows[0].side, Side::buy);
  EXPECT_EQ(rows[0].avg_price, std::nullopt);
  // A side word that is neither "B" nor "S" is no side at all: a guessed one
  // would book a fill with the wrong sign.
  const std::pair<Json, std::optional<Side>> sides[] = {
      {" S ", Side::sell}, {"B", Side::buy}, {"X", std::nullopt}, {"", std::nullopt}, {nullptr, std::nullopt}};
  for (const auto& [word, want] : sides) {
    Json row = {{"BrokerOrderId", 7}, {"Qty", 1}};
    if (!word.is_null()) row["BuySell"] = word;
    EXPECT_EQ(fp.parse_order_book(reply(200, book_reply(Json::array({row}))))[0].side, want) << word;
  }
  EXPECT_EQ(rows[0].price, Decimal(0));
  EXPECT_EQ(rows[0].qty, 50);
  EXPECT_EQ(rows[0].status, BrokerStatus::complete);
}

TEST_F(FivePaisaTest, ABrokenQuantityFailsTheWholeReadButKeepsTheIdsStored) {
  Json rows = Json::array({{{"BrokerOrderId", 21}, {"ExchOrderID", "1100000000000021"}, {"Qty", 50}},
                           {{"BrokerOrderId", 22}, {"ExchOrderID", "1100000000000022"}, {"Qty", "50.5"}}});
  EXPECT_THROW(fp.parse_order_book(reply(200, book_reply(rows))), std::invalid_argument);
  EXPECT_EQ(fp._exch_id("21"), "1100000000000021");
  EXPECT_EQ(fp._exch_id("22"), "1100000000000022");
}

TEST_F(FivePaisaTest, ARefusedReadNeverPassesForAnEmptyBook) {
  // Status 1: no orders today.
  EXPECT_TRUE(fp.parse_order_book(reply(200, book_reply(nullptr, 1))).empty());
  EXPECT_TRUE(fp.parse_order_book(reply(200, book_reply(Json::object()))).empty());
  struct Case {
    Json body;
    std::string want;
  };
  const Case cases[] = {
      {{{"Status", 9}, {"Message", "Invalid Session"}, {"OrderBookDetail", nullptr}},
       "5paisa: order book refused (session expired): log in again"},
      {{{"Status", 2}, {"Message", "Your session has timed out"}},
       "5paisa: order book refused (session expired): log in again"},
      {{{"Status", 2}, {"Message", "Invalid input parameters."}},
       "5paisa: order book could not be read (HTTP 200): Invalid input parameters."},
      {{{"OrderBookDetail", Json::array()}}, "5paisa: order book could not be read (HTTP 200): HTTP 200"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refusal([&] { fp.parse_order_book(reply(200, Json{{"body", c.body}})); }), c.want) << c.body.dump();
  EXPECT_EQ(refusal([&] { fp.parse_positions(reply(200, Json{{"body", {{"Status", 9}}}})); }),
            "5paisa: positions refused (session expired): log in again");
}

TEST_F(FivePaisaTest, PositionsNetQuantitiesPricesAndExchanges) {
  auto got = fp.parse_positions(reply(200, sample("net_positions.json")));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Position{"NIFTY 30 Jan 2025 CE 23500.00", -75, Decimal("131.25"), "D", "43120",
                              Decimal("-412.5"), "NFO"}));
  auto one = [&](Json row) {
    auto rows = fp.parse_positions(reply(200, Json{{"body", {{"Status", 0}, {"NetPositionDetail", {row}}}}}));
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? Position{} : rows[0];
  };
  Position p = one({{"NetQty", nullptr}, {"BuyQty", 75}, {"SellQty", 25}, {"CFQty", 0}, {"BuyAvgRate", 10},
                    {"MTOM", 100.5}, {"Exch", "n"}, {"ExchType", "d"}});
  EXPECT_EQ(p.net_qty, 50);
  EXPECT_EQ(p.avg_price, Decimal(10));
  EXPECT_EQ(p.pnl, Decimal("100.5"));
  EXPECT_EQ(p.exch, "");
  p = one({{"NetQty", ""}, {"BuyQty", 75}, {"BuyAvgRate", 10}, {"MTOM", "x"}, {"Exch", "B"}, {"ExchType", "D"}});
  EXPECT_EQ(p.net_qty, 0);
  EXPECT_EQ(p.avg_price, std::nullopt);
  EXPECT_EQ(p.pnl, std::nullopt);
  EXPECT_EQ(p.exch, "BFO");
  EXPECT_THROW(fp.parse_positions(reply(200, Json{{"body", {{"Status", 0},
                                                            {"NetPositionDetail", {{{"NetQty", "1.5"}}}}}}})),
               std::invalid_argument);
}

TEST_F(FivePaisaTest, FundsFromTheFirstEquityMarginRow) {
  Funds f = fp.parse_margin(reply(200, sample("margin.json")));
  EXPECT_EQ(f.available, Decimal("95874.4"));
  EXPECT_EQ(f.used, Decimal("4125.6"));
  EXPECT_EQ(f.total, Decimal("100000.0"));
  auto funds = [&](int status, Json b) { return fp.parse_margin(reply(status, Json{{"body", std::move(b)}})); };
  EXPECT_EQ(funds(200, {{"Status", "0"}, {"EquityMargin", Json::array()}}).available, std::nullopt);
  EXPECT_EQ(funds(200, {{"Status", 0}, {"EquityMargin", {{{"NetAvailableMargin", 1000.5}}}}}).total, std::nullopt);
  EXPECT_EQ(refusal([&] { funds(201, {{"Status", "0"}}); }), "5paisa funds: HTTP 201");
  EXPECT_EQ(refusal([&] { funds(200, {{"Status", 9}, {"Message", "Invalid Session"}}); }),
            "5paisa funds: Invalid Session");
}

// ---------------------------------------------------------------- stream

TEST_F(FivePaisaTest, TheStreamGoesToTheServerTheTokenNames) {
  struct Case {
    Json claims;
    std::string host;
  };
  const Case cases[] = {{{{"RedirectServer", " b "}}, "wss://bopenfeed.5paisa.com/feeds"},
                        {{{"RedirectServer", "A"}}, "wss://aopenfeed.5paisa.com/feeds"},
                        {{{"RedirectServer", "c"}}, "wss://openfeed.5paisa.com/feeds"},
                        {{{"RedirectServer", "D"}}, "wss://openfeed.5paisa.com/Feeds"},
                        {{{"unique_name", "AB123"}}, "wss://openfeed.5paisa.com/Feeds"}};
  for (const Case& c : cases) {
    Account a = acct;
    const std::string token = jwt(c.claims);
    a.creds.set("access_token", token);
    a.creds.set("client_code", "abc123");
    auto spec = fp.stream_spec(a);
    ASSERT_TRUE(spec) << c.claims.dump();
    EXPECT_EQ(spec->url, c.host + "/api/chat?Value1=" + token + "|ABC123");
    EXPECT_EQ(spec->on_open,
              (std::vector<std::string>{
                  R"({"Method": "OrderTradeConfirmations", "Operation": "Subscribe", "ClientCode": "ABC123"})"}));
    EXPECT_EQ(spec->secrets, (std::vector<std::string>{token}));
    EXPECT_EQ(spec->ping_every, 10.0);
  }
  for (const std::string token : {"   ", "not-a-jwt", "a.b.c"}) {
    Account a = acct;
    a.creds.set("access_token", token);
    EXPECT_FALSE(fp.stream_spec(a)) << token;
  }
  Account nobody = without({"client_code"});
  nobody.client_code = "";
  nobody.creds.set("access_token", jwt({{"RedirectServer", "A"}}));
  EXPECT_FALSE(fp.stream_spec(nobody));
}

TEST_F(FivePaisaTest, StreamMessagesAreSorted) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    StreamMessage msg;
    const char* kind;
  };
  const Case cases[] = {
      {std::nullopt, "heartbeat"},
      {Bytes{}, "heartbeat"},
      {std::string("   "), "heartbeat"},
      {std::string("PING"), "heartbeat"},
      {std::string(" Pong "), "heartbeat"},
      {std::string("hello"), "other"},
      {std::string("ping me"), "other"},
      {std::string("Invalid session token"), "auth_failed"},
      {std::string("Session expired"), "auth_failed"},
      {std::string("Token refreshed"), "other"},
      {std::string(R"({"Message": "invalid token", "ExchOrderID": "1100"})"), "order"},
      {std::string("[]"), "order"},
      {std::string("42"), "order"},
      {Bytes{'{', '"', 'a', '"', ':', '"', 0xff, '"', '}'}, "order"},
  };
  for (const Case& c : cases) EXPECT_EQ(fp.stream_event(c.msg), c.kind);
  const std::string confirmation = test::read_file(test::source_dir() / (FIXTURES + "order_confirmation.json"));
  EXPECT_EQ(fp.stream_event(confirmation), "order");
}

// ---------------------------------------------------------------- masters

TEST_F(FivePaisaTest, ExpiriesInEveryFormTheMastersWrite) {
  // 18:30 UTC on 27 March 2024 is already 28 March in India.
  for (const char* v : {"2024-03-28 14:30:00", "28-Mar-2024", "28/03/2024", "28MAR2024", "28 Mar 2024 14:30",
                        "/Date(1711564200000+0530)/", " 2024-03-28 "})
    EXPECT_EQ(_expiry(v), "2024-03-28") << v;
  EXPECT_EQ(_expiry("/Date(1711564199999+0530)/"), "2024-03-27");
  for (const char* v : {"/Date(abc)/", "next Thursday", "", "/Date()/", "/Date(99999999999999999)/", "2024-02-30"})
    EXPECT_EQ(_expiry(v), "") << v;
}

TEST_F(FivePaisaTest, MasterLinesBecomeRowsByKind) {
  std::vector<std::string> urls = fp.master_urls();
  EXPECT_EQ(urls, (std::vector<std::string>{BASE + "/ScripMaster/segment/nse_fo", BASE + "/ScripMaster/segment/bse_fo",
                                            BASE + "/ScripMaster/segment/nse_eq", BASE + "/ScripMaster/segment/bse_eq"}));
  const std::string csv = test::read_file(test::source_dir() / (FIXTURES + "scrip_master.csv"));
  std::map<std::string, MasterRow> got;
  for (const MasterRow& r : fp.parse_master(urls[0], csv)) got[r.inst_key] = r;
  std::vector<std::string> keys;
  for (const auto& [k, r] : got) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"BFO|SENSEX|CE|2025-01-28|80000", "BSE|RELIANCE|EQ||",
                                            "NFO|BANKNIFTY|PE|2025-01-29|49500.5", "NFO|FINNIFTY|CE|2025-01-28|23000",
                                            "NFO|NIFTY|CE|2025-01-30|23500",
                                            "NFO|NIFTY|FUT|2025-01-30|", "NSE|RELIANCE|EQ||"}));
  EXPECT_EQ(got["NFO|NIFTY|CE|2025-01-30|23500"], ce_row);
  EXPECT_EQ(got["NFO|NIFTY|FUT|2025-01-30|"].lot_size, 75);
  EXPECT_EQ(got["NFO|NIFTY|FUT|2025-01-30|"].tick, std::nullopt);
  EXPECT_EQ(got["NSE|RELIANCE|EQ||"].broker_symbol, "RELIANCE_EQ");
  EXPECT_EQ(got["NSE|RELIANCE|EQ||"].lot_size, 0);
  EXPECT_EQ(got["BSE|RELIANCE|EQ||"].broker_symbol, "RELIANCE");

  const std::string bad_lot = "Exch,ExchType,ScripCode,Name,Expiry,ScripType,StrikeRate,LotSize\n"
                              "N,D,1,NIFTY 30 Jan 2025,2025-01-30 14:30:00,XX,0,75 lots\n";
  EXPECT_EQ(refusal([&] { fp.parse_master(urls[0], bad_lot); }),
            "5paisa symbol list, line 2: the LotSize \"75 lots\" is not a number");
}

TEST_F(FivePaisaTest, InstrumentsFindTheirRows) {
  Master master{ce_row};
  EXPECT_EQ(fp.symbol_for(ce, master), ce_row);
  Instrument mcx{"MCX", "CRUDEOIL", "FUT", "2025-01-20", std::nullopt, 100};
  EXPECT_EQ(refusal([&] { fp.symbol_for(mcx, Master{MasterRow{mcx.key(), "C", "9"}}); }),
            "5paisa: exchange MCX is not supported");
  Instrument listed_elsewhere{"NFO", "NIFTY", "PE", "2025-01-30", "23000", 75, "12345"};
  MasterRow by_token = fp.symbol_for(listed_elsewhere, master);
  EXPECT_EQ(by_token.broker_token, "12345");
  EXPECT_EQ(by_token.exch_token, "12345");
  Instrument unknown{"NFO", "NIFTY", "PE", "2025-01-30", "23000", 75};
  EXPECT_EQ(refusal([&] { fp.symbol_for(unknown, master); }), unknown.label() + " is not in 5paisa's symbol list today");
}

}  // namespace test_fivepaisa
}  // namespace executor::brokers
