// The Angel One driver without I/O: every request against its golden wire
// form (SmartAPI's headers with the machine's IP and MAC, all-text order
// bodies, quotes grouped by exchange), the readers against published and
// broken replies, the trading-symbol rule, the scrip master and the stream.
#include "executor/brokers/angelone/angelone.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "executor/brokers/registry.h"
#include "executor/core/util.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/support.h"

namespace executor::brokers {
namespace test_angelone {

using test::GoldenRequest;
using test::matches_golden;

// Kept in one place because every call that needs a session must refuse with this same sentence.
const std::string SESSION_MISSING = "Angel One: log in first (today's session is missing)";
const std::string ORDER_API = "https://apiconnect.angelone.in/rest/secure/angelbroking/order/v1";
// The headers of a request made before there is a session. The login goes out with exactly these.
// IP, MAC and key come from the test account, and its one IP fills both the local and the public
// header.
const Headers BASE = {{"Content-Type", "application/json"}, {"Accept", "application/json"},
                      {"X-UserType", "USER"},               {"X-SourceID", "WEB"},
                      {"X-ClientLocalIP", "203.0.113.7"},    {"X-ClientPublicIP", "203.0.113.7"},
                      {"X-MACAddress", "AA:BB:CC:DD:EE:FF"}, {"X-PrivateKey", "key-1"}};
// Works on a copy, so BASE keeps its form without a session for the login case.
Headers with_auth() {
  Headers h = BASE;
  h.emplace_back("Authorization", "Bearer jwt-1");
  return h;
}

std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/brokers/angelone/fixtures" / name);
}

const auto reply = test::json_reply;
using test::reply_text;
using test::refusal;
// A successful envelope. Its message "SUCCESS" turns up as the error text in tests where the
// status is good but the data lacks what the reader needs.
Json ok_with(Json data) { return {{"status", true}, {"message", "SUCCESS"}, {"errorcode", ""}, {"data", std::move(data)}}; }


// Builds requests and parses replies directly on the driver. The io_context serves the few fetch_
// calls, whose sender is a canned answer.
class AngelOneTest : public ::testing::Test {
 protected:
  AngelOne ao;
  boost::asio::io_context io;
  // The untidy values are on purpose. The client code " a123 " must reach the wire as "A123",
  // while the PIN "1234 " must keep its trailing blank.
  Account acct{"G1", "angelone", " a123 ",
               {{"api_key", "key-1"}, {"pin", "1234 "}, {"access_token", "jwt-1"}},
               "203.0.113.7", "AA:BB:CC:DD:EE:FF"};
  Instrument ce{"NFO", "NIFTY", "CE", "2025-01-30", "23000", 75};
  MasterRow ce_row{"NFO|NIFTY|CE|2025-01-30|23000", "NIFTY30JAN2523000CE", "35003", "35003", 75, Decimal("0.05"), 0};
  // Has no tick and sits on another exchange than ce_row, which lets the quote case show the
  // grouping.
  MasterRow bfo_row{"BFO|SENSEX|PE|2025-01-28|80000", "SENSEX25JAN80000PE", "833616", "833616", 20, std::nullopt, 0};

  // The default tag "ent_01-a" holds two characters that must not reach the wire: it is sent as
  // "ent01a".
  Order order(Side side = Side::buy, const char* price = "245.50", const std::string& product = "NRML",
              const std::string& tag = "ent_01-a") const {
    return Order{"ref-1", ce, side, 75, Decimal(price), product, tag};
  }
  // Erases from a copy, so the shared account stays complete for the rest of the test.
  Account without(const std::string& key) const {
    Account a = acct;
    a.creds.erase(key);
    return a;
  }
  // Ignores the request and gives the same reply each time. The coroutine reads r from the lambda
  // object, so the Send must live until the coroutine has finished. The tests ensure this by
  // running it to its end within the expression that creates it.
  Send answering(Response r) {
    return [r](Request) -> awaitable<Response> { co_return r; };
  }
};

TEST_F(AngelOneTest, RegisteredWithItsStreamGapAndTotpMethods) {
  const BrokerDriver* found = DRIVERS.find("angelone");
  // The cast proves that the registry entry is this driver and not just something stored under its
  // name.
  ASSERT_NE(dynamic_cast<const AngelOne*>(found), nullptr);
  EXPECT_TRUE(found->has_stream && found->single_session && found->app_redirect);
  EXPECT_EQ(found->book_min_gap_s, 1.1);
  EXPECT_EQ(found->login_kind, "totp");
  // Must stop the test on a mismatch, because the next line indexes into the list.
  ASSERT_EQ(found->login_methods.size(), 2u);
  EXPECT_EQ(found->login_methods[0].require, (std::vector<std::string>{"api_key", "pin", "totp_secret"}));
  EXPECT_FALSE(found->cred_fields[2].required);
}

// ---------------------------------------------------------------- requests

TEST_F(AngelOneTest, EveryRequestMatchesItsGoldenWireForm) {
  // Builds the requests without sending them. The label names the failing row, since all rows
  // share one loop.
  struct Case {
    const char* what;
    Request req;
    GoldenRequest want;
  };
  // Login trims the code and upper-cases the client code. Placing turns NRML into CARRYFORWARD and
  // 245.50 into "245.5". Modify takes quantity 150 and price 100 from its arguments, not the 75
  // and 245.50 held in the order. Cancel sends just the variety and the id, though it is given
  // order and row. The quote gathers tokens by exchange: the rows come as NFO, BFO, NFO, yet 35003
  // and 35010 end up in one NFO list.
  const Case cases[] = {
      {"login",
       *ao.complete_login(acct, {{"totp", " 123456 "}}),
       {"POST", "https://apiconnect.angelone.in/rest/auth/angelbroking/user/v1/loginByPassword", BASE,
        R"({"clientcode":"A123","password":"1234 ","totp":"123456"})"}},
      {"profile", *ao.profile(acct),
       {"GET", "https://apiconnect.angelone.in/rest/secure/angelbroking/user/v1/getProfile", with_auth(), ""}},
      {"funds", ao.margin(acct),
       {"GET", "https://apiconnect.angelone.in/rest/secure/angelbroking/user/v1/getRMS", with_auth(), ""}},
      {"place",
       ao.place(acct, order(), ce_row),
       {"POST", ORDER_API + "/placeOrder", with_auth(),
        R"({"variety":"NORMAL","tradingsymbol":"NIFTY30JAN2523000CE","symboltoken":"35003","transactiontype":"BUY",)"
        R"("exchange":"NFO","ordertype":"LIMIT","producttype":"CARRYFORWARD","duration":"DAY","price":"245.5",)"
        R"("squareoff":"0","stoploss":"0","triggerprice":"0","quantity":"75","ordertag":"ent01a"})"}},
      {"modify",
       ao.modify(acct, "250130000123", order(), ce_row, 150, Decimal("100.00")),
       {"POST", ORDER_API + "/modifyOrder", with_auth(),
        R"({"variety":"NORMAL","orderid":"250130000123","ordertype":"LIMIT","producttype":"CARRYFORWARD",)"
        R"("duration":"DAY","price":"100","triggerprice":"0","quantity":"150","tradingsymbol":"NIFTY30JAN2523000CE",)"
        R"("symboltoken":"35003","exchange":"NFO"})"}},
      {"cancel",
       ao.cancel(acct, "250130000123", order(), ce_row),
       {"POST", ORDER_API + "/cancelOrder", with_auth(), R"({"variety":"NORMAL","orderid":"250130000123"})"}},
      {"order book", ao.order_book(acct), {"GET", ORDER_API + "/getOrderBook", with_auth(), ""}},
      {"positions", ao.positions(acct), {"GET", ORDER_API + "/getPosition", with_auth(), ""}},
      {"quote",
       *ao.quote(acct, {ce_row, bfo_row, MasterRow{"NFO|NIFTY|FUT|2025-01-30|", "NIFTY30JAN25FUT", "35010"}}),
       {"POST", "https://apiconnect.angelone.in/rest/secure/angelbroking/market/v1/quote/", with_auth(),
        R"({"mode":"FULL","exchangeTokens":{"NFO":["35003","35010"],"BFO":["833616"]}})"}},
  };
  for (const Case& c : cases) EXPECT_TRUE(matches_golden(c.req, c.want)) << c.what;
  // With no rows there is nothing to ask, so no request is built at all.
  EXPECT_EQ(ao.quote(acct, {}), std::nullopt);
}

TEST_F(AngelOneTest, OrderBodiesFollowTheProductSideTagAndExchangeRules) {
  Order eq = order();
  // Changes the instrument alone. The product stays NRML, which shows that the same product
  // becomes DELIVERY for a share and CARRYFORWARD for a derivative.
  eq.inst = Instrument("NSE", "INFY", "EQ");
  struct Case {
    Order o;
    std::string side, product, price;
  };
  // The prices also check the number format: "100.00" loses its zeros, and 0.05 is written as a
  // plain decimal.
  const Case cases[] = {
      {order(Side::sell, "100.00", "MIS"), "SELL", "INTRADAY", "100"},
      {eq, "BUY", "DELIVERY", "245.5"},
      {order(Side::buy, "0.05"), "BUY", "CARRYFORWARD", "0.05"},
  };
  for (const Case& c : cases) {
    const Json b = *ao.place(acct, c.o, ce_row).json;
    EXPECT_EQ(b["transactiontype"], c.side);
    EXPECT_EQ(b["producttype"], c.product);
    EXPECT_EQ(b["price"], c.price);
    // Covers the quantity too: a JSON number anywhere in the body fails here.
    for (const auto& [k, v] : b.items()) EXPECT_TRUE(v.is_string()) << k;
  }
  // Shows the order of the two steps. Dropping '_' and '-' leaves 24 characters, and the cut to 20
  // then ends at the 9. Cutting first would leave "abcdefghij_012345678", which is one digit short
  // once cleaned.
  EXPECT_EQ((*ao.place(acct, order(Side::buy, "1", "NRML", "abcdefghij_0123456789-KLMN"), ce_row).json)["ordertag"],
            "abcdefghij0123456789");
  // An exchange the API does not take is a sentence, before anything is sent.
  Order mcx = order();
  // Orders take their exchange from the instrument: the row passed along is an NFO one, and the
  // call is still refused.
  mcx.inst = Instrument("MCX", "GOLD", "FUT", "2025-02-05");
  EXPECT_EQ(refusal([&] { ao.place(acct, mcx, ce_row); }), "Angel One: exchange MCX is not supported");
  EXPECT_EQ(refusal([&] { ao.modify(acct, "1", mcx, ce_row, 1, Decimal(1)); }), "Angel One: exchange MCX is not supported");
  // A quote has no order to look at, so here the exchange comes from the first part of the row's
  // key.
  EXPECT_EQ(refusal([&] { ao.quote(acct, {MasterRow{"MCX|GOLD|FUT|2025-02-05|", "GOLD", "1"}}); }),
            "Angel One: exchange MCX is not supported");
}

TEST_F(AngelOneTest, TheSessionIsCheckedBeforeTheKeyOnEveryCall) {
  // Both the session and the key are missing, so the sentence that comes back tells which of them
  // is checked first.
  Account bare{"G1", "angelone", "A123", {}, "203.0.113.7", "AA:BB:CC:DD:EE:FF"};
  const std::function<void()> calls[] = {
      [&] { ao.place(bare, order(), ce_row); }, [&] { ao.modify(bare, "1", order(), ce_row, 1, Decimal(1)); },
      [&] { ao.cancel(bare, "1", order(), ce_row); }, [&] { ao.profile(bare); },
      [&] { ao.margin(bare); }, [&] { ao.order_book(bare); }, [&] { ao.positions(bare); },
      [&] { ao.quote(bare, {ce_row}); }};
  for (const auto& call : calls) EXPECT_EQ(refusal(call), SESSION_MISSING);
  // With a session present, the missing key becomes the reason.
  EXPECT_EQ(refusal([&] { ao.order_book(without("api_key")); }), "Angel One: add your SmartAPI key first");
  // A token saved with its "Bearer " goes out with one prefix only.
  Account prefixed = acct;
  prefixed.creds.set("access_token", "Bearer jwt-1");
  EXPECT_EQ(ao.order_book(prefixed).header("Authorization"), "Bearer jwt-1");
}

// ---------------------------------------------------------------- login

TEST_F(AngelOneTest, LoginAsksForTheCodeInItsOwnWords) {
  // The shared account has no secret as it is. Erasing it here keeps this case true if one is ever
  // added there.
  Account typed_only = without("totp_secret");
  struct Case {
    Account a;
    Json params;
    std::string want;
  };
  Account no_code = acct;
  no_code.client_code = "";
  Account from_creds = no_code;
  // The account's own client code is empty here, so the login has to fall back to the one among
  // the credentials, trimmed and upper-cased to "B9".
  from_creds.creds.set("client_code", " b9 ");
  Account bad_secret = acct;
  // The '!' is outside the base32 alphabet, so no code can be computed from this secret.
  bad_secret.creds.set("totp_secret", "not base32 !!");
  Account no_key = without("api_key");
  // The prefix "need:" marks a request for input rather than a failure, and "no error" means that
  // the call returned. A code of blanks counts as no code. The broken secret fails when nothing is
  // typed, and is not looked at when a code is.
  const Case cases[] = {
      {no_code, {{"totp", "1"}}, "Angel One: add your client code and PIN first"},
      {without("pin"), {{"totp", "1"}}, "Angel One: add your client code and PIN first"},
      {typed_only, Json::object(), "need: Enter the 6-digit code from your authenticator app"},
      {typed_only, {{"totp", "  "}}, "need: Enter the 6-digit code from your authenticator app"},
      {bad_secret, Json::object(), "Angel One: the TOTP secret is not valid, copy it again from SmartAPI"},
      {no_key, {{"totp", "1"}}, "Angel One: add your SmartAPI key first"},
      {from_creds, {{"totp", "1"}}, "no error"},
      // A typed code wins over a saved secret, even a broken one.
      {bad_secret, {{"totp", "654321"}}, "no error"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal([&] { ao.complete_login(c.a, c.params); }), c.want) << c.params;
  // The table above has already shown that this call throws. It is repeated because the text alone
  // does not show the fields the user is asked for.
  try {
    ao.complete_login(typed_only, Json::object());
  } catch (const NeedInput& e) {
    ASSERT_EQ(e.fields.size(), 1u);
    EXPECT_EQ(e.fields[0], (TextMap{{"name", "totp"}, {"label", "TOTP code"}, {"secret", "0"}}));
    // Nothing has to be carried over to the next attempt, which starts again with the typed code.
    EXPECT_TRUE(e.state.empty());
  }
  EXPECT_EQ((*ao.complete_login(from_creds, {{"totp", "1"}})->json)["clientcode"], "B9");
  // The secret's blanks and case do not matter.
  Account spaced = acct, plain = acct;
  // The same secret as the plain one below, in lower case and in groups of four.
  spaced.creds.set("totp_secret", "jbsw y3dp ehpk 3pxp");
  plain.creds.set("totp_secret", "JBFHX9CSUMMI2IFV");
  std::string a, b;
  // The codes depend on the clock and are computed one after the other, so a time step may end
  // between them and make them differ. Another try then gets both from the same step. The empty a
  // lets the loop start.
  for (int tries = 0; tries < 3 && (a.empty() || a != b); ++tries) {
    a = (*ao.complete_login(spaced, Json::object())->json)["totp"];
    b = (*ao.complete_login(plain, Json::object())->json)["totp"];
  }
  EXPECT_EQ(a, b);
  // The code is text, so leading zeros count towards the six characters.
  EXPECT_EQ(a.size(), 6u);
}

TEST_F(AngelOneTest, LoginReplyGivesTheSessionOrTheReason) {
  // The reply's token comes with a "Bearer " prefix and is stored without it.
  EXPECT_EQ(ao.parse_login(acct, reply(200, ok_with({{"jwtToken", "Bearer eyJ.x.y"}, {"refreshToken", "r-1"},
                                                      {"feedToken", "f-1"}})), {}),
            (TextMap{{"access_token", "eyJ.x.y"}, {"refresh_token", "r-1"}, {"feed_token", "f-1"}}));
  // An empty refresh token and an absent feed token leave no entry, rather than an empty one.
  EXPECT_EQ(ao.parse_login(acct, reply(200, ok_with({{"jwtToken", "eyJ"}, {"refreshToken", ""}})), {}),
            (TextMap{{"access_token", "eyJ"}}));
  struct Case {
    std::optional<Response> resp;
    std::string want;
  };
  // Success needs the JSON boolean true: the text "true" and the number 1 are refused even with a
  // token present. The reason is the message with its code in brackets, then the code alone, which
  // may be spelled errorcode or errorCode, then the body, and for an empty body the HTTP status. A
  // long body is cut at 200 characters, here the 6 of "<html>" and 194 more.
  const Case cases[] = {
      {std::nullopt, "Angel One login failed: no reply"},
      {reply(200, ok_with(Json::object())), "Angel One login failed: no access token"},
      {reply(200, ok_with("null")), "Angel One login failed: no access token"},
      {reply(200, {{"status", "true"}, {"message", "SUCCESS"}, {"data", {{"jwtToken", "t"}}}}),
       "Angel One login failed: SUCCESS"},
      {reply(200, {{"status", 1}, {"data", {{"jwtToken", "t"}}}}), R"(Angel One login failed: {"status":1,"data":{"jwtToken":"t"}})"},
      {reply(200, {{"status", false}, {"message", "Invalid totp"}, {"errorcode", "AB1050"}}),
       "Angel One login failed: Invalid totp (AB1050)"},
      {reply(200, {{"status", false}, {"errorCode", "AB1004"}}), "Angel One login failed: AB1004"},
      {reply_text(502, ""), "Angel One login failed: HTTP 502"},
      {reply_text(200, "<html>" + std::string(300, 'x')), "Angel One login failed: <html>" + std::string(194, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal([&] { ao.parse_login(acct, c.resp, {}); }), c.want);
}

TEST_F(AngelOneTest, ProfileAndFundsReadTheSmartApiEnvelope) {
  // A null name becomes empty text, while an absent email leaves no entry.
  EXPECT_EQ(ao.parse_profile(reply(200, ok_with({{"clientcode", "A123"}, {"name", nullptr}}))),
            (TextMap{{"client_code", "A123"}, {"name", ""}}));
  EXPECT_EQ(ao.parse_profile(reply(200, ok_with({{"clientcode", "A123"}, {"name", "N"}, {"email", "a@b.in"}}))),
            (TextMap{{"client_code", "A123"}, {"name", "N"}, {"email", "a@b.in"}}));
  // The client code is required: without it even a successful reply is an error.
  EXPECT_EQ(refusal([&] { ao.parse_profile(reply(200, ok_with({{"name", "N"}}))); }), "Angel One profile: SUCCESS");

  // The long fractions must survive unrounded, so the values may not pass through a double. The
  // total is the sum of the other two: 18116.811999999998079 + 12554.549999999999272 =
  // 30671.361999999997351.
  Funds f = ao.parse_margin(reply(200, loads(fixture("rms.json"))));
  EXPECT_EQ(f.available, Decimal("18116.811999999998079"));
  EXPECT_EQ(f.used, Decimal("12554.549999999999272"));
  EXPECT_EQ(f.total, Decimal("30671.361999999997351"));
  // A net of zero is a real answer and must not give way to the 50 in availablecash. No used
  // amount is given, so there is no total either.
  f = ao.parse_margin(reply(200, ok_with({{"net", "0"}, {"availablecash", "50"}})));
  EXPECT_EQ(f.available, Decimal(0));
  EXPECT_EQ(f.total, std::nullopt);
  // Cash is the fallback once net is absent, and a JSON number is read as well as text.
  EXPECT_EQ(ao.parse_margin(reply(200, ok_with({{"availablecash", 50}}))).available, Decimal(50));
  EXPECT_EQ(refusal([&] { ao.parse_margin(reply(200, {{"status", "true"}, {"data", {{"net", "1"}}}})); }),
            R"(Angel One funds: {"status":"true","data":{"net":"1"}})");
}

// ---------------------------------------------------------------- acknowledgements

TEST_F(AngelOneTest, AcknowledgementsNeedSuccessAndAnOrderId) {
  struct Case {
    Response resp;
    OrderAck want;
  };
  // A numeric order id becomes text, and this one is too large for 32 bits. A good status without
  // an id is still a failure, with the reply's message as the reason. The last value, lost, stays
  // false throughout: the parsers alone do not set it.
  const Case cases[] = {
      {reply(200, ok_with({{"script", "X"}, {"orderid", 250130000123LL}})), {true, "250130000123", "", false}},
      {reply(200, ok_with({{"orderid", ""}})), {false, std::nullopt, "SUCCESS", false}},
      {reply(200, ok_with("null")), {false, std::nullopt, "SUCCESS", false}},
      {reply(200, {{"status", false}, {"message", "Invalid Token"}, {"errorcode", "AG8001"}}),
       {false, std::nullopt, "Invalid Token (AG8001)", false}},
      {reply(200, {{"status", "true"}, {"data", {{"orderid", "1"}}}}),
       {false, std::nullopt, R"({"status":"true","data":{"orderid":"1"}})", false}},
      {reply_text(503, ""), {false, std::nullopt, "HTTP 503", false}},
  };
  // The three readers must agree on each reply, so they share one table.
  for (const Case& c : cases) {
    EXPECT_EQ(ao.parse_place(c.resp), c.want);
    EXPECT_EQ(ao.parse_modify(c.resp), c.want);
    EXPECT_EQ(ao.parse_cancel(c.resp), c.want);
  }
}

// The fetch_ calls add what the parsers cannot say: whether an order may exist at the broker
// although no id came back.
TEST_F(AngelOneTest, PlacementAcceptedWithoutAnIdIsLostAndOnlyPlacementsAre) {
  const Response no_id = reply(200, ok_with({{"orderid", ""}}));
  // The same reply gives lost = false in parse_place. Here it is true, since a plain failure would
  // suggest that no order was made.
  EXPECT_EQ(test::run(io, ao.fetch_place(acct, order(), ce_row, answering(no_id))),
            (OrderAck{false, std::nullopt, "Angel One: the order was accepted without an order id", true}));
  // A bare 503 does not tell whether the order got through, so it counts as lost too.
  EXPECT_EQ(test::run(io, ao.fetch_place(acct, order(), ce_row, answering(reply_text(503, "")))),
            (OrderAck{false, std::nullopt, "HTTP 503", true}));
  // Changing or cancelling names an order whose id is already known, so the same replies lose
  // nothing.
  EXPECT_FALSE(test::run(io, ao.fetch_modify(acct, "1", order(), ce_row, 1, Decimal(1), answering(no_id))).lost);
  EXPECT_FALSE(test::run(io, ao.fetch_cancel(acct, "1", order(), ce_row, answering(reply_text(503, "")))).lost);
}

// ---------------------------------------------------------------- book, positions and quotes

TEST_F(AngelOneTest, OrderBookRowsBecomeOrderStates) {
  // The first row is complete but untidy: blanks around the status, a lower-case side and a token
  // sent as a number. In the second the empty status gives way to orderstatus, and "Trigger
  // Pending" counts as open. The third has hardly any fields and must still be read.
  Json rows = Json::array(
      {{{"orderid", "250130000123"}, {"status", " COMPLETE "}, {"quantity", "75"}, {"filledshares", "75"},
        {"averageprice", 245.35}, {"price", "245.5"}, {"transactiontype", "buy"}, {"ordertag", "ent01a"},
        {"tradingsymbol", "NIFTY30JAN2523000CE"}, {"symboltoken", 35003}, {"text", ""}},
       {{"orderid", 250130000124LL}, {"status", ""}, {"orderstatus", "Trigger Pending"}, {"averageprice", "0"},
        {"price", "0"}, {"symboltoken", ""}, {"text", "RMS: blocked"}},
       {{"orderid", "3"}, {"status", "validation pending"}, {"transactiontype", "SELL"}}});
  auto book = ao.parse_order_book(reply(200, ok_with(rows)));
  // Stops here on a wrong count, since the checks below index into the book.
  ASSERT_EQ(book.size(), 3u);
  EXPECT_EQ(book[0], (OrderState{"250130000123", BrokerStatus::complete, 75, 75, Decimal("245.35"), Decimal("245.5"),
                                 Side::buy, "ent01a", "NIFTY30JAN2523000CE", "35003", "", "", ""}));
  EXPECT_EQ(book[1].broker_order_id, "250130000124");
  EXPECT_EQ(book[1].status, BrokerStatus::open);
  // An average of 0 means no average price, while the order's own price of 0 on the next line is
  // kept as a value.
  EXPECT_EQ(book[1].avg_price, std::nullopt);
  EXPECT_EQ(book[1].price, Decimal(0));
  EXPECT_EQ(book[1].filled_qty, 0);
  EXPECT_EQ(book[1].side, std::nullopt) << "a missing side is not guessed";
  // An empty token is no token, so that nothing looks up an instrument by empty text.
  EXPECT_EQ(book[1].exch_token, std::nullopt);
  EXPECT_EQ(book[1].message, "RMS: blocked");
  EXPECT_EQ(book[2].status, BrokerStatus::pending);
  EXPECT_EQ(book[2].side, Side::sell);

  for (const Json& data : {Json(nullptr), Json(""), Json::array()})
    EXPECT_TRUE(ao.parse_order_book(reply(200, ok_with(data))).empty());
  // Null, empty text and an empty list all mean no orders, but the word "null" sent as text is
  // refused instead of being taken for an empty book.
  EXPECT_EQ(refusal([&] { ao.parse_order_book(reply(200, ok_with("null"))); }),
            "Angel One order book: the reply's data is no list");
  // The rows are fine here, but the status is text and not the boolean, so they are not used.
  EXPECT_EQ(refusal([&] { ao.parse_order_book(reply(200, {{"status", "true"}, {"message", "m"}, {"data", rows}})); }),
            "Angel One order book: m");
  // A broken row fails the whole read, wherever it stands: a shorter book
  // would hide an order.
  for (const Json& broken : {Json("not a row"), Json::array(), Json(nullptr)}) {
    // Starts again from the good rows each time, so a single broken row is tested at once.
    Json with = rows;
    // Puts the broken row between good ones, where a reader that skips it or stops at it would
    // return a shorter book.
    with.insert(with.begin() + 1, broken);
    EXPECT_EQ(refusal([&] { ao.parse_order_book(reply(200, ok_with(with))); }),
              "Angel One order book: a row is not an object")
        << broken.dump();
  }
  EXPECT_EQ(refusal([&] { ao.parse_positions(reply_text(200, "<html>")); }), "Angel One positions: <html>");
}

TEST_F(AngelOneTest, PositionsTakeTheirPriceAndProfitByRule) {
  struct Case {
    Json row;
    std::optional<Decimal> avg, pnl;
  };
  // The average is avgnetprice, but a zero there gives way to netprice, here 101.25. A given pnl
  // wins even when it is 0, although realised and unrealised add up to 11. Without it the readable
  // parts are summed: "x" is passed over and -2.5 remains. If no part can be read the profit is
  // unknown, not zero.
  const Case cases[] = {
      {{{"netqty", "-75"}, {"avgnetprice", "0"}, {"netprice", "101.25"}, {"realised", "120.5"}}, Decimal("101.25"),
       Decimal("120.5")},
      {{{"netqty", "75"}, {"avgnetprice", "99.5"}, {"pnl", "0"}, {"realised", "5"}, {"unrealised", "6"}},
       Decimal("99.5"), Decimal(0)},
      {{{"netqty", "0"}, {"realised", "x"}, {"unrealised", "-2.5"}}, std::nullopt, Decimal("-2.5")},
      {{{"netqty", "0"}, {"realised", ""}}, std::nullopt, std::nullopt},
      {{{"netqty", "0"}}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto p = ao.parse_positions(reply(200, ok_with(Json::array({c.row}))));
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].avg_price, c.avg) << c.row;
    EXPECT_EQ(p[0].pnl, c.pnl) << c.row;
  }
  // A short position keeps its minus sign, and with no price in the row the average stays empty.
  Json row = {{"tradingsymbol", "NIFTY30JAN25FUT"}, {"netqty", "-75"}, {"producttype", "CARRYFORWARD"},
              {"symboltoken", "35010"}, {"exchange", "NFO"}, {"pnl", 12}};
  EXPECT_EQ(ao.parse_positions(reply(200, ok_with(Json::array({row}))))[0],
            (Position{"NIFTY30JAN25FUT", -75, std::nullopt, "CARRYFORWARD", "35010", Decimal(12), "NFO"}));
}

TEST_F(AngelOneTest, QuotesComeFromThePublishedReplyByExchangeAndToken) {
  MasterRow sbin{"NSE|SBIN|EQ||", "SBIN-EQ", "3045"};
  // The reply holds nothing for this row, so it gets no entry at all instead of an empty quote.
  MasterRow missing{"NSE|INFY|EQ||", "INFY-EQ", "1594", "", 1, Decimal("0.10"), 0};
  auto quotes = ao.parse_quote(reply(200, loads(fixture("quote.json"))), {sbin, missing});
  ASSERT_EQ(quotes.size(), 1u);
  Quote q = quotes.at("NSE|SBIN|EQ||");
  EXPECT_EQ(q.bid, Decimal("595.3"));
  EXPECT_EQ(q.ask, Decimal("595.5"));
  EXPECT_EQ(q.ltp, Decimal("595.5"));
  EXPECT_EQ(q.tick, Decimal("0.05"));
  EXPECT_EQ(q.src, "broker");

  // Empty depth lists leave bid and ask unset, while a last price of 0 is passed on as 0.
  Json empty_depth = ok_with({{"fetched", Json::array({{{"exchange", "NFO"}, {"symbolToken", "35003"}, {"ltp", 0},
                                                        {"depth", {{"buy", Json::array()}, {"sell", Json::array()}}}}})}});
  q = ao.parse_quote(reply(200, empty_depth), {ce_row}).at(ce_row.inst_key);
  EXPECT_EQ(q, (Quote{std::nullopt, std::nullopt, Decimal(0), Decimal("0.05")}));
  // Unlike the book, a failed quote read gives an empty map and does not throw.
  EXPECT_TRUE(ao.parse_quote(reply(200, {{"status", false}, {"data", empty_depth["data"]}}), {ce_row}).empty());
  EXPECT_TRUE(ao.parse_quote(reply(200, ok_with("null")), {ce_row}).empty());
}

// ---------------------------------------------------------------- symbols, master, stream

TEST(AngelTradingSymbol, FollowsTheWorkedTable) {
  struct Case {
    Instrument inst;
    const char* want;
  };
  // NFO puts the full date in the symbol. BFO does so only for expiries that are not the month's
  // last: 2025-01-07 gives 25, 1, 07, and October and December shrink to O and D so that the month
  // takes one character. A week after 2024-12-24 is still December, so that one is weekly. A week
  // after 2025-01-28 is February, so it is monthly and reads 25JAN. Shares, and contracts without
  // an expiry, give just the upper-case name.
  const Case cases[] = {
      {{"NFO", "nifty", "CE", "2025-01-30", "23000"}, "NIFTY30JAN2523000CE"},
      {{"NFO", "NIFTY", "FUT", "2025-01-30"}, "NIFTY30JAN25FUT"},
      {{"BFO", "BANKEX", "CE", "2025-01-07", "50000"}, "BANKEX2510750000CE"},
      {{"BFO", "BANKEX", "CE", "2024-10-08", "50000"}, "BANKEX24O0850000CE"},
      {{"BFO", "BANKEX", "PE", "2024-12-24", "50000"}, "BANKEX24D2450000PE"},
      {{"BFO", "BANKEX", "PE", "2025-01-28", "50000"}, "BANKEX25JAN50000PE"},
      {{"BFO", "BANKEX", "FUT", "2025-01-28"}, "BANKEX25JANFUT"},
      {{"NFO", "NIFTY", "PE", "2025-01-30", "23550.5"}, "NIFTY30JAN2523550.5PE"},
      {{"NSE", "infy", "EQ", "2025-01-30"}, "INFY"},
      {{"BFO", "sensex", "CE"}, "SENSEX"},
  };
  for (const Case& c : cases) EXPECT_EQ(angelone::angel_trading_symbol(c.inst), c.want) << c.inst;
}

TEST_F(AngelOneTest, SymbolsComeFromTheMasterElseFromTheAlertsToken) {
  Master master{ce_row};
  // The alert's token 99999 differs from the master's 35003 on purpose: when the master knows the
  // contract, its row wins.
  Instrument with_token{"NFO", "NIFTY", "CE", "2025-01-30", "23000", 75, "99999"};
  EXPECT_EQ(ao.symbol_for(with_token, master), ce_row);
  // With an empty master the row is built from the instrument: the symbol by the naming rule, the
  // alert's token in both token fields, and the lot of 15. The tick stays unknown.
  Instrument weekly{"BFO", "BANKEX", "CE", "2024-10-08", "50000", 15, "1160913"};
  EXPECT_EQ(ao.symbol_for(weekly, Master{}),
            (MasterRow{weekly.key(), "BANKEX24O0850000CE", "1160913", "1160913", 15, std::nullopt, 0}));
  // Neither the master nor the alert has a token for this one, so it is refused rather than sent
  // with a guess.
  Instrument unknown{"NFO", "NIFTY", "PE", "2025-01-30", "1", 75};
  EXPECT_EQ(refusal([&] { ao.symbol_for(unknown, master); }),
            "NIFTY 2025-01-30 1 PE is not in Angel One's symbol list today");
  // A master row without a token is of no use for an order and is treated like a missing one.
  Master tokenless{MasterRow{unknown.key(), "NIFTY30JAN251PE", ""}};
  EXPECT_EQ(refusal([&] { ao.symbol_for(unknown, tokenless); }),
            "NIFTY 2025-01-30 1 PE is not in Angel One's symbol list today");
}

TEST_F(AngelOneTest, MasterIsReadRowByRowInRupees) {
  EXPECT_EQ(ao.master_urls(),
            std::vector<std::string>{"https://margincalculator.angelbroking.com/OpenAPI_File/files/OpenAPIScripMaster.json"});
  // Futures have an empty last part in their key, as they have no strike. The last row shows that
  // an entry is kept with lot 0 and no tick instead of being dropped.
  const std::vector<MasterRow> want = {
      {"NFO|NIFTY|CE|2025-01-30|23000", "NIFTY30JAN2523000CE", "35003", "35003", 75, Decimal("0.05"), 0},
      {"NFO|NIFTY|PE|2025-01-30|23550.5", "NIFTY30JAN2523550.5PE", "35004", "35004", 75, std::nullopt, 0},
      {"NFO|NIFTY|FUT|2025-01-30|", "NIFTY30JAN25FUT", "35010", "35010", 75, Decimal("0.1"), 0},
      {"BFO|BANKEX|CE|2024-10-08|50000", "BANKEX24O0850000CE", "1160913", "1160913", 15, Decimal("0.05"), 0},
      {"BFO|SENSEX|FUT|2025-01-28|", "SENSEX25JANFUT", "1160950", "1160950", 0, std::nullopt, 0},
  };
  EXPECT_EQ(ao.parse_master("", fixture("master.json")), want);
  // A master that is no list of objects fails the load, so the previous
  // master stays in use.
  for (const char* broken : {R"({"data": []})", "[1, 2]", "<html>", "", R"([{"token": "1"},)", "[[]]"})
    EXPECT_THROW(ao.parse_master("", broken), std::invalid_argument) << broken;
  // An empty list is a valid master with no rows, whereas the empty text above is an error.
  EXPECT_TRUE(ao.parse_master("", "[]").empty());
  // Bytes that are not UTF-8 do not stop the file.
  std::string latin = R"([{"token":"1","symbol":"NIFTY30JAN25FUT","name":"NIFT)" + std::string("\xe9") +
                      R"(","expiry":"30JAN2025","strike":"-1","lotsize":"75","instrumenttype":"FUTIDX","exch_seg":"NFO"}])";
  ASSERT_EQ(ao.parse_master("", latin).size(), 1u);
  // The bad byte becomes U+FFFD, the three bytes EF BF BD, and the rest of the row is read as
  // usual. The strike of -1 leaves the key's last part empty.
  EXPECT_EQ(ao.parse_master("", latin)[0].inst_key, "NFO|NIFT\xef\xbf\xbd|FUT|2025-01-30|");
}

TEST_F(AngelOneTest, StreamCarriesTheBearerTokenAndReadsItsFrames) {
  Account prefixed = acct;
  // Saved with its prefix, the token must still give one "Bearer" in the header and appear bare in
  // the secrets list.
  prefixed.creds.set("access_token", "Bearer jwt-1");
  auto spec = ao.stream_spec(prefixed);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->url, "wss://tns.angelone.in/smart-order-update");
  EXPECT_EQ(spec->headers, (Headers{{"Authorization", "Bearer jwt-1"}}));
  EXPECT_EQ(spec->ping_text, "ping");
  EXPECT_EQ(spec->ping_every, 10.0);
  EXPECT_EQ(spec->secrets, std::vector<std::string>{"jwt-1"});
  EXPECT_TRUE(spec->on_open.empty());
  // A missing session means no stream here, not an error as with the other calls.
  EXPECT_EQ(ao.stream_spec(without("access_token")), std::nullopt);
  // The sender answers with a 500 and the spec still comes out, so it does not depend on a broker
  // reply.
  EXPECT_EQ(test::run(io, ao.fetch_stream_spec(acct, answering(reply(500, nullptr))))->url, spec->url);

  using Bytes = std::vector<std::uint8_t>;
  // Pings are matched without regard to blanks or case, and a message with no content counts as a
  // heartbeat too. The status code may be a number or text, and 401 and 403 both mean a refused
  // login. An object that matches neither rule counts as an order, even "{}", so an update in an
  // unfamiliar form is not dropped. Bytes are read like text, and what is no JSON object is
  // "other".
  const std::pair<StreamMessage, std::string> frames[] = {
      {std::string("PONG"), "heartbeat"},
      {std::string(" ping "), "heartbeat"},
      {std::string(""), "heartbeat"},
      {std::nullopt, "heartbeat"},
      {std::string("hello"), "other"},
      {std::string("[1]"), "other"},
      {Bytes{0xff, 0x00, 0x81}, "other"},
      {std::string(R"({"order-status": "ab00"})"), "heartbeat"},
      {std::string(R"({"status-code": 401})"), "auth_failed"},
      {std::string(R"({"status-code": "403", "error-message": "Invalid token"})"), "auth_failed"},
      {std::string("{}"), "order"},
      {std::string(R"({"user-id":"A123","status-code":"200","order-status":"AB05","orderData":{"orderid":"1"}})"),
       "order"},
      {Bytes{'{', '}'}, "order"},
  };
  for (const auto& [frame, want] : frames) EXPECT_EQ(ao.stream_event(frame), want);
}

}  // namespace test_angelone
}  // namespace executor::brokers
