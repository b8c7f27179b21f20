// The Zerodha Kite driver without I/O: every request against its golden wire
// form, every parser against the broker's published replies and against the
// broken replies it must survive.
#include "executor/brokers/zerodha/zerodha.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "executor/brokers/registry.h"
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/support.h"

namespace executor::brokers {
namespace test_zerodha {

using test::GoldenRequest;
using test::refusal;
using test::reply_text;
using test::matches_golden;

const std::string SESSION_MISSING = "Zerodha: log in first (today's session is missing)";
// The token is the account's key and access token joined by a colon: "ka" and "at-1" from the
// fixture account. Requests without a body carry exactly these headers.
const Headers AUTH = {{"X-Kite-Version", "3"}, {"Authorization", "token ka:at-1"}};
// For place and modify, which send a form and so must name its content type as well.
const Headers FORM_AUTH = {{"X-Kite-Version", "3"},
                           {"Authorization", "token ka:at-1"},
                           {"Content-Type", "application/x-www-form-urlencoded"}};

Json sample(const std::string& name) {
  return loads(test::read_file(test::source_dir() / "tests/brokers/zerodha/fixtures" / name));
}

// Stands for a reply whose body was read as JSON; the raw text stays empty. Replies that are not
// JSON are made with reply_text instead.
Response reply(int status, Json body) { return Response{status, std::move(body), "", {}}; }

// A null pointer gives no value, which is different from d("0"): several parsers below must tell
// an unknown figure from a zero.
std::optional<Decimal> d(const char* text) { return text ? std::optional(Decimal(text)) : std::nullopt; }


// The driver takes the account as an argument on each call, so one Zerodha object serves a test
// with any number of accounts. The instrument and its master row describe the same contract.
class ZerodhaTest : public ::testing::Test {
 protected:
  Zerodha z;
  Account acct{"Z1", "zerodha", "AB1234", {{"api_key", "ka"}, {"api_secret", "sec-1"}, {"access_token", "at-1"}}};
  // Differs from acct by the access token alone, so a refusal for this account can be put down to
  // the missing session.
  Account no_session{"Z1", "zerodha", "AB1234", {{"api_key", "ka"}, {"api_secret", "sec-1"}}};
  Instrument ce{"NFO", "NIFTY", "CE", "2025-01-30", "23500", 75};
  MasterRow ce_row{"NFO|NIFTY|CE|2025-01-30|23500", "NIFTY25JAN23500CE", "12345", "35001", 75, d("0.05"), 0};

  // The defaults are chosen to show the wire rules in passing: the price 123.50 must be sent as
  // 123.5, and the tag "ord_0001-A" must lose its separators and become "ord0001A".
  Order order(Side side = Side::buy, const char* price = "123.50", const std::string& product = "NRML",
              const std::string& tag = "ord_0001-A") const {
    Order o{"ref-1", ce, side, 75, Decimal(price), product, tag};
    return o;
  }
};

// ---------------------------------------------------------------- identity

TEST_F(ZerodhaTest, RegisteredUnderItsBrokerNameWithStreamAndPostbacks) {
  const BrokerDriver* found = DRIVERS.find("zerodha");
  // An assertion that stops the test, since the lines after it dereference the pointer. The cast
  // also proves that the name leads to this driver and not just to some driver.
  ASSERT_NE(dynamic_cast<const Zerodha*>(found), nullptr);
  EXPECT_TRUE(found->has_stream && found->postback && found->single_session);
  EXPECT_EQ(found->postback_where, "https://developers.kite.trade \u2192 your app \u2192 Postback URL");
  ASSERT_EQ(found->cred_fields.size(), 2u);
  // Of the two credential fields the first may be shown and the second is marked secret; the order
  // of the fields is therefore part of what is checked.
  EXPECT_FALSE(found->cred_fields[0].secret);
  EXPECT_TRUE(found->cred_fields[1].secret);
}

// ---------------------------------------------------------------- requests

TEST_F(ZerodhaTest, EveryRequestMatchesItsGoldenWireForm) {
  Json callback = {{"status", "success"}, {"request_token", "req-tok-1"}, {"action", "login"}};
  struct Case {
    const char* what;
    Request req;
    GoldenRequest want;
  };
  // The requests are built while this array is filled, so a driver that throws ends the test
  // before any comparison. The modify case gives the order one price, 7, and the call another,
  // 99.00: the wire must show 99 and the new quantity 150, not the order's 7 and 75.
  const Case cases[] = {
      {"token exchange",
       *z.complete_login(acct, callback),
       {"POST",
        "https://api.kite.trade/session/token",
        {{"X-Kite-Version", "3"}, {"Content-Type", "application/x-www-form-urlencoded"}},
        "api_key=ka&request_token=req-tok-1&checksum=0c7cdb72d4329c393606560f677141c41b5c94f29484743f94b789a5b4c85308"}},
      {"profile", *z.profile(acct), {"GET", "https://api.kite.trade/user/profile", AUTH, ""}},
      {"place",
       z.place(acct, order(), ce_row),
       {"POST", "https://api.kite.trade/orders/regular", FORM_AUTH,
        "tradingsymbol=NIFTY25JAN23500CE&exchange=NFO&transaction_type=BUY&order_type=LIMIT&product=NRML"
        "&quantity=75&price=123.5&trigger_price=0&disclosed_quantity=0&validity=DAY&tag=ord0001A"}},
      {"modify",
       z.modify(acct, "250130000000123", order(Side::buy, "7"), ce_row, 150, Decimal("99.00")),
       {"PUT", "https://api.kite.trade/orders/regular/250130000000123", FORM_AUTH,
        "order_type=LIMIT&validity=DAY&quantity=150&price=99&trigger_price=0&disclosed_quantity=0"}},
      {"cancel",
       z.cancel(acct, "250130000000123", order(), ce_row),
       {"DELETE", "https://api.kite.trade/orders/regular/250130000000123", AUTH, ""}},
      {"order book", z.order_book(acct), {"GET", "https://api.kite.trade/orders", AUTH, ""}},
      {"positions", z.positions(acct), {"GET", "https://api.kite.trade/portfolio/positions", AUTH, ""}},
      {"funds", z.margin(acct), {"GET", "https://api.kite.trade/user/margins", AUTH, ""}},
      {"quote",
       *z.quote(acct, {ce_row, MasterRow{"BFO|SENSEX|PE|2025-01-28|80000", "SENSEX2512880000PE"}}),
       {"GET", "https://api.kite.trade/quote?i=NFO%3ANIFTY25JAN23500CE&i=BFO%3ASENSEX2512880000PE", AUTH, ""}},
  };
  // A mismatch does not stop the loop, so one run reports each request that differs, by its name.
  for (const Case& c : cases) EXPECT_TRUE(matches_golden(c.req, c.want)) << c.what;
}

TEST_F(ZerodhaTest, OrderIdsGoIntoThePathAsOneSegment) {
  // Each slash, question mark and hash of an id is percent-encoded while the dots stay. Left as
  // they are, the first id would lead to another endpoint and the second would cut the path short
  // with a query and a fragment.
  for (const auto& [id, path] : {std::pair{"a/../../user/margins", "a%2F..%2F..%2Fuser%2Fmargins"},
                                 std::pair{"1?x=1#f", "1%3Fx%3D1%23f"}}) {
    const std::string want = "https://api.kite.trade/orders/regular/" + std::string(path);
    EXPECT_EQ(z.cancel(acct, id, order(), ce_row).url, want);
    EXPECT_EQ(z.modify(acct, id, order(), ce_row, 1, Decimal(1)).url, want);
  }
}

TEST_F(ZerodhaTest, NoSessionRefusesEveryAuthorisedCallBeforeAnythingIsBuilt) {
  // Wrapped in lambdas because the refusal is thrown while the request is being built: the call
  // has to happen inside refusal(), which turns the exception into its text. The token exchange is
  // absent from the list, as it is the call that creates the session.
  const std::function<void()> calls[] = {
      [&] { z.profile(no_session); },
      [&] { z.place(no_session, order(), ce_row); },
      [&] { z.modify(no_session, "1", order(), ce_row, 1, Decimal(1)); },
      [&] { z.cancel(no_session, "1", order(), ce_row); },
      [&] { z.order_book(no_session); },
      [&] { z.positions(no_session); },
      [&] { z.margin(no_session); },
      [&] { z.quote(no_session, {ce_row}); },
  };
  for (const auto& call : calls) EXPECT_EQ(refusal(call), SESSION_MISSING);
  // The form's own lookups come first: an exchange without a Kite value.
  Order mcx = order();
  // This order has two things wrong, the exchange and the missing session. Which message comes out
  // shows the order of the checks, and the exchange must win.
  mcx.inst = Instrument("MCX", "GOLD", "FUT", "2025-02-05");
  EXPECT_EQ(refusal([&] { z.place(no_session, mcx, ce_row); }), "Zerodha: Kite has no exchange MCX");
}

TEST_F(ZerodhaTest, OrderFormsFollowTheProductSideTagAndPriceRules) {
  struct Case {
    Order o;
    std::string side, product, price, tag;
  };
  Order eq = order();
  // The order still says NRML, yet a cash share is expected to go out as CNC. Only the order's
  // instrument changes here, the master row stays the option's, so the product must follow from
  // the order.
  eq.inst = Instrument("NSE", "INFY", "EQ");
  Order eq_mis = eq;
  eq_mis.product = "MIS";
  // The long tag has 30 characters and is cut to its first 20, and a tag of nothing but
  // punctuation becomes empty. Prices are written plainly: 1E+2 becomes 100 and 12.340 becomes
  // 12.34, with no exponent and no trailing zeros.
  const Case cases[] = {
      {order(Side::sell, "100.00"), "SELL", "NRML", "100", "ord0001A"},
      {order(Side::sell, "0.05", "MIS"), "SELL", "MIS", "0.05", "ord0001A"},
      {eq, "BUY", "CNC", "123.5", "ord0001A"},
      {eq_mis, "BUY", "MIS", "123.5", "ord0001A"},
      {order(Side::buy, "1E+2", "NRML", "abcdefghij0123456789KLMNOPQRST"), "BUY", "NRML", "100", "abcdefghij0123456789"},
      {order(Side::buy, "12.340", "NRML", "-_-!"), "BUY", "NRML", "12.34", ""},
  };
  for (const Case& c : cases) {
    const Json form = *z.place(acct, c.o, ce_row).form;
    EXPECT_EQ(form["transaction_type"], c.side);
    EXPECT_EQ(form["product"], c.product);
    EXPECT_EQ(form["price"], c.price);
    EXPECT_EQ(form["tag"], c.tag);
  }
}

// ---------------------------------------------------------------- login and profile

TEST_F(ZerodhaTest, LoginAddressCarriesTheStateInsideRedirectParams) {
  // With no state given the redirect_params part is left out altogether. The callback address
  // passed in does not appear in either result.
  EXPECT_EQ(z.login_url(acct, "https://exec.test/callback/zerodha"),
            "https://kite.zerodha.com/connect/login?v=3&api_key=ka");
  // The state is encoded twice, once as a value inside redirect_params and once more as part of
  // the outer query. So & becomes %26 and then %2526, while the = after "state" is encoded once,
  // to %3D. With a single pass the state's own & would split it.
  EXPECT_EQ(z.login_url(acct, "https://exec.test/callback/zerodha", "s-1&x=2"),
            "https://kite.zerodha.com/connect/login?v=3&api_key=ka&redirect_params=state%3Ds-1%2526x%253D2");
}

TEST_F(ZerodhaTest, CallbackIsCheckedBeforeTheTokenExchange) {
  struct Case {
    Json params;
    std::string want;
  };
  // The status is looked at before the token: an "error" with a request token is still refused. A
  // missing or empty status does not count as a failure, provided there is a token. The text "no
  // error" is what refusal() gives when nothing was thrown.
  const Case cases[] = {
      {{{"status", "cancelled"}}, "Zerodha login was not completed, start it again"},
      {{{"status", "error"}, {"request_token", "rt"}}, "Zerodha login was not completed, start it again"},
      {{{"status", "success"}, {"request_token", ""}}, "Zerodha: no request_token in the redirect"},
      {Json::object(), "Zerodha: no request_token in the redirect"},
      {{{"request_token", "rt"}}, "no error"},
      {{{"status", ""}, {"request_token", "rt"}}, "no error"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal([&] { z.complete_login(acct, c.params); }), c.want) << c.params;
  // Without a saved secret the checksum covers the key and the token alone.
  Account no_secret = no_session;
  // The secret is removed, not blanked, to show that the exchange request is still built without
  // it.
  no_secret.creds.erase("api_secret");
  Request r = *z.complete_login(no_secret, {{"request_token", "req-tok-1"}});
  EXPECT_EQ((*r.form)["checksum"], "cafe7d9d3ce691def441843995ae79254801996b383801f7d682f76a1e82976d");
}

TEST_F(ZerodhaTest, SessionReplyGivesTheAccessTokenOrTheBrokersReason) {
  // Of everything in the broker's session reply the driver keeps just the access token, as that is
  // the one key expected in the result.
  EXPECT_EQ(z.parse_login(acct, reply(200, sample("generate_session.json")), {}), (TextMap{{"access_token", "yyyyyy"}}));
  // The status is not consulted: a body with a token is a session.
  EXPECT_EQ(z.parse_login(acct, reply(403, {{"data", {{"access_token", 42}}}}), {}),
            (TextMap{{"access_token", "42"}}));
  struct Case {
    std::optional<Response> resp;
    std::string want;
  };
  // An empty token counts as none, and an empty message as no reason, so both fall back to the
  // fixed text. A "data" that is a string instead of an object must not throw some other error,
  // and neither must a page of HTML or no response at all.
  const Case cases[] = {
      {reply(403, {{"status", "error"}, {"message", "Token is invalid or has expired."}}),
       "Zerodha login failed: Token is invalid or has expired."},
      {reply(200, {{"data", nullptr}}), "Zerodha login failed: no access token"},
      {reply(200, {{"data", {{"access_token", ""}}}, {"message", ""}}), "Zerodha login failed: no access token"},
      {reply(200, {{"data", "yyyyyy"}}), "Zerodha login failed: no access token"},
      {reply_text(502, "<html>Bad gateway</html>"), "Zerodha login failed: no access token"},
      {std::nullopt, "Zerodha login failed: no access token"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal([&] { z.parse_login(acct, c.resp, {}); }), c.want);
}

TEST_F(ZerodhaTest, ProfileNeedsASuccessWithAUserId) {
  EXPECT_EQ(z.parse_profile(reply(200, sample("user_profile.json"))),
            (TextMap{{"client_code", "AB1234"}, {"name", "AxAx Bxx"}, {"email", "xxxyyy@gmail.com"}}));
  // The user id is accepted as a number. The two optional fields differ when they have no value:
  // the name stays as an empty string, the email is left out.
  EXPECT_EQ(z.parse_profile(reply(200, {{"status", "success"}, {"data", {{"user_id", 1234}, {"email", nullptr}}}})),
            (TextMap{{"client_code", "1234"}, {"name", ""}}));
  struct Case {
    Response resp;
    std::string want;
  };
  // The page is 326 characters long, so the cut at 200 in the expected message is really
  // exercised.
  const std::string html = "<html><body>" + std::string(300, 'x') + "</body></html>";
  // Success needs both the status word and a user id: an "error" that carries an id is refused,
  // and so is a "success" whose id is missing or null. The reason is the broker's message if there
  // is one, else the first 200 characters of the text, else the HTTP status.
  const Case cases[] = {
      {reply(200, {{"status", "success"}, {"data", {{"user_name", "A"}}}}), "Zerodha profile: HTTP 200"},
      {reply(200, {{"status", "success"}, {"data", {{"user_id", nullptr}}}}), "Zerodha profile: HTTP 200"},
      {reply(403, {{"status", "error"}, {"message", "Incorrect `api_key` or `access_token`."}}),
       "Zerodha profile: Incorrect `api_key` or `access_token`."},
      {reply(200, {{"status", "error"}, {"data", {{"user_id", "AB1"}}}}), "Zerodha profile: HTTP 200"},
      {reply_text(502, html), "Zerodha profile: " + html.substr(0, 200)},
      {reply_text(500, ""), "Zerodha profile: HTTP 500"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal([&] { z.parse_profile(c.resp); }), c.want);
}

// ---------------------------------------------------------------- order replies

TEST_F(ZerodhaTest, OrderRepliesBecomeAcknowledgements) {
  struct Case {
    Response resp;
    OrderAck want;
  };
  // Longer than the 200 characters a message may keep, so the case that uses it checks the cut.
  const std::string text(250, 'r');
  // The body's status word decides, not the HTTP code: "error" under HTTP 200 is a refusal. A
  // success without a readable order id is still a success, with an empty id, because the broker
  // did accept the order; a refusal has no id at all. Numeric ids become text digit for digit.
  const Case cases[] = {
      {reply(200, {{"status", "success"}, {"data", {{"order_id", "151220000000000"}}}}),
       {true, "151220000000000", "", false}},
      {reply(200, {{"status", "success"}, {"data", {{"order_id", 151220000000000}}}}),
       {true, "151220000000000", "", false}},
      {reply(200, {{"status", "success"}, {"data", Json::object()}}), {true, "", "", false}},
      {reply(200, {{"status", "success"}, {"data", Json::array({{{"order_id", "1"}}})}}), {true, "", "", false}},
      {reply(400, {{"status", "error"}, {"message", "Invalid `price`."}, {"error_type", "InputException"}}),
       {false, std::nullopt, "Invalid `price`.", false}},
      {reply(200, {{"status", "error"}, {"message", "Markets are closed right now."}}),
       {false, std::nullopt, "Markets are closed right now.", false}},
      {reply_text(403, text), {false, std::nullopt, text.substr(0, 200), false}},
      {reply_text(502, ""), {false, std::nullopt, "HTTP 502", false}},
  };
  for (const Case& c : cases) EXPECT_EQ(z.parse_place(c.resp), c.want) << c.resp.status;
}

TEST_F(ZerodhaTest, AServerFailureOnPlaceIsLostButNotOnModifyOrCancel) {
  boost::asio::io_context io;
  // Stands in for the network and gives the same 502 to whatever it is asked, so the three results
  // differ only by how each call judges the failure.
  Send fails = [](Request) -> awaitable<Response> { co_return reply_text(502, ""); };
  OrderAck placed = test::run(io, z.fetch_place(acct, order(), ce_row, fails));
  // After a server error the order may or may not exist at the broker, and "lost" says so. The
  // parser alone reports the same 502 with lost set to false, as the test before this one shows,
  // so the mark comes from fetch_place.
  EXPECT_TRUE(!placed.ok && placed.lost);
  EXPECT_EQ(placed.message, "HTTP 502");
  OrderAck modified = test::run(io, z.fetch_modify(acct, "1", order(), ce_row, 1, Decimal(1), fails));
  OrderAck cancelled = test::run(io, z.fetch_cancel(acct, "1", order(), ce_row, fails));
  // One check for four flags: it fails if either call claims success or is marked lost.
  EXPECT_FALSE(modified.ok || modified.lost || cancelled.ok || cancelled.lost);
}

// ---------------------------------------------------------------- trading symbols

TEST(ZerodhaSymbols, NseTradingSymbolRule) {
  struct Case {
    const char* symbol;
    const char* type;
    std::optional<std::string> expiry, strike;
    const char* want;
  };
  // An option that expires within the last seven days of its month gets the monthly form, any
  // other the weekly one. January has 31 days, so the 24th is weekly (24 + 7 = 31) and the 25th
  // monthly. The edge moves with the month: 23 and 24 in April, 21 and 22 in February, 22 and 23
  // in the leap year 2028. Weekly names hold year, month sign and two-digit day, where O, N and D
  // stand for the months 10 to 12. Futures take the monthly form on any day.
  const Case cases[] = {
      {"NIFTY", "CE", "2025-01-09", "23500", "NIFTY2510923500CE"},
      {"NIFTY", "PE", "2025-01-30", "23500", "NIFTY25JAN23500PE"},
      {"NIFTY", "CE", "2025-01-24", "23500", "NIFTY2512423500CE"},
      {"NIFTY", "CE", "2025-01-25", "23500", "NIFTY25JAN23500CE"},
      {"NIFTY", "PE", "2025-04-23", "22000", "NIFTY2542322000PE"},
      {"NIFTY", "PE", "2025-04-24", "22000", "NIFTY25APR22000PE"},
      {"NIFTY", "CE", "2025-02-21", "23000", "NIFTY2522123000CE"},
      {"NIFTY", "CE", "2025-02-22", "23000", "NIFTY25FEB23000CE"},
      {"NIFTY", "CE", "2028-02-22", "23000", "NIFTY2822223000CE"},
      {"NIFTY", "CE", "2028-02-23", "23000", "NIFTY28FEB23000CE"},
      {"NIFTY", "CE", "2025-03-06", "22500", "NIFTY2530622500CE"},
      {"NIFTY", "PE", "2025-10-07", "25000", "NIFTY25O0725000PE"},
      {"NIFTY", "CE", "2025-11-04", "25500", "NIFTY25N0425500CE"},
      {"NIFTY", "CE", "2025-12-02", "26000", "NIFTY25D0226000CE"},
      {"NIFTY", "CE", "2025-12-30", "26000", "NIFTY25DEC26000CE"},
      {"BANKNIFTY", "FUT", "2025-01-30", std::nullopt, "BANKNIFTY25JANFUT"},
      {"BANKNIFTY", "FUT", "2025-01-09", std::nullopt, "BANKNIFTY25JANFUT"},
      {"TATASTEEL", "CE", "2025-01-30", "152.5", "TATASTEEL25JAN152.5CE"},
      {"NIFTY", "CE", "2025-01-09", std::nullopt, "NIFTY25109CE"},
      {"reliance", "EQ", std::nullopt, std::nullopt, "RELIANCE"},
      {"NIFTY", "CE", std::nullopt, "23500", "NIFTY"},
      {"NIFTY", "CE", "", "23500", "NIFTY"},
  };
  // The exchange is NFO in every case, even for the share, so the type and the expiry decide the
  // form. Without an expiry, missing or empty, the symbol alone is returned in capitals.
  for (const Case& c : cases)
    EXPECT_EQ(zerodha::trading_symbol(Instrument("NFO", c.symbol, c.type, c.expiry, c.strike)), c.want) << c.want;
  // Two ways a date can be wrong: day first instead of year first, and a well-formed date that is
  // not in the calendar. Both must throw, as a symbol made from either would name no contract.
  EXPECT_THROW(zerodha::trading_symbol(Instrument("NFO", "NIFTY", "CE", "30-01-2025", "1")), std::invalid_argument);
  EXPECT_THROW(zerodha::trading_symbol(Instrument("NFO", "NIFTY", "CE", "2025-02-30", "1")), std::invalid_argument);
}

TEST_F(ZerodhaTest, SymbolForUsesTheMasterElseTheNamingRule) {
  // A contract found in the master comes back as the whole stored row, with its tokens, lot size
  // and tick.
  EXPECT_EQ(z.symbol_for(ce, Master{ce_row}), ce_row);
  // Not in the master, so the row is put together from the naming rule. It takes the exchange
  // token 41234 from the instrument but leaves the lot size at 0, although the instrument says 75,
  // and the tick and broker token unset.
  Instrument weekly("NFO", "NIFTY", "PE", "2025-01-09", "23500", 75, "41234");
  EXPECT_EQ(z.symbol_for(weekly, Master{ce_row}),
            (MasterRow{"NFO|NIFTY|PE|2025-01-09|23500", "NIFTY2510923500PE", "", "41234", 0, std::nullopt, 0}));
  EXPECT_EQ(z.symbol_for(ce, Master{}).broker_symbol, "NIFTY25JAN23500CE");
}

// ---------------------------------------------------------------- instrument master

TEST_F(ZerodhaTest, MasterDumpOfTheBrokerKeepsOptionsAndFutures) {
  EXPECT_EQ(z.master_urls(),
            (std::vector<std::string>{"https://api.kite.trade/instruments/NFO", "https://api.kite.trade/instruments/BFO"}));
  // The address passed in is the one the dump is fetched from; the text comes from the fixture
  // file, so nothing is downloaded.
  auto rows = z.parse_master("https://api.kite.trade/instruments/NFO",
                             test::read_file(test::source_dir() / "tests/brokers/zerodha/fixtures/instruments.csv"));
  ASSERT_EQ(rows.size(), 11u);
  // The published dump leaves `name` empty: the underlying comes from the symbol.
  EXPECT_EQ(rows[0], (MasterRow{"NFO|BANKNIFTY|CE|2018-01-25|23500", "BANKNIFTY18JAN23500CE", "12073986", "47164", 40,
                                d("0.05"), 0}));
  EXPECT_EQ(rows[1].inst_key, "NFO|ADANIPORTS|PE|2017-12-28|490");
  EXPECT_EQ(rows[1].lot_size, 2500);
}

TEST_F(ZerodhaTest, MasterRowsReadByColumnName) {
  // Nine rows, each with its own oddity, of which seven are kept: the share and the row without an
  // instrument type are dropped. The column "x" is unknown to the driver and must do no harm. One
  // row has a comma and a line break inside quotes, so the text cannot simply be split at line
  // ends.
  const std::string csv =
      "exchange,tradingsymbol,name,instrument_type,expiry,strike,lot_size,tick_size,instrument_token,exchange_token,x\n"
      "NFO,NIFTY25JANFUT,NIFTY,FUT,2025-01-30,0.0,75,0.1,256,1001,y\n"
      "NFO,TATASTEEL25JAN77.5CE,TATASTEEL,CE,2025-01-30,77.50,,,9,,\n"
      "BFO,SENSEX25JAN80000PE,SENSEX,PE,,80000,20,0.05,,,\n"
      "NSE,INFY,INFY,EQ,,,1,0.05,,,\n"
      "NFO,X,NIFTY,,2025-01-30,1,75,0.05,,,\n"
      "NFO,\"CAF\xC3\xA9,\xFF\",\"NI\nFTY\",CE,2025-01-30,abc,75,x,,,\n"
      "NFO,NIFTY2512323000PE,,PE,2025-01-23,23000.0,75,0.05,,,\n"
      "NFO,M&M25JANFUT,,FUT,2025-01-30,0.0,350,0.05,,,\n"
      "NFO,ODD25JAN1CE,,CE,2025-01-30,2,75,0.05,,,\n";
  // Futures have no strike in their key, and 77.50 is shortened to 77.5, so that equal contracts
  // get equal keys. An empty lot size becomes 0, an unreadable tick no value and an unreadable
  // strike an empty one. The byte that is not UTF-8 turns into the replacement character. Where
  // the name is empty the underlying is cut from the symbol, but only if the rest fits the row:
  // ODD25JAN1CE does not fit a strike of 2, so its underlying stays empty.
  const std::vector<MasterRow> want = {
      {"NFO|NIFTY|FUT|2025-01-30|", "NIFTY25JANFUT", "256", "1001", 75, d("0.1"), 0},
      {"NFO|TATASTEEL|CE|2025-01-30|77.5", "TATASTEEL25JAN77.5CE", "9", "", 0, std::nullopt, 0},
      {"BFO|SENSEX|PE||80000", "SENSEX25JAN80000PE", "", "", 20, d("0.05"), 0},
      {"NFO|NI\nFTY|CE|2025-01-30|", "CAF\u00e9,\ufffd", "", "", 75, std::nullopt, 0},
      {"NFO|NIFTY|PE|2025-01-23|23000", "NIFTY2512323000PE", "", "", 75, d("0.05"), 0},
      {"NFO|M&M|FUT|2025-01-30|", "M&M25JANFUT", "", "", 350, d("0.05"), 0},
      {"NFO||CE|2025-01-30|2", "ODD25JAN1CE", "", "", 75, d("0.05"), 0},  // a symbol of another contract
  };
  // The address is a mere "u" here: the exchange in each key comes from the row's own column.
  EXPECT_EQ(z.parse_master("u", csv), want);
  // An empty text gives an empty list and no error.
  EXPECT_TRUE(z.parse_master("u", "").empty());
}

TEST_F(ZerodhaTest, BrokenMasterStopsAtTheRowThatBreaksIt) {
  // The tick and token columns are left out on purpose; the rows must still be read without them.
  const std::string head = "exchange,tradingsymbol,name,instrument_type,expiry,strike,lot_size\n";
  const std::string good = "NFO,NIFTY25JANFUT,NIFTY,FUT,2025-01-30,,75\n";
  struct Case {
    std::string csv, want;
  };
  // Rows are counted from 1 after the header, and skipped rows count too: in the second case the
  // share is row 1, the good future row 2 and the bad option row 3. The share's own lot size "x"
  // raises nothing, because the row is dropped before that field is read. For the same reason the
  // missing tradingsymbol column shows up at row 2, the first row that needs it.
  const Case cases[] = {
      {head + good + "NFO,NIFTY25JAN1CE,NIFTY,CE,2025-01-30,1,7.5\n",
       "Zerodha symbol list, row 2: the lot size \"7.5\" of NIFTY25JAN1CE is not a whole number"},
      {head + "NFO,A,NIFTY,EQ,,,x\n" + good + "NFO,B,NIFTY,PE,2025-01-30,1,lot\n",
       "Zerodha symbol list, row 3: the lot size \"lot\" of B is not a whole number"},
      {head + good + "NFO,C,NIFTY,PE,2025-01-30,1,1e30\n",
       "Zerodha symbol list, row 2: the lot size \"1e30\" of C is not a whole number"},
      {"exchange,name,instrument_type,lot_size\nNFO,NIFTY,EQ,1\nNFO,NIFTY,CE,75\n",
       "Zerodha symbol list, row 2: the list has no tradingsymbol column"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal([&] { z.parse_master("u", c.csv); }), c.want);
  // The counterpart to 7.5: a decimal point alone is no fault, as 75.0 is a whole number.
  EXPECT_EQ(z.parse_master("u", head + "NFO,D,NIFTY,CE,2025-01-30,1,75.0\n").at(0).lot_size, 75);
}

// ---------------------------------------------------------------- order book and positions

TEST_F(ZerodhaTest, PublishedOrderBookReadsRowForRow) {
  auto book = z.parse_order_book(reply(200, sample("orders.json")));
  ASSERT_EQ(book.size(), 7u);
  // A cancelled order that was never filled: 0 filled of 1, and so no average price, while its own
  // price of 72 is kept.
  OrderState first{"100000000000000", BrokerStatus::cancelled, 1, 0, std::nullopt, d("72"), Side::buy, "",
                   "USDINR21JUNFUT", "412675", "", "", "CDS"};
  EXPECT_EQ(book[0], first);
  EXPECT_EQ(book[2].side, Side::sell);
  // A price of zero is kept as it is. That differs from the average price, where the next test
  // expects "0" to be read as no value.
  EXPECT_EQ(book[2].price, d("0"));
  EXPECT_EQ(book[2].avg_price, d("109.35"));
  EXPECT_EQ(book[3].status, BrokerStatus::rejected);
  EXPECT_EQ(book[3].message.substr(0, 18), "Insufficient funds");
  EXPECT_EQ(book[4].tag, "connect test order1");
  EXPECT_EQ(book[6].broker_order_id, "98000000000000000");
}

TEST_F(ZerodhaTest, OrderRowsSurviveLooseTypes) {
  // Each row bends the types in its own way: numbers as text, text as numbers, nulls, absent
  // fields and, at the end, an entry that is no object. That last one is passed over, so four
  // entries give three orders, and one odd row does not cost the whole book.
  Json rows = Json::array({
      {{"order_id", 250130000000123}, {"status", nullptr}, {"quantity", "75"}, {"average_price", "0"},
       {"price", nullptr}, {"transaction_type", "buy"}, {"tag", 7}, {"exchange_token", 12345}},
      {{"order_id", nullptr}, {"filled_quantity", 25.0}, {"exchange_token", "0"}, {"status_message", nullptr}},
      {{"exchange_token", ""}, {"average_price", 101.30000000000001}},
      "not a row",
  });
  auto book = z.parse_order_book(reply(200, {{"status", "success"}, {"data", rows}}));
  ASSERT_EQ(book.size(), 3u);
  // A null status is read as pending, not as a finished state. An average price of "0" means
  // nothing was filled and becomes no value, and the side is recognised in small letters too.
  EXPECT_EQ(book[0], (OrderState{"250130000000123", BrokerStatus::pending, 75, 0, std::nullopt, std::nullopt,
                                 Side::buy, "7", "", "12345"}));
  // No side word: the row still reports its order, with no side guessed.
  EXPECT_EQ(book[1], (OrderState{"", BrokerStatus::pending, 0, 25, std::nullopt, std::nullopt, std::nullopt}));
  // An empty exchange token is turned into no token, so that it cannot be taken for a real one
  // when rows are matched.
  EXPECT_EQ(book[2].exch_token, std::nullopt);
  EXPECT_EQ(dec_str(book[2].avg_price), "101.30000000000001");  // the broker's figure, digit for digit
}

TEST_F(ZerodhaTest, AFailedBookReadNeverLooksLikeAnEmptyBook) {
  struct Case {
    Response resp;
    std::string want;
  };
  // Reading one of these as an empty book would make live orders seem to be gone, so each must
  // throw. A list must come with the word "success": a bare array, or data without a status, is
  // refused even under HTTP 200. The broker's message is quoted when there is one, but not a page
  // of HTML.
  const Case cases[] = {
      {reply_text(400, "<html><h1>400 Bad Request</h1></html>"), "Zerodha: order book could not be read (HTTP 400)"},
      {reply(400, {{"status", "error"}, {"message", "Invalid input."}}),
       "Zerodha: order book could not be read (HTTP 400): Invalid input."},
      {reply(200, {{"status", "error"}, {"message", "Something went wrong"}}),
       "Zerodha: order book could not be read (HTTP 200): Something went wrong"},
      {reply(200, Json::array()), "Zerodha: order book could not be read (HTTP 200)"},
      {reply(200, {{"data", Json::array()}}), "Zerodha: order book could not be read (HTTP 200)"},
      {reply(200, {{"status", "success"}, {"data", "none"}}),
       "Zerodha: order book could not be read (its data is no list)"},
      {reply(200, {{"status", "success"}, {"data", {{"order_id", "1"}}}}),
       "Zerodha: order book could not be read (its data is no list)"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal([&] { z.parse_order_book(c.resp); }), c.want);
  // After a success, null, an empty list and an empty object all mean that there are no orders,
  // and so does a missing "data". An object with content, in the last case above, is refused
  // instead.
  for (const Json& empty : {Json(), Json::array(), Json::object()})
    EXPECT_TRUE(z.parse_order_book(reply(200, {{"status", "success"}, {"data", empty}})).empty());
  EXPECT_TRUE(z.parse_order_book(reply(200, {{"status", "success"}})).empty());
  // Positions follow the same rule with their own word in the message.
  EXPECT_EQ(refusal([&] { z.parse_positions(reply_text(404, "not found")); }),
            "Zerodha: positions could not be read (HTTP 404)");
}

TEST_F(ZerodhaTest, LoginRefusalsOfTheBookStillSayLogInAgain) {
  boost::asio::io_context io;
  // Runs the whole read, not just the parser, because the advice to log in again is expected from
  // fetch_order_book. The coroutine uses the reply captured in send, so send has to live until the
  // run is over; it does, as the run ends within this lambda.
  auto read = [&](Response r) {
    Send send = [r](Request) -> awaitable<Response> { co_return r; };
    return refusal([&] { test::run(io, z.fetch_order_book(acct, send)); });
  };
  // Two signs of a dead session: the 403 status, and a message about the session under another
  // status. A 503 is neither, and must not send the user to a login that would not help.
  EXPECT_EQ(read(reply_text(403, "")), "Zerodha: order book refused (HTTP 403): log in again");
  EXPECT_EQ(read(reply(400, {{"status", "error"}, {"message", "Invalid session"}})),
            "Zerodha: order book refused (session expired): log in again");
  EXPECT_EQ(read(reply_text(503, "")), "Zerodha: order book could not be read (HTTP 503)");
}

TEST_F(ZerodhaTest, PositionsAreTheNetListInOrder) {
  auto net = z.parse_positions(reply(200, sample("positions.json")));
  ASSERT_EQ(net.size(), 3u);
  EXPECT_EQ(net[0], (Position{"LEADMINI17DECFUT", 1, d("161.05"), "NRML", "208970", d("0"), "MCX"}));
  // A closed position, with a net quantity of 0, stays in the list, so the profit or loss it
  // carries is not dropped.
  EXPECT_EQ(net[1].net_qty, 0);
  EXPECT_EQ(net[1].avg_price, d("0"));  // zero stays zero in a position
  EXPECT_EQ(net[2].pnl, d("-2"));

  // The first row offers both "exchange_token" and "token", and 35001 must win over 1; the second
  // has just an instrument token, which is then used as it stands. A missing quantity counts as 0,
  // whereas a price or profit that cannot be read becomes no value.
  Json rows = Json::array({{{"tradingsymbol", "NIFTY25JAN23500PE"}, {"quantity", -75}, {"exchange_token", 35001},
                            {"token", 1}, {"average_price", "abc"}, {"pnl", nullptr}},
                           {{"tradingsymbol", "NIFTY25JAN23500CE"}, {"instrument_token", 9060354}}});
  EXPECT_EQ(z.parse_positions(reply(200, {{"status", "success"}, {"data", {{"net", rows}}}})),
            (std::vector<Position>{{"NIFTY25JAN23500PE", -75, std::nullopt, "", "35001", std::nullopt, ""},
                                   {"NIFTY25JAN23500CE", 0, std::nullopt, "", "9060354", std::nullopt, ""}}));
  // The day list is not used in place of a missing net list: the result is empty even though "day"
  // has rows.
  EXPECT_TRUE(z.parse_positions(reply(200, {{"status", "success"}, {"data", {{"day", rows}}}})).empty());
  EXPECT_TRUE(z.parse_positions(reply(200, {{"status", "success"}, {"data", nullptr}})).empty());
}

// ---------------------------------------------------------------- funds and quotes

TEST_F(ZerodhaTest, FundsComeFromTheEquitySegment) {
  Funds published = z.parse_margin(reply(200, sample("user_margins.json")));
  // Compared as text, so that a figure rounded on its way through a float would be noticed.
  EXPECT_EQ(dec_str(published.available), "99725.05000000002");
  EXPECT_EQ(published.used, d("145706.55"));
  // The total is not a figure of its own but the sum of the two above: 99725.05000000002 +
  // 145706.55.
  EXPECT_EQ(published.total, d("245431.60000000002"));

  // Wraps a segment in the successful reply around it, so that each case shows just the fields
  // that matter.
  auto equity = [](Json e) { return reply(200, {{"status", "success"}, {"data", {{"equity", std::move(e)}}}}); };
  struct Case {
    Response resp;
    Funds want;
  };
  // The net figure comes first, even when it is 0 and the live balance says 5000; the live balance
  // is used when net is absent. The total needs both parts: -500 + 800 gives 300, and without the
  // used amount it stays unknown. Nulls, another segment and a page of HTML give funds with no
  // values and do not throw, unlike the order book.
  const Case cases[] = {
      {equity({{"net", 0}, {"available", {{"live_balance", 5000}}}}), {d("0"), std::nullopt, std::nullopt}},
      {equity({{"available", {{"live_balance", 12000.5}}}, {"utilised", {{"debits", 0}}}}), {d("12000.5"), d("0"), d("12000.5")}},
      {equity({{"net", -500}, {"utilised", {{"debits", "800"}}}}), {d("-500"), d("800"), d("300")}},
      {equity({{"net", nullptr}, {"available", nullptr}, {"utilised", nullptr}}), {}},
      {reply(200, {{"status", "success"}, {"data", {{"commodity", {{"net", 1}}}}}}), {}},
      {reply_text(200, "<html>maintenance</html>"), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(z.parse_margin(c.resp), c.want);
}

TEST_F(ZerodhaTest, QuotesAreKeyedByExchangeAndSymbol) {
  const MasterRow infy{"NSE|INFY|EQ||", "INFY", "", "", 1, d("0")};
  const MasterRow bank{"NFO|BANKNIFTY|CE|2018-01-25|23500", "BANKNIFTY18JAN23500CE", "", "", 40, d("0.1")};
  // Asked for but not in the reply: it must be missing from the result, not present with empty
  // prices, which is why two quotes are expected for three rows.
  const MasterRow absent{"NFO|NIFTY|CE|2018-01-25|1", "NIFTY18JAN1CE"};
  auto quotes = z.parse_quote(reply(200, sample("quote.json")), {infy, bank, absent});
  ASSERT_EQ(quotes.size(), 2u);
  Quote want_infy;
  // No tick is expected here, as the master row has a tick of 0, which is no usable step.
  want_infy.ltp = d("1075.1");
  EXPECT_EQ(quotes[infy.inst_key], want_infy);
  Quote want_bank;
  want_bank.bid = d("278.7");
  want_bank.ask = d("278.75");
  want_bank.ltp = d("278.75");
  // The tick is taken from the master row, where it is 0.1, and not from the broker's reply.
  want_bank.tick = Decimal("0.1");
  EXPECT_EQ(quotes[bank.inst_key], want_bank);

  // One side of the depth is an empty list and the other has a price of 0: neither is an offer, so
  // bid and ask stay unset. A last price of 0 is kept, though. The null entry for INFY gives no
  // quote at all.
  Json data = {{"NFO:BANKNIFTY18JAN23500CE",
                {{"last_price", 0}, {"depth", {{"buy", Json::array()}, {"sell", Json::array({{{"price", 0}}})}}}}},
               {"NSE:INFY", nullptr}};
  auto edge = z.parse_quote(reply(200, {{"status", "success"}, {"data", data}}), {infy, bank});
  ASSERT_EQ(edge.size(), 1u);
  EXPECT_EQ(edge[bank.inst_key].bid, std::nullopt);
  EXPECT_EQ(edge[bank.inst_key].ask, std::nullopt);
  EXPECT_EQ(edge[bank.inst_key].ltp, d("0"));
  // A refused quote read gives an empty map and not an exception, so the caller has to treat a
  // missing quote as unknown.
  EXPECT_TRUE(z.parse_quote(reply(403, {{"status", "error"}, {"message", "no"}}), {infy}).empty());
  EXPECT_TRUE(z.parse_quote(reply(200, {{"data", {{"NSE:INFY", {}}}}}), {infy}).empty());
}

// ---------------------------------------------------------------- order updates

TEST_F(ZerodhaTest, StreamSpecPutsTheKeyFirstAndMasksBoth) {
  Account a = acct;
  // Blanks around the key, and a token full of characters that have a meaning in a query, to check
  // the trimming and the encoding together.
  a.creds.set("api_key", "  ka  ");
  a.creds.set("access_token", "t+k/n=");
  StreamSpec spec = z.stream_spec(a).value();
  EXPECT_EQ(spec.url, "wss://ws.kite.trade?api_key=ka&access_token=t%2Bk%2Fn%3D");
  // The list holds the values as they are before encoding: the token with its own + and /, and the
  // key already trimmed.
  EXPECT_EQ(spec.secrets, (std::vector<std::string>{"t+k/n=", "ka"}));
  EXPECT_EQ(spec.protocol, "ws");
  EXPECT_EQ(z.stream_spec(no_session), std::nullopt);
  // A key of nothing but blanks counts as missing, so there is no stream to open, just as without
  // a session.
  a.creds.set("api_key", "   ");
  EXPECT_EQ(z.stream_spec(a), std::nullopt);
}

TEST_F(ZerodhaTest, StreamMessagesAreClassified) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    StreamMessage msg;
    const char* want;
  };
  // Binary frames and blank or absent messages just show that the line is alive. An object whose
  // type is missing, null or not known, such as "quote", is treated as an order, so that a
  // possible update is not passed over. Errors are told apart by their wording, in any case of
  // letters, and "message" is used when "data" is empty: a bad token or key means auth_failed, too
  // many requests does not.
  const Case cases[] = {
      {Bytes{0x01}, "heartbeat"},
      {Bytes{}, "heartbeat"},
      {std::nullopt, "heartbeat"},
      {std::string(""), "heartbeat"},
      {std::string(" \n"), "heartbeat"},
      {std::string("hello"), "other"},
      {std::string("[1, 2]"), "other"},
      {std::string("\"order\""), "other"},
      {std::string("{\"type\": \"\xff\"}"), "other"},
      {std::string(R"({"type": "order", "data": {"order_id": "1"}})"), "order"},
      {std::string(R"({"type": "ORDER"})"), "order"},
      {std::string("{}"), "order"},
      {std::string(R"({"type": null})"), "order"},
      {std::string(R"({"type": "quote"})"), "order"},
      {std::string(R"({"type": "message", "data": "Market opens soon"})"), "heartbeat"},
      {std::string(R"({"type": "instruments_meta"})"), "heartbeat"},
      {std::string(R"({"type": "app_code"})"), "heartbeat"},
      {std::string(R"({"type": "error", "data": "Invalid access token"})"), "auth_failed"},
      {std::string(R"({"type": "error", "data": "", "message": "Session expired"})"), "auth_failed"},
      {std::string(R"({"type": "Error", "data": "Invalid API KEY"})"), "auth_failed"},
      {std::string(R"({"type": "error", "data": "Too many requests"})"), "other"},
      {std::string(R"({"type": "error"})"), "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(z.stream_event(c.msg), c.want);
}

TEST_F(ZerodhaTest, PostbacksAreCheckedAgainstTheAccountsSecret) {
  Account a = acct;
  // Saved with blanks around it; the checksums below are matched only if the check trims them
  // first.
  a.creds.set("api_secret", " s3cret ");
  Json genuine = sample("postback.json");
  // The fixture's own checksum belongs to another secret, as the list of refusals below shows, so
  // it is replaced by one that fits this account.
  genuine["checksum"] = "f5fd86c28fa03c4d9548e151f35890723a26368dd0f9fce6ad86065a44d6cb82";
  EXPECT_EQ(z.postback_check(a, genuine), "");
  Json numeric = genuine;
  // The same id as a number must give the same checksum, so it has to be turned into its plain
  // digits before hashing.
  numeric["order_id"] = 220303000308932;
  EXPECT_EQ(z.postback_check(a, numeric), "");
  Json no_time = genuine;
  no_time.erase("order_timestamp");
  no_time["checksum"] = "295590233bdcf8dae9e51bad8346834756168eb1302226e30c815f10bdf1df16";
  EXPECT_EQ(z.postback_check(a, no_time), "");
  // A null timestamp counts like an absent one: the checksum made without it still fits.
  no_time["order_timestamp"] = nullptr;
  EXPECT_EQ(z.postback_check(a, no_time), "");

  Json upper = genuine;
  // The comparison is exact. Capitals, one changed digit, one digit too few, no checksum and a
  // payload that is no object are all answered with the same text, and none of them throws.
  upper["checksum"] = to_upper(genuine["checksum"].get<std::string>());
  Json changed = genuine;
  changed["checksum"] = "f5fd86c28fa03c4d9548e151f35890723a26368dd0f9fce6ad86065a44d6cb83";
  Json shorter = genuine;
  shorter["checksum"] = "f5fd86c28fa03c4d9548e151f35890723a26368dd0f9fce6ad86065a44d6cb8";
  Json missing = genuine;
  missing.erase("checksum");
  for (const Json& p : {upper, changed, shorter, missing, sample("postback.json"), Json::array()})
    EXPECT_EQ(z.postback_check(a, p), "checksum does not match");
  // With a blank secret nothing can be verified, so even the genuine postback is refused, and with
  // a reason of its own that points to the account's settings and not to the message.
  a.creds.set("api_secret", "  ");
  EXPECT_EQ(z.postback_check(a, genuine), "no API secret saved for this account");
}

}  // namespace
}  // namespace executor::brokers
