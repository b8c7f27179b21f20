// The m.Stock driver without I/O: every request against its golden wire
// form (all-text order bodies, the order id as one encoded path segment),
// the password, OTP and TOTP login steps with an injected clock, the
// readers against the Angel One shapes the broker speaks and broken
// replies, the stream, the JSON and CSV master and the trading symbols.
#include "executor/brokers/mstock/mstock.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "executor/brokers/registry.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/support.h"

namespace executor::brokers {
namespace test_mstock {

using test::GoldenRequest;
using test::matches_golden;
using test::refusal;
using test::reply_text;

const std::string API = "https://api.mstock.trade/openapi/typeb";
const std::string SESSION_MISSING = "m.Stock: log in first (today's session is missing)";
const auto reply = test::json_reply;
const Headers SESSION = {{"X-Mirae-Version", "1"}, {"Authorization", "Bearer jwt-1"}, {"X-PrivateKey", "key-1"}};
const Headers ORDER_CALL = {{"X-Mirae-Version", "1"},
                            {"Content-Type", "Application/json"},
                            {"Authorization", "Bearer jwt-1"},
                            {"X-PrivateKey", "key-1"}};

std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/brokers/mstock/fixtures" / name);
}
Json ok_with(Json data) { return {{"status", true}, {"message", "SUCCESS"}, {"errorcode", ""}, {"data", std::move(data)}}; }

class MStockTest : public ::testing::Test {
 protected:
  double now = 1735000000.0;
  MStock ms{[this] { return now; }};
  boost::asio::io_context io;
  Account acct{"M1", "mstock", " ma123 ", {{"api_key", " key-1 "}, {"password", "pw 1"}, {"access_token", "jwt-1"}}};
  Instrument ce{"NFO", "NIFTY", "CE", "2024-12-26", "24000", 75};
  MasterRow ce_row{"NFO|NIFTY|CE|2024-12-26|24000", "NIFTY24DEC24000CE", "43210", "43210", 75, Decimal("0.05"), 0};
  test::ScriptedSend calls;
  std::vector<Request>& sent = calls.sent;
  std::vector<Response>& answers = calls.replies;

  Order order(Side side = Side::buy, const char* price = "100", const std::string& product = "NRML",
              const std::string& tag = "ent-01") const {
    return Order{"ref-1", ce, side, 75, Decimal(price), product, tag};
  }
  Send answering() { return calls.send(); }
  TextMap login(const Account& a, const Json& params) { return test::run(io, ms.login(a, params, answering())); }
  std::string login_refusal(const Account& a, const Json& params) {
    return refusal([&] { login(a, params); });
  }
  static Json otp_answer(const std::string& otp) { return {{"otp", otp}, {"_state", {{"step", "otp"}}}}; }
};

TEST_F(MStockTest, RegisteredWithThreeLoginMethodsAndItsRules) {
  const BrokerDriver* found = DRIVERS.find("mstock");
  ASSERT_NE(dynamic_cast<const MStock*>(found), nullptr);
  EXPECT_TRUE(found->has_stream);
  EXPECT_EQ(found->login_kind, "password_otp");
  EXPECT_EQ(found->rules.tag_max, 19);
  EXPECT_FALSE(found->rules.supports_quote);
  ASSERT_EQ(found->login_methods.size(), 3u);
  EXPECT_EQ(found->login_methods[0].require, (std::vector<std::string>{"api_key", "password", "totp_secret"}));
  EXPECT_EQ(found->login_methods[2].id, "otp");
  EXPECT_TRUE(found->login_methods[2].require.empty());
  // The guess never picks the typed-code method.
  EXPECT_EQ(ms.guess_method({{"totp_secret", "ABC"}}).id, "totp_auto");
  EXPECT_EQ(ms.guess_method({{"totp_secret", "   "}}).id, "otp");
  EXPECT_EQ(ms.guess_method({}).id, "otp");
}

// ---------------------------------------------------------------- requests

TEST_F(MStockTest, EveryRequestMatchesItsGoldenWireForm) {
  const Headers login_headers = {{"X-Mirae-Version", "1"}, {"Content-Type", "application/json"}};
  Headers token_headers = login_headers;
  token_headers.emplace_back("X-PrivateKey", "key-1");
  struct Case {
    const char* what;
    Request req;
    GoldenRequest want;
  };
  const Case cases[] = {
      {"password step", ms._login_request(acct),
       {"POST", API + "/connect/login", login_headers, R"({"clientcode":"MA123","password":"pw 1","totp":"","state":""})"}},
      {"OTP step", ms._token_request(acct, "lt-1", "123456", false),
       {"POST", API + "/session/token", token_headers, R"({"refreshToken":"lt-1","otp":"123456"})"}},
      {"TOTP step", ms._token_request(acct, "lt-1", "654321", true),
       {"POST", API + "/session/verifytotp", token_headers, R"({"refreshToken":"lt-1","totp":"654321"})"}},
      {"funds", ms.margin(acct), {"GET", API + "/user/fundsummary", SESSION, ""}},
      {"place", ms.place(acct, order(), ce_row),
       {"POST", API + "/orders/regular", ORDER_CALL,
        R"({"variety":"NORMAL","tradingsymbol":"NIFTY24DEC24000CE","symboltoken":"43210","exchange":"NFO",)"
        R"("transactiontype":"BUY","ordertype":"LIMIT","quantity":"75","producttype":"CARRYFORWARD","price":"100.0",)"
        R"("triggerprice":"0.0","disclosedquantity":"0","duration":"DAY","ordertag":"ent01"})"}},
      {"modify", ms.modify(acct, "2412/26?x=1", order(), ce_row, 150, Decimal("1234.50")),
       {"PUT", API + "/orders/regular/2412%2F26%3Fx%3D1", ORDER_CALL,
        R"({"variety":"NORMAL","tradingsymbol":"NIFTY24DEC24000CE","symboltoken":"43210","exchange":"NFO",)"
        R"("transactiontype":"BUY","orderid":"2412/26?x=1","ordertype":"LIMIT","quantity":"150",)"
        R"("producttype":"CARRYFORWARD","duration":"DAY","price":"1234.5","triggerprice":"0.0","disclosedquantity":"0"})"}},
      {"cancel", ms.cancel(acct, "24122600001", order(), ce_row),
       {"DELETE", API + "/orders/regular/24122600001", ORDER_CALL, R"({"variety":"NORMAL","orderid":"24122600001"})"}},
      {"order book", ms.order_book(acct), {"GET", API + "/orders", SESSION, ""}},
      {"positions", ms.positions(acct), {"GET", API + "/portfolio/positions", SESSION, ""}},
  };
  for (const Case& c : cases) EXPECT_TRUE(matches_golden(c.req, c.want)) << c.what;
}

TEST_F(MStockTest, OrderBodiesFollowTheProductPriceTagAndTokenRules) {
  Order eq = order();
  eq.inst = Instrument("NSE", "INFY", "EQ");
  struct Case {
    Order o;
    std::string side, product, price;
  };
  const Case cases[] = {
      {order(Side::sell, "101.05", "MIS"), "SELL", "INTRADAY", "101.05"},
      {eq, "BUY", "DELIVERY", "100.0"},
      {order(Side::buy, "1234.50"), "BUY", "CARRYFORWARD", "1234.5"},
  };
  for (const Case& c : cases) {
    const Json b = *ms.place(acct, c.o, ce_row).json;
    EXPECT_EQ(b["transactiontype"], c.side);
    EXPECT_EQ(b["producttype"], c.product);
    EXPECT_EQ(b["price"], c.price);
    for (const auto& [k, v] : b.items()) EXPECT_TRUE(v.is_string()) << k;
  }
  EXPECT_EQ((*ms.place(acct, order(Side::buy, "1", "NRML", "abc-def-0123456789-XYZW-99"), ce_row).json)["ordertag"],
            "abcdef0123456789XYZ");
  // The exchange token stands in for a missing broker token.
  MasterRow by_exchange = ce_row;
  by_exchange.broker_token = "";
  by_exchange.exch_token = "99";
  EXPECT_EQ((*ms.place(acct, order(), by_exchange).json)["symboltoken"], "99");

  // Body checks come before the session check; nothing is built.
  Account bare{"M1", "mstock", "MA123", {{"api_key", "key-1"}}};
  MasterRow no_token = by_exchange;
  no_token.exch_token = "";
  Order mcx = order();
  mcx.inst = Instrument("MCX", "GOLD", "FUT", "2025-02-05");
  const std::string no_token_text =
      "m.Stock: no symbol token for NIFTY24DEC24000CE (needs today's symbol list or the alert's exchange token)";
  EXPECT_EQ(refusal([&] { ms.place(bare, order(), no_token); }), no_token_text);
  EXPECT_EQ(refusal([&] { ms.modify(bare, "1", order(), no_token, 1, Decimal(1)); }), no_token_text);
  EXPECT_EQ(refusal([&] { ms.place(bare, mcx, ce_row); }), "m.Stock: exchange MCX is not supported");
  const std::function<void()> calls[] = {
      [&] { ms.place(bare, order(), ce_row); }, [&] { ms.modify(bare, "1", order(), ce_row, 1, Decimal(1)); },
      [&] { ms.cancel(bare, "1", order(), ce_row); }, [&] { ms.margin(bare); },
      [&] { ms.order_book(bare); }, [&] { ms.positions(bare); }};
  for (const auto& call : calls) EXPECT_EQ(refusal(call), SESSION_MISSING);
  Account keyless = acct;
  keyless.creds.set("api_key", "  ");
  EXPECT_EQ(refusal([&] { ms.order_book(keyless); }), "m.Stock: add your API key first");
}

// ---------------------------------------------------------------- login

TEST_F(MStockTest, PasswordStepWithoutACodeAsksForTheOtpAndTheOtpStepFinishes) {
  answers = {reply(200, ok_with({{"refreshToken", "lt-1"}})),
             reply(200, ok_with({{"jwtToken", "jwt-9"}, {"refreshToken", "rt-9"}, {"UserId", "MA123"}}))};
  try {
    login(acct, Json::object());
    ADD_FAILURE() << "no question";
  } catch (const NeedInput& e) {
    EXPECT_EQ(std::string(e.what()), "Enter the OTP sent to your phone");
    ASSERT_EQ(e.fields.size(), 1u);
    EXPECT_EQ(e.fields[0], (TextMap{{"name", "otp"}, {"label", "OTP"}}));
    EXPECT_EQ(e.state, (TextMap{{"step", "otp"}}));
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url, API + "/connect/login");

  now += 599;
  EXPECT_EQ(login(acct, otp_answer(" 12 34 56 ")),
            (TextMap{{"access_token", "jwt-9"}, {"refresh_token", "rt-9"}, {"client_code", "MA123"}}));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].url, API + "/session/token");
  EXPECT_EQ(*sent[1].json, (Json{{"refreshToken", "lt-1"}, {"otp", "123456"}}));
}

TEST_F(MStockTest, AnOtpStepFindsItsLoginOnlyWithinTenMinutesAndOnlyOnce) {
  auto password_step = [&] {
    sent.clear();
    answers = {reply(200, ok_with({{"refreshToken", "lt-1"}})), reply(200, {{"status", false}, {"message", "Invalid OTP"}})};
    EXPECT_EQ(login_refusal(acct, Json::object()), "need: Enter the OTP sent to your phone");
  };
  const std::string expired = "m.Stock: this OTP login has expired. Start the login again.";

  password_step();
  now += 600;
  EXPECT_EQ(login_refusal(acct, otp_answer("123456")), expired);
  EXPECT_EQ(sent.size(), 1u);

  // An empty OTP asks again and keeps the login; a refused one consumes it.
  password_step();
  EXPECT_EQ(login_refusal(acct, otp_answer("  ")), "need: Enter the OTP sent to your phone");
  EXPECT_EQ(login_refusal(acct, otp_answer("111111")), "m.Stock login failed: Invalid OTP");
  EXPECT_EQ(login_refusal(acct, otp_answer("111111")), expired);

  // Another account's login, or a restart of the driver, finds nothing.
  password_step();
  Account other = acct;
  other.account_ref = "M2";
  EXPECT_EQ(login_refusal(other, otp_answer("123456")), expired);
  EXPECT_EQ(refusal([&] { test::run(io, MStock([this] { return now; }).login(acct, otp_answer("1"), answering())); }),
            expired);

  // A state that is no map, or names another step, starts from the password.
  for (const Json& state : {Json("otp"), Json{{"step", "totp"}}, Json::array({"otp"})}) {
    sent.clear();
    answers = {reply(200, ok_with({{"refreshToken", "lt-2"}}))};
    EXPECT_EQ(login_refusal(acct, {{"otp", "123456"}, {"_state", state}}), "need: Enter the OTP sent to your phone");
    EXPECT_EQ(sent.at(0).url, API + "/connect/login") << state;
  }
}

TEST_F(MStockTest, TotpCodesGoStraightToTheSession) {
  // RFC 6238's SHA-1 vector: this secret at 59 seconds gives 94287082.
  Account saved = acct;
  saved.creds.set("totp_secret", "gezd gnbv gy3t qojq gezd gnbv gy3t qojq");
  now = 59;
  EXPECT_EQ(ms._totp_now(saved, Json::object()), "287082");
  // A typed code wins, as typed without its spaces, whatever its form.
  EXPECT_EQ(ms._totp_now(saved, {{"totp", " 12 3 "}}), "123");
  EXPECT_EQ(ms._totp_now(acct, Json::object()), "");

  answers = {reply(200, ok_with({{"refreshToken", "lt-1"}})),
             reply(200, ok_with({{"jwtToken", "jwt-9"}, {"feedToken", "ft"}, {"ClientName", "A Trader"}}))};
  EXPECT_EQ(login(saved, Json::object()),
            (TextMap{{"access_token", "jwt-9"}, {"feed_token", "ft"}, {"client_name", "A Trader"}}));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].url, API + "/session/verifytotp");
  EXPECT_EQ(*sent[1].json, (Json{{"refreshToken", "lt-1"}, {"totp", "287082"}}));

  Account broken = acct;
  broken.creds.set("totp_secret", "not base32 !!");
  sent.clear();
  answers = {reply(200, ok_with({{"refreshToken", "lt-1"}}))};
  EXPECT_EQ(login_refusal(broken, Json::object()), "m.Stock: the TOTP secret is not valid, copy it again");
}

TEST_F(MStockTest, LoginRefusalsInTheirOwnWords) {
  Account no_key = acct, no_password = acct, no_client = acct;
  no_key.creds.set("api_key", " ");
  no_password.creds.erase("password");
  no_client.client_code = "";
  struct Case {
    Account a;
    std::vector<Response> replies;
    Json params;
    std::string want;
  };
  const Case cases[] = {
      {no_key, {}, otp_answer("1"), "m.Stock: add your API key first"},
      {no_password, {}, Json::object(), "m.Stock: add your client code and password first"},
      {no_client, {}, Json::object(), "m.Stock: add your client code and password first"},
      {acct, {reply(200, {{"status", false}, {"message", "Invalid password"}, {"errorcode", "MA401"}})}, {},
       "m.Stock login failed: Invalid password (MA401)"},
      {acct, {reply(201, ok_with({{"refreshToken", "lt"}}))}, {}, "m.Stock login failed: SUCCESS"},
      {acct, {reply_text(502, "")}, {}, "m.Stock login failed: HTTP 502"},
      {acct, {reply_text(200, "<html>busy</html>")}, {}, "m.Stock login failed: <html>busy</html>"},
      {acct, {reply(200, ok_with(Json::array()))}, {}, "m.Stock login failed: no login token in the reply"},
      {acct, {reply(200, ok_with({{"refreshToken", "lt"}})), reply(200, ok_with({{"feedToken", "f"}}))},
       {{"totp", "123456"}}, "m.Stock login failed: no access token"},
      {acct, {reply(200, ok_with({{"refreshToken", "lt"}})), reply(200, {{"status", "False"}, {"message", "Bad TOTP"}})},
       {{"totp", "123456"}}, "m.Stock login failed: Bad TOTP"},
  };
  for (const Case& c : cases) {
    sent.clear();
    answers = c.replies;
    EXPECT_EQ(login_refusal(c.a, c.params), c.want) << c.want;
  }
}

TEST_F(MStockTest, ProfileComesFromTheSavedSession) {
  Send none = [](Request) -> awaitable<Response> { throw std::logic_error("sent"); };
  Account saved = acct;
  saved.creds.set("client_code", "MA999");
  saved.creds.set("client_name", "A Trader");
  EXPECT_EQ(test::run(io, ms.fetch_profile(saved, none)), (TextMap{{"client_code", "MA999"}, {"name", "A Trader"}}));
  EXPECT_EQ(test::run(io, ms.fetch_profile(acct, none)), (TextMap{{"client_code", " ma123 "}, {"name", ""}}));
  Account out = acct;
  out.creds.erase("access_token");
  EXPECT_EQ(refusal([&] { test::run(io, ms.fetch_profile(out, none)); }), SESSION_MISSING);
  EXPECT_EQ(ms.parse_profile(reply(200, ok_with({{"UserId", "U1"}}))), (TextMap{{"client_code", "U1"}, {"name", ""}}));
  EXPECT_EQ(refusal([&] { ms.parse_profile(reply(200, {{"status", "ok"}})); }),
            R"(m.Stock profile check failed: {"status":"ok"})");
}

// ---------------------------------------------------------------- order replies

TEST_F(MStockTest, OrderRepliesTable) {
  const Json placed = ok_with({{"orderid", "24122600001"}});
  struct Case {
    Response resp;
    OrderAck want;
  };
  const Case cases[] = {
      {reply(200, placed), {true, "24122600001", "", false}},
      {reply(201, placed), {true, "24122600001", "", false}},
      {reply(202, placed), {false, std::nullopt, "SUCCESS", false}},
      {reply(200, {{"status", "SUCCESS"}, {"data", {{"orderid", 24122600002}}}}), {true, "24122600002", "", false}},
      {reply(200, {{"status", "ok"}, {"data", {{"orderid", "1"}}}}),
       {false, std::nullopt, R"({"status":"ok","data":{"orderid":"1"}})", false}},
      {reply(200, {{"status", true}, {"errorcode", "RS-02"}, {"message", "Margin"}, {"data", {{"orderid", "1"}}}}),
       {false, std::nullopt, "Margin (RS-02)", false}},
      {reply(200, ok_with(Json::array({{{"orderid", "1"}}}))), {true, "1", "", false}},
      // The broker's own sample names the id "order_id", in a list of one map.
      {reply(200, ok_with(Json::array({{{"order_id", "24122600003"}}}))), {true, "24122600003", "", false}},
      {reply(200, ok_with({{"order_id", 24122600004}})), {true, "24122600004", "", false}},
      {reply(200, ok_with(Json::array({{{"order_id", "1"}}, {{"order_id", "2"}}}))),
       {false, std::nullopt, "SUCCESS", false}},
      {reply(200, ok_with(Json::array({{{"order_id", ""}}}))), {false, std::nullopt, "SUCCESS", false}},
      {reply(200, Json::array({placed})), {true, "24122600001", "", false}},
      {reply(200, Json::array({{{"status", false}, {"message", "Bad price"}, {"errorcode", "E1"}}})),
       {false, std::nullopt, "Bad price (E1)", false}},
      {reply(200, {{"status", false}, {"message", "  RMS:24122600:Margin exceeds"}}),
       {false, "24122600", "  RMS:24122600:Margin exceeds", false}},
      {reply(200, {{"status", false}, {"message", "RMS:24122:Margin exceeds"}}),
       {false, std::nullopt, "RMS:24122:Margin exceeds", false}},
  };
  for (const Case& c : cases) EXPECT_EQ(ms.parse_place(c.resp), c.want) << c.resp.text;
}

TEST_F(MStockTest, AnAcceptedPlacementWithoutAnIdIsLostNotRefused) {
  auto place_with = [&](Response r) {
    return test::run(io, ms.fetch_place(acct, order(), ce_row, [r](Request) -> awaitable<Response> { co_return r; }));
  };
  EXPECT_EQ(place_with(reply(200, ok_with(Json::object()))),
            (OrderAck{false, std::nullopt, "m.Stock: the order was accepted without an order id", true}));
  EXPECT_EQ(place_with(reply(502, {{"status", false}, {"message", "Gateway"}})),
            (OrderAck{false, std::nullopt, "Gateway", true}));
  EXPECT_EQ(place_with(reply(400, {{"status", false}, {"message", "Bad"}})), (OrderAck{false, std::nullopt, "Bad", false}));
  // Modify and cancel read a missing id as before: refused.
  EXPECT_FALSE(ms.parse_modify(reply(200, ok_with(Json::object()))).ok);
}

// ---------------------------------------------------------------- books

TEST_F(MStockTest, OrderBookReadsPlainAndPacketRows) {
  const std::vector<OrderState> book = ms.parse_order_book(reply(200, loads(fixture("order_book.json"))));
  ASSERT_EQ(book.size(), 5u);
  // A row as the broker's published samples send it: numbers as texts, the
  // id as a number, a null token.
  EXPECT_EQ(book[0], (OrderState{"201020000000080", BrokerStatus::cancelled, 1, 0, std::nullopt, Decimal("194.00"),
                                 Side::buy, "", "SBIN-EQ", std::nullopt, "", "", ""}));
  EXPECT_EQ(book[1], (OrderState{"24122600001", BrokerStatus::open, 75, 25, Decimal("101.5"), Decimal(0), Side::sell,
                                 "ent01", "NIFTY24DEC24000CE", "43210", "", "", ""}));
  EXPECT_EQ(book[2].status, BrokerStatus::rejected);
  EXPECT_EQ(book[2].message, "RMS:Margin exceeds");
  EXPECT_EQ(book[2].side, std::nullopt);  // no transaction type: no side guessed
  EXPECT_EQ(book[3].status, BrokerStatus::pending);
  EXPECT_EQ(book[3].side, Side::buy);
  EXPECT_EQ(book[4].broker_order_id, "24122600009");  // inside "packet"
  EXPECT_EQ(book[4].status, BrokerStatus::complete);
  EXPECT_EQ(book[4].qty, 10);
}

TEST_F(MStockTest, AFailedBookReadIsNoEmptyBook) {
  struct Case {
    Response resp;
    std::string want;
  };
  const Case cases[] = {
      {reply(200, {{"status", false}, {"message", "No access"}}), "m.Stock: order book could not be read (HTTP 200): No access"},
      {reply(201, ok_with(Json::array())), "m.Stock: order book could not be read (HTTP 201): SUCCESS"},
      {reply(200, {{"status", "False"}, {"message", "Invalid Token"}}),
       "m.Stock: order book refused (session expired): log in again"},
      {reply_text(200, "<html>down</html>"), "m.Stock: order book could not be read (HTTP 200): <html>down</html>"},
      {reply(200, ok_with(Json::array({{{"orderid", "1"}, {"quantity", "ten"}}}))),
       "m.Stock: order book could not be read (\"quantity\" is not a whole number: ten)"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal([&] { ms.parse_order_book(c.resp); }), c.want);
  EXPECT_EQ(refusal([&] { ms.parse_positions(reply(200, {{"status", false}})); }),
            R"(m.Stock: positions could not be read (HTTP 200): {"status":false})");
  // A success whose data is no list, or that holds no order, is empty.
  EXPECT_TRUE(ms.parse_order_book(reply(200, ok_with({{"orderid", "1"}}))).empty());
  EXPECT_TRUE(ms.parse_order_book(reply(200, ok_with(nullptr))).empty());
  EXPECT_TRUE(ms.parse_order_book(reply(200, ok_with(Json::array({{{"orderid", 0}}, "row", {{"packet", {{"x", 1}}}}})))).empty());
  EXPECT_TRUE(ms.parse_positions(reply(200, Json::array({ok_with(Json::array())}))).empty());
}

TEST_F(MStockTest, PositionsTakeTheSideOfTheirNetQuantity) {
  const Json rows = Json::array(
      {{{"tradingsymbol", "NIFTY24DEC24000CE"}, {"netqty", "50"}, {"buyavgprice", "101.5"}, {"sellavgprice", "99"},
        {"producttype", "CARRYFORWARD"}, {"symboltoken", "43210"}, {"exchange", "NFO"}, {"pnl", "10"}},
       {{"packet", {{"symbolname", "BANKNIFTY"}, {"netqty", -50}, {"buyavgprice", "1"}, {"sellavgprice", "12.5"}}}},
       {{"tradingsymbol", "X"}, {"netqty", "0"}, {"buyavgprice", "5"}, {"buyqty", "9"}},
       {{"tradingsymbol", "Y"}, {"buyqty", "100"}, {"cfbuyqty", 25}, {"sellqty", "50"}, {"cfsellqty", ""},
        {"buyavgprice", "0"}}});
  const std::vector<Position> got = ms.parse_positions(reply(200, ok_with(rows)));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (Position{"NIFTY24DEC24000CE", 50, Decimal("101.5"), "CARRYFORWARD", "43210", std::nullopt, "NFO"}));
  EXPECT_EQ(got[1], (Position{"BANKNIFTY", -50, Decimal("12.5"), "", std::nullopt, std::nullopt, ""}));
  EXPECT_EQ(got[2], (Position{"X", 0, std::nullopt, "", std::nullopt, std::nullopt, ""}));
  EXPECT_EQ(got[3], (Position{"Y", 75, std::nullopt, "", std::nullopt, std::nullopt, ""}));
}

TEST_F(MStockTest, FundsReadTheFirstRowsAvailableBalance) {
  struct Case {
    Json data;
    std::optional<Decimal> want;
  };
  const Case cases[] = {
      {Json::array({{{"AVAILABLE_BALANCE", "12345.50"}}, {{"AVAILABLE_BALANCE", "1"}}}), Decimal("12345.50")},
      {Json::array({{{"AVAILABLE_BALANCE", 12345.5}}}), Decimal("12345.5")},
      {Json::array(), std::nullopt},
      {nullptr, std::nullopt},
      {{{"AVAILABLE_BALANCE", "1"}}, std::nullopt},
      {Json::array({"1", {{"AVAILABLE_BALANCE", "1"}}}), std::nullopt},
  };
  for (const Case& c : cases) {
    Funds f = ms.parse_margin(reply(200, ok_with(c.data)));
    EXPECT_EQ(f.available, c.want) << c.data;
    EXPECT_EQ(f.used, std::nullopt);
  }
  EXPECT_EQ(refusal([&] { ms.parse_margin(reply(200, {{"status", "failed"}, {"message", "Try later"}})); }),
            "m.Stock funds check failed: Try later");
}

// ---------------------------------------------------------------- stream

TEST_F(MStockTest, StreamCarriesTheEncodedTokenAndMasksEveryForm) {
  Account a = acct;
  a.creds.set("access_token", "ab+c/d=");
  const std::optional<StreamSpec> spec = ms.stream_spec(a);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->url, "wss://ws.mstock.trade?ACCESS_TOKEN=ab%2Bc%2Fd%3D&API_KEY=key-1");
  EXPECT_EQ(spec->on_open, (std::vector<std::string>{"LOGIN:ab+c/d="}));
  EXPECT_EQ(spec->secrets, (std::vector<std::string>{"ab+c/d=", "key-1", "ab%2Bc%2Fd%3D"}));
  EXPECT_EQ(spec->ping_text, std::nullopt);
  EXPECT_TRUE(spec->headers.empty());

  Account no_token = acct, blank_key = acct;
  no_token.creds.erase("access_token");
  blank_key.creds.set("api_key", "  ");
  EXPECT_EQ(ms.stream_spec(no_token), std::nullopt);
  EXPECT_EQ(ms.stream_spec(blank_key), std::nullopt);

  struct Case {
    StreamMessage msg;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "heartbeat"},
      {std::vector<std::uint8_t>{'{', '}'}, "heartbeat"},
      {std::string(""), "heartbeat"},
      {std::string("LOGIN OK"), "heartbeat"},
      {std::string("{}"), "order"},
      {std::string(R"({"orderid":"1","status":"traded"})"), "order"},
      {std::string("[]"), "other"},
      {std::string("42"), "other"},
      {std::string("null"), "other"},
      {std::string(R"("text")"), "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(ms.stream_event(c.msg), c.want);
}

// ---------------------------------------------------------------- master and symbols

TEST_F(MStockTest, MasterAsJsonListEnvelopeOrCsvGivesTheSameRows) {
  const std::vector<MasterRow> rows = ms.parse_master("", fixture("master.json"));
  const std::vector<MasterRow> want = {
      {"NFO|NIFTY|CE|2024-12-26|24000", "NIFTY24DEC24000CE", "43210", "43210", 75, Decimal("0.05"), 0},
      {"NFO|NIFTY|FUT|2024-12-26|", "NIFTY24DECFUT", "35001", "35001", 75, Decimal("0.1"), 0},
      {"NSE|RELIANCE|EQ||", "RELIANCE-EQ", "2885", "2885", 1, Decimal("0.05"), 0},
      {"BFO|SENSEX|PE|2024-12-05|80050.5", "SENSEX24D0580050.5PE", "8001", "8001", 20, std::nullopt, 0},
      {"NFO|TCS|CE|2024-12-26|0", "TCS24DEC0CE", "55", "55", 0, std::nullopt, 0},
  };
  EXPECT_EQ(rows, want);
  EXPECT_EQ(ms.parse_master("", "\xEF\xBB\xBF {\"status\":true,\"data\":" + fixture("master.json") + "}"), want);
  EXPECT_EQ(ms.parse_master("", fixture("master.csv")), want);
  EXPECT_TRUE(ms.parse_master("", R"({"status":true,"rows":[]})").empty());
  EXPECT_TRUE(ms.parse_master("", R"({"data":{"token":"1"}})").empty());
  EXPECT_EQ(ms.master_urls(), (std::vector<std::string>{API + "/instruments/OpenAPIScripMaster"}));
}

TEST_F(MStockTest, ABrokenMasterRaisesAndSendsNoRows) {
  const std::string row =
      R"({"token":"1","name":"NIFTY24DEC24000CE","symbol":"NIFTY","strike":"24000","expiry":"26DEC2024",)"
      R"("instrumenttype":"OPTIDX","exch_seg":"NFO","lotsize":"seventy"})";
  EXPECT_EQ(refusal([&] { ms.parse_master("", "[" + row + "]"); }),
            "m.Stock: the symbol list has a lot size that is no number: seventy");
  EXPECT_EQ(refusal([&] { ms.parse_master("", "[{\"token\":\"1\",}"); }).rfind("m.Stock: the symbol list could not be read (", 0),
            0u);
  EXPECT_EQ(refusal([&] { ms.parse_master("", "[<html>"); }).rfind("m.Stock: the symbol list could not be read (", 0), 0u);
}

TEST_F(MStockTest, SymbolsComeFromTheMasterOrTheNseRule) {
  const Master master{ce_row};
  EXPECT_EQ(ms.symbol_for(ce, master), ce_row);
  const Instrument mcx{"MCX", "NIFTY", "CE", "2024-12-26", "24000"};
  EXPECT_EQ(refusal([&] { ms.symbol_for(mcx, Master{MasterRow{mcx.key(), "X", "1", "1", 1}}); }),
            "m.Stock: exchange MCX is not supported");
  const Instrument weekly{"NFO", "nifty", "CE", "2024-12-05", "24050.5", 75, "77"};
  EXPECT_EQ(ms.symbol_for(weekly, Master{}),
            (MasterRow{weekly.key(), "NIFTY24D0524050.5CE", "77", "77", 75, std::nullopt, 0}));
  EXPECT_EQ(refusal([&] { ms.symbol_for(Instrument{"NFO", "NIFTY", "PE", "2024-12-05", "24000"}, Master{}); }),
            "NIFTY 2024-12-05 24000 PE is not in m.Stock's symbol list today and the alert has no exchange token");

  struct Case {
    Instrument inst;
    std::string want;
  };
  // The rule's options and futures are the kit's (and Nuvama's table);
  // these are the cases of this broker's own.
  const Case cases[] = {
      {{"NFO", "NIFTY", "PE", "2024-10-03", "25000"}, "NIFTY24O0325000PE"},
      {{"NFO", "NIFTY", "CE", "2024-12-24", "1"}, "NIFTY24D241CE"},
      {{"NFO", "NIFTY", "CE", "2024-12-25", "1"}, "NIFTY24DEC1CE"},
      {{"NFO", "NIFTY", "CE", "2024-11-23", "1"}, "NIFTY24N231CE"},
      {{"NFO", "NIFTY", "CE", "2024-11-24", "1"}, "NIFTY24NOV1CE"},
      {{"NSE", "reliance", "EQ"}, "RELIANCE-EQ"},
      {{"BSE", "reliance", "EQ"}, "RELIANCE"},
      {{"NFO", "NIFTY", "CE"}, "NIFTY"},
  };
  for (const Case& c : cases) EXPECT_EQ(mstock::trading_symbol(c.inst), c.want) << c.inst;
}

}  // namespace test_mstock
}  // namespace executor::brokers
