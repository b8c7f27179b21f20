// The Sharekhan driver without I/O: the request token opened and sealed
// again, checked both ways against Node's crypto; every request against its
// golden wire form; the readers of order, book, position and funds replies
// with the broken shapes they must refuse; the stream's address, opening
// frame and message kinds; and instrument rows from exchange tokens.
#include "executor/brokers/sharekhan/sharekhan.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "executor/brokers/kit/crypto.h"
#include "executor/brokers/kit/request.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/node_crypto.h"
#include "tests/support/support.h"

namespace executor::brokers {
namespace test_sharekhan {

using test::GoldenRequest;
using test::json_reply;
using test::matches_golden;
using test::refusal;

const std::string SECRET = "0123456789abcdefghijklmnopqrstuv";
const std::string ZERO_IV = std::string(32, '0');
const std::string SESSION_MISSING = "Sharekhan: log in first (today's session is missing)";
const std::string UNREADABLE = "Sharekhan: couldn't read the login reply. Check the secret key and log in again";
const std::string WRONG_LENGTH = "Sharekhan: the secret key should be 32 characters, copy it again from your API app";

// `plain` sealed by Node under the broker's fixed nonce, as ciphertext then
// tag in standard base64: the request token the broker's redirect carries.
std::string node_token(const std::string& plain, const std::string& key = SECRET) {
  const std::string sealed = test::node_crypto({"gcm-seal-iv", key, test::to_hex(plain), ZERO_IV});
  const auto dot1 = sealed.find('.'), dot2 = sealed.find('.', dot1 + 1);
  const std::string tag = kit::b64decode(sealed.substr(dot1 + 1, dot2 - dot1 - 1));
  const std::string body = kit::b64decode(sealed.substr(dot2 + 1));
  return kit::b64encode(body + tag);
}

// What Node opens a token of ours to.
std::string node_open(const std::string& token, const std::string& key = SECRET) {
  const std::string bytes = kit::b64decode_strict(token);
  const std::string body = bytes.substr(0, bytes.size() - 16), tag = bytes.substr(bytes.size() - 16);
  const std::string sealed = kit::b64encode(std::string(16, '\0')) + "." + kit::b64encode(tag) + "." + kit::b64encode(body);
  return test::from_hex(test::node_crypto({"gcm-open", key, sealed}));
}

std::string url_safe_unpadded(std::string t) {
  for (char& c : t) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!t.empty() && t.back() == '=') t.pop_back();
  return t;
}

class SharekhanTest : public ::testing::Test {
 protected:
  Sharekhan s;
  boost::asio::io_context io;
  Account acct{"S1", "sharekhan", "", {{"api_key", "key-1"}, {"api_secret", SECRET}, {"access_token", "tok-1"},
                                       {"customer_id", "42"}, {"login_id", "LOGIN7"}}};
  Instrument call{"NFO", "NIFTY", "CE", "2025-01-30", "23500", 75, "35001"};
  MasterRow row{"NFO|NIFTY|CE|2025-01-30|23500", "NIFTY 2025-01-30 23500 CE", "35001", "35001", 75};
  Order order{"o-1", call, Side::buy, 75, Decimal("101.50"), "NRML", "tag-1"};

  Account with(TextMap creds, std::string client_code = "") const {
    return Account{"S1", "sharekhan", std::move(client_code), std::move(creds)};
  }
  Json body_of(const Request& r) const { return loads(kit::wire(r).body); }
};

TEST_F(SharekhanTest, TheRequestTokenIsOpenedAndSealedAgainAsNodeDoesIt) {
  const std::string token = node_token("REQ123|CUST42");
  // The redirect may bring either alphabet, without padding, and with each
  // "+" read as a space.
  std::string spaced = token;
  for (char& c : spaced) c = c == '+' ? ' ' : c;
  for (const std::string& arrived : {token, url_safe_unpadded(token), spaced}) {
    const std::string sealed = sharekhan::session_request_token(arrived, SECRET);
    EXPECT_EQ(kit::b64encode(kit::b64decode_strict(sealed)), sealed) << "standard base64 with padding";
    EXPECT_EQ(node_open(sealed), "CUST42|REQ123") << arrived;
  }
  // A third part is dropped.
  EXPECT_EQ(node_open(sharekhan::session_request_token(node_token("A|B|C"), SECRET)), "B|A");
  // Multi-byte text survives both ways.
  EXPECT_EQ(node_open(sharekhan::session_request_token(node_token("r\xC3\xA9q|c"), SECRET)), "c|r\xC3\xA9q");
}

TEST_F(SharekhanTest, TokensThatCannotBeOpenedEachHaveTheirOwnSentenceAndNothingIsSent) {
  const std::string good = node_token("REQ|CUST");
  const kit::GcmSealed not_text = kit::aes256_gcm_seal(SECRET, sharekhan::NONCE, "\xFF\xFE|x");
  struct Case {
    std::string token, secret, why;
  } cases[] = {
      {good, SECRET.substr(1), WRONG_LENGTH},
      {good, SECRET + "w", WRONG_LENGTH},
      {good, "\xC3\xA9" + SECRET.substr(1), WRONG_LENGTH},  // 32 characters, 33 bytes
      {"!!!notbase64!!!", std::string(32, 'k'), UNREADABLE},
      {good, "vutsrqponmlkjihgfedcba9876543210", UNREADABLE},
      {kit::b64encode(not_text.ciphertext + not_text.tag), SECRET, UNREADABLE},
      {kit::b64encode("short"), SECRET, UNREADABLE},
      {node_token("no bar here"), SECRET, "Sharekhan: the login reply was not in the expected form, log in again"},
  };
  for (const Case& c : cases) {
    test::ScriptedSend send;
    Account a = with({{"api_key", "key-1"}, {"api_secret", c.secret}});
    EXPECT_EQ(refusal([&] { test::run(io, s.login(a, Json{{"request_token", c.token}}, send.send())); }), c.why)
        << c.token;
    EXPECT_TRUE(send.sent.empty());
  }
  EXPECT_EQ(refusal([&] { sharekhan::session_request_token("!!!", "short"); }), WRONG_LENGTH);
}

TEST_F(SharekhanTest, LoginExchangesTheResealedTokenAndKeepsTheSession) {
  EXPECT_EQ(*s.login_url(acct, "https://exec.test/callback/sharekhan", "st 1"),
            "https://api.sharekhan.com/skapi/auth/login.html?api_key=key-1&state=st+1");
  EXPECT_EQ(*s.login_url(acct, "https://exec.test/callback/sharekhan"),
            "https://api.sharekhan.com/skapi/auth/login.html?api_key=key-1");
  EXPECT_EQ(refusal([&] { s.login_url(with({}), ""); }), "Sharekhan: add your API key first");

  test::ScriptedSend send;
  send.script({json_reply(200, {{"data", {{"token", "acc-1"}, {"customerId", 0}, {"loginId", ""}, {"fullName", "A B"}}}})});
  const TextMap session =
      test::run(io, s.login(acct, Json{{"request_token", node_token("R|C")}, {"state", "xyz"}}, send.send()));
  EXPECT_EQ(session, (TextMap{{"access_token", "acc-1"}, {"customer_id", "0"}, {"name", "A B"}}));
  ASSERT_EQ(send.sent.size(), 1u);
  const Json sent = body_of(send.sent[0]);
  EXPECT_EQ(node_open(sent["requestToken"].get<std::string>()), "C|R");
  EXPECT_TRUE(matches_golden(send.sent[0], GoldenRequest{"POST", sharekhan::ACCESS_TOKEN,
                                                         {{"Content-Type", "application/json"}},
                                                         R"({"apiKey":"key-1","requestToken":")" +
                                                             sent["requestToken"].get<std::string>() +
                                                             R"(","state":"xyz"})"}));

  struct Case {
    Response reply;
    std::string why;
  } cases[] = {
      {json_reply(200, {{"data", {{"customerId", 1}}}}), "Sharekhan login failed: no access token"},
      {json_reply(200, {{"message", "Invalid request token"}}), "Sharekhan login failed: Invalid request token"},
      {json_reply(200, {{"data", {{"token", ""}}}, {"message", "m"}}), "Sharekhan login failed: no access token"},
      {test::reply_text(401, ""), "Sharekhan login failed: HTTP 401"},
      {json_reply(403, {{"data", {{"token", "t"}}}, {"error", "Forbidden"}}), "Sharekhan login failed: Forbidden"},
  };
  for (const Case& c : cases) {
    send.script({c.reply});
    EXPECT_EQ(refusal([&] { test::run(io, s.login(acct, Json{{"request_token", node_token("R|C")}}, send.send())); }),
              c.why);
  }
  send.script({json_reply(200, {{"data", {{"token", "t"}}}})});
  test::run(io, s.login(acct, Json{{"request_token", node_token("R|C")}}, send.send()));
  EXPECT_EQ(body_of(send.sent[0])["state"], "") << "a redirect without state";
  EXPECT_EQ(refusal([&] { s.complete_login(acct, Json::object()); }), "Sharekhan: no request_token in the redirect");
  EXPECT_EQ(refusal([&] { s.complete_login(with({{"api_key", "k"}}), Json{{"request_token", "x"}}); }),
            "Sharekhan: add your API key and secret key first");
}

TEST_F(SharekhanTest, ThePlacementGoesOutAsTheBrokerTakesIt) {
  // An intraday order is the broker's intraday product, never one carried overnight.
  struct Case {
    std::string product, word;
  } products[] = {{"NRML", "INVESTMENT"}, {"MIS", "BIGTRADE"}};
  for (const Case& c : products) {
    Order o = order;
    o.product = c.product;
    EXPECT_TRUE(matches_golden(
        s.place(acct, o, row),
        GoldenRequest{"POST", sharekhan::ORDERS,
                      {{"api-key", "key-1"}, {"access-token", "tok-1"}, {"Authorization", "tok-1"}, {"Content-type", "application/json"}},
                      R"({"customerId":"42","scripCode":35001,"tradingSymbol":"NIFTY","exchange":"NF",)"
                      R"("transactionType":"B","quantity":75,"disclosedQty":0,"price":"101.5","triggerPrice":"0",)"
                      R"("rmsCode":"ANY","afterHour":"N","orderType":"NORMAL","channelUser":"LOGIN7","validity":"GFD",)"
                      R"("requestType":"NEW","productType":")" + c.word +
                          R"(","instrumentType":"OI","strikePrice":"23500","optionType":"CE","expiry":"30/01/2025"})"}))
        << c.product;
    EXPECT_EQ(body_of(s.modify(acct, "9001", o, row, 150, Decimal("99")))["productType"], c.word);
    EXPECT_EQ(body_of(s.cancel(acct, "9001", o, row))["productType"], c.word);
  }
  Json modify = body_of(s.modify(acct, "9001", order, row, 150, Decimal("99")));
  Json expected = body_of(s.place(acct, order, row));
  expected["requestType"] = "MODIFY";
  expected["quantity"] = 150;
  expected["price"] = "99";
  EXPECT_EQ(modify.begin().key(), "orderId");
  EXPECT_EQ(modify["orderId"], "9001");
  modify.erase("orderId");
  EXPECT_EQ(modify, expected);
  const Json cancel = body_of(s.cancel(acct, "9001", order, row));
  EXPECT_EQ(cancel["requestType"], "CANCEL");
  EXPECT_EQ(cancel["quantity"], 75);
  EXPECT_EQ(cancel["price"], "101.5");
}

TEST_F(SharekhanTest, InstrumentsBecomeTheBrokersWords) {
  struct Case {
    Instrument inst;
    std::string exchange, kind, strike, type, expiry, symbol;
  } cases[] = {
      {{"BFO", "SENSEX", "CE", "2025-01-30", "80000", 20}, "BF", "OI", "80000", "CE", "30/01/2025", "SENSEX"},
      {{"NFO", "RELIANCE", "FUT", "2025-02-27", std::nullopt, 250}, "NF", "FS", "-1", "XX", "27/02/2025", "RELIANCE"},
      {{"NFO", "banknifty", "FUT", "2025-02-27"}, "NF", "FI", "-1", "XX", "27/02/2025", "banknifty"},
      {{"NFO", "TCS", "PE", "2025-02-27", "4000.5"}, "NF", "OS", "4000.5", "PE", "27/02/2025", "TCS"},
  };
  for (const Case& c : cases) {
    const Json b = body_of(s.place(acct, Order{"o", c.inst, Side::sell, 20, Decimal("1"), "MIS", "", "IOC"}, row));
    EXPECT_EQ(b["exchange"], c.exchange);
    EXPECT_EQ(b["instrumentType"], c.kind) << c.inst.label();
    EXPECT_EQ(b["strikePrice"], c.strike);
    EXPECT_EQ(b["optionType"], c.type);
    EXPECT_EQ(b["expiry"], c.expiry);
    EXPECT_EQ(b["tradingSymbol"], c.symbol);
    EXPECT_EQ(b["transactionType"], "S");
    EXPECT_EQ(b["productType"], "BIGTRADE");
    EXPECT_EQ(b["validity"], "IOC");
  }
  // The customer id and channel user fall back, trimmed.
  const Json b = body_of(s.place(with({{"access_token", "t"}, {"customer_id", ""}}, " 77 "), order, row));
  EXPECT_EQ(b["customerId"], "77");
  EXPECT_EQ(b["channelUser"], "77");
}

TEST_F(SharekhanTest, OrderRefusalsComeInTheirOrder) {
  const Instrument share{"NSE", "INFY", "EQ"};
  const Order equity{"o", share, Side::buy, 1, Decimal("1")};
  const std::string only = "Sharekhan: only F&O orders are supported here, not " + share.label();
  const Account no_session = with({{"customer_id", "42"}});
  EXPECT_EQ(refusal([&] { s.place(no_session, equity, row); }), SESSION_MISSING);
  EXPECT_EQ(refusal([&] { s.modify(no_session, "1", equity, row, 1, Decimal("1")); }), only);
  EXPECT_EQ(refusal([&] { s.cancel(no_session, "1", equity, row); }), only);
  const Instrument undated{"NFO", "NIFTY", "CE", std::nullopt, "23500"};
  EXPECT_EQ(refusal([&] { s.place(acct, Order{"o", undated, Side::buy, 1, Decimal("1")}, row); }),
            "Sharekhan: only F&O orders are supported here, not " + undated.label());
  EXPECT_EQ(refusal([&] { s.place(acct, order, MasterRow{row.inst_key, "x"}); }),
            "Sharekhan: no scrip code for " + call.label() + " (the alert has no exchange token)");
  for (const char* code : {"NIFTY_X", "0", "-35001"}) {
    MasterRow lettered = row;
    lettered.broker_token = code;
    EXPECT_EQ(refusal([&] { s.place(acct, order, lettered); }),
              "Sharekhan: the scrip code of " + call.label() + " is not a number (" + code + ")");
  }
  EXPECT_EQ(refusal([&] { s.place(with({{"access_token", "t"}}), order, row); }),
            "Sharekhan: log in again (the customer id is missing)");
}

TEST_F(SharekhanTest, OrderRepliesAndAnAcceptanceWithoutAnId) {
  using A = OrderAck;
  struct Case {
    Response reply;
    A place, change;
  } cases[] = {
      {json_reply(200, {{"data", {{"orderId", 250130001}}}}), A{true, "250130001"}, A{true, "250130001"}},
      {json_reply(200, {{"data", Json::object()}, {"message", "Order rejected"}}), A{false, {}, "Order rejected"},
       A{false, {}, "Order rejected"}},
      {json_reply(200, {{"data", {{"status", "ok"}}}, {"error", "e"}}), A{false, {}, "e"}, A{true}},
      {json_reply(201, {{"data", {{"orderId", "7"}, {"errormsg", "RMS: margin"}}}}), A{false, {}, "RMS: margin"},
       A{false, {}, "RMS: margin"}},
      {test::reply_text(502, ""), A{false, {}, "HTTP 502"}, A{false, {}, "HTTP 502"}},
      {json_reply(400, {{"data", {{"orderId", "7"}}}}), A{false, {}, R"({"data":{"orderId":"7"}})"},
       A{false, {}, R"({"data":{"orderId":"7"}})"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.parse_place(c.reply), c.place) << c.reply.text;
    EXPECT_EQ(s.parse_modify(c.reply), c.change) << c.reply.text;
    EXPECT_EQ(s.parse_cancel(c.reply), c.change) << c.reply.text;
  }

  // Placing: an acceptance that names no order may be live, so it is lost;
  // a server failure is lost too; a refusal stays a refusal.
  test::ScriptedSend send;
  auto place = [&](Response reply) {
    send.script({std::move(reply)});
    return test::run(io, s.fetch_place(acct, order, row, send.send()));
  };
  EXPECT_EQ(place(json_reply(200, {{"data", {{"status", "ok"}}}})),
            (A{false, {}, "Sharekhan: the order was accepted without an order id", true}));
  EXPECT_EQ(place(test::reply_text(502, "")), (A{false, {}, "HTTP 502", true}));
  EXPECT_EQ(place(json_reply(200, {{"data", Json::object()}, {"message", "no"}})), (A{false, {}, "no"}));
  EXPECT_EQ(place(json_reply(200, {{"data", {{"orderId", "5"}}}})), (A{true, "5"}));
}

TEST_F(SharekhanTest, TheBookIsReadRowByRowAndBrokenBooksAreRefused) {
  const Request req = s.order_book(with({{"access_token", "t"}, {"customer_id", "4/2?x=1"}}));
  EXPECT_EQ(kit::wire(req).url, "https://api.sharekhan.com/skapi/services/reports/4%2F2%3Fx%3D1")
      << "the customer id is one path segment";

  const Json rows = Json::array(
      {{{"orderId", 901}, {"orderStatus", " Partly Executed "}, {"orderQty", "75"}, {"execQty", 25.0},
        {"execPrice", "101.25"}, {"orderPrice", "101.5"}, {"buySell", "b"}, {"tradingSymbol", "NIFTY"},
        {"scripCode", 35001}, {"errorMsg", "kept only for refusals"}},
       {{"orderId", "902"}, {"orderStatus", "RMS Rejected"}, {"orderQty", 50}, {"execQty", ""}, {"execPrice", 0},
        {"orderPrice", 0}, {"buySell", "S"}, {"errorMsg", "Insufficient margin"}},
       {{"orderId", ""}, {"orderStatus", "Whatever"}, {"scripCode", 0}},
       {{"orderStatus", "Fully Executed"}, {"errorMsg", "x"}, {"buySell", nullptr}}});
  const auto book = s.parse_order_book(json_reply(200, {{"data", rows}}));
  ASSERT_EQ(book.size(), 4u);
  EXPECT_EQ(book[0].broker_order_id, "901");
  EXPECT_EQ(book[0].status, BrokerStatus::open);
  EXPECT_EQ(book[0].qty, 75);
  EXPECT_EQ(book[0].filled_qty, 25);
  EXPECT_EQ(book[0].avg_price, Decimal("101.25"));
  EXPECT_EQ(book[0].side, Side::buy);
  EXPECT_EQ(book[0].exch_token, "35001");
  EXPECT_EQ(book[0].message, "");
  EXPECT_EQ(book[0].tag, "");
  EXPECT_EQ(book[1].status, BrokerStatus::rejected);
  EXPECT_EQ(book[1].message, "Insufficient margin");
  EXPECT_EQ(book[1].filled_qty, 0);
  EXPECT_EQ(book[1].avg_price, std::nullopt);
  EXPECT_EQ(book[1].price, Decimal(0));
  EXPECT_EQ(book[2].status, BrokerStatus::pending);
  EXPECT_EQ(book[2].exch_token, std::nullopt);
  EXPECT_EQ(book[3].status, BrokerStatus::complete);
  EXPECT_EQ(book[3].message, "");
  EXPECT_EQ(book[3].side, std::nullopt) << "no side word: no side is guessed";

  // A filled quantity that is no whole number fails the read: read as 0 it would hide a fill.
  Json unreadable = rows;
  unreadable[1]["execQty"] = "x";
  EXPECT_THROW(s.parse_order_book(json_reply(200, {{"data", unreadable}})), std::invalid_argument);

  EXPECT_TRUE(s.parse_order_book(json_reply(200, {{"data", "no_records"}})).empty());
  EXPECT_TRUE(s.parse_order_book(json_reply(200, {{"message", "ok"}})).empty());
  struct Case {
    Response reply;
    std::string why;
  } broken[] = {
      {json_reply(200, {{"data", {{"orderId", 1}}}, {"message", "odd"}}), "Sharekhan: odd"},
      {json_reply(200, {{"data", Json::array({1, 2})}, {"message", "odd"}}), "Sharekhan: odd"},
      {json_reply(200, {{"data", Json::array({{{"orderId", 1}, {"orderStatus", 3}}})}, {"error", "odd"}}),
       "Sharekhan: odd"},
      {json_reply(202, {{"data", "no_records"}}), R"(Sharekhan: {"data":"no_records"})"},
      {test::reply_text(200, "<html>Gateway</html>"), "Sharekhan: <html>Gateway</html>"},
      {json_reply(200, Json::array()), "Sharekhan: []"},
  };
  for (const Case& c : broken) EXPECT_EQ(refusal([&] { s.parse_order_book(c.reply); }), c.why);
}

TEST_F(SharekhanTest, PositionsAddTheOpeningQuantityToTheDay) {
  struct Case {
    Json row;
    std::int64_t net;
    std::optional<Decimal> avg;
  } cases[] = {
      {{{"openQty", 10}, {"openingRate", 100}, {"sellQty", 4}, {"sellRate", 110}}, 6, Decimal("100")},
      {{{"openQty", -5}, {"openingRate", 200}, {"buyQty", 5}, {"buyRate", 190}}, 0, std::nullopt},
      {{{"buyQty", 50}, {"buyRate", "12.5"}, {"sellQty", 20}, {"sellRate", 13}}, 30, Decimal("12.5")},
      {{{"buyQty", 20}, {"buyRate", 10}, {"sellQty", -50}, {"sellRate", 11}}, -30, Decimal("11")},
      {{{"buyQty", 10}}, 10, Decimal("0")},
      {{{"openQty", 1}, {"openingRate", 10}, {"buyQty", 2}, {"buyRate", 11}}, 3, Decimal("10.66666666666666666666666667")},
  };
  Json rows = Json::array();
  for (const Case& c : cases) rows.push_back(c.row);
  rows[0]["exchange"] = "NF";
  rows[0]["productType"] = "";
  rows[0]["scripCode"] = 35001;
  rows[1]["exchange"] = "BF";
  rows[1]["productType"] = "BIGTRADE";
  rows[2]["exchange"] = "NSE";
  rows[2]["productType"] = "INVESTMENT";
  rows[3]["productType"] = "MARGIN";
  const auto got = s.parse_positions(json_reply(200, {{"data", rows}}));
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].net_qty, cases[i].net) << i;
    EXPECT_EQ(got[i].avg_price, cases[i].avg) << i;
    EXPECT_EQ(got[i].pnl, std::nullopt);
  }
  EXPECT_EQ(got[0].exch, "NFO");
  EXPECT_EQ(got[1].exch, "BFO");
  EXPECT_EQ(got[2].exch, "");
  // Both products the orders go out with read back as sent; none says carried forward.
  EXPECT_EQ(got[0].product, "INVESTMENT");
  EXPECT_EQ(got[1].product, "BIGTRADE");
  EXPECT_EQ(got[2].product, "INVESTMENT");
  EXPECT_EQ(got[3].product, "MARGIN");
  EXPECT_EQ(got[0].exch_token, "35001");
  EXPECT_TRUE(s.parse_positions(json_reply(200, {{"data", "no_records"}})).empty());
  EXPECT_TRUE(matches_golden(s.positions(acct),
                             GoldenRequest{"GET", "https://api.sharekhan.com/skapi/services/trades/42",
                                           {{"api-key", "key-1"}, {"access-token", "tok-1"}, {"Authorization", "tok-1"}, {"Content-type", "application/json"}},
                                           ""}));
  EXPECT_TRUE(matches_golden(s.order_book(acct),
                             GoldenRequest{"GET", "https://api.sharekhan.com/skapi/services/reports/42",
                                           {{"api-key", "key-1"}, {"access-token", "tok-1"}, {"Authorization", "tok-1"}, {"Content-type", "application/json"}},
                                           ""}));
}

TEST_F(SharekhanTest, TheProfileComesFromTheSessionAndFundsFromTheLimitStatement) {
  test::ScriptedSend none;
  EXPECT_EQ(test::run(io, s.fetch_profile(acct, none.send())), (TextMap{{"client_code", "42"}, {"name", ""}}));
  EXPECT_EQ(test::run(io, s.fetch_profile(with({{"access_token", "t"}, {"login_id", "L9"}, {"name", "N"}}), none.send())),
            (TextMap{{"client_code", "L9"}, {"name", "N"}}));
  EXPECT_TRUE(none.sent.empty());
  EXPECT_EQ(refusal([&] { test::run(io, s.fetch_profile(with({{"customer_id", "42"}}), none.send())); }),
            SESSION_MISSING);

  EXPECT_TRUE(matches_golden(s.margin(with({{"access_token", "t"}, {"api_key", "k"}}, "C 1")),
                             GoldenRequest{"GET", "https://api.sharekhan.com/skapi/services/limitstmt/NF/C%201",
                                           {{"api-key", "k"}, {"access-token", "t"}, {"Authorization", "t"}, {"Content-Type", "application/json"}},
                                           ""}));
  EXPECT_EQ(refusal([&] { s.margin(with({{"access_token", "t"}})); }),
            "Sharekhan: log in again (the customer id is missing)");
  auto funds = [&](Json body) { return s.parse_margin(json_reply(200, std::move(body))).available; };
  EXPECT_EQ(funds({{"status", 200}, {"data", Json::array({{{"currentCashBalance", "1000.5"}, {"fnoPremium", -200},
                                                            {"fnoBpl", "50"}}})}}),
            Decimal("850.5"));
  EXPECT_EQ(funds({{"status", "200"}, {"data", Json::array({{{"fnoBpl", 7}}})}}), Decimal("7"));
  EXPECT_EQ(funds({{"status", "200"}, {"data", Json::array({{{"currentCashBalance", "1,000"}}})}}), std::nullopt);
  EXPECT_EQ(funds({{"status", "200"}, {"data", Json::array({"x"})}}), std::nullopt);
  for (const Json& bad : {Json{{"status", "400"}, {"message", "Bad"}, {"data", Json::array({Json::object()})}},
                          Json{{"status", "200"}, {"data", Json::array()}, {"message", "Bad"}},
                          Json{{"status", "200"}, {"data", Json::object()}, {"message", "Bad"}}})
    EXPECT_EQ(refusal([&] { s.parse_margin(json_reply(200, bad)); }), "Sharekhan funds: Bad");
}

TEST_F(SharekhanTest, TheStreamCarriesTheTokenInItsAddressAndSortsItsMessages) {
  const auto spec = s.stream_spec(with({{"access_token", " a+b&c "}, {"customer_id", ""}}, "42"));
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->url, "wss://stream.sharekhan.com/skstream/api/stream?ACCESS_TOKEN=a%2Bb%26c");
  EXPECT_EQ(spec->on_open, (std::vector<std::string>{R"({"action": "ack", "key": [""], "value": ["42"]})"}));
  EXPECT_EQ(spec->secrets, (std::vector<std::string>{"a+b&c", "a%2Bb%26c"}));
  EXPECT_EQ(spec->protocol, "ws");
  EXPECT_TRUE(s.has_stream);
  EXPECT_FALSE(s.stream_spec(with({{"customer_id", "42"}})));
  EXPECT_FALSE(s.stream_spec(with({{"access_token", "t"}})));

  struct Case {
    std::string frame, kind;
  } cases[] = {{"", "heartbeat"},
               {"  ", "heartbeat"},
               {"HEARTBEAT", "heartbeat"},
               {"Error: Invalid API Key", "auth_failed"},
               {"invalid access_token supplied", "auth_failed"},
               {"{\"message\":\"Invalid Access Token\"}", "auth_failed"},
               {"invalid request", "other"},
               {"{\"orderId\":1}", "order"},
               {"[1,2]", "order"},
               {"42", "order"},
               {"\xFF\xFE", "other"}};
  for (const Case& c : cases) {
    EXPECT_EQ(s.stream_event(StreamMessage(c.frame)), c.kind) << c.frame;
    EXPECT_EQ(s.stream_event(StreamMessage(std::vector<std::uint8_t>(c.frame.begin(), c.frame.end()))), c.kind);
  }
  EXPECT_EQ(s.stream_event(std::nullopt), "heartbeat");
}

TEST_F(SharekhanTest, RowsComeFromTheExchangeToken) {
  const Instrument future{"NFO", "NIFTY", "FUT", "2025-01-30", std::nullopt, 75, "42"};
  const MasterRow r = s.symbol_for(future, Master{});
  EXPECT_EQ(r, (MasterRow{future.key(), future.label(), "42", "42", 75}));
  const Instrument share{"NSE", "INFY", "EQ", std::nullopt, std::nullopt, 1, "1594"};
  EXPECT_EQ(refusal([&] { s.symbol_for(share, Master{}); }),
            "Sharekhan: only F&O orders are supported here, not " + share.label());
  const Instrument bare{"NFO", "NIFTY", "CE", "2025-01-30", "23500", 75};
  EXPECT_EQ(refusal([&] { s.symbol_for(bare, Master{}); }), bare.label() + " is not in Sharekhan's symbol list today");
  EXPECT_NO_THROW(s.symbol_for(Instrument{"NFO", "NIFTY", "CE", std::nullopt, "23500", 75, "9"}, Master{}));
}

}  // namespace test_sharekhan
}  // namespace executor::brokers
