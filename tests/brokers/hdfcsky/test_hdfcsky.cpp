// The HDFC Sky driver without I/O: requests against their golden wire form,
// the client id's three sources, the numeric order id, the two-book read,
// readers against sample replies and broken ones, and the symbol master
// zipped, plain, empty or damaged.
#include "executor/brokers/hdfcsky/hdfcsky.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "executor/core/text.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/support.h"

namespace executor::brokers {
namespace test_hdfcsky {

using test::GoldenRequest;
using test::matches_golden;
using test::refusal;

std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/brokers/hdfcsky/fixtures" / name);
}
// Builds a reply with any status, for refusals and edge cases; sample below gives a fixture's raw
// text with status 200.
Response reply(int status, const Json& j) { return test::json_reply(status, j); }
Response sample(const std::string& name) { return test::raw_reply(200, fixture(name)); }

std::string jwt(const Json& claims) { return test::jwt_of(claims); }

using Script = test::ScriptedSend;

// The driver is called directly, with scripted replies where it needs a sender. The key and client
// code carry stray spaces and lower case on purpose: requests must show key-1 and AB12. The
// account's own client code, its third field, is empty, so the session's code is the one in use.
class HdfcSkyTest : public ::testing::Test {
 protected:
  HdfcSky s;
  boost::asio::io_context io;
  Account acct{"S1", "hdfcsky", "", {{"api_key", " key-1 "}, {"api_secret", "sec-1"}, {"access_token", "tok-1"},
                                     {"client_code", " ab12 "}}};
  Instrument call{"NFO", "NIFTY", "CE", "2025-12-30", "24000", 75, "43210"};
  MasterRow row{call.key(), "NIFTY25DEC24000CE", "43210", "43210", 75, std::nullopt, 0};
};

TEST_F(HdfcSkyTest, RequestsMatchTheirGoldenWireForm) {
  const std::string api = "https://developer.hdfcsky.com/oapi/v1";
  // Plain reads carry these two headers. Orders add Content-Type, and so does cancel, although its
  // body is empty.
  const Headers read_h = {{"User-Agent", hdfc::UA}, {"Authorization", "tok-1"}};
  Headers json_h = read_h;
  json_h.emplace_back("Content-Type", "application/json");
  const std::string q = "api_key=key-1&client_id=AB12";
  // The tag loses its punctuation on the way out: "a-b_c" is sent as "abc". The "--" of the next
  // order is cut to nothing, which must drop both tags and user_order_id from the body instead of
  // sending them empty.
  Order buy{"o", call, Side::buy, 75, Decimal("101.05"), "NRML", "a-b_c"};
  Order untagged{"o", Instrument{"NSE", "INFY", "EQ", std::nullopt, std::nullopt, 1, "1594"}, Side::sell, 10,
                 Decimal("1500"), "NRML", "--"};
  MasterRow infy{"NSE|INFY|EQ||", "INFY", "1594", "1594", 1, std::nullopt, 0};
  // The expected number is computed with the driver's own function, so this test checks only where
  // it is placed and that it comes from the cut tag. The value itself is pinned in the next test.
  const std::string abc = std::to_string(hdfcsky::user_order_id("abc"));
  struct Case {
    Request got;
    GoldenRequest want;
  } cases[] = {
      {s.place(acct, buy, row),
       {"POST", api + "/orders?" + q, json_h,
        R"({"exchange":"NFO","instrument_token":"43210","client_id":"AB12","order_type":"LIMIT","amo":false,)"
        R"("price":101.05,"quantity":75,"disclosed_quantity":0,"validity":"DAY","product":"NRML","order_side":"BUY",)"
        R"("device":"WEB","trigger_price":0,"execution_type":"REGULAR","tags":["abc"],"user_order_id":)" + abc + "}"}},
      // a tag cut to nothing: the fourteen fixed fields alone; equity goes as CNC
      {s.place(acct, untagged, infy),
       {"POST", api + "/orders?" + q, json_h,
        R"({"exchange":"NSE","instrument_token":"1594","client_id":"AB12","order_type":"LIMIT","amo":false,)"
        R"("price":1500.0,"quantity":10,"disclosed_quantity":0,"validity":"DAY","product":"CNC","order_side":"SELL",)"
        R"("device":"WEB","trigger_price":0,"execution_type":"REGULAR"})"}},
      {s.modify(acct, "20251218-00001", buy, row, 150, Decimal("99.5")),
       {"PUT", api + "/orders?api_key=key-1", json_h,
        R"({"exchange":"NFO","instrument_token":"43210","client_id":"AB12","order_type":"LIMIT","price":99.5,)"
        R"("quantity":150,"disclosed_quantity":0,"validity":"DAY","product":"NRML","oms_order_id":"20251218-00001",)"
        R"("trigger_price":0,"execution_type":"REGULAR"})"}},
      // an id is one path segment: "/" and "?" cannot reach the path or query
      {s.cancel(acct, "20211103-50/x?y", buy, row),
       {"DELETE", api + "/orders/20211103-50%2Fx%3Fy?" + q + "&execution_type=REGULAR", json_h, ""}},
      {s.cancel(acct, "20211103-50", buy, row),
       {"DELETE", api + "/orders/20211103-50?" + q + "&execution_type=REGULAR", json_h, ""}},
      {s.order_book_of(acct, "completed"), {"GET", api + "/orders?" + q + "&type=completed", read_h, ""}},
      {s.positions(acct), {"GET", api + "/positions?" + q + "&type=historical", read_h, ""}},
      {*s.profile(acct), {"GET", api + "/user/trading_info?" + q, read_h, ""}},
      {s.margin(acct), {"GET", "https://developer.hdfcsky.com/oapi/v2/funds/view?" + q + "&type=all", read_h, ""}},
  };
  for (const auto& c : cases) EXPECT_TRUE(matches_golden(c.got, c.want)) << c.want.url;
  // The callback address is passed in but does not appear in the login URL, which holds only the
  // key and the state.
  EXPECT_EQ(s.login_url(acct, "https://127.0.0.1:8770/cb", "st"), api + "/login?api_key=key-1&state=st");
  EXPECT_EQ(s.master_urls(), (std::vector<std::string>{"https://hdfcsky.com/api/v1/contract/Compact?info=download"}));
  auto spec = s.stream_spec(acct);
  // The spec is optional, so it has to be checked before it is dereferenced. The stream takes its
  // token and key in the URL's query.
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->url, "wss://developer.hdfcsky.com/wsapi/v1/session?token=tok-1&api_key=key-1");
}

// The remainder keeps the id below 10^12, at most twelve digits: "abc" gives 716817089965.
// Reducing only part of the digest would in general give another number. An empty tag gives 0,
// matching the untagged order above, which sends no id. make_tag keeps the first 20 characters of
// the 26 passed in.
TEST_F(HdfcSkyTest, UserOrderIdIsTheWholeDigestModuloTenToTheTwelfth) {
  EXPECT_EQ(hdfcsky::user_order_id("abc"), 716817089965u);
  EXPECT_EQ(hdfcsky::user_order_id(""), 0u);
  EXPECT_EQ(s.make_tag("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), "ABCDEFGHIJKLMNOPQRST");
}

// The first source that has a value wins: the session's client_code, then the account's own code,
// then the "sub" claim of the access token. Whichever it is, the result is trimmed and
// upper-cased, so " zz9 " gives ZZ9 even though the token says cd34.
TEST_F(HdfcSkyTest, ClientIdComesFromTheSessionTheAccountOrTheToken) {
  struct Case {
    std::string session_code, account_code, token;
    // Holds either the client id or the error text, since the loop below puts both outcomes into
    // the same string.
    std::string want;
  } cases[] = {
      {" ab12 ", "ZZ9", "tok", "AB12"},
      {"", " zz9 ", jwt({{"sub", "cd34"}}), "ZZ9"},
      {"", "", jwt({{"sub", "cd34"}}), "CD34"},
      {"", "", "opaque-token", "HDFC Sky: log in first (no client id in today's session)"},
      {"", "", "   ", "HDFC Sky: log in first (no client id in today's session)"},
  };
  for (const auto& c : cases) {
    Account a{"S1", "hdfcsky", c.account_code, {{"api_key", "k"}, {"access_token", c.token}}};
    // Set only when the case has one, so the other cases run with the key absent from the session.
    if (!c.session_code.empty()) a.creds.set("client_code", c.session_code);
    std::string got;
    try {
      got = s._cid(a);
    } catch (const BrokerError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want);
  }
  // Which check speaks first: the token, then the client id, then the session.
  Account bare{"S1", "hdfcsky", "", {{"api_key", "k"}}};
  // The account has neither token nor client id, so each message shows which check ran first. A
  // row with an empty broker token is reported by its key. With a good row, placing an order
  // complains of the client id, while reading the book complains of the missing session.
  Order o{"o", call, Side::buy, 75, Decimal("1")};
  EXPECT_EQ(refusal([&] { s.place(bare, o, MasterRow{"NFO|X|CE|2025-12-30|1", "", "", "", 1, std::nullopt, 0}); }),
            "HDFC Sky: no exchange token for NFO|X|CE|2025-12-30|1");
  EXPECT_EQ(refusal([&] { s.place(bare, o, row); }), "HDFC Sky: log in first (no client id in today's session)");
  EXPECT_EQ(refusal([&] { s.order_book(bare); }), "HDFC Sky: log in first (today's session is missing)");
}

TEST_F(HdfcSkyTest, LoginChecksTheSecretBeforeTheKey) {
  Script none;
  // An empty account lacks both values, so the message shows that the secret is checked first. The
  // second call supplies only the secret to reach the key check. Nothing may be sent in either
  // case, hence the empty list afterwards.
  EXPECT_EQ(refusal([&] { test::run(io, s.login(Account{}, Json{{"request_token", "rt"}}, none.send())); }),
            "HDFC Sky: add your API secret first");
  EXPECT_EQ(refusal([&] {
              test::run(io, s.login(Account{"S", "hdfcsky", "", {{"api_secret", "x"}}}, Json{{"requestToken", "rt"}},
                                    none.send()));
            }),
            "HDFC Sky: add your API key first");
  EXPECT_TRUE(none.sent.empty());
  // A token in the body is not enough: this 202 reply has one and the login still fails, with the
  // broker's message followed by its code in brackets. The 201 reply below is accepted.
  Script refused{{reply(202, {{"accessToken", "t"}, {"message", "Pending"}, {"error_code", "A1"}})}};
  EXPECT_EQ(refusal([&] { test::run(io, s.login(acct, Json{{"requestToken", "rt"}}, refused.send())); }),
            "HDFC Sky login failed: Pending (A1)");
  Script ok{{reply(201, {{"accessToken", jwt({{"sub", "ef56"}})}})}};
  // The account still holds " ab12 " from its earlier session, yet the new session takes its
  // client code from the new token's "sub": ef56 becomes EF56.
  EXPECT_EQ(test::run(io, s.login(acct, Json{{"requestToken", "rt"}}, ok.send())).get("client_code"), "EF56");
  EXPECT_EQ(ok.sent.at(0).url, "https://developer.hdfcsky.com/oapi/v1/access-token");
}

TEST_F(HdfcSkyTest, ProfileAndFundsAreRead) {
  Script p{{sample("trading_info.json")}};
  EXPECT_EQ(test::run(io, s.fetch_profile(acct, p.send())), (TextMap{{"client_code", "AB1234"}, {"name", "A Trader"}}));
  // HTTP 200 does not mean success here: the status inside the body decides, and its message is
  // passed on.
  EXPECT_EQ(refusal([&] { s.parse_profile(reply(200, {{"status", "failed"}, {"message", "Session"}})); }),
            "HDFC Sky: could not read your profile: Session");
  EXPECT_EQ(s.parse_margin(sample("funds.json")),
            (Funds{Decimal("152340.75"), Decimal("47659.25"), Decimal("200000.00"), {}}));
  // Each funds row is an object whose "0" is the label and whose "1" is the amount, as text.
  auto funds = [](const Json& values) { return reply(200, {{"status", "Success"}, {"data", {{"values", values}}}}); };
  // The label matches in any letter case. Rows that are missing leave their fields empty, not
  // zero.
  Funds alone = s.parse_margin(funds(Json::array({{{"0", "available margin"}, {"1", "5"}}})));
  EXPECT_EQ(alone, (Funds{Decimal("5"), {}, {}, {}}));
  // An amount with grouping commas is not accepted as a number. The row then counts as absent and
  // the read fails, instead of "1,52,340" passing as 1 or 152340.
  EXPECT_EQ(refusal([&] { s.parse_margin(funds(Json::array({{{"0", "Available Margin"}, {"1", "1,52,340"}}}))); }),
            "HDFC Sky: funds reply has no Available Margin row");
  // A list where an object belongs is refused even though the status says success. With no message
  // to quote, the error shows the body itself.
  EXPECT_EQ(refusal([&] { s.parse_margin(reply(200, {{"status", "success"}, {"data", Json::array()}})); }),
            "HDFC Sky: could not read funds: {\"status\":\"success\",\"data\":[]}");
}

TEST_F(HdfcSkyTest, OrderRepliesAreRead) {
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold. Read through a
  // double it would end in 2 and name a different order.
  const Json ok = {{"status", "success"}, {"data", {{"oms_order_id", 9007199254740993u}}}};
  EXPECT_EQ(s.parse_place(reply(200, ok)), (OrderAck{true, "9007199254740993", "", false}));
  // Success without an id is neither an accepted order nor a plain refusal, since the order may
  // exist at the broker. The last field is true for this reply and false for the clear refusal
  // below, so callers can tell them apart.
  EXPECT_EQ(s.parse_place(reply(200, {{"status", "success"}, {"data", Json::object()}})),
            (OrderAck{false, std::nullopt, "HDFC Sky: the order was accepted without an order id", true}));
  EXPECT_EQ(s.parse_place(reply(400, {{"status", "error"}, {"message", "Invalid token"}, {"error_code", "E12"}})),
            (OrderAck{false, std::nullopt, "Invalid token (E12)", false}));
  // The status word is compared without regard to spaces or case, and HTTP 201 counts as success.
  // The next line shows that 202 does not, even with a success body.
  EXPECT_EQ(s.parse_modify(reply(201, {{"status", " SUCCESS "}})), (OrderAck{true, std::nullopt, "", false}));
  EXPECT_EQ(s.parse_cancel(reply(202, ok)).ok, false);
}

TEST_F(HdfcSkyTest, TheBookIsBothBooksPendingFirstAndAnyFailureEndsTheRead) {
  // The script answers requests in order and records them, so the order of the two fixtures must
  // match the driver's pending, then completed.
  Script both{{sample("orders_pending.json"), sample("orders_completed.json")}};
  auto book = test::run(io, s.fetch_order_book(acct, both.send()));
  ASSERT_EQ(both.sent.size(), 2u);
  EXPECT_EQ((*both.sent[0].params)["type"], "pending");
  EXPECT_EQ((*both.sent[1].params)["type"], "completed");
  ASSERT_EQ(book.size(), 3u);
  // An order with nothing filled has no average price, which is kept apart from a price of zero.
  EXPECT_EQ(book[0], (OrderState{"20251218-00001", BrokerStatus::open, 75, 0, std::nullopt, Decimal("101.05"), Side::buy,
                                 "ent01", "NIFTY25DEC24000CE", "43210", "", "", ""}));
  // The large id must come through the book whole as well, or it would no longer match the id from
  // the order's reply.
  EXPECT_EQ(book[1], (OrderState{"9007199254740993", BrokerStatus::complete, 75, 75, Decimal("99.45"), Decimal("99.5"),
                                 Side::sell, "ext02", "NIFTY25DEC24000PE", "43211", "", "", ""}));
  EXPECT_EQ(book[2], (OrderState{"20251218-00003", BrokerStatus::cancelled, 20, 0, std::nullopt, Decimal(0), Side::sell,
                                 "", "SENSEX25DECFUT", std::nullopt, "Cancelled by user", "", ""}));

  Script refused{{reply(401, {{"status", "error"}, {"message", "Unauthorized"}})}};
  EXPECT_EQ(refusal([&] { test::run(io, s.fetch_order_book(acct, refused.send())); }),
            "HDFC Sky: order book refused (HTTP 401): log in again");
  EXPECT_EQ(refused.sent.size(), 1u) << "the completed book was asked for after a refused pending book";
  // The pending half was read correctly, yet the whole read fails. Returning it alone would make
  // completed orders look as if they had vanished.
  Script second{{sample("orders_pending.json"), reply(200, {{"status", "failed"}, {"message", "busy"}})}};
  EXPECT_EQ(refusal([&] { test::run(io, s.fetch_order_book(acct, second.send())); }),
            "HDFC Sky: could not read the order book: busy");
  // A null list is an empty book, but an object in its place is an error, because its orders
  // cannot be told.
  EXPECT_TRUE(s.parse_order_book(reply(200, {{"status", "success"}, {"data", {{"orders", nullptr}}}})).empty());
  EXPECT_EQ(refusal([&] { s.parse_order_book(reply(200, {{"status", "success"}, {"data", {{"orders", {{"a", 1}}}}}})); }),
            "HDFC Sky: order book could not be read (its orders is no list)");
}

TEST_F(HdfcSkyTest, PositionsKeepTheBrokersSignAndExchange) {
  auto rows = s.parse_positions(sample("positions.json"));
  ASSERT_EQ(rows.size(), 3u);
  // A short position keeps its minus sign, and the exchange is passed on as the broker wrote it,
  // NFO in one row and nse_fo in the next. A row with net quantity 0 is kept, with its missing
  // values left empty.
  EXPECT_EQ(rows[0], (Position{"NIFTY25DEC24000CE", 75, Decimal("101.05"), "NRML", "43210", Decimal("-12.5"), "NFO"}));
  EXPECT_EQ(rows[1], (Position{"NIFTY25DEC24000PE", -75, Decimal("99.45"), "MIS", "43211", std::nullopt, "nse_fo"}));
  EXPECT_EQ(rows[2], (Position{"NIFTY25DEC23000CE", 0, std::nullopt, "", std::nullopt, std::nullopt, "NFO"}));
  EXPECT_EQ(refusal([&] { s.parse_positions(reply(200, {{"status", "error"}, {"message", "down"}})); }),
            "HDFC Sky: could not read positions: down");
  // A net quantity with a fraction is no position to cut: the read fails.
  std::string cut = fixture("positions.json");
  // "-75.0" is a whole number and reads as -75; "-75.9" must not be cut to the same. If the
  // fixture ever loses that text, find returns npos and replace throws, so the test cannot pass by
  // accident.
  cut.replace(cut.find("-75.0"), 5, "-75.9");
  EXPECT_EQ(refusal([&] { s.parse_positions(test::raw_reply(200, cut)); }).rfind("HDFC Sky: ", 0), 0u);
}

TEST_F(HdfcSkyTest, MasterIsTheZipsFirstMemberOrThePlainText) {
  // The key is exchange, name, type, expiry and strike joined by "|". A future has no strike, so
  // its key ends in a bare "|". A strike keeps its fraction, as in 1420.5, and a missing tick size
  // stays empty.
  const std::vector<MasterRow> want = {
      {"NFO|NIFTY|CE|2025-11-27|24000", "NIFTY25NOV24000CE", "43210", "43210", 75, Decimal("0.05"), 0},
      {"BFO|SENSEX|FUT|2025-12-30|", "SENSEX25DECFUT", "1234", "1234", 20, Decimal("0.05"), 0},
      {"NFO|BANKNIFTY|FUT|2025-12-05|", "BANKNIFTY25DECFUT", "35001", "35001", 35, std::nullopt, 0},
      {"NFO|RELIANCE|CE|2025-12-30|1420.5", "RELIANCE25DEC1420.5CE", "35004", "35004", 500, Decimal("0.05"), 0},
  };
  // The first argument is the same empty string for the plain and the zipped file, so the kind has
  // to be told from the content.
  EXPECT_EQ(s.parse_master("", fixture("master.csv")), want);
  EXPECT_EQ(s.parse_master("", fixture("master.zip")), want) << "only the first member is read";
  EXPECT_TRUE(s.parse_master("", fixture("empty.zip")).empty());
  std::string broken = fixture("master.csv");
  // 0xff can never occur in UTF-8. The bad byte becomes the replacement character, ef bf bd, and
  // the row is kept, so one damaged name does not cost the other rows. In the expected string the
  // "I" ends the hex escape; a letter from A to F there would be read as part of it.
  broken.replace(broken.find("NIFTY25NOV"), 1, "\xff");
  auto rows = s.parse_master("", broken);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].broker_symbol, "\xef\xbf\xbdIFTY25NOV24000CE");
  std::string damaged = fixture("master.zip");
  // Half an archive must throw. Returning the rows that could still be read would pass off a
  // partial list as the day's full one.
  damaged.resize(damaged.size() / 2);
  EXPECT_THROW(s.parse_master("", damaged), std::runtime_error);
}

TEST_F(HdfcSkyTest, LookupTakesTheMasterRowThenTheAlertsToken) {
  // The master holds only the call. INFY is not in it and is still resolved, because the
  // instrument brings its own token 1594.
  Master master{{call.key(), "NIFTY25DEC24000CE", "43210", "43210", 75, std::nullopt, 0}};
  EXPECT_EQ(s.symbol_for(call, master).broker_symbol, "NIFTY25DEC24000CE");
  Instrument nse{"NSE", "INFY", "EQ", std::nullopt, std::nullopt, 1, "1594"};
  EXPECT_EQ(s.symbol_for(nse, master).broker_token, "1594");
  // The exchange is checked before the list: this instrument has neither a row nor a token, but
  // the message is about MCX.
  EXPECT_EQ(refusal([&] { s.symbol_for(Instrument{"MCX", "GOLD", "FUT", "2025-12-30"}, master); }),
            "HDFC Sky: exchange MCX is not supported");
  // Differs from the listed call in being a PE, and carries no token, so both sources fail and the
  // message names both.
  EXPECT_EQ(refusal([&] { s.symbol_for(Instrument{"NFO", "NIFTY", "PE", "2025-12-30", "24000"}, master); }),
            "NIFTY 2025-12-30 24000 PE is not in HDFC Sky's symbol list today and the alert has no exchange token");
}

}  // namespace test_hdfcsky
}  // namespace executor::brokers
