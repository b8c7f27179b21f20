// The Dhan driver without I/O: every request against its golden wire form,
// the login branches and their sentences, and every parser against the
// broker's published replies and the broken replies it must survive.
#include "executor/brokers/dhan/dhan.h"

#include <gtest/gtest.h>

#include "executor/brokers/registry.h"
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "executor/core/wire.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/support.h"

namespace executor::brokers {
namespace test_dhan {

using namespace dhan;
using test::GoldenRequest;
using test::refusal;
using test::reply_text;
using test::matches_golden;

const std::string NO_SESSION = "Dhan: log in first (paste today's access token)";
const std::string NO_CLIENT = "Dhan: add your Dhan client id as the account's client code";
const Headers JSON_AUTH = {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"access-token", "at-1"}};

std::string fixture_text(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/brokers/dhan/fixtures" / name);
}
Json sample(const std::string& name) { return loads(fixture_text(name)); }

Response reply(int status, Json body) { return Response{status, std::move(body), "", {}}; }

std::optional<Decimal> d(const char* text) { return text ? std::optional(Decimal(text)) : std::nullopt; }

// A Send that answers with `replies` in turn (then an empty reply) and keeps
// what it was sent.
struct Script {
  std::vector<Request> sent;
  std::vector<Response> replies;
  Send send() {
    return [this](Request r) -> awaitable<Response> {
      sent.push_back(std::move(r));
      Response out = replies.empty() ? Response{} : replies.front();
      if (!replies.empty()) replies.erase(replies.begin());
      co_return out;
    };
  }
};

class DhanTest : public ::testing::Test {
 protected:
  Dhan dh;
  boost::asio::io_context io;
  Account acct{"D1", "dhan", "1000000001", {{"access_token", "at-1"}, {"client_id", "1000000001"}}};
  Instrument ce{"NFO", "NIFTY", "CE", "2025-01-30", "23500", 75};
  MasterRow ce_row{"NFO|NIFTY|CE|2025-01-30|23500", "NIFTY-Jan2025-23500-CE", "35001", "35001", 75, d("0.05"), 0};

  Order order(const char* price = "101.05", const std::string& product = "NRML",
              const std::string& tag = "ent-0001A") const {
    return Order{"ref-1", ce, Side::buy, 75, Decimal(price), product, tag};
  }
  TextMap login(const Account& a, const Json& params, Script& s) { return test::run(io, dh.login(a, params, s.send())); }
};

// ---------------------------------------------------------------- identity

TEST_F(DhanTest, RegisteredWithItsMethodsRulesAndStream) {
  const BrokerDriver* found = DRIVERS.find("dhan");
  ASSERT_NE(dynamic_cast<const Dhan*>(found), nullptr);
  EXPECT_TRUE(found->has_stream);
  EXPECT_EQ(found->rules.tag_max, 25);
  std::vector<std::string> ids;
  for (const LoginMethod& m : found->login_methods) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"totp_auto", "totp_code", "api_key", "token"}));
  EXPECT_TRUE(found->login_methods[0].auto_);
  EXPECT_EQ(found->login_methods[0].fields, (std::vector<std::string>{"pin", "totp_secret"}));
  EXPECT_EQ(found->login_methods[3].inputs, (std::vector<std::string>{"access_token"}));
  EXPECT_EQ(found->token_from_exchange, "{token}");
  // The token method withholds every saved secret from the login.
  TextMap creds{{"login_method", "token"}, {"pin", "1234"}, {"totp_secret", "S"}, {"app_id", "a"},
                {"app_secret", "s"}, {"access_token", "old"}};
  EXPECT_EQ(found->login_creds(creds), (TextMap{{"login_method", "token"}, {"access_token", "old"}}));
}

// ---------------------------------------------------------------- requests

TEST_F(DhanTest, EveryRequestMatchesItsGoldenWireForm) {
  const Headers quote_headers = {{"Content-Type", "application/json"},
                                 {"Accept", "application/json"},
                                 {"access-token", "at-1"},
                                 {"client-id", "1000000001"}};
  Account app = acct;
  app.creds.set("app_id", " key-1 ");
  app.creds.set("app_secret", " sec ret ");
  MasterRow bfo{"BFO|SENSEX|PE|2025-01-28|80000", "SENSEX-Jan2025-80000-PE", "833616", "833616", 20};
  struct Case {
    const char* what;
    Request req;
    GoldenRequest want;
  };
  const Case cases[] = {
      {"token check",
       *dh.complete_login(acct, Json{{"access_token", " pasted "}}),
       {"GET",
        "https://api.dhan.co/v2/profile",
        {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"access-token", "pasted"}},
        ""}},
      {"totp login",
       dh.totp_login(Account{"D1", "dhan", "1000000001", {{"pin", " 4321 "}}}, Json{{"totp", "123 456"}}),
       {"POST",
        "https://auth.dhan.co/app/generateAccessToken?dhanClientId=1000000001&pin=4321&totp=123456",
        {{"Accept", "application/json"}},
        ""}},
      {"consent start",
       dh.generate_consent(app),
       {"POST",
        "https://auth.dhan.co/app/generate-consent?client_id=1000000001",
        {{"app_id", "key-1"}, {"app_secret", " sec ret "}},
        ""}},
      {"consent finish",
       dh.consume_consent(app, "tok-9"),
       {"GET",
        "https://auth.dhan.co/app/consumeApp-consent?tokenId=tok-9",
        {{"Accept", "application/json"}, {"app_id", "key-1"}, {"app_secret", " sec ret "}},
        ""}},
      {"profile", *dh.profile(acct), {"GET", "https://api.dhan.co/v2/profile", JSON_AUTH, ""}},
      {"funds", dh.margin(acct), {"GET", "https://api.dhan.co/v2/fundlimit", JSON_AUTH, ""}},
      {"place",
       dh.place(acct, order(), ce_row),
       {"POST", "https://api.dhan.co/v2/orders", JSON_AUTH,
        R"({"dhanClientId":"1000000001","correlationId":"ent0001A","transactionType":"BUY",)"
        R"("exchangeSegment":"NSE_FNO","productType":"MARGIN","orderType":"LIMIT","validity":"DAY",)"
        R"("securityId":"35001","quantity":75,"disclosedQuantity":0,"price":101.05,"triggerPrice":0.0,)"
        R"("afterMarketOrder":false,"amoTime":"OPEN"})"}},
      {"modify",
       dh.modify(acct, "112111182198", order(), ce_row, 150, Decimal("100")),
       {"PUT", "https://api.dhan.co/v2/orders/112111182198", JSON_AUTH,
        R"({"dhanClientId":"1000000001","orderId":"112111182198","orderType":"LIMIT","quantity":150,)"
        R"("price":100.0,"disclosedQuantity":0,"triggerPrice":0.0,"validity":"DAY"})"}},
      {"cancel",
       dh.cancel(acct, "112111182198", order(), ce_row),
       {"DELETE", "https://api.dhan.co/v2/orders/112111182198", JSON_AUTH, ""}},
      {"order book", dh.order_book(acct), {"GET", "https://api.dhan.co/v2/orders", JSON_AUTH, ""}},
      {"positions", dh.positions(acct), {"GET", "https://api.dhan.co/v2/positions", JSON_AUTH, ""}},
      {"quote",
       *dh.quote(acct, {ce_row, bfo, MasterRow{"NFO|NIFTY|PE|2025-01-30|23500", "P", "", "35002"}}),
       {"POST", "https://api.dhan.co/v2/marketfeed/quote", quote_headers,
        R"({"NSE_FNO":[35001,35002],"BSE_FNO":[833616]})"}},
  };
  for (const Case& c : cases) EXPECT_TRUE(matches_golden(c.req, c.want)) << c.what;
}

TEST_F(DhanTest, OrderBodiesFollowProductTagAndPriceRules) {
  struct Case {
    Order o;
    const char* product;
    const char* tag;
    double price;
  };
  Order eq = order("250", "NRML", "a-b");
  eq.inst = Instrument("NSE", "HDFCBANK", "EQ");
  const Case cases[] = {
      {order("101.05", "MIS"), "INTRADAY", "ent0001A", 101.05},
      {eq, "CNC", "ab", 250.0},
      {order("0", "NRML", "abcdefghijklmnopqrstuvwxyz0123"), "MARGIN", "abcdefghijklmnopqrstuvwxy", 0.0},
      {order("1", "NRML", "-_/."), "MARGIN", "", 1.0},
  };
  for (const Case& c : cases) {
    Json b = *dh.place(acct, c.o, ce_row).json;
    EXPECT_EQ(b["productType"], c.product);
    EXPECT_EQ(b["correlationId"], c.tag);
    EXPECT_EQ(b["price"].get<double>(), c.price);
    EXPECT_TRUE(b["price"].is_number_float());
  }
  // A price that is no number is refused, never sent as another.
  EXPECT_EQ(refusal([&] { dh.place(acct, order("NaN"), ce_row); }), "Dhan: the price NaN is not a number");
  EXPECT_NE(executor::wire(dh.place(acct, order("100"), ce_row)).body.find(R"("price":100.0,)"), std::string::npos);
}

TEST_F(DhanTest, OrderIdsGoIntoThePathAsOneSegment) {
  for (const auto& [id, path] : {std::pair{"a/../../fundlimit", "a%2F..%2F..%2Ffundlimit"},
                                 std::pair{"1?x=1#f", "1%3Fx%3D1%23f"}}) {
    const std::string want = "https://api.dhan.co/v2/orders/" + std::string(path);
    EXPECT_EQ(dh.cancel(acct, id, order(), ce_row).url, want);
    EXPECT_EQ(dh.modify(acct, id, order(), ce_row, 1, Decimal(1)).url, want);
    EXPECT_EQ((*dh.modify(acct, id, order(), ce_row, 1, Decimal(1)).json)["orderId"], id);
  }
}

TEST_F(DhanTest, BuildersCheckTheirInputsInOrder) {
  Account bare{"D1", "dhan", "", {}};
  Account client_only{"D1", "dhan", "  1000000001 ", {}};
  MasterRow no_id{"NFO|NIFTY|CE|2025-01-30|23500", "NIFTY-Jan2025-23500-CE", "", ""};
  MasterRow no_id_no_symbol{"NFO|NIFTY|CE|2025-01-30|23500", "", "", ""};
  EXPECT_EQ(refusal([&] { dh.place(bare, order(), no_id); }), NO_CLIENT);
  EXPECT_EQ(refusal([&] { dh.place(client_only, order(), no_id); }), "Dhan: no securityId for NIFTY-Jan2025-23500-CE");
  EXPECT_EQ(refusal([&] { dh.place(client_only, order(), no_id_no_symbol); }),
            "Dhan: no securityId for NFO|NIFTY|CE|2025-01-30|23500");
  EXPECT_EQ(refusal([&] { dh.place(client_only, order(), ce_row); }), NO_SESSION);
  EXPECT_EQ(refusal([&] { dh.modify(bare, "1", order(), ce_row, 1, Decimal(1)); }), NO_CLIENT);
  EXPECT_EQ(refusal([&] { dh.cancel(client_only, "1", order(), ce_row); }), NO_SESSION);
  EXPECT_EQ(refusal([&] { dh.order_book(client_only); }), NO_SESSION);
  EXPECT_EQ(refusal([&] { dh.quote(client_only, {ce_row}); }), NO_SESSION);
  EXPECT_EQ(refusal([&] { dh.quote(Account{"D1", "dhan", "", {{"access_token", "t"}}}, {ce_row}); }), NO_CLIENT);
  EXPECT_EQ(refusal([&] { dh.quote(acct, {MasterRow{"NFO|X|CE|2025-01-30|1", "X", "string"}}); }),
            "Dhan: the securityId \"string\" is not a whole number");
  EXPECT_NE(refusal([&] { dh.quote(acct, {MasterRow{"MCX|X|FUT|2025-01-30|", "X", "1"}}); }), "no error");
  // The client code wins over the session's id, trimmed; the session's id when there is none.
  EXPECT_EQ(dh._client_id(client_only), "1000000001");
  EXPECT_EQ(dh._client_id(Account{"D1", "dhan", "", {{"client_id", " 77 "}}}), "77");
}

// ---------------------------------------------------------------- reply reading

TEST_F(DhanTest, RefusalReasonsAndStatusWords) {
  struct Case {
    Response resp;
    std::string want;
  };
  const Case cases[] = {
      {reply(400, {{"errorType", "Order_Error"}, {"errorCode", "DH-906"}, {"errorMessage", "Incorrect request"}}),
       "Incorrect request (DH-906)"},
      {reply(400, {{"internalErrorCode", "I-1"}, {"internalErrorMessage", "inner"}}), "inner (I-1)"},
      {reply(400, {{"errorCode", "DH-901"}}), "DH-901"},
      {reply(400, {{"message", "only a message"}}), "only a message"},
      {reply_text(502, "<html>" + std::string(300, 'x')), "<html>" + std::string(194, 'x')},
      {reply_text(502, ""), "HTTP 502"},
      {Response{400, Json::array({1}), "[1]", {}}, "[1]"},
  };
  for (const Case& c : cases) EXPECT_EQ(_err(c.resp), c.want);
  EXPECT_EQ(_status("traded"), BrokerStatus::complete);
  EXPECT_EQ(_status("PART_TRADED"), BrokerStatus::open);
  EXPECT_EQ(_status("TRANSIT"), BrokerStatus::pending);
  EXPECT_EQ(_status("EXPIRED"), BrokerStatus::cancelled);
  EXPECT_EQ(_status(""), BrokerStatus::pending);
  EXPECT_EQ(_status("WHATEVER"), BrokerStatus::pending);
}

TEST_F(DhanTest, OrderRepliesBecomeAcknowledgements) {
  struct Case {
    Response resp;
    OrderAck want;
  };
  const Case cases[] = {
      {reply(200, {{"orderId", "112111182198"}, {"orderStatus", "PENDING"}}), {true, "112111182198", "", false}},
      {reply(200, {{"orderId", 112111182198LL}}), {true, "112111182198", "", false}},
      {reply(200, sample("cancel.json")), {true, "string", "", false}},
      {reply(200, {{"orderId", ""}, {"errorMessage", "no id"}}), {false, std::nullopt, "no id", false}},
      {reply(200, {{"orderId", "1"}, {"errorCode", "DH-905"}, {"errorMessage", "Input exception"}}),
       {false, std::nullopt, "Input exception (DH-905)", false}},
      {reply(201, {{"orderId", "1"}}), {false, std::nullopt, "HTTP 201", false}},
      {reply(200, Json::array({{{"orderId", "1"}}})), {false, std::nullopt, "HTTP 200", false}},
      {reply_text(502, ""), {false, std::nullopt, "HTTP 502", false}},
  };
  for (const Case& c : cases) EXPECT_EQ(dh.parse_place(c.resp), c.want) << c.resp.status;
  // The contract marks a server failure on place as lost.
  Script s;
  s.replies = {reply_text(502, "")};
  OrderAck ack = test::run(io, dh.fetch_place(acct, order(), ce_row, s.send()));
  EXPECT_EQ(ack, (OrderAck{false, std::nullopt, "HTTP 502", true}));
}

TEST_F(DhanTest, OrderBookRowsReadAsTheBrokerWroteThem) {
  Json rows = Json::array({
      {{"orderId", "1"}, {"orderStatus", "TRADED"}, {"quantity", 75}, {"filledQty", 75},
       {"averageTradedPrice", 101.05}, {"price", 101.05}, {"transactionType", "BUY"}, {"correlationId", "ent01"},
       {"tradingSymbol", "NIFTY-Jan2025-23500-CE"}, {"securityId", 35001}, {"omsErrorDescription", "ok"}},
      {{"orderId", 2}, {"orderStatus", "PENDING"}, {"quantity", "150"}, {"filledQty", nullptr},
       {"averageTradedPrice", 0}, {"price", 0}, {"transactionType", "SELL"}, {"omsErrorDescription", "queued"}},
      {{"orderId", "3"}, {"orderStatus", "REJECTED"}, {"quantity", 2147483648LL}, {"filledQty", 75.0},
       {"price", -3.402823669209385e+38}, {"transactionType", "SHORT"}, {"omsErrorDescription", "RMS: margin"}},
      {{"orderId", "4"}, {"orderStatus", "EXPIRED"}, {"omsErrorDescription", "validity over"}},
      "not a row",
  });
  auto book = dh.parse_order_book(reply(200, rows));
  ASSERT_EQ(book.size(), 4u);
  EXPECT_EQ(book[0], (OrderState{"1", BrokerStatus::complete, 75, 75, d("101.05"), d("101.05"), Side::buy, "ent01",
                                 "NIFTY-Jan2025-23500-CE", "35001", "", "", ""}));
  EXPECT_EQ(book[1], (OrderState{"2", BrokerStatus::open, 150, 0, std::nullopt, d("0"), Side::sell, "", "",
                                 std::nullopt, "", "", ""}));
  EXPECT_EQ(book[2].qty, 2147483648LL);
  EXPECT_EQ(book[2].filled_qty, 75);
  Json negative = rows;
  negative[2]["quantity"] = -2147483648LL;
  EXPECT_EQ(refusal([&] { dh.parse_order_book(reply(200, negative)); }),
            "Dhan: order book could not be read: \"quantity\" is a negative quantity: -2147483648")
      << "an order of fewer than no lots is no order";
  Json cut = rows;
  cut[2]["filledQty"] = 75.9;
  EXPECT_EQ(refusal([&] { dh.parse_order_book(reply(200, cut)); }),
            "Dhan: order book could not be read: \"filledQty\" is not a whole number: 75.9")
      << "a fill with a fraction is never cut";
  EXPECT_EQ(book[2].price, d("-3.402823669209385e+38"));
  EXPECT_EQ(book[2].side, std::nullopt);  // no side is guessed for a word Dhan does not use
  EXPECT_EQ(book[2].message, "RMS: margin");
  EXPECT_EQ(book[3].status, BrokerStatus::cancelled);
  EXPECT_EQ(book[3].message, "validity over");

  // The same rows under `data`, as the official client's envelope holds them.
  EXPECT_EQ(dh.parse_order_book(reply(200, {{"status", "success"}, {"data", rows}})), book);
  EXPECT_TRUE(dh.parse_order_book(reply(200, Json::array())).empty());

  // The official client's sample: placeholder texts and zeros.
  auto published = dh.parse_order_book(reply(200, sample("orders.json")));
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0], (OrderState{"string", BrokerStatus::pending, 0, 0, std::nullopt, d("0"), Side::buy,
                                      "string", "string", "string", "", "", ""}));
}

TEST_F(DhanTest, AQuantityTextWithAFractionFailsTheWholeRead) {
  for (const Json& bad : {Json("7.5"), Json("lots"), Json(true), Json(1e30)}) {
    Json rows = Json::array({{{"orderId", "1"}, {"quantity", 75}}, {{"orderId", "2"}, {"quantity", bad}}});
    EXPECT_EQ(refusal([&] { dh.parse_order_book(reply(200, rows)); }).rfind("Dhan: order book could not be read: ", 0),
              0u)
        << bad.dump();
  }
  Json pos = Json::array({{{"netQty", "-75.5"}}});
  EXPECT_EQ(refusal([&] { dh.parse_positions(reply(200, pos)); }),
            "Dhan: positions could not be read: \"netQty\" is not a whole number: -75.5");
}

// A refused read never looks like an empty book.
TEST_F(DhanTest, ABookReplyWithoutARowListIsAFailedRead) {
  struct Case {
    Response resp;
    std::string why;
  };
  const Case cases[] = {
      {reply(400, {{"errorCode", "DH-905"}, {"errorMessage", "Missing required fields"}}),
       "(HTTP 400): Missing required fields (DH-905)"},
      {Response{400, std::nullopt, "<html><h1>400 Bad Request</h1></html>", {}},
       "(HTTP 400): <html><h1>400 Bad Request</h1></html>"},
      {reply(200, {{"status", "success"}, {"data", {{"orderId", "1"}}}}), "(HTTP 200)"},
      {reply(200, {{"status", "failure"}}), "(HTTP 200)"},
      {reply_text(200, ""), "(HTTP 200)"},
      {reply(404, Json::array()), "(HTTP 404)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal([&] { dh.parse_order_book(c.resp); }), "Dhan: order book could not be read " + c.why);
    EXPECT_EQ(refusal([&] { dh.parse_positions(c.resp); }), "Dhan: positions could not be read " + c.why);
  }
  // The contract's checks come first.
  Script s;
  s.replies = {reply(401, {{"errorMessage", "Invalid Token"}}), reply(200, {{"status", "failure"}, {"errorMessage", "token expired"}})};
  EXPECT_EQ(refusal([&] { test::run(io, dh.fetch_order_book(acct, s.send())); }),
            "Dhan: order book refused (HTTP 401): log in again");
  EXPECT_EQ(refusal([&] { test::run(io, dh.fetch_positions(acct, s.send())); }),
            "Dhan: positions refused (session expired): log in again");
}

TEST_F(DhanTest, PositionsTakeTheirPricesAndExchangeByTheRules) {
  Json rows = Json::array({
      {{"netQty", 75}, {"costPrice", 0}, {"buyAvg", 100.5}, {"sellAvg", 99}, {"realizedProfit", 120.5},
       {"tradingSymbol", "NIFTY-Jan2025-23500-CE"}, {"productType", "MARGIN"}, {"securityId", 35001},
       {"exchangeSegment", "NSE_FNO"}},
      {{"netQty", -75}, {"buyAvg", 100.5}, {"sellAvg", 99}, {"realizedProfit", 10}, {"unrealizedProfit", -2.5},
       {"exchangeSegment", "BSE_FNO"}},
      {{"netQty", 0}, {"costPrice", 98.25}, {"sellAvg", 0}, {"exchangeSegment", "MCX_COMM"}},
      {{"netQty", "0"}, {"exchangeSegment", "BSE_EQ"}},
  });
  auto pos = dh.parse_positions(reply(200, {{"data", rows}}));
  ASSERT_EQ(pos.size(), 4u);
  EXPECT_EQ(pos[0], (Position{"NIFTY-Jan2025-23500-CE", 75, d("100.5"), "MARGIN", "35001", d("120.5"), "NFO"}));
  EXPECT_EQ(pos[1], (Position{"", -75, d("99"), "", std::nullopt, d("7.5"), "BFO"}));
  EXPECT_EQ(pos[2], (Position{"", 0, d("98.25"), "", std::nullopt, std::nullopt, ""}));
  EXPECT_EQ(pos[3].exch, "BSE");
  EXPECT_EQ(pos[3].avg_price, std::nullopt);

  auto published = dh.parse_positions(reply(200, sample("positions.json")));
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0], (Position{"string", 0, d("0"), "CNC", "string", d("0"), "NSE"}));
}

// ---------------------------------------------------------------- profile and funds

TEST_F(DhanTest, ProfileNeedsAClientIdAndNoErrorCode) {
  EXPECT_EQ(dh.parse_profile(reply(200, {{"dhanClientId", 1100003626LL}, {"tokenValidity", "30/03/2025 15:37"}})),
            (TextMap{{"client_code", "1100003626"}, {"name", ""}}));
  EXPECT_EQ(refusal([&] { dh.parse_profile(reply(200, {{"dhanClientId", "1"}, {"errorCode", "DH-901"}})); }),
            "Dhan profile: DH-901");
  EXPECT_EQ(refusal([&] { dh.parse_profile(reply(401, {{"errorMessage", "Invalid Token"}})); }),
            "Dhan profile: Invalid Token");
  EXPECT_EQ(refusal([&] { dh.parse_profile(reply(200, Json::array({{{"dhanClientId", "1"}}}))); }),
            "Dhan profile: HTTP 200");

  Script s;
  s.replies = {reply(200, {{"dhanClientId", "1000000001"}}), reply(200, {{"dhanClientId", "1000000001"}})};
  EXPECT_EQ(test::run(io, dh.fetch_profile(acct, s.send())).get("name"), "");
  Account named = acct;
  named.creds.set("client_name", "A Trader");
  EXPECT_EQ(test::run(io, dh.fetch_profile(named, s.send())).get("name"), "A Trader");
}

TEST_F(DhanTest, FundsReadDhansSpellingFirst) {
  struct Case {
    Json body;
    Funds want;
  };
  const Case cases[] = {
      {{{"availabelBalance", 100.5}, {"utilizedAmount", 20}}, {d("100.5"), d("20"), d("120.5")}},
      {{{"availableBalance", 50}, {"utilizedAmount", 0}}, {d("50"), d("0"), d("50")}},
      {{{"availabelBalance", nullptr}, {"availableBalance", 50}, {"utilizedAmount", 0}},
       {std::nullopt, d("0"), std::nullopt}},
      {{{"availabelBalance", "75.25"}}, {d("75.25"), std::nullopt, std::nullopt}},
      {sample("fundlimit.json"),
       {d("-3.402823669209385e+38"), d("-3.402823669209385e+38"), d("-6.80564733841877e+38")}},
  };
  for (const Case& c : cases) EXPECT_EQ(dh.parse_margin(reply(200, c.body)), c.want) << c.body.dump();
  EXPECT_EQ(dh.parse_margin(reply(200, Json::array())), Funds{});
}

// ---------------------------------------------------------------- quotes

TEST_F(DhanTest, QuotesAreReadBySegmentAndSecurityId) {
  MasterRow by_exch{"NFO|NIFTY|PE|2025-01-30|23500", "P", "", "35002", 75, d("0")};
  MasterRow missing{"BFO|SENSEX|PE|2025-01-28|80000", "S", "833616", "833616", 20};
  Json data = {{"NSE_FNO",
                {{"35001",
                  {{"last_price", 101.5},
                   {"depth",
                    {{"buy", {{{"price", 101.4}, {"quantity", 75}}, {{"price", 101.3}}}},
                     {"sell", {{{"price", 101.6}}}}}}}},
                 {"35002", {{"last_price", 0}, {"depth", {{"buy", {{{"price", 0}}}}, {"sell", Json::array()}}}}}}}};
  auto q = dh.parse_quote(reply(200, {{"data", data}, {"status", "success"}}), {ce_row, by_exch, missing});
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[ce_row.inst_key], (Quote{d("101.4"), d("101.6"), d("101.5"), Decimal("0.05")}));
  EXPECT_EQ(q[by_exch.inst_key], (Quote{std::nullopt, std::nullopt, d("0"), Decimal("0.05")}));

  // Dhan's documented ticker reply: a last price and no depth.
  MasterRow eq{"NSE|X|EQ||", "X", "11536", "11536"};
  auto ltp = dh.parse_quote(reply(200, sample("quote_ltp.json")), {eq});
  EXPECT_EQ(ltp[eq.inst_key], (Quote{std::nullopt, std::nullopt, d("4520"), Decimal("0.05")}));

  EXPECT_TRUE(dh.parse_quote(reply(400, {{"errorCode", "DH-905"}}), {ce_row}).empty());
  EXPECT_TRUE(dh.parse_quote(reply_text(200, "<html>"), {ce_row}).empty());
  for (const Json& bad : {Json{{"data", Json::array({1})}}, Json{{"data", {{"NSE_FNO", {{"35001", 5}}}}}},
                          Json{{"data", {{"NSE_FNO", {{"35001", {{"depth", {{"buy", {{"price", 1}}}}}}}}}}}}})
    EXPECT_NE(refusal([&] { dh.parse_quote(reply(200, bad), {ce_row}); }), "no error") << bad.dump();
}

// ---------------------------------------------------------------- login

TEST_F(DhanTest, LoginTakesTheFirstBranchThatApplies) {
  Account saved{"D1", "dhan", "1000000001", {{"pin", "4321"}, {"app_id", "key-1"}, {"app_secret", "s"}}};
  Json consent_ok = {{"dhanClientId", "1000000001"}, {"dhanClientName", "A Trader"}, {"accessToken", "eyJ.tok"},
                     {"expiryTime", "2025-01-31T09:15:00"}};
  {
    Script s;
    s.replies = {reply(200, consent_ok)};
    TextMap got = login(saved, Json{{"tokenId", " tid-1 "}, {"token_id", "other"}}, s);
    ASSERT_EQ(s.sent.size(), 1u);
    EXPECT_EQ(executor::wire(s.sent[0]).url, "https://auth.dhan.co/app/consumeApp-consent?tokenId=tid-1");
    EXPECT_EQ(got, (TextMap{{"access_token", "eyJ.tok"}, {"client_id", "1000000001"}, {"client_name", "A Trader"},
                            {"token_validity", "2025-01-31T09:15:00"}}));
  }
  {
    // A typed token wins over the saved PIN and API key.
    Script s;
    s.replies = {reply(200, {{"dhanClientId", "1000000001"}, {"tokenValidity", "31/01/2025 09:15"}})};
    TextMap got = login(saved, Json{{"access_token", " pasted "}}, s);
    ASSERT_EQ(s.sent.size(), 1u);
    EXPECT_EQ(s.sent[0].url, "https://api.dhan.co/v2/profile");
    EXPECT_EQ(got, (TextMap{{"access_token", "pasted"}, {"client_id", "1000000001"},
                            {"token_validity", "31/01/2025 09:15"}}));
  }
  {
    // A saved PIN without a code asks for one before anything is sent.
    Script s;
    try {
      login(saved, Json::object(), s);
      ADD_FAILURE() << "no code was asked for";
    } catch (const NeedInput& e) {
      EXPECT_EQ(std::string(e.what()), "Enter the 6-digit code from your Dhan authenticator app");
      ASSERT_EQ(e.fields.size(), 1u);
      EXPECT_EQ(e.fields[0], (TextMap{{"name", "totp"}, {"label", "TOTP code"}, {"secret", "0"}}));
    }
    EXPECT_TRUE(s.sent.empty());
    Account no_client = saved;
    no_client.client_code = "";
    EXPECT_EQ(refusal([&] { login(no_client, Json{{"totp", "123456"}}, s); }), NO_CLIENT);
    EXPECT_TRUE(s.sent.empty());
    saved.creds.set("totp_secret", "not base32 !");
    EXPECT_EQ(refusal([&] { login(saved, Json::object(), s); }), "Dhan: the TOTP secret is not valid, copy it again");
  }
  {
    // Without a PIN, the API key starts the consent: one call, then the page.
    Account app{"D1", "dhan", "1000000001", {{"app_id", "key-1"}, {"app_secret", "s"}}};
    Script s;
    s.replies = {reply(200, {{"consentAppId", "c a/1"}, {"consentAppStatus", "GENERATED"}})};
    try {
      login(app, Json::object(), s);
      ADD_FAILURE() << "the consent did not ask for the page";
    } catch (const NeedInput& e) {
      EXPECT_EQ(std::string(e.what()), "Log in on Dhan's page to finish");
      EXPECT_TRUE(e.fields.empty());
      EXPECT_EQ(e.state, (TextMap{{"url", "https://auth.dhan.co/login/consentApp-login?consentAppId=c+a%2F1"}}));
    }
    EXPECT_EQ(s.sent.size(), 1u);
    s.replies = {reply(200, {{"consentAppStatus", "GENERATED"}})};
    EXPECT_EQ(refusal([&] { login(app, Json::object(), s); }), "Dhan API-key login could not start: HTTP 200");
  }
  {
    // A key of blanks or an empty secret starts nothing: the token check wants a token.
    Script s;
    for (const TextMap& creds : {TextMap{{"app_id", "  "}, {"app_secret", "s"}}, TextMap{{"app_id", "k"}}})
      EXPECT_EQ(refusal([&] { login(Account{"D1", "dhan", "1", creds}, Json::object(), s); }),
                "Dhan: paste the access token from web.dhan.co");
    EXPECT_TRUE(s.sent.empty());
  }
}

TEST_F(DhanTest, LoginRepliesAreCheckedAgainstTheExpectedClient) {
  Account fresh{"D1", "dhan", "", {}};
  Account mine{"D1", "dhan", "1000000001", {}};
  Json pasted = {{"access_token", "tok"}};
  struct Case {
    Account who;
    Response resp;
    std::string want;
  };
  const Case checks[] = {
      {mine, reply(401, {{"errorType", "Invalid_Authentication"}, {"errorCode", "DH-901"},
                         {"errorMessage", "Client ID or user generated access token is invalid or expired."}}),
       "Dhan login failed: Client ID or user generated access token is invalid or expired. (DH-901)"},
      {mine, reply(200, {{"tokenValidity", "x"}}), "Dhan login failed: the token was not accepted"},
      {mine, reply(200, {{"dhanClientId", 1000000002}}),
       "Dhan login failed: this token belongs to client id 1000000002, not 1000000001"},
      {fresh, reply(200, {{"dhanClientId", 1000000002}}), "no error"},
  };
  for (const Case& c : checks) EXPECT_EQ(refusal([&] { dh.parse_login(c.who, c.resp, pasted); }), c.want);
  EXPECT_EQ(refusal([&] { dh.parse_login(mine, std::nullopt, pasted); }), "Dhan login failed: no reply");
  EXPECT_EQ(dh.parse_login(fresh, reply(200, {{"dhanClientId", 1000000002}}), pasted),
            (TextMap{{"access_token", "tok"}, {"client_id", "1000000002"}}));
  // The caller's expected id comes first.
  EXPECT_EQ(refusal([&] {
              dh.parse_login(fresh, reply(200, {{"dhanClientId", "5"}}), Json{{"access_token", "t"}, {"client_id", "6"}});
            }),
            "Dhan login failed: this token belongs to client id 5, not 6");

  const Case logins[] = {
      {mine, reply(200, {{"dhanClientId", "1000000002"}, {"accessToken", "t"}}),
       "Dhan login failed: you logged in as client id 1000000002, not 1000000001"},
      {mine, reply(200, {{"dhanClientId", "1000000001"}}), "Dhan login failed: HTTP 200"},
      {mine, reply(400, {{"status", "error"}, {"message", "Invalid TOTP"}}), "Dhan login failed: Invalid TOTP"},
      {mine, reply(200, Json::array({{{"accessToken", "t"}}})), "Dhan login failed: HTTP 200"},
  };
  for (const Case& c : logins) EXPECT_EQ(refusal([&] { dh.parse_consume_consent(c.who, c.resp, {}); }), c.want);
  EXPECT_EQ(dh.parse_totp_login(mine, reply(200, {{"dhanClientId", 1000000001}, {"accessToken", "t"}}), {}),
            (TextMap{{"access_token", "t"}, {"client_id", "1000000001"}}));
}

// ---------------------------------------------------------------- stream

TEST_F(DhanTest, StreamSpecSendsTheLoginMessageAndMasksTheToken) {
  auto spec = dh.stream_spec(acct);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->url, "wss://api-order-update.dhan.co");
  EXPECT_EQ(spec->on_open, (std::vector<std::string>{
                               R"({"LoginReq": {"MsgCode": 42, "ClientId": "1000000001", "Token": "at-1"}, "UserType": "SELF"})"}));
  EXPECT_EQ(spec->secrets, (std::vector<std::string>{"at-1"}));
  EXPECT_FALSE(spec->ping_text);
  EXPECT_EQ(spec->protocol, "ws");

  Account session_id{"D1", "dhan", "", {{"access_token", "t"}, {"client_id", "77"}}};
  EXPECT_NE(dh.stream_spec(session_id)->on_open[0].find(R"("ClientId": "77")"), std::string::npos);
  EXPECT_FALSE(dh.stream_spec(Account{"D1", "dhan", "   ", {{"access_token", "t"}, {"client_id", "77"}}}));
  EXPECT_FALSE(dh.stream_spec(Account{"D1", "dhan", "1", {}}));
}

TEST_F(DhanTest, StreamMessagesAreSorted) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    StreamMessage msg;
    const char* kind;
  };
  const Case cases[] = {
      {Bytes{0x32, 0x00, 0x00, 0x28, 0x03}, "auth_failed"},
      {Bytes{0x32, 0x10, 0x00, 0x28, 0x03, 0xff, 0xff}, "auth_failed"},
      {Bytes{0x32, 0x00, 0x00, 0x27, 0x03}, "other"},
      {Bytes{0x33, 0x00, 0x00, 0x28, 0x03}, "other"},
      {Bytes{0x32, 0x00, 0x00, 0x28}, "other"},
      {Bytes{}, "other"},
      {fixture_text("order_alert.json"), "order"},
      {std::string(R"({"Type": "heartbeat"})"), "heartbeat"},
      {std::string(R"({"type": "PING"})"), "heartbeat"},
      {std::string(R"({"Type": "", "type": "pong"})"), "heartbeat"},
      {std::string("{}"), "order"},
      {std::string("[1]"), "other"},
      {std::string(""), "heartbeat"},
      {std::string("  \n"), "heartbeat"},
      {std::string("not json"), "other"},
      {std::string("\xff\xfe"), "other"},
      {std::nullopt, "heartbeat"},
  };
  for (const Case& c : cases) EXPECT_EQ(dh.stream_event(c.msg), c.kind);
}

// ---------------------------------------------------------------- symbol master

TEST_F(DhanTest, MasterRowsFollowTheReadingRules) {
  auto rows = dh.parse_master(std::string(MASTER_URL), fixture_text("scrip_master.csv"));
  const std::vector<MasterRow> want = {
      {"NFO|NIFTY|CE|2025-01-30|23500", "NIFTY-Jan2025-23500-CE", "35001", "35001", 75, d("0.05"), 0},
      {"NFO|NIFTY|PE|2025-01-30|23500", "NIFTY-Jan2025-23500-PE", "35002", "35002", 75, d("0.05"), 0},
      {"NFO|NIFTY|FUT|2025-01-30|", "NIFTY-Jan2025-FUT", "35010", "35010", 75, d("0.1"), 0},
      {"NFO|BAJAJ-AUTO|CE|2025-01-30|9000.5", "BAJAJ-AUTO-Jan2025-9000-CE", "40100", "40100", 75, d("0.05"), 0},
      {"BFO|SENSEX|PE|2025-01-28|80000", "SENSEX-Jan2025-80000-PE", "833616", "833616", 20, d("0.05"), 0},
      {"NSE|HDFCBANK|EQ||", "HDFCBANK", "1333", "1333", 1, d("0.05"), 0},
      {"BSE|HDFCBANK|EQ||", "HDFCBANK", "500180", "500180", 1, d("0.05"), 0},
      {"NFO|NIFTY|CE|2025-02-27|23500", "NIFTY-Feb2025-23500-CE", "35020", "35020", 75, std::nullopt, 0},
  };
  EXPECT_EQ(rows, want);
  EXPECT_EQ(dh.master_urls(), (std::vector<std::string>{"https://images.dhan.co/api-data/api-scrip-master.csv"}));
}

TEST_F(DhanTest, TickSizesOfOneOrMoreArePaise) {
  const std::pair<const char*, std::optional<Decimal>> cases[] = {
      {"5", d("0.05")}, {"5.00", d("0.05")}, {" 10 ", d("0.1")}, {"1", d("0.01")}, {"0.05", d("0.05")},
      {"0.5", d("0.5")}, {"0", std::nullopt}, {"-1", std::nullopt}, {"", std::nullopt}, {"tick", std::nullopt}};
  for (const auto& [cell, want] : cases) {
    EXPECT_EQ(_tick(cell), want) << cell;
    if (want) {
      EXPECT_EQ(dec_str(*_tick(cell)), dec_str(*want)) << cell;
    }
  }
}

TEST_F(DhanTest, ALotSizeWithLettersFailsTheWholeMaster) {
  const std::string head = "SEM_EXM_EXCH_ID,SEM_SEGMENT,SEM_SMST_SECURITY_ID,SEM_INSTRUMENT_NAME,SEM_TRADING_SYMBOL,"
                           "SEM_LOT_UNITS,SEM_EXPIRY_DATE,SEM_STRIKE_PRICE,SEM_OPTION_TYPE,SEM_TICK_SIZE\n";
  const std::string good = "NSE,D,1,FUTIDX,NIFTY-Jan2025-FUT,,2025-01-30,0,XX,5\n";
  EXPECT_EQ(dh.parse_master("", head + good)[0].lot_size, 0);
  EXPECT_EQ(refusal([&] { dh.parse_master("", head + good + "NSE,D,2,FUTIDX,BANKNIFTY-Jan2025-FUT,75a,2025-01-30,0,XX,5\n"); }),
            "Dhan symbol list, row 2: the lot size \"75a\" of BANKNIFTY-Jan2025-FUT is not a number");
  // A dropped row is never read far enough to fail.
  EXPECT_EQ(dh.parse_master("", head + "MCX,M,2,FUTCOM,CRUDE-Jan2025-FUT,x,2025-01-30,0,XX,5\n").size(), 0u);
}

TEST_F(DhanTest, SymbolForUsesTheMasterElseTheExchangeToken) {
  Master master{ce_row};
  EXPECT_EQ(dh.symbol_for(ce, master), ce_row);
  Instrument mcx{"MCX", "NIFTY", "CE", "2025-01-30", "23500"};
  EXPECT_EQ(refusal([&] { dh.symbol_for(mcx, Master{MasterRow{mcx.key(), "X", "1"}}); }),
            "Dhan: exchange MCX is not supported");
  Instrument other{"NFO", "NIFTY", "PE", "2025-01-30", "23500", 75, "35002"};
  EXPECT_EQ(dh.symbol_for(other, master),
            (MasterRow{other.key(), "NIFTY 2025-01-30 23500 PE", "35002", "35002", 75, std::nullopt, 0}));
  Instrument unknown{"NFO", "NIFTY", "PE", "2025-01-30", "23600"};
  EXPECT_EQ(refusal([&] { dh.symbol_for(unknown, master); }),
            "NIFTY 2025-01-30 23600 PE is not in Dhan's symbol list today and the alert has no exchange token (Dhan "
            "needs its securityId)");
}

}  // namespace test_dhan
}  // namespace executor::brokers
