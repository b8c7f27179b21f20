// The Sahi driver without I/O: money between rupees and paise, the key
// login with its three methods, requests against their golden wire form,
// readers against the broker's shapes and broken ones, the order stream's
// description and messages, and the instrument file.
#include "executor/brokers/sahi/sahi.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "executor/core/json_reader.h"
#include "executor/core/util.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/support.h"

namespace executor::brokers {
namespace test_sahi {

using test::GoldenRequest;
using test::matches_golden;
using test::refusal;

Response reply(int status, const Json& j) { return test::json_reply(status, j); }
Response raw(int status, const std::string& text) { return test::raw_reply(status, text); }

// Nothing here opens a connection. Requests are compared as values, replies are built by hand, and
// io exists only to drive the driver's coroutines.
class SahiTest : public ::testing::Test {
 protected:
  Sahi s;
  boost::asio::io_context io;
  // The token is padded with spaces on purpose, so every golden request that expects "Bearer
  // tok-1" also checks that it is trimmed.
  Account acct{"S1", "sahi", "", {{"key_id", "kid-1"}, {"secret", "sec-1"}, {"access_token", " tok-1 "}}};
  Instrument ce{"NFO", "NIFTY", "CE", "2026-06-25", "24500", 75};
  // The key is taken from ce, so the symbol lookup below can find this row. The other values match
  // the first line of the instrument file test.
  MasterRow row{ce.key(), "NIFTY25JUN2624500CE", "880011", "45001", 75, Decimal("0.05"), 1800};
  Order order{"r", ce, Side::sell, 75, Decimal("101.25"), "MIS", "tag-1"};
  const Headers auth{{"Authorization", "Bearer tok-1"}, {"Content-Type", "application/json"}};

  template <typename T>
  T run(awaitable<T> op) {
    return test::run(io, std::move(op));
  }
  // Builds an account from the given values alone. Nothing is inherited from acct, so a key left
  // out is really missing.
  Account with(TextMap creds) { return Account{"S1", "sahi", "", std::move(creds)}; }
};

// ---------------------------------------------------------------- set-up and money

TEST_F(SahiTest, ThreeLoginMethodsOnlyTheTotpSecretOneRunsByItself) {
  // The methods are checked by position, so reordering the driver's list breaks the lines below.
  ASSERT_EQ(s.login_methods.size(), 3u);
  EXPECT_EQ(s.login_methods[0].id, "totp_auto");
  EXPECT_TRUE(s.login_methods[0].auto_);
  EXPECT_EQ(s.login_methods[1].inputs, (std::vector<std::string>{"totp"}));
  const LoginMethod& regular = s.login_methods[2];
  EXPECT_EQ(regular.id, "regular");
  EXPECT_FALSE(regular.auto_ || regular.recommended);
  // The regular method asks for no code, which is why the login test expects a body without totp
  // for it.
  EXPECT_EQ(regular.require, (std::vector<std::string>{"key_id", "secret"}));
  // The driver makes no tag, whatever it is given. This fits the golden order body, which has no
  // tag although the order carries tag-1.
  EXPECT_EQ(s.make_tag("abc"), "");
  EXPECT_TRUE(s.has_stream);
  EXPECT_FALSE(s.rules.supports_quote);
}

TEST_F(SahiTest, PaiseRoundHalvesToEvenAndRupeesDivideExactly) {
  // Only exact halves go to the even neighbour. 99.995 rupees is 9999.5 paise and gives 10000;
  // 100.005 is 10000.5 and also gives 10000, where rounding half up would give 10001; 100.015 is
  // 10001.5 and gives 10002.
  for (auto [rupees, paise] : std::vector<std::pair<const char*, std::int64_t>>{
           {"99.995", 10000}, {"100.005", 10000}, {"100.015", 10002}, {"101.25", 10125}, {"0.004", 0}, {"250", 25000}})
    EXPECT_EQ(sahi::_paise(Decimal(rupees)), paise) << rupees;
  // A price whose paise do not fit in 64 bits is refused instead of wrapping round to a wrong
  // amount.
  EXPECT_EQ(refusal([] { sahi::_paise(Decimal("1e30")); }),
            "Sahi: the price 1000000000000000000000000000000 cannot be sent");
  // A huge exponent stays in short form in the message; written out, it would run to 5001 digits.
  EXPECT_EQ(refusal([] { sahi::_paise(Decimal("1e5000")); }), "Sahi: the price 1E+5000 cannot be sent");

  // Amounts arrive in paise as numbers or text, so 12345 gives 123.45. Blank, "--", null, NaN and
  // an object give no value at all, because a zero would look like a real amount.
  struct Case {
    Json v;
    std::optional<Decimal> want;
  } cases[] = {{12345, Decimal("123.45")},
               {"5", Decimal("0.05")},
               {"10.0", Decimal("0.1")},
               {1, Decimal("0.01")},
               {"1234567890123456789", Decimal("12345678901234567.89")},
               {"", std::nullopt},
               {"--", std::nullopt},
               {nullptr, std::nullopt},
               {"NaN", std::nullopt},
               {Json::object(), std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(sahi::_rupees(&c.v), c.want) << c.v;
  // Nineteen digits are more than a double can hold, so this fails if the amount ever passes
  // through floating point.
  EXPECT_EQ(sahi::_rupees("1234567890123456789")->to_plain_string(), "12345678901234567.89") << "no digit lost";
  EXPECT_EQ(sahi::_rupees(nullptr), std::nullopt);
  // Whole numbers are cut towards zero, so "-3.5" gives -3 and not -4. Unlike the money reader,
  // this one turns unreadable text into 0, so a caller cannot tell it from a real zero.
  for (auto [v, want] : std::vector<std::pair<Json, std::int64_t>>{{12.9, 12}, {"-3.5", -3}, {"abc", 0}, {"", 0}})
    EXPECT_EQ(reader::to_int(&v), want) << v;
}

TEST_F(SahiTest, ErrorTextJoinsMessageAndCodeAndFallsBackToTheBody) {
  // A code of 0 or a message of false counts as absent and must not show up in the text. A body
  // that is not JSON is cut to 200 characters: the 6 of "<html>" plus 194 of the 300 x's. With no
  // body, the status is all that is left to report.
  struct Case {
    Response resp;
    std::string want;
  } cases[] = {
      {reply(403, {{"message", "Key not approved"}, {"code", "KEY_PENDING"}}), "Key not approved (KEY_PENDING)"},
      {reply(400, {{"message", "Bad qty"}, {"code", 0}}), "Bad qty"},
      {reply(400, {{"message", false}, {"code", "E1"}}), "E1"},
      {raw(502, "<html>" + std::string(300, 'x')), "<html>" + std::string(194, 'x')},
      {raw(502, ""), "HTTP 502"},
  };
  for (const Case& c : cases) EXPECT_EQ(sahi::_err(c.resp), c.want) << c.resp.text;
}

// ---------------------------------------------------------------- login

TEST_F(SahiTest, LoginSendsTrimmedKeysWithTheCodeTheMethodWants) {
  // One net serves both cases, so the check for a single sent request relies on script() starting
  // with an empty record.
  test::ScriptedSend net;
  const std::string url = "https://apis.sahi.com/api/v1/apikeys/token";
  const Headers json{{"Content-Type", "application/json"}};
  // In the first case the chosen regular method wins over a stored totp_secret, so no code is
  // sent. In the second the typed code loses its inner space as well as the outer ones, since
  // people copy it as two groups of three.
  struct Case {
    TextMap creds;
    Json params;
    std::string body;
  } cases[] = {
      {{{"key_id", " kid-1 "}, {"secret", "sec-1\t"}, {"login_method", "regular"}, {"totp_secret", "JBFHX9CSUMMI2IFV"}},
       Json::object(),
       R"({"key_id":"kid-1","secret":"sec-1"})"},
      {{{"key_id", "kid-1"}, {"secret", "sec-1"}},
       {{"totp", " 123 456 "}},
       R"({"key_id":"kid-1","secret":"sec-1","totp":"123456"})"},
  };
  for (const Case& c : cases) {
    // The token comes as a number here but has to be stored as text.
    net.script({reply(200, {{"access_token", 987654}})});
    EXPECT_EQ(run(s.login(with(c.creds), c.params, net.send())), (TextMap{{"access_token", "987654"}}));
    ASSERT_EQ(net.sent.size(), 1u);
    EXPECT_TRUE(matches_golden(net.sent[0], GoldenRequest{"POST", url, json, c.body}));
  }
}

TEST_F(SahiTest, LoginRefusalsBeforeAndAfterTheTokenCall) {
  // Expected only after a 403, where approving the key can help. The 502 case must not carry it.
  const std::string hint = ": approve the key in Sahi's API Dashboard first (a Regular key needs it every day)";
  // The first three cases fail on the stored values alone: a blank key id, no code to send, and a
  // secret that is not base32. A 200 reply is not enough either; without a token in it the login
  // is refused with the broker's message.
  struct Case {
    TextMap creds;
    std::optional<Response> resp;  // none: nothing may be sent
    std::string want;
  } cases[] = {
      {{{"key_id", "  "}, {"secret", "sec-1"}}, std::nullopt, "Sahi: add your API key id and secret first"},
      {{{"key_id", "kid-1"}, {"secret", "sec-1"}},
       std::nullopt,
       "need: Enter the 6-digit code from your Sahi authenticator app"},
      {{{"key_id", "kid-1"}, {"secret", "sec-1"}, {"totp_secret", "not base32 !"}},
       std::nullopt,
       "Sahi: the TOTP secret is not valid, copy it again"},
      {{{"key_id", "kid-1"}, {"secret", "sec-1"}, {"login_method", "regular"}},
       reply(403, {{"message", "API key not approved today"}, {"code", "KEY_NOT_APPROVED"}}),
       "Sahi login failed: API key not approved today (KEY_NOT_APPROVED)" + hint},
      {{{"key_id", "kid-1"}, {"secret", "sec-1"}, {"login_method", "regular"}},
       raw(403, ""),
       "Sahi login failed: HTTP 403" + hint},
      {{{"key_id", "kid-1"}, {"secret", "sec-1"}, {"login_method", "regular"}},
       reply(201, {{"access_token", "tok-1"}}),
       R"(Sahi login failed: {"access_token":"tok-1"})"},
      {{{"key_id", "kid-1"}, {"secret", "sec-1"}, {"login_method", "regular"}},
       raw(502, ""),
       "Sahi login failed: HTTP 502"},
      {{{"key_id", "kid-1"}, {"secret", "sec-1"}, {"login_method", "regular"}},
       reply(200, {{"access_token", ""}, {"message", "ok"}}),
       "Sahi login failed: ok"},
  };
  for (const Case& c : cases) {
    // A fresh net for each case keeps the count below to this login alone.
    test::ScriptedSend net;
    if (c.resp) net.script({*c.resp});
    EXPECT_EQ(refusal([&] { run(s.login(with(c.creds), Json::object(), net.send())); }), c.want);
    // Proves that the first three refusals happen before anything reaches the network.
    EXPECT_EQ(net.sent.size(), c.resp ? 1u : 0u) << c.want;
  }
}

// ---------------------------------------------------------------- profile and funds

TEST_F(SahiTest, ProfileAndFundsInRupees) {
  EXPECT_TRUE(matches_golden(*s.profile(acct), GoldenRequest{"GET", "https://direct.sahi.com/v1/profile", auth, ""}));
  EXPECT_TRUE(matches_golden(s.margin(acct), GoldenRequest{"GET", "https://direct.sahi.com/v1/funds", auth, ""}));
  // A token of spaces counts as no session. The refusal comes while the request is being built, so
  // no request with an empty bearer token can result.
  EXPECT_EQ(refusal([&] {
              s.margin(with({{"access_token", " "}}));
            }),
            "Sahi: log in first (today's session is missing)");

  // A missing name is tolerated and becomes an empty string, while a missing user_id is refused,
  // since the client code comes from it.
  EXPECT_EQ(s.parse_profile(reply(200, {{"user_id", "ab12cd"}})), (TextMap{{"client_code", "AB12CD"}, {"name", ""}}));
  EXPECT_EQ(refusal([&] {
              s.parse_profile(reply(200, {{"name", "X"}}));
            }),
            R"(Sahi: could not read your profile: {"name":"X"})");

  // Free funds come from intraday_and_fno_selling alone, so delivery's 999 is ignored. Used funds
  // add up the readable entries: 1000 paise is 10 rupees, and null, "n/a" and the nested object
  // are skipped. The total is 2500 + 10 = 2510.
  const Funds f = s.parse_margin(
      reply(200, {{"available", {{"intraday_and_fno_selling", 250000}, {"delivery", 999}}},
                  {"utilised", {{"span", 1000}, {"exposure", nullptr}, {"premium", "n/a"}, {"other", {{"x", 1}}}}}}));
  EXPECT_EQ(f, (Funds{Decimal("2500"), Decimal("10"), Decimal("2510")}));
  // Half a paisa survives as 2500.005, since reading does not round. With nothing listed as used,
  // the used amount is unknown rather than zero, and so is the total.
  EXPECT_EQ(s.parse_margin(
                reply(200, {{"available", {{"intraday_and_fno_selling", "250000.5"}}}, {"utilised", Json::object()}})),
            (Funds{Decimal("2500.005"), std::nullopt, std::nullopt}));
  // The reverse case: 5 paise used is known, the free amount is not, and half a sum is not shown
  // as a total.
  EXPECT_EQ(s.parse_margin(reply(200, {{"available", Json::object()}, {"utilised", {{"span", 5}}}})),
            (Funds{std::nullopt, Decimal("0.05"), std::nullopt}));
  // An available part of the wrong shape is an error, not empty funds.
  EXPECT_EQ(refusal([&] {
              s.parse_margin(reply(200, {{"available", Json::array({1})}, {"message", "oops"}}));
            }),
            "Sahi: could not read funds: oops");
  EXPECT_EQ(refusal([&] { s.parse_margin(raw(200, "<html>busy</html>")); }),
            "Sahi: could not read funds: <html>busy</html>");
}

// ---------------------------------------------------------------- orders

TEST_F(SahiTest, OrdersGoInPaiseAndIdsTravelAsOnePathSegment) {
  // MIS becomes product I, a sell becomes S, and 101.25 rupees goes out as 10125 paise.
  EXPECT_TRUE(matches_golden(
      s.place(acct, order, row),
      GoldenRequest{"POST", "https://direct.sahi.com/v1/orders", auth,
                    R"({"exchange_segment":"NFO","symbol":"NIFTY25JUN2624500CE","txn_type":"S","qty":75,)"
                    R"("order_type":"LMT","product":"I","validity":"DAY","price":10125})"}));
  // NRML has no single translation: it depends on the instrument, giving M for the option and C
  // for the share.
  Order carry = order;
  carry.product = "NRML";
  EXPECT_EQ(Sahi::_product(carry), "M");
  carry.inst = Instrument{"NSE", "RELIANCE", "EQ"};
  EXPECT_EQ(Sahi::_product(carry), "C");

  // The new quantity and price come from the arguments, not from the order, which still says 75 at
  // 101.25. The price follows the same half-to-even rule, so 99.995 becomes 10000.
  EXPECT_TRUE(matches_golden(s.modify(acct, "2406250001", order, row, 150, Decimal("99.995")),
                             GoldenRequest{"PUT", "https://direct.sahi.com/v1/orders/2406250001", auth,
                                           R"({"qty":150,"price":10000,"order_type":"LMT","validity":"DAY"})"}));
  // Unescaped, the slash would add a path segment, the question mark would start a query and the
  // hash a fragment, so the request would name a different resource.
  EXPECT_TRUE(
      matches_golden(s.cancel(acct, "24/06?x=1#", order, row),
                     GoldenRequest{"DELETE", "https://direct.sahi.com/v1/orders/24%2F06%3Fx%3D1%23", auth, ""}));
}

TEST_F(SahiTest, OrderRepliesAcceptedRefusedOrLost) {
  const std::string no_id = "Sahi: the order was accepted without an order id";
  // The last OrderAck field tells an unknown outcome from a plain refusal. It is true for a 503
  // and for a 200 or 201 without a usable id, because the order may exist at the broker. It is
  // false for the 400, which is a clear no. Of two ids the first is kept, a bare string in place
  // of the list does not count, and the 18-digit number must keep every digit.
  struct Case {
    Response resp;
    OrderAck place;  // what fetch_place gives
  } cases[] = {
      {reply(201, {{"order_ids", Json::array({"2406250001", "2406250002"})}}), {true, "2406250001", "", false}},
      {reply(200, {{"order_ids", Json::array({240625000123456789})}}), {true, "240625000123456789", "", false}},
      {reply(200, {{"order_ids", Json::array()}, {"message", "queued"}}), {false, std::nullopt, no_id, true}},
      {reply(200, {{"order_ids", "2406250001"}}), {false, std::nullopt, no_id, true}},
      {reply(201, Json::object()), {false, std::nullopt, no_id, true}},
      {reply(400, {{"message", "Insufficient funds"}, {"code", "RMS_001"}}),
       {false, std::nullopt, "Insufficient funds (RMS_001)", false}},
      {raw(503, "<html>down</html>"), {false, std::nullopt, "<html>down</html>", true}},
  };
  for (const Case& c : cases) {
    test::ScriptedSend net{{c.resp}};
    EXPECT_EQ(run(s.fetch_place(acct, order, row, net.send())), c.place) << c.resp.text;
    // The reader alone keeps the plain rule: no id, no acceptance.
    EXPECT_EQ(s.parse_place(c.resp).ok, c.place.ok);
  }

  // An empty id is no obstacle for a modify, unlike a new order: the caller already knows which
  // order it changed.
  EXPECT_EQ(s.parse_modify(reply(200, {{"order_id", 2406250001}})), (OrderAck{true, "2406250001", "", false}));
  EXPECT_EQ(s.parse_modify(reply(200, {{"order_id", ""}})), (OrderAck{true, std::nullopt, "", false}));
  // A modify does not accept 201, although placing an order does.
  EXPECT_EQ(s.parse_modify(reply(201, {{"order_id", "1"}, {"message", "use 200"}})),
            (OrderAck{false, std::nullopt, "use 200", false}));
  // A cancel may answer 204 with no body, so the reader must not insist on JSON there.
  EXPECT_EQ(s.parse_cancel(raw(204, "")), (OrderAck{true, std::nullopt, "", false}));
  EXPECT_EQ(s.parse_cancel(reply(404, {{"message", "Order not found"}})),
            (OrderAck{false, std::nullopt, "Order not found", false}));
}

// ---------------------------------------------------------------- book and positions

TEST_F(SahiTest, BookRowsReadStatusesSidesAndPaise) {
  EXPECT_TRUE(matches_golden(s.order_book(acct), GoldenRequest{"GET", "https://direct.sahi.com/v1/orders", auth, ""}));
  // Eight entries go in and five come out. The bare string, the row without an id and the row with
  // an empty id are skipped without failing the rest of the book.
  const Json rows = Json::array({
      {{"order_id", "1"},
       {"status", " OPENPARTIAL "},
       {"qty", "150"},
       {"filled_qty", 75},
       {"avg_price", 10125},
       {"price", "10130"},
       {"txn_type", "b"},
       {"symbol", "NIFTY25JUN2624500CE"},
       {"rejection_reason", "ignored"}},
      {{"order_id", 2},
       {"status", "partialfilled"},
       {"qty", 150},
       {"filled_qty", 75},
       {"avg_price", 0},
       {"price", 0},
       {"rejection_reason", "IOC remainder cancelled"}},
      {{"order_id", "3"}, {"status", "rejected"}, {"rejection_reason", nullptr}, {"price", "--"}, {"qty", "10.0"}},
      {{"order_id", "4"}, {"status", "mystery"}},
      {{"order_id", "5"}},
      "not a row",
      {{"status", "open"}},
      {{"order_id", ""}, {"status", "open"}},
  });
  const auto book = s.parse_order_book(reply(200, {{"orders", rows}}));
  ASSERT_EQ(book.size(), 5u);
  // The status is trimmed and its case ignored. An open order drops its rejection_reason, and
  // 10130 paise reads as 101.3 rupees.
  EXPECT_EQ(book[0], (OrderState{"1", BrokerStatus::open, 150, 75, Decimal("101.25"), Decimal("101.3"), Side::buy, "",
                                 "NIFTY25JUN2624500CE"}));
  // partialfilled means the rest is gone: the order is cancelled with 75 of 150 filled, and the
  // reason goes into the last field while message stays empty. An average of 0 means there is
  // none, but a price of 0 is kept as 0.
  EXPECT_EQ(book[1], (OrderState{"2", BrokerStatus::cancelled, 150, 75, std::nullopt, Decimal("0"), std::nullopt, "",
                                 "", std::nullopt, "IOC remainder cancelled"}))
      << "no side word: no side is guessed";
  EXPECT_EQ(book[2].status, BrokerStatus::rejected);
  EXPECT_EQ(book[2].message, "");
  EXPECT_EQ(book[2].price, std::nullopt);
  EXPECT_EQ(book[2].qty, 10);
  // An unknown or missing status reads as pending, so the order stays in the book and is not taken
  // for finished.
  EXPECT_EQ(book[3].status, BrokerStatus::pending);
  EXPECT_EQ(book[4].status, BrokerStatus::pending);

  // An empty list is a valid book with no orders, in contrast to the replies below.
  EXPECT_TRUE(s.parse_order_book(reply(200, {{"orders", Json::array()}})).empty());
  // Each of these must raise an error, because returning no rows would say that there are no
  // orders. The 404 is refused even though it holds a proper list. The rfind from position 0
  // checks only how the message starts, as the rest varies.
  for (const Response& bad : {reply(200, {{"message", "ok"}}), reply(200, {{"orders", "none"}}), raw(200, "<html>"),
                              reply(404, {{"orders", Json::array()}, {"message", "gone"}})})
    EXPECT_EQ(refusal([&] { s.parse_order_book(bad); }).rfind("Sahi: could not read the order book: ", 0), 0u)
        << bad.text;
}

TEST_F(SahiTest, PositionsKeepTheSignAndReadProfitInRupees) {
  EXPECT_TRUE(
      matches_golden(s.positions(acct), GoldenRequest{"GET", "https://direct.sahi.com/v1/positions", auth, ""}));
  // Rows without a symbol or with an empty one are dropped, and holdings are not mixed in, so two
  // of the four positions remain.
  const auto got = s.parse_positions(
      reply(200, {{"positions", Json::array({{{"symbol", "NIFTY25JUN2624500CE"},
                                              {"net_qty", -75},
                                              {"net_avg_price", "10125"},
                                              {"product", "M"},
                                              {"realised_pnl", 0},
                                              {"exchange_segment", "NFO"}},
                                             {{"symbol", "BANKNIFTY"}, {"net_qty", "25"}, {"net_avg_price", 0}},
                                             {{"net_qty", 5}},
                                             {{"symbol", ""}}})},
                  {"holdings", Json::array({{{"symbol", "X"}}})}}));
  ASSERT_EQ(got.size(), 2u);
  // The minus sign marks a short position and must survive. A realised profit of 0 is a real
  // result and stays 0, while an average price of 0, as in the next row, means none.
  EXPECT_EQ(got[0], (Position{"NIFTY25JUN2624500CE", -75, Decimal("101.25"), "M", std::nullopt, Decimal("0"), "NFO"}));
  // Fields the broker left out stay empty or unset; a missing profit is not turned into 0.
  EXPECT_EQ(got[1], (Position{"BANKNIFTY", 25, std::nullopt, "", std::nullopt, std::nullopt, ""}));
  EXPECT_EQ(refusal([&] {
              s.parse_positions(reply(200, {{"message", "nope"}}));
            }),
            "Sahi: could not read positions: nope");
}

// ---------------------------------------------------------------- order stream

TEST_F(SahiTest, StreamCarriesTheTrimmedBearerTokenAndMasksIt) {
  const auto spec = s.stream_spec(acct);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->url, "wss://direct.sahi.com/v1/stream/orders");
  EXPECT_EQ(spec->headers, (Headers{{"Authorization", "Bearer tok-1"}}));
  // The secret to mask has to be the trimmed token, exactly as it stands in the header. The padded
  // stored value would not match that text.
  EXPECT_EQ(spec->secrets, (std::vector<std::string>{"tok-1"}));
  EXPECT_EQ(spec->protocol, "ws");
  EXPECT_FALSE(spec->ping_text);
  // A blank token gives no stream description here, where building a funds request raises an
  // error.
  EXPECT_EQ(s.stream_spec(with({{"access_token", "  "}})), std::nullopt);
}

TEST_F(SahiTest, StreamMessagesAreOrdersRefusalsOrSignsOfLife) {
  // Builds the message as bytes, since both text and binary messages have to be read the same way.
  auto bytes = [](std::string t) { return StreamMessage(std::vector<std::uint8_t>(t.begin(), t.end())); };
  // An order id decides first, so a message with both an id and the code UNAUTHORIZED is still an
  // order. Without an id, the code is compared regardless of case. An empty id, plain text, a
  // list, bytes that are not valid UTF-8 and no message at all count as signs of life, so odd
  // input neither throws nor ends the login.
  struct Case {
    StreamMessage msg;
    std::string kind;
  } cases[] = {
      {StreamMessage(std::string(R"({"order_id":"2406250001","status":"completed"})")), "order"},
      {bytes(R"({"order_id":17})"), "order"},
      {StreamMessage(std::string(R"({"order_id":"1","code":"UNAUTHORIZED"})")), "order"},
      {StreamMessage(std::string(R"({"code":"unauthorized","message":"token expired"})")), "auth_failed"},
      {bytes(R"({"code":"FORBIDDEN"})"), "auth_failed"},
      {StreamMessage(std::string(R"({"order_id":""})")), "heartbeat"},
      {StreamMessage(std::string("")), "heartbeat"},
      {StreamMessage(std::string("ping")), "heartbeat"},
      {StreamMessage(std::string(R"([{"order_id":"1"}])")), "heartbeat"},
      {bytes("{\"order_id\":\"\xff\xfe\"}"), "heartbeat"},
      {std::nullopt, "heartbeat"},
  };
  for (const Case& c : cases) EXPECT_EQ(s.stream_event(c.msg), c.kind);
}

// ---------------------------------------------------------------- instrument file

TEST_F(SahiTest, InstrumentFileKeepsDerivativesOfNfoAndBfoOnly) {
  // The byte order mark must not become part of the first column's name, or the id would not be
  // found. The rows to drop each break one rule: a 31 June, a date with the year first, an option
  // without a strike, option type XX, a lower-case segment, the NSE segment, no underlying and a
  // row cut short.
  const std::string csv =
      "\xEF\xBB\xBF"
      "id,segment,instrument_type,option_type,expiry_date,strike_price,underlying_symbol,symbol,token,lot_size,"
      "tick_size,freeze_quantity\n"
      "880011,NFO,OPTIDX,ce,25-06-2026,24500.00,NIFTY,NIFTY25JUN2624500CE,45001,75,0.05,1800\n"
      "880012, BFO ,optstk,PE,7-6-2026,245.50,\" TCS \",\"TCS,7JUN\",45002,\"175.9\",0,\n"
      "880013,NFO,futidx,,25-06-2026,-0.01,NIFTY,NIFTY26JUNFUT,45003,75,,1800\n"
      "880014,NFO,OPTIDX,CE,31-06-2026,24500,NIFTY,X,1,75,0.05,1800\n"
      "880015,NFO,OPTIDX,CE,2026-06-25,24500,NIFTY,X,1,75,0.05,1800\n"
      "880016,NFO,OPTIDX,CE,25-06-2026,,NIFTY,X,1,75,0.05,1800\n"
      "880017,NFO,OPTIDX,XX,25-06-2026,24500,NIFTY,X,1,75,0.05,1800\n"
      "880018,nfo,OPTIDX,CE,25-06-2026,24500,NIFTY,X,1,75,0.05,1800\n"
      "880019,NSE,EQ,,,,RELIANCE,RELIANCE,2885,1,0.05,\n"
      "880020,NFO,OPTIDX,CE,25-06-2026,24500,,X,1,75,0.05,1800\n"
      "\n"
      "880021,NFO,FUTSTK,,25-06-2026,,SBIN,,\xff\xfe,750\n"
      "880022,NFO,OPTIDX\n";
  const auto rows = s.parse_master(std::string(sahi::MASTER), csv);
  // Kept are 880011, 880012, 880013 and 880021. One bad line costs only itself, not the whole
  // file.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (MasterRow{"NFO|NIFTY|CE|2026-06-25|24500", "NIFTY25JUN2624500CE", "880011", "45001", 75,
                                Decimal("0.05"), 1800}));
  // The quoted symbol keeps its comma, 7-6-2026 is read day first as 2026-06-07, and strike 245.50
  // loses its last zero so that keys compare equal. A lot of "175.9" is cut to 175, and the empty
  // freeze quantity reads as 0.
  EXPECT_EQ(rows[1], (MasterRow{"BFO|TCS|PE|2026-06-07|245.5", "TCS,7JUN", "880012", "45002", 175, Decimal("0"), 0}));
  // The -0.01 in a future's strike column is ignored, so the key ends with an empty strike. An
  // empty tick size stays unset, unlike the written 0 in the row before.
  EXPECT_EQ(rows[2],
            (MasterRow{"NFO|NIFTY|FUT|2026-06-25|", "NIFTY26JUNFUT", "880013", "45003", 75, std::nullopt, 1800}));
  // Each invalid byte becomes one replacement character and the row is kept. This line also stops
  // after the lot size, so the tick is unset and the freeze quantity is 0, and an empty symbol
  // does not drop it.
  EXPECT_EQ(rows[3],
            (MasterRow{"NFO|SBIN|FUT|2026-06-25|", "", "880021", "\xEF\xBF\xBD\xEF\xBF\xBD", 750, std::nullopt, 0}));
  EXPECT_TRUE(s.parse_master("", "").empty());
  EXPECT_EQ(s.master_urls(), (std::vector<std::string>{"https://assets.sahi.com/external/instruments.csv"}));
}

TEST_F(SahiTest, SymbolLookupNeverMakesARowUp) {
  const Master master{row};
  EXPECT_EQ(s.symbol_for(ce, master), row);
  // This instrument brings 45009 along as its own last value and is still refused: only a row of
  // the master counts.
  const Instrument other{"NFO", "NIFTY", "PE", "2026-06-25", "24500", 75, "45009"};
  EXPECT_EQ(refusal([&] { s.symbol_for(other, master); }),
            "NIFTY 2026-06-25 24500 PE is not in Sahi's symbol list today");
  // An exchange the driver does not handle gets its own message, so it is not mistaken for a
  // contract missing from today's list.
  EXPECT_EQ(refusal([&] {
              s.symbol_for(Instrument{"MCX", "GOLD", "FUT", "2026-06-25"}, master);
            }),
            "Sahi: exchange MCX is not supported");
  // NSE passes the exchange check but has no row here. The message leaves out the expiry and
  // strike a share does not have.
  EXPECT_EQ(refusal([&] {
              s.symbol_for(Instrument{"NSE", "RELIANCE", "EQ"}, master);
            }),
            "RELIANCE EQ is not in Sahi's symbol list today");
}

}  // namespace test_sahi
}  // namespace executor::brokers
