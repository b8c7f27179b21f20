// The Fyers driver without I/O: requests against their golden wire form,
// parsers against Fyers' published replies and the broken ones they must
// survive, the stream's frames and the header-less master.
#include "executor/brokers/fyers/fyers.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "executor/brokers/registry.h"
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/support.h"

namespace executor::brokers {
namespace test_fyers {

using test::GoldenRequest;
using test::matches_golden;

// Returns the text unparsed because some fixtures, such as orders.txt, are not valid JSON and are
// needed exactly as they are.
std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/brokers/fyers/fixtures" / name);
}
// A reply as the transport hands it over: JSON when the text is JSON.
Response raw(int status, const std::string& text) { return test::raw_reply(status, text); }
Response reply(int status, const Json& j) { return test::json_reply(status, j); }
using test::refusal;

// Shared inputs for tests that call the driver's builders and parsers directly: one account, one
// option, and the master row that names the option at Fyers.
class FyersTest : public ::testing::Test {
 protected:
  Fyers f;
  // The app id is padded on purpose: AUTH expects "APP-100:tok", so the driver has to trim it
  // before building the header.
  Account acct{"F1", "fyers", "", {{"app_id", " APP-100 "}, {"secret_key", "sec"}, {"access_token", "tok"}}};
  Instrument ce{"NFO", "NIFTY", "CE", "2024-12-26", "24000", 75};
  // Tokens are blank and the tick is unset, so a test that needs a tick has to get it from the
  // reply or from a default.
  MasterRow row{ce.key(), "NSE:NIFTY24DEC24000CE", "", "", 75, std::nullopt, 0};
  const Headers AUTH = {{"Authorization", "APP-100:tok"}, {"Content-Type", "application/json"}};
};

TEST_F(FyersTest, RegisteredAsABrowserLoginWithAStream) {
  const BrokerDriver* found = DRIVERS.find("fyers");
  // ASSERT stops the test here, since the lines below dereference the pointer. The cast also shows
  // that the name leads to this driver's type and not merely to some driver.
  ASSERT_NE(dynamic_cast<const Fyers*>(found), nullptr);
  EXPECT_EQ(found->login_kind, "redirect");
  EXPECT_TRUE(found->has_stream);
  ASSERT_EQ(found->login_methods.size(), 1u);
  EXPECT_FALSE(found->login_methods[0].auto_);
}

TEST_F(FyersTest, RequestsMatchTheirGoldenWireForm) {
  // The tag has characters that do not go on the wire: "ent-01:x_y" must be sent as "ent01xy".
  // Sell becomes side -1 and NRML becomes MARGIN.
  Order o{"r1", ce, Side::sell, 75, Decimal("101.05"), "NRML", "ent-01:x_y"};
  // Each case pairs a request as the driver builds it with its expected method, address, headers
  // and body. The modify case passes price 0, which must replace the order's own 101.05, and the
  // quote case passes one row twice, which must yield the symbol twice.
  struct Case {
    Request got;
    GoldenRequest want;
  } cases[] = {
      {f.place(acct, o, row),
       {"POST", "https://api-t1.fyers.in/api/v3/orders/sync", AUTH,
        R"({"symbol":"NSE:NIFTY24DEC24000CE","qty":75,"type":1,"side":-1,"productType":"MARGIN","limitPrice":101.05,)"
        R"("stopPrice":0.0,"validity":"DAY","stopLoss":0.0,"takeProfit":0.0,"offlineOrder":false,"disclosedQty":0,)"
        R"("orderTag":"ent01xy"})"}},
      {f.modify(acct, "2412260001", o, row, 75, Decimal("0")),
       {"PATCH", "https://api-t1.fyers.in/api/v3/orders/sync", AUTH,
        R"({"id":"2412260001","type":1,"qty":75,"limitPrice":0.0,"stopPrice":0.0})"}},
      {f.cancel(acct, "2412260001", o, row),
       {"DELETE", "https://api-t1.fyers.in/api/v3/orders/sync", AUTH, R"({"id":"2412260001"})"}},
      {f.order_book(acct), {"GET", "https://api-t1.fyers.in/api/v3/orders", AUTH, ""}},
      {*f.quote(acct, {row, row}),
       {"GET", "https://api-t1.fyers.in/data/depth?symbol=NSE%3ANIFTY24DEC24000CE%2CNSE%3ANIFTY24DEC24000CE&ohlcv_flag=1",
        AUTH, ""}},
      // appIdHash = SHA-256("APP-100:sec")
      {*f.complete_login(acct, Json{{"auth_code", "ac-1"}, {"code", 200}, {"state", "x"}}),
       {"POST", "https://api-t1.fyers.in/api/v3/validate-authcode", {{"Content-Type", "application/json"}},
        R"({"grant_type":"authorization_code","appIdHash":")" + sha256_hex("APP-100:sec") + R"(","code":"ac-1"})"}},
  };
  for (const auto& c : cases) EXPECT_TRUE(matches_golden(c.got, c.want)) << c.want.url;
  // The table covers NRML; this checks the other product, MIS, and looks at that one field only.
  EXPECT_EQ(f.place(acct, Order{"r", Instrument{"NSE", "SBIN", "EQ"}, Side::buy, 1, Decimal("1"), "MIS"}, row)
                .json->at("productType"),
            "INTRADAY");
}

TEST_F(FyersTest, LoginWithoutACodeSendsTheUserToFyersWithAFreshState) {
  boost::asio::io_context io;
  // Not a coroutine, as its body has no co_await or co_return, so it throws as soon as it is
  // called. A login that tried to send anything would end in logic_error instead of the expected
  // NeedInput.
  Send never = [](Request) -> awaitable<Response> { throw std::logic_error("nothing may be sent"); };
  std::vector<std::string> states;
  // Two logins in a row, so that their states can be compared: a state that repeated would not
  // tell one attempt from another.
  for (int i = 0; i < 2; ++i) {
    try {
      test::run(io, f.login(acct, Json{{"redirect_uri", "https://exec/callback/fyers"}}, never));
      // FAIL returns from the test, so the comparison after the loop is reached only with two
      // states collected.
      FAIL() << "no NeedInput";
    } catch (const NeedInput& e) {
      EXPECT_EQ(std::string(e.what()),
                "Fyers: Fyers needs its own login each trading day (no automatic renewal). Log in on Fyers' page.");
      const std::string st = e.callback_state;
      EXPECT_GE(st.size(), 16u);
      EXPECT_EQ(e.state.get("url"), "https://api-t1.fyers.in/api/v3/generate-authcode?client_id=APP-100&redirect_uri="
                                    "https%3A%2F%2Fexec%2Fcallback%2Ffyers&response_type=code&state=" + st);
      states.push_back(st);
    }
  }
  EXPECT_NE(states[0], states[1]);
  // The callback must carry a code and must not report an error. A "400" given as text counts as
  // an error even though an auth_code comes with it.
  EXPECT_EQ(refusal([&] { f.complete_login(acct, Json{{"s", "error"}}); }), "Fyers login was not completed: try again");
  EXPECT_EQ(refusal([&] { f.complete_login(acct, Json{{"auth_code", "a"}, {"code", "400"}}); }),
            "Fyers login was not completed: try again");
  // Works on a copy, so the shared account keeps its secret for the checks that follow.
  Account no_secret = acct;
  no_secret.creds.erase("secret_key");
  EXPECT_EQ(refusal([&] { f.complete_login(no_secret, Json{{"auth_code", "a"}}); }),
            "Fyers: add your API app's secret first");
  EXPECT_EQ(f.parse_login(acct, raw(200, fixture("validate_authcode.json")), {}).get("access_token"),
            "eyJ0eXAiOi***.eyJpc3MiOiJh***.HrSubihiFKXOpUOj_7***");
  // An "ok" reply without an access_token is still a failed login; otherwise an empty token could
  // end up in the session.
  EXPECT_EQ(refusal([&] { f.parse_login(acct, reply(200, Json{{"s", "ok"}, {"message", "X"}, {"code", 0}}), {}); }),
            "Fyers login failed: X (0)");
  EXPECT_EQ(f.parse_profile(raw(200, fixture("profile.json"))),
            (TextMap{{"client_code", "FX0011"}, {"name", "XASHXX G H"}, {"email", "txxxxxxxxxxx2@gmail.com"}}));
}

TEST_F(FyersTest, AcknowledgementsOfPublishedAndBrokenReplies) {
  // One sentence with two uses: for a placement without an id it comes with a failed
  // acknowledgement, for a modify or cancel without an id with a successful one, because there the
  // order's id was known beforehand.
  const std::string no_id = "Fyers: the order was accepted without an order id";
  // Each reply is read as a placement and as a change, since the same text can mean different
  // things. The last OrderAck field is true in just the two placements that Fyers took without
  // giving an id; a clear error or an HTML page leaves it false.
  struct Case {
    const char* what;
    Response resp;
    OrderAck place, modify;
  } cases[] = {
      {"published place", raw(200, fixture("place.json")), {true, "808058117761", "", false},
       {true, "808058117761", "", false}},
      {"published modify, its id lost in the message", raw(200, fixture("modify.json")),
       {false, std::nullopt, no_id, true}, {true, std::nullopt, no_id, false}},
      {"201: taken without an answer", reply(200, Json{{"s", "ok"}, {"code", 201}, {"message", "in transit"}}),
       {false, std::nullopt, "Fyers: no acknowledgement for the order (in transit (201)); the book will tell", true},
       {true, std::nullopt, no_id, false}},
      {"error with an id", reply(200, Json{{"s", "error"}, {"code", -99}, {"message", "RMS"}, {"id", 7}}),
       {false, "7", "RMS (-99)", false}, {false, "7", "RMS (-99)", false}},
      {"HTML page", raw(502, "<html>bad gateway</html>"), {false, std::nullopt, "<html>bad gateway</html>", false},
       {false, std::nullopt, "<html>bad gateway</html>", false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.parse_place(c.resp), c.place) << c.what;
    EXPECT_EQ(f.parse_modify(c.resp), c.modify) << c.what;
    // A cancel is held to the modify column, so the two must judge each reply alike.
    EXPECT_EQ(f.parse_cancel(c.resp), c.modify) << c.what;
  }
  EXPECT_EQ(f.parse_cancel(raw(200, fixture("cancel.json"))), (OrderAck{true, "808058117761", "", false}));
}

TEST_F(FyersTest, BookRowsReadAsTheTableSays) {
  // Mixes the forms a field can take: numbers as text, an id as a number, missing fields, and an
  // entry that is no object. The latter is skipped, which leaves two rows out of three.
  Json rows = Json::array(
      {{{"id", 24122600001}, {"status", "6"}, {"qty", 75}, {"filledQty", "0"}, {"tradedPrice", 0}, {"limitPrice", 0},
        {"side", "1"}, {"orderTag", "1:a:ent01"}, {"symbol", "NSE:NIFTY24DEC24000CE"}, {"fyToken", "101124122635001"}},
       {{"id", "x2"}, {"status", 3}, {"side", -1}, {"orderTag", "2:Untagged"}, {"tradedPrice", 58.150000000000006},
        {"message", "RMS:margin"}, {"fyToken", "1011241226"}},
       "not a row"});
  auto book = f.parse_order_book(reply(200, Json{{"s", "ok"}, {"orderBook", rows}}));
  ASSERT_EQ(book.size(), 2u);
  EXPECT_EQ(book[0].broker_order_id, "24122600001");
  EXPECT_EQ(book[0].status, BrokerStatus::open);
  EXPECT_EQ(book[0].side, Side::buy);
  // The tag is the part after the last colon, so "1:a:ent01" gives "ent01". In the second row
  // "Untagged" must read as no tag, not as a tag of that name.
  EXPECT_EQ(book[0].tag, "ent01");
  // The exchange token is what follows the first ten digits of fyToken: 1011241226 and 35001. The
  // second row's fyToken has just those ten digits and so yields none.
  EXPECT_EQ(book[0].exch_token, "35001");
  // A traded price of 0 means that nothing has traded and gives no average, while a limit price of
  // 0 is kept as a value.
  EXPECT_EQ(book[0].avg_price, std::nullopt);
  EXPECT_EQ(book[0].price, Decimal("0"));
  EXPECT_EQ(book[1].status, BrokerStatus::pending);
  EXPECT_EQ(book[1].side, Side::sell);
  EXPECT_EQ(book[1].tag, "");
  EXPECT_EQ(book[1].avg_price, Decimal("58.150000000000006"));
  EXPECT_EQ(book[1].exch_token, std::nullopt);
  EXPECT_EQ(book[1].qty, 0);
  // A successful reply with a null orderBook is a day without orders, so it gives an empty list. A
  // fractional quantity such as "7.5" throws instead of being cut to 7.
  EXPECT_TRUE(f.parse_order_book(reply(200, Json{{"s", "ok"}, {"orderBook", nullptr}})).empty());
  EXPECT_THROW(f.parse_order_book(reply(200, Json{{"s", "ok"}, {"orderBook", {{{"id", "1"}, {"qty", "7.5"}}}}})),
               std::invalid_argument);
}

// A reply that is not a success is never an empty book: Fyers' own samples
// (unquoted True/False/None, a trailing comma) are no JSON and must be
// refused too.
TEST_F(FyersTest, ABookThatWasNotReadRaises) {
  // The last case nests a key and a value in braces, which makes orderBook an object instead of an
  // array. The refusal must then name the wrong shape, since HTTP status and "s" are both fine.
  struct Case {
    Response resp;
    const char* why;
  } cases[] = {
      {raw(400, "<html><h1>400 Bad Request</h1></html>"), "Fyers: order book could not be read (HTTP 400)"},
      {raw(200, ""), "Fyers: order book could not be read (HTTP 200)"},
      {raw(200, fixture("orders.txt")), "Fyers: order book could not be read (HTTP 200)"},
      {reply(200, Json{{"s", "error"}, {"code", -50}, {"message", "bad input"}}),
       "Fyers: order book could not be read (HTTP 200): bad input"},
      {reply(200, Json{{"s", "ok"}, {"orderBook", {{"id", "1"}}}}),
       "Fyers: order book could not be read (its orderBook is no list)"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { f.parse_order_book(c.resp); }), c.why);
  EXPECT_EQ(refusal([&] { f.parse_positions(raw(200, fixture("positions.txt"))); }),
            "Fyers: positions could not be read (HTTP 200)");
}

TEST_F(FyersTest, PublishedPositionsAndFunds) {
  // The published row with its trailing comma removed: an MCX future keeps
  // its row, without an exchange of ours.
  std::string text = fixture("positions.txt");
  // The searched text is 15 characters long, its comma included, and is put back without the
  // comma. Should the fixture change so that the text is not found, replace throws out_of_range
  // and the test fails here.
  text.replace(text.find("\"exchange\": 10,"), 15, "\"exchange\": 10");
  auto pos = f.parse_positions(raw(200, text));
  ASSERT_EQ(pos.size(), 1u);
  EXPECT_EQ(pos[0], (Position{"MCX:SILVERMIC20AUGFUT", 1, Decimal("71856.0"), "MARGIN", "217406", Decimal("861.0"), ""}));
  Funds funds = f.parse_margin(raw(200, fixture("funds.json")));
  EXPECT_EQ(dec_str(*funds.available), "58.150000000000006");
  EXPECT_EQ(funds.used, Decimal("0.3"));
  EXPECT_EQ(dec_str(*funds.total), "58.150000000000006");
  // Without a row for the total, it is the sum of the other two: 10 + 2.5 = 12.5. The titles are
  // matched despite padding and different case, and an amount may come as text.
  Funds summed = f.parse_margin(reply(200, Json{{"fund_limit", {{{"title", " AVAILABLE BALANCE "}, {"equityAmount", 10}},
                                                                {{"title", "Utilized Amount"}, {"equityAmount", "2.5"}}}}}));
  EXPECT_EQ(summed.total, Decimal("12.5"));
}

TEST_F(FyersTest, DepthPricesEachRowUnderItsOwnKey) {
  const Instrument pe{"NFO", "NIFTY", "PE", "2024-12-26", "24500", 75};
  const Instrument fut{"NFO", "NIFTY", "FUT", "2024-12-26", std::nullopt, 75};
  const MasterRow pe_ticked{pe.key(), "NSE:NIFTY24DEC24500PE", "", "", 75, Decimal("0.05"), 0};
  // Has the same symbol as pe_ticked but a key of its own, so the quotes must be stored by
  // inst_key: storing them by symbol would merge the two.
  const MasterRow pe_bare{pe.key() + "#bare", "NSE:NIFTY24DEC24500PE", "", "", 75, std::nullopt, 0};
  const MasterRow not_sent{fut.key(), "NSE:NIFTY24DECFUT", "", "", 75, std::nullopt, 0};
  const Response depth = raw(200, fixture("depth.json"));

  // Four rows go in and three quotes come out, because the future's symbol is not in the reply.
  const auto got = f.parse_quote(depth, {row, pe_ticked, pe_bare, not_sent});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got.at(ce.key()), (Quote{Decimal("101.05"), Decimal("101.2"), Decimal("101.15"), Decimal("0.05")}));
  // No bid level and a zero ask give no prices; a zero last price stays zero.
  // The master's tick holds over the reply's; without one the reply's counts.
  EXPECT_EQ(got.at(pe.key()), (Quote{std::nullopt, std::nullopt, Decimal("0"), Decimal("0.05")}));
  EXPECT_EQ(got.at(pe_bare.inst_key).tick, Decimal("0.1"));
  EXPECT_FALSE(got.contains(fut.key())) << "a symbol the reply does not carry gets no quote";

  struct Case {
    const char* name;
    Json body;
  };
  // Replies without usable depth give no quotes and do not throw, so a caller has to expect
  // missing keys.
  for (const Case& c : {Case{"no d", {{"s", "ok"}}}, Case{"null d", {{"s", "ok"}, {"d", nullptr}}},
                        Case{"an entry that is no map", {{"d", {{"NSE:NIFTY24DEC24000CE", Json::array()}}}}}})
    EXPECT_TRUE(f.parse_quote(reply(200, c.body), {row}).empty()) << c.name;
  // A tick of 0 in the reply does not count and the row has none either, so 0.05 is used. The bid
  // arrives as text and is still read; the missing ask and last price stay empty.
  const Json zero_tick = {{"d", {{"NSE:NIFTY24DEC24000CE", {{"bids", Json::array({Json{{"price", "101"}}})}, {"tick_Size", 0}}}}}};
  EXPECT_EQ(f.parse_quote(reply(200, zero_tick), {row}).at(ce.key()),
            (Quote{Decimal("101"), std::nullopt, std::nullopt, Decimal("0.05")}));
}

TEST_F(FyersTest, SymbolForTakesTheMasterFirstAndRefusesWhatItCannotName) {
  const Instrument sbin{"BSE", "SBIN", "EQ"};
  const MasterRow listed{sbin.key(), "BSE:SBIN-A", "", "500112", 1, Decimal("0.05"), 0};
  EXPECT_EQ(f.symbol_for(sbin, Master{listed}), listed) << "the master's row even for a BSE stock";
  // With an empty master the symbol is built from the instrument's own fields. The tokens stay
  // blank and the lot size is 0, although the instrument says 75.
  EXPECT_EQ(f.symbol_for(ce, Master{}),
            (MasterRow{ce.key(), "NSE:NIFTY24DEC24000CE", "", "", 0, std::nullopt, 0}));
  // The name is upper-cased and gets the suffix -EQ, so "reliance" becomes NSE:RELIANCE-EQ.
  EXPECT_EQ(f.symbol_for(Instrument{"NSE", "reliance", "EQ"}, Master{}).broker_symbol, "NSE:RELIANCE-EQ");
  // A BSE stock cannot be built the same way: the listed symbol above ends in "-A", which the
  // instrument does not hold. Without a master row it must be refused, not guessed.
  struct Refusal {
    Instrument inst;
    std::string sentence;
  };
  for (const Refusal& r : {Refusal{Instrument{"MCX", "CRUDEOIL", "FUT", "2024-12-19"}, "Fyers: exchange MCX is not supported"},
                           Refusal{Instrument{"BSE", "SBIN", "EQ"}, "SBIN EQ is not in Fyers' symbol list today"}})
    EXPECT_EQ(refusal([&] { f.symbol_for(r.inst, Master{}); }), r.sentence) << r.inst.key();
}

TEST_F(FyersTest, StreamSpecAndEvents) {
  auto spec = f.stream_spec(acct);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->url, "wss://socket.fyers.in/trade/v3");
  EXPECT_EQ(spec->headers, (Headers{{"authorization", "APP-100:tok"}}));
  EXPECT_EQ(spec->on_open,
            (std::vector<std::string>{R"({"T": "SUB_ORD", "SLIST": ["trades", "orders", "positions"], "SUB_T": 1})"}));
  // Both parts of the authorization header are listed, the app id in its trimmed form.
  EXPECT_EQ(spec->secrets, (std::vector<std::string>{"tok", "APP-100"}));
  // An app id of nothing but spaces is empty once trimmed, so no stream is offered.
  Account blank_app = acct;
  blank_app.creds.set("app_id", "   ");
  EXPECT_FALSE(f.stream_spec(blank_app));

  using B = std::vector<std::uint8_t>;
  // A JSON object that fits no other rule counts as "order", even {"orders": null}, while text,
  // arrays and bytes that are no JSON object are "other". Matching is strict in places: the number
  // 1605 is a heartbeat but the text "1605" is not, and "ERROR" in capitals is not an error.
  const std::pair<StreamMessage, const char*> cases[] = {
      {std::nullopt, "heartbeat"},
      {B{}, "heartbeat"},
      {std::string(" Ping "), "heartbeat"},
      {std::string("hello"), "other"},
      {std::string("[1]"), "other"},
      {std::string(R"({"orders": null})"), "order"},
      {B{'{', '"', 't', 'r', 'a', 'd', 'e', 's', '"', ':', '[', ']', '}'}, "order"},
      {std::string(R"({"code": 1605})"), "heartbeat"},
      {std::string(R"({"code": "1605"})"), "order"},
      {std::string(R"({"s": "error", "code": -16, "message": "x"})"), "auth_failed"},
      {std::string(R"({"s": "error", "message": "Token expired"})"), "auth_failed"},
      {std::string(R"({"s": "error", "message": "Invalid symbol"})"), "other"},
      {std::string(R"({"s": "ERROR", "code": -16})"), "order"},
      {std::string(R"({"s": "OK", "code": 200, "message": "subscribed"})"), "heartbeat"},
      {std::string(R"({"s": "ok", "code": 200, "message": "m", "x": 1})"), "order"},
      {B{0xff, 0xfe}, "other"},
  };
  for (const auto& [msg, want] : cases) EXPECT_EQ(f.stream_event(msg), want);
}

TEST_F(FyersTest, MasterRowsByPositionWithIndiaDates) {
  // The file has no header line, so fields are found by position and the first line is already
  // data.
  auto rows = f.parse_master("https://public.fyers.in/sym_details/NSE_FO.csv", fixture("NSE_FO.csv"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (MasterRow{"NFO|NIFTY|CE|2025-01-30|23000", "NSE:NIFTY25JAN23000CE", "101125012357045", "57045", 75,
                                Decimal("0.05"), 0}));
  // A future has no strike, so its key ends in an empty part after the last bar.
  EXPECT_EQ(rows[1].inst_key, "NFO|NIFTY|FUT|2025-01-30|");
  EXPECT_EQ(rows[2].inst_key, "NFO|NIFTY|PE|2025-01-09|23500");
  // This symbol writes its expiry in digits, 25, 1 and 09 for 2025-01-09, where the first row's
  // has 25JAN; the strike 23500 follows directly.
  EXPECT_EQ(rows[2].broker_symbol, "NSE:NIFTY2510923500PE");

  // Parses one line with the given expiry and returns the date in its key. "NFO|X|CE|" is 9
  // characters long, so substr(9, 10) cuts out the date; "-" means that the line gave no row.
  auto one = [&](const std::string& expiry, const std::string& cells = "75,0.05") {
    std::string line = "T," + std::string("n,14,") + cells + ",,s,d," + expiry + ",NSE:X24DEC1CE,10,11,1,X,0,1,CE";
    auto r = f.parse_master("other", line);
    return r.empty() ? std::string("-") : r[0].inst_key.substr(9, 10);
  };
  EXPECT_EQ(one("1735207200"), "2024-12-26");       // 10:00 UTC
  EXPECT_EQ(one("1735151400"), "2024-12-26");       // 18:30 UTC: midnight in India
  // A quarter of a second before Indian midnight is still the 25th, so the fraction must be
  // accepted and must not be rounded up.
  EXPECT_EQ(one("1735151399.75"), "2024-12-25");
  EXPECT_EQ(one("abc"), "-");
  // This does parse as a number but is far beyond any calendar date, so the row must be dropped
  // before the value is converted to a time.
  EXPECT_EQ(one("1e300"), "-");
  // A lot size of "None" reads as 0 and the row stays. The next line lacks its last field, the
  // option type, and gives no row.
  EXPECT_EQ(f.parse_master("other", "T,n,14,None,0,,s,d,1735207200,NSE:X,10,11,1,X,0,1,CE")[0].lot_size, 0);
  EXPECT_TRUE(f.parse_master("other", "T,n,14,75,0,,s,d,1735207200,NSE:X,10,11,1,X,0,1").empty());
  // Any other text as lot size stops the whole parse, unlike a bad expiry, which costs just its
  // row. The blank line in front does not push the reported number past 1.
  EXPECT_EQ(refusal([&] { f.parse_master("other", "\nT,n,14,lot,0,,s,d,1735207200,NSE:X,10,11,1,X,0,1,CE"); }),
            "Fyers symbol list, row 1: the lot size \"lot\" of NSE:X is not a number");
}

}  // namespace test_fyers
}  // namespace executor::brokers
