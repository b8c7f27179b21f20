// The Alice Blue driver without I/O: every request against its golden wire
// form, the readers against the replies the broker sends and the broken ones
// they must survive, the order stream's description and the contract files.
#include "executor/brokers/aliceblue/aliceblue.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "executor/brokers/kit/crypto.h"
#include "executor/brokers/registry.h"
#include "executor/core/util.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/support.h"

namespace executor::brokers {
namespace test_aliceblue {

using test::GoldenRequest;
using test::matches_golden;

const std::string SESSION_MISSING = "Alice Blue: log in first (today's session is missing)";
const Headers AUTH = {{"Authorization", "Bearer sess-1"}};
const Headers JSON_AUTH = {{"Content-Type", "application/json"}, {"Authorization", "Bearer sess-1"}};
const std::string API_BASE = "https://a3.aliceblueonline.com/open-api/od/v1";

std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/brokers/aliceblue/fixtures" / name);
}

const auto reply = test::json_reply;
using test::reply_text;
using test::refusal;


class AliceBlueTest : public ::testing::Test {
 protected:
  AliceBlue ab;
  boost::asio::io_context io;
  Account acct{"A1", "aliceblue", "AB123",
               {{"api_key", " app-1 "}, {"api_secret", " sec ret "}, {"access_token", "sess-1"}}};
  Account no_session{"A1", "aliceblue", "AB123", {{"api_key", "app-1"}, {"api_secret", "sec"}}};
  Instrument ce{"NFO", "NIFTY", "CE", "2025-03-27", "22500", 75};
  MasterRow ce_row{"NFO|NIFTY|CE|2025-03-27|22500", "NIFTY25MAR22500CE", "35001", "35001", 75, Decimal("0.05"), 0};

  Order order(Side side = Side::buy, const char* price = "100", const std::string& product = "NRML",
              const std::string& tag = "ent-01 a") const {
    return Order{"ref-1", ce, side, 75, Decimal(price), product, tag};
  }
  // A Send that answers `r` and keeps the requests it was given.
  Send answering(Response r) {
    return [this, r](Request req) -> awaitable<Response> {
      sent.push_back(std::move(req));
      co_return r;
    };
  }
  std::vector<Request> sent;
};

TEST_F(AliceBlueTest, RegisteredWithItsStreamAndNoQuotes) {
  const BrokerDriver* found = DRIVERS.find("aliceblue");
  ASSERT_NE(dynamic_cast<const AliceBlue*>(found), nullptr);
  EXPECT_TRUE(found->has_stream);
  EXPECT_FALSE(found->rules.supports_quote);
  EXPECT_EQ(found->login_kind, "redirect");
  EXPECT_EQ(found->book_min_gap_s, 0.0);
  EXPECT_EQ(ab.quote(acct, {ce_row}), std::nullopt);
}

// ---------------------------------------------------------------- requests

TEST_F(AliceBlueTest, EveryRequestMatchesItsGoldenWireForm) {
  Json callback = {{"authCode", " code-9 "}, {"userId", " AB123 "}};
  struct Case {
    const char* what;
    Request req;
    GoldenRequest want;
  };
  const Case cases[] = {
      // The checksum covers the trimmed user id and code and the secret with
      // its blanks: sha256("AB123" "code-9" " sec ret ").
      {"session",
       *ab.complete_login(acct, callback),
       {"POST",
        API_BASE + "/vendor/getUserDetails",
        {{"Content-Type", "application/json"}},
        R"({"checkSum":"ed793034229fdd3bad5dc31568cd95935366d5443807ccb6f57b964b631f0613"})"}},
      {"profile", *ab.profile(acct), {"GET", API_BASE + "/profile/", JSON_AUTH, ""}},
      {"funds", ab.margin(acct), {"GET", API_BASE + "/limits/", JSON_AUTH, ""}},
      {"place",
       ab.place(acct, order(), ce_row),
       {"POST", API_BASE + "/orders/placeorder", JSON_AUTH,
        R"([{"exchange":"NFO","instrumentId":"35001","transactionType":"BUY","quantity":75,"product":"LONGTERM",)"
        R"("orderComplexity":"REGULAR","orderType":"LIMIT","validity":"DAY","price":"100.0","slTriggerPrice":"0",)"
        R"("disclosedQuantity":0,"orderTag":"ent01a"}])"}},
      {"modify",
       ab.modify(acct, "25032700001", order(), ce_row, 150, Decimal("245.05")),
       {"POST", API_BASE + "/orders/modify", JSON_AUTH,
        R"({"brokerOrderId":"25032700001","quantity":150,"orderType":"LIMIT","slTriggerPrice":"0",)"
        R"("price":"245.05","validity":"DAY","disclosedQuantity":"0"})"}},
      {"cancel",
       ab.cancel(acct, "25032700001", order(), ce_row),
       {"POST", API_BASE + "/orders/cancel", JSON_AUTH, R"({"brokerOrderId":"25032700001"})"}},
      {"order book", ab.order_book(acct), {"GET", API_BASE + "/orders/book", AUTH, ""}},
      {"positions", ab.positions(acct), {"GET", API_BASE + "/positions", AUTH, ""}},
      {"stream token",
       ab.ws_token_request(acct),
       {"GET", "https://ant.aliceblueonline.com/order-notify/ws/createWsToken", AUTH, ""}},
  };
  for (const Case& c : cases) EXPECT_TRUE(matches_golden(c.req, c.want)) << c.what;
  EXPECT_EQ(kit::sha256_hex("AB123code-9 sec ret "), "ed793034229fdd3bad5dc31568cd95935366d5443807ccb6f57b964b631f0613");
}

TEST_F(AliceBlueTest, LoginAddressIsFormEncodedWithTheStateOnlyWhenGiven) {
  EXPECT_EQ(ab.login_url(acct, "https://127.0.0.1:8770/callback/aliceblue"),
            "https://ant.aliceblueonline.com/?appcode=app-1&redirect_uri=https%3A%2F%2F127.0.0.1%3A8770%2Fcallback%2Faliceblue");
  EXPECT_EQ(ab.login_url(acct, "https://x.test/cb?a=b c", "s~1/2"),
            "https://ant.aliceblueonline.com/?appcode=app-1&state=s~1%2F2&redirect_uri=https%3A%2F%2Fx.test%2Fcb%3Fa%3Db+c");
  Account no_key = acct;
  no_key.creds.set("api_key", "  ");
  EXPECT_EQ(refusal([&] { ab.login_url(no_key, "https://x.test/cb"); }), "Alice Blue: add your own app code first");
}

TEST_F(AliceBlueTest, OrderBodiesFollowThePriceSideProductAndTagRules) {
  struct Case {
    Order o;
    std::string side, product, price, tag;
  };
  const Case cases[] = {
      {order(Side::sell, "100.50"), "SELL", "LONGTERM", "100.5", "ent01a"},
      {order(Side::buy, "0.05", "MIS"), "BUY", "INTRADAY", "0.05", "ent01a"},
      {order(Side::buy, "22500", "NRML", "abcdefghij0123456789KLMN"), "BUY", "LONGTERM", "22500.0",
       "abcdefghij0123456789"},
      {order(Side::buy, "1E+2", "NRML", ""), "BUY", "LONGTERM", "100.0", ""},
  };
  for (const Case& c : cases) {
    const Json item = (*ab.place(acct, c.o, ce_row).json)[0];
    EXPECT_EQ(item["transactionType"], c.side);
    EXPECT_EQ(item["product"], c.product);
    EXPECT_EQ(item["price"], c.price);
    EXPECT_EQ(item["orderTag"], c.tag);
    EXPECT_TRUE(item["quantity"].is_number_integer());
  }
  // The exchange token stands in for a missing broker token.
  MasterRow by_token{ce.key(), "NIFTY 2025-03-27 22500 CE", "", "35001"};
  EXPECT_EQ((*ab.place(acct, order(), by_token).json)[0]["instrumentId"], "35001");
}

TEST_F(AliceBlueTest, OrderChecksComeInBodyOrderBeforeTheSession) {
  Order mcx = order();
  mcx.inst = Instrument("MCX", "GOLD", "FUT", "2025-04-04");
  const MasterRow no_id{"NFO|NIFTY|CE|2025-03-27|22500", "", "", ""};
  EXPECT_EQ(refusal([&] { ab.place(no_session, mcx, MasterRow{}); }), "Alice Blue: exchange MCX is not supported");
  EXPECT_EQ(refusal([&] { ab.place(no_session, order(), no_id); }),
            "Alice Blue: no instrument id for NFO|NIFTY|CE|2025-03-27|22500");
  const std::function<void()> calls[] = {
      [&] { ab.place(no_session, order(), ce_row); },
      [&] { ab.modify(no_session, "1", order(), ce_row, 1, Decimal(1)); },
      [&] { ab.cancel(no_session, "1", order(), ce_row); },
      [&] { ab.profile(no_session); },
      [&] { ab.margin(no_session); },
      [&] { ab.order_book(no_session); },
      [&] { ab.positions(no_session); },
  };
  for (const auto& call : calls) EXPECT_EQ(refusal(call), SESSION_MISSING);
}

// ---------------------------------------------------------------- login and account reads

TEST_F(AliceBlueTest, CallbackAndCredentialsAreCheckedInOrder) {
  Account bare{"A1", "aliceblue", "", {}};
  Account secret_only{"A1", "aliceblue", "", {{"api_secret", "s"}}};
  struct Case {
    Json params;
    const Account* a;
    std::string want;
  };
  const Case cases[] = {
      {{{"authCode", "c"}}, &acct, "Alice Blue: no authCode / userId in the redirect, start the login again"},
      {{{"authCode", " "}, {"userId", "u"}}, &acct,
       "Alice Blue: no authCode / userId in the redirect, start the login again"},
      {{{"authcode", "c"}, {"userid", "u"}}, &bare, "Alice Blue: add your API secret first"},
      {{{"authcode", "c"}, {"userid", "u"}}, &secret_only, "Alice Blue: add your own app code first"},
      {{{"authcode", "c"}, {"userid", "u"}}, &acct, "no error"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal([&] { ab.complete_login(*c.a, c.params); }), c.want) << c.params;
}

TEST_F(AliceBlueTest, SessionReplyGivesTheTokenAndClientCodeOrTheBrokersReason) {
  const Json redirect = {{"authCode", "c"}, {"userId", "AB123"}};
  EXPECT_EQ(ab.parse_login(acct, reply(200, {{"stat", "OK"}, {"userSession", "s-1"}, {"clientId", "CL9"}}), redirect),
            (TextMap{{"access_token", "s-1"}, {"client_code", "CL9"}}));
  EXPECT_EQ(ab.parse_login(acct, reply(200, {{"stat", "Ok"}, {"userSession", "s-1"}}), redirect),
            (TextMap{{"access_token", "s-1"}, {"client_code", "AB123"}}));
  EXPECT_EQ(ab.parse_login(acct, reply(200, {{"stat", "ok"}, {"userSession", "s-1"}}), {{"userid", "AB123"}}),
            (TextMap{{"access_token", "s-1"}}));
  struct Case {
    std::optional<Response> resp;
    std::string want;
  };
  const Case cases[] = {
      {reply(200, {{"stat", "Ok"}}), "Alice Blue login failed: no session"},
      {reply(200, {{"stat", "Not_ok"}, {"emsg", "Invalid checksum"}, {"userSession", "s"}}),
       "Alice Blue login failed: Invalid checksum"},
      {reply_text(500, ""), "Alice Blue login failed: HTTP 500"},
      {reply_text(200, "<html>maintenance</html>"), "Alice Blue login failed: <html>maintenance</html>"},
      {std::nullopt, "Alice Blue login failed: no reply"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal([&] { ab.parse_login(acct, c.resp, redirect); }), c.want);
}

TEST_F(AliceBlueTest, ProfileAndFundsReadTheFirstResultRecord) {
  Json record = {{"clientId", "AB123"}, {"clientName", "A Trader"}, {"emailAddr", "a@x.in"}};
  EXPECT_EQ(ab.parse_profile(reply(200, {{"status", "Ok"}, {"result", Json::array({record})}})),
            (TextMap{{"client_code", "AB123"}, {"name", "A Trader"}, {"email", "a@x.in"}}));
  EXPECT_EQ(ab.parse_profile(reply(200, {{"result", {{"accountId", 42}, {"clientName", nullptr}}}})),
            (TextMap{{"client_code", "42"}, {"name", ""}}));
  EXPECT_EQ(refusal([&] { ab.parse_profile(reply(200, {{"status", "Ok"}, {"result", Json::array()}})); }),
            R"(Alice Blue profile check failed: {"status":"Ok","result":[]})");
  EXPECT_EQ(refusal([&] { ab.parse_profile(reply(200, {{"stat", "Not_ok"}, {"emsg", "x"}, {"result", record}})); }),
            "Alice Blue profile check failed: x");
  // The profile without a client code takes the session's, else the account's.
  Account plain = acct;
  TextMap p = test::run(io, ab.fetch_profile(plain, answering(reply(200, {{"result", {{"clientName", "N"}}}}))));
  EXPECT_EQ(p.get("client_code"), "AB123");
  plain.creds.set("client_code", "SESS1");
  p = test::run(io, ab.fetch_profile(plain, answering(reply(200, {{"result", {{"clientName", "N"}}}}))));
  EXPECT_EQ(p.get("client_code"), "SESS1");

  EXPECT_EQ(ab.parse_margin(reply(200, {{"result", Json::array({{{"tradingLimit", "1500.25"}}})}})).available,
            Decimal("1500.25"));
  EXPECT_EQ(ab.parse_margin(reply(200, {{"result", {{"other", 1}}}})).available, std::nullopt);
  EXPECT_EQ(refusal([&] { ab.parse_margin(reply(201, {{"result", {{"tradingLimit", 1}}}})); }),
            R"(Alice Blue funds check failed: {"result":{"tradingLimit":1}})");
}

// ---------------------------------------------------------------- acknowledgements

TEST_F(AliceBlueTest, AcknowledgementsNeedStatusOkAndForAPlacementAnOrderId) {
  const Json with_id = {{"status", "Ok"}, {"result", Json::array({{{"brokerOrderId", 25032700001LL}}})}};
  const Json without_id = {{"status", "Ok"}, {"result", Json::array()}};
  struct Case {
    const char* what;
    Response resp;
    OrderAck place, change;
  };
  const OrderAck ok_id{true, "25032700001", "", false};
  const Case cases[] = {
      {"201 with a numeric id", reply(201, with_id), ok_id, ok_id},
      {"accepted without id", reply(200, without_id), {false, std::nullopt, R"({"status":"Ok","result":[]})", false},
       {true, std::nullopt, "", false}},
      {"status in capitals", reply(200, {{"status", "OK"}, {"message", "m"}, {"result", with_id["result"]}}),
       {false, std::nullopt, "m", false}, {false, std::nullopt, "m", false}},
      {"rejection reason", reply(200, {{"status", "Not_Ok"}, {"result", {{"rejectionReason", "RMS: margin"}}}}),
       {false, std::nullopt, "RMS: margin", false}, {false, std::nullopt, "RMS: margin", false}},
      {"server failure", reply_text(503, ""), {false, std::nullopt, "HTTP 503", false},
       {false, std::nullopt, "HTTP 503", false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ab.parse_place(c.resp), c.place) << c.what;
    EXPECT_EQ(ab.parse_modify(c.resp), c.change) << c.what;
    EXPECT_EQ(ab.parse_cancel(c.resp), c.change) << c.what;
  }
}

// A placement the broker accepted without naming the order may be live: it
// is lost (found later by its tag), never refused and sent again.
TEST_F(AliceBlueTest, PlacementAcceptedWithoutAnIdIsLostAndAServerFailureToo) {
  OrderAck placed = test::run(io, ab.fetch_place(acct, order(), ce_row,
                                                 answering(reply(200, {{"status", "Ok"}, {"result", Json::array()}}))));
  EXPECT_EQ(placed, (OrderAck{false, std::nullopt, "Alice Blue: the order was accepted without an order id", true}));
  placed = test::run(io, ab.fetch_place(acct, order(), ce_row, answering(reply_text(503, ""))));
  EXPECT_EQ(placed, (OrderAck{false, std::nullopt, "HTTP 503", true}));
  placed = test::run(io, ab.fetch_place(acct, order(), ce_row,
                                        answering(reply(200, {{"status", "Not_ok"}, {"emsg", "Insufficient"}}))));
  EXPECT_EQ(placed, (OrderAck{false, std::nullopt, "Insufficient", false}));
  OrderAck modified = test::run(io, ab.fetch_modify(acct, "1", order(), ce_row, 1, Decimal(1), answering(reply_text(503, ""))));
  EXPECT_FALSE(modified.lost);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].url, API_BASE + "/orders/placeorder");
}

// ---------------------------------------------------------------- book and positions

TEST_F(AliceBlueTest, OrderBookRowsBecomeOrderStates) {
  Json rows = Json::array(
      {{{"brokerOrderId", "25032700001"}, {"orderStatus", " Complete "}, {"quantity", "75.0"}, {"filledQuantity", 75},
        {"averageTradedPrice", "101.25"}, {"price", "101.5"}, {"transactionType", "buy"}, {"orderTag", "ent01"},
        {"tradingSymbol", "NIFTY25MAR22500CE"}, {"instrumentId", 35001}, {"rejectionReason", "ignored"}},
       {{"brokerOrderId", 25032700002LL}, {"orderStatus", "REJECTED"}, {"quantity", 2.0}, {"averageTradedPrice", "0.00"},
        {"price", 0}, {"transactionType", "SELL"}, {"tradingSymbol", ""}, {"formattedInstrumentName", "NIFTY 27MAR 22500 CE"},
        {"instrumentId", "0"}, {"rejectionReason", "RMS: margin"}},
       {{"brokerOrderId", "3"}, {"orderStatus", "canceled"}, {"transactionType", "B"}, {"instrumentId", ""}}});
  auto book = ab.parse_order_book(reply(200, {{"status", "Ok"}, {"result", rows}}));
  ASSERT_EQ(book.size(), 3u);
  OrderState first{"25032700001", BrokerStatus::complete, 75, 75, Decimal("101.25"), Decimal("101.5"), Side::buy,
                   "ent01", "NIFTY25MAR22500CE", "35001", "", "", ""};
  EXPECT_EQ(book[0], first);
  EXPECT_EQ(book[1].broker_order_id, "25032700002");
  EXPECT_EQ(book[1].status, BrokerStatus::rejected);
  EXPECT_EQ(book[1].qty, 2);
  EXPECT_EQ(book[1].avg_price, std::nullopt);
  EXPECT_EQ(book[1].price, Decimal(0));
  EXPECT_EQ(book[1].side, Side::sell);
  EXPECT_EQ(book[1].symbol, "NIFTY 27MAR 22500 CE");
  EXPECT_EQ(book[1].exch_token, "0");
  EXPECT_EQ(book[1].message, "RMS: margin");
  // An unknown side word is not guessed; the row still tells its state.
  EXPECT_EQ(book[2].status, BrokerStatus::cancelled);
  EXPECT_EQ(book[2].side, std::nullopt);
  EXPECT_EQ(book[2].exch_token, std::nullopt);
  EXPECT_EQ(book[2].message, "");
  Json cut = rows;
  cut[1]["quantity"] = -2.5;
  EXPECT_EQ(refusal([&] { ab.parse_order_book(reply(200, {{"status", "Ok"}, {"result", cut}})); }),
            "Alice Blue: \"quantity\" is not a whole number: -2.5")
      << "a quantity with a fraction is never cut";
  cut[1]["quantity"] = -2.0;
  EXPECT_EQ(refusal([&] { ab.parse_order_book(reply(200, {{"status", "Ok"}, {"result", cut}})); }),
            "Alice Blue: \"quantity\" is a negative quantity: -2");
}

TEST_F(AliceBlueTest, StatusWordsMapThroughTheTable) {
  const std::pair<Json, BrokerStatus> cases[] = {
      {"trigger pending", BrokerStatus::open}, {"TRIGGER_PENDING", BrokerStatus::open},
      {"CANCELED", BrokerStatus::cancelled},   {"modack", BrokerStatus::pending},
      {"validation", BrokerStatus::pending},   {"", BrokerStatus::pending},
      {nullptr, BrokerStatus::pending},        {" Complete ", BrokerStatus::complete},
  };
  for (const auto& [word, want] : cases) {
    Json row = {{"brokerOrderId", "1"}, {"orderStatus", word}, {"transactionType", "BUY"}};
    EXPECT_EQ(ab.parse_order_book(reply(200, Json::array({row})))[0].status, want) << word;
  }
}

TEST_F(AliceBlueTest, BookRepliesThatAreNoBookRaiseInsteadOfReadingEmpty) {
  struct Case {
    Response resp;
    std::string want;
  };
  const Case cases[] = {
      {reply_text(200, "<html><body>Service Unavailable</body></html>"),
       "Alice Blue: order book could not be read (HTTP 200)"},
      {reply_text(200, ""), "Alice Blue: order book could not be read (HTTP 200)"},
      {reply(200, "null"), "Alice Blue: order book could not be read (HTTP 200)"},
      {reply(200, {{"status", "Ok"}, {"result", {{"brokerOrderId", "1"}}}}),
       "Alice Blue: order book could not be read (HTTP 200)"},
      {reply(200, {{"status", "Ok"}, {"result", "No data"}}), "Alice Blue: order book could not be read (HTTP 200)"},
      {reply(200, {{"status", "Not_ok"}, {"emsg", "No orders found"}}), "Alice Blue: No orders found"},
      {reply(202, {{"status", "Ok"}, {"result", Json::array()}}), R"(Alice Blue: {"status":"Ok","result":[]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal([&] { ab.parse_order_book(c.resp); }), c.want) << c.resp.text;
  EXPECT_EQ(refusal([&] { ab.parse_positions(reply(200, {{"result", 5}})); }),
            "Alice Blue: positions could not be read (HTTP 200)");
  // Empty books, told as the broker tells them.
  for (const Json& b : {Json{{"status", "Ok"}, {"result", Json::array()}}, Json{{"status", "Ok"}},
                        Json{{"status", "Ok"}, {"result", nullptr}}, Json{{"stat", "Not_ok"}}, Json::array()})
    EXPECT_TRUE(ab.parse_order_book(reply(200, b)).empty()) << b;
}

TEST_F(AliceBlueTest, PositionsCountCarriedQuantitiesAtTheOvernightPrice) {
  struct Case {
    Json row;
    std::int64_t net;
    std::optional<Decimal> avg;
  };
  const Case cases[] = {
      {{{"overnightQuantity", 50}, {"overnightPrice", "100"}, {"dayBuyQuantity", 25}, {"dayBuyValue", "2600"}},
       75, Decimal(7600) / Decimal(75)},
      {{{"overnightQuantity", -50}, {"overnightPrice", 100}, {"dayBuyQuantity", 50}, {"dayBuyValue", 5200}}, 0,
       std::nullopt},
      {{{"overnightQuantity", "-50"}, {"overnightPrice", "100"}}, -50, Decimal(100)},
      {{{"daySellQuantity", 75}, {"daySellValue", "7500"}}, -75, Decimal(100)},
  };
  for (const Case& c : cases) {
    auto p = ab.parse_positions(reply(200, {{"status", "Ok"}, {"result", Json::array({c.row})}}));
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].net_qty, c.net) << c.row;
    EXPECT_EQ(p[0].avg_price, c.avg) << c.row;
  }
  Json row = {{"tradingSymbol", "NIFTY25MARFUT"}, {"product", "LONGTERM"}, {"instrumentId", 35010},
              {"exchange", "NFO"},                {"pnl", 0}};
  auto p = ab.parse_positions(reply(200, Json::array({row})))[0];
  EXPECT_EQ(p, (Position{"NIFTY25MARFUT", 0, std::nullopt, "LONGTERM", "35010", Decimal(0), "NFO"}));
  for (const Json& pnl : {Json(nullptr), Json("")}) {
    row["pnl"] = pnl;
    EXPECT_EQ(ab.parse_positions(reply(200, Json::array({row})))[0].pnl, std::nullopt);
  }
}

// ---------------------------------------------------------------- order stream

TEST_F(AliceBlueTest, StreamTokenCallGivesTheOpeningAndHeartbeatFrames) {
  Json ok = {{"stat", "Ok"}, {"result", Json::array({{{"orderToken", "ot-1"}}})}};
  auto spec = test::run(io, ab.fetch_stream_spec(acct, answering(reply(200, ok))));
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->url, "wss://ant.aliceblueonline.com/order-notify/websocket");
  EXPECT_EQ(spec->on_open, std::vector<std::string>{R"({"orderToken": "ot-1", "userId": "AB123"})"});
  EXPECT_EQ(spec->ping_text, R"({"heartbeat": "h", "userId": "AB123"})");
  EXPECT_EQ(spec->ping_every, 30.0);
  EXPECT_EQ(spec->secrets, (std::vector<std::string>{"sess-1", "ot-1"}));
  EXPECT_TRUE(spec->headers.empty());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], ab.ws_token_request(acct));

  // The client id may come from the session; nothing is asked without a
  // token or a client id.
  Account from_session = acct;
  from_session.client_code = "";
  from_session.creds.set("client_code", " CL9 ");
  spec = test::run(io, ab.fetch_stream_spec(from_session, answering(reply(200, ok))));
  EXPECT_EQ(spec->on_open[0], R"({"orderToken": "ot-1", "userId": "CL9"})");
  Account nameless = acct;
  nameless.client_code = "";
  EXPECT_EQ(test::run(io, ab.fetch_stream_spec(nameless, answering(reply(200, ok)))), std::nullopt);
  EXPECT_EQ(test::run(io, ab.fetch_stream_spec(no_session, answering(reply(200, ok)))), std::nullopt);
  EXPECT_EQ(sent.size(), 2u);
}

TEST_F(AliceBlueTest, StreamTokenRepliesAndFrames) {
  const std::string failed = "Alice Blue: could not open the order-update stream (";
  struct Case {
    Response resp;
    std::string want;
  };
  const Case cases[] = {
      {reply(200, {{"status", "OK"}, {"result", {{"orderToken", 77}}}}), "77"},
      {reply(200, {{"status", "Ok"}, {"result", Json::array()}}), failed + R"({"status":"Ok","result":[]}))"},
      {reply(200, {{"result", {{"orderToken", "t"}}}}), failed + R"({"result":{"orderToken":"t"}}))"},
      {reply(403, {{"stat", "Ok"}, {"result", {{"orderToken", "t"}}}}), "Alice Blue: the session has expired, log in again"},
      {reply_text(500, ""), failed + "HTTP 500)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refusal([&] { throw BrokerError(ab.parse_ws_token(c.resp)); }), c.want);

  using Bytes = std::vector<std::uint8_t>;
  const std::pair<StreamMessage, std::string> frames[] = {
      {std::string(R"({"NorenOrdNo":"25032700001","Status":"COMPLETE"})"), "order"},
      {std::string(R"({"norenordno":"1"})"), "order"},
      {Bytes{'{', '"', 'N', 'O', 'R', 'E', 'N', 'O', 'R', 'D', 'N', 'O', '"', '}'}, "order"},
      {std::string(""), "heartbeat"},
      {Bytes{0xff, 0xfe, 0x00}, "heartbeat"},
      {std::string(R"({"heartbeat":"h"})"), "heartbeat"},
      {std::string("not json"), "heartbeat"},
      {std::nullopt, "heartbeat"},
  };
  for (const auto& [frame, want] : frames) EXPECT_EQ(ab.stream_event(frame), want);
}

// ---------------------------------------------------------------- contract files

TEST_F(AliceBlueTest, ContractFilesGiveTheNfoAndBfoContracts) {
  EXPECT_EQ(ab.master_urls(),
            (std::vector<std::string>{"https://v2api.aliceblueonline.com/restpy/static/contract_master/V2/NFO.csv",
                                      "https://v2api.aliceblueonline.com/restpy/static/contract_master/V2/BFO.csv"}));
  const std::vector<MasterRow> nfo = ab.parse_master("", fixture("NFO.csv"));
  const std::vector<MasterRow> want = {
      {"NFO|NIFTY|CE|2025-03-27|22500", "NIFTY25MAR22500CE", "35001", "35001", 75, Decimal("0.05"), 0},
      {"NFO|NIFTY|PE|2025-03-27|22500.5", "NIFTY25MAR22500.5PE", "35002", "35002", 75, Decimal("0.05"), 0},
      {"NFO|RELIANCE|FUT|2025-03-27|", "RELIANCE25MARFUT", "35004", "35004", 250, std::nullopt, 0},
      {"NFO|MIDCPNIFTY|FUT|2025-03-27|", "MIDCPNIFTY", "35009", "35009", 120, std::nullopt, 0},
  };
  EXPECT_EQ(nfo, want);
  const std::vector<MasterRow> bfo = ab.parse_master("", fixture("BFO.csv"));
  ASSERT_EQ(bfo.size(), 2u);
  EXPECT_EQ(bfo[0].inst_key, "BFO|SENSEX|PE|2025-01-28|80000");
  EXPECT_EQ(bfo[1], (MasterRow{"BFO|SENSEX|FUT|2025-01-28|", "SENSEX25JANFUT", "833700", "833700", 20, std::nullopt, 0}));
  // BSE's file may name its kinds by short codes: they read as the long names;
  // an unknown code is passed over.
  const std::string header = fixture("BFO.csv").substr(0, fixture("BFO.csv").find('\n') + 1);
  const std::vector<MasterRow> coded = ab.parse_master(
      "", header + "BFO,bse_fo,SENSEX,833801,IO,CE,81000.0,SENSEX,,SENSEX2512881000CE,2025-01-28,20,0.05\n"
                   "BFO,bse_fo,BSE,833802,SF,,,BSE,,BSE25JANFUT,2025-01-28,375,0.05\n"
                   "BFO,bse_fo,BSE,833803,XX,,,BSE,,BSE25JANXX,2025-01-28,375,0.05\n");
  ASSERT_EQ(coded.size(), 2u);
  EXPECT_EQ(coded[0].inst_key, "BFO|SENSEX|CE|2025-01-28|81000");
  EXPECT_EQ(coded[1], (MasterRow{"BFO|BSE|FUT|2025-01-28|", "BSE25JANFUT", "833802", "833802", 375, Decimal("0.05"), 0}));
  // Not a contract file at all: no rows, no failure.
  EXPECT_TRUE(ab.parse_master("", "<html>404</html>").empty());
  EXPECT_TRUE(ab.parse_master("", "").empty());
}

TEST(AliceBlueExpiry, ReadsEveryLayoutAndUnixTimesAsIndiaDates) {
  const std::pair<const char*, const char*> cases[] = {
      {"2025-03-27", "2025-03-27"},        {"27-03-2025", "2025-03-27"},    {"27-Mar-2025", "2025-03-27"},
      {"27MAR2025", "2025-03-27"},         {"27mar2025", "2025-03-27"},     {"2025-03-27 14:30:00", "2025-03-27"},
      {"27/03/2025", "2025-03-27"},        {" 1743085800 ", "2025-03-27"},  {"1743085800000", "2025-03-27"},
      {"1743100199", "2025-03-27"},        {"1743100200", "2025-03-28"},    {"1743100199999", "2025-03-27"},
      {"1738002600", "2025-01-28"},        {"1738002599", "2025-01-27"},    {"27032025", ""},
      {"2025-03-27T00:00:00", ""},         {"", ""},                        {"99999999999999999999999", ""},
      {"31-02-2025", ""},                  {"1e10", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(aliceblue::_expiry(in), want) << in;
  // 10^11 itself still counts seconds: a date far ahead, not 1973.
  EXPECT_EQ(aliceblue::_expiry("100000000000"), "5138-11-16");
  EXPECT_EQ(aliceblue::_expiry("100000000001"), "1973-03-03");
}

}  // namespace test_aliceblue
}  // namespace executor::brokers
