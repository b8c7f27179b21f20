// The ICICI Direct Breeze driver without I/O: the checksum over the exact
// body bytes, every request's wire form, the login, the order, book,
// position, quote and funds readers against the broker's published replies
// and broken ones, and the stream's description and events.
#include "executor/brokers/icici/icici.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "executor/brokers/kit/crypto.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/registry.h"
#include "executor/core/json_reader.h"
#include "executor/core/wire.h"
#include "tests/support/broker_replies.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"
#include "tests/support/zip_writer.h"

namespace executor::brokers {
namespace test_icici {

using test::json_reply;
using test::refusal;
using test::reply_text;

const std::string NO_SESSION = "ICICI Direct: log in first (today's session is missing)";

Json sample(const std::string& name) {
  return loads(test::read_file(test::source_dir() / "tests/brokers/icici/fixtures" / name));
}

std::optional<Decimal> d(const char* text) { return text ? std::optional(Decimal(text)) : std::nullopt; }

// 09:15:30 India time on 2 January 2025.
const DateTime NINE_FIFTEEN = DateTime::from_local(2025, 1, 2, 9, 15, 30, 123456);

// The checksum a signed request must carry: over its timestamp header, the
// body bytes it sends and the secret.
::testing::AssertionResult signed_as_sent(const Request& r, const std::string& secret) {
  const Wire w = wire(r);
  const std::string ts = r.header("X-Timestamp").value_or("");
  const std::string want = "token " + kit::sha256_hex(ts + w.body + secret);
  if (r.header("X-Checksum") != want)
    return ::testing::AssertionFailure() << "checksum " << r.header("X-Checksum").value_or("<none>") << " for body "
                                         << w.body;
  return ::testing::AssertionSuccess();
}

class IciciTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  Icici z;
  Account acct{"I1", "icici", "", {{"api_key", "ak"}, {"api_secret", "sec-1"}, {"access_token", "st-1"},
                                   {"api_session", "12345"}}};
  Instrument ce{"NFO", "NIFTY", "CE", "2025-01-30", "22550.50", 75};
  Instrument fut{"NFO", "NIFTY", "FUT", "2025-01-30", std::nullopt, 75};
  MasterRow ce_row{"NFO|NIFTY|CE|2025-01-30|22550.5", "NIFTY", "35001", "35001", 75, d("0.05"), 1800};

  Order order(const Instrument& inst, Side side = Side::buy, const char* price = "100",
              const std::string& tag = "ent-01_x y") const {
    return Order{"ref-1", inst, side, 75, Decimal(price), "NRML", tag};
  }
  std::string body_of(const Request& r) const { return wire(r).body; }
};

// ---------------------------------------------------------------- identity and signing

TEST_F(IciciTest, RegisteredAsARedirectLoginWithoutLocalCallbackAndWithAStream) {
  const BrokerDriver* found = DRIVERS.find("icici");
  ASSERT_NE(dynamic_cast<const Icici*>(found), nullptr);
  EXPECT_EQ(found->label, "ICICI Direct");
  EXPECT_EQ(found->login_kind, "redirect");
  EXPECT_FALSE(found->local_callback);
  EXPECT_TRUE(found->has_stream);
  ASSERT_EQ(found->cred_fields.size(), 2u);
  EXPECT_FALSE(found->cred_fields[0].secret);
  EXPECT_TRUE(found->cred_fields[1].secret);
  EXPECT_EQ(found->setup_steps.size(), 5u);
}

TEST_F(IciciTest, ChecksumCoversUtcTimeCompactBodyAndSecret) {
  struct Case {
    Json payload;
    std::string body, checksum;
  };
  Json keyed = Json::object();
  keyed["b"] = 1;
  keyed["a"] = "\u20b9 \u00e9";
  const Case cases[] = {
      {Json::object(), "{}", "d0e29111b3045a7255cf5652d9b2f7a6fa9b5ecfc57c88a72d9a7615e831b3e9"},
      {keyed, "{\"b\":1,\"a\":\"\u20b9 \u00e9\"}", "2e49a6205591e6914f615e8164e2836033b61ade81aada9e703d77eec9877a5d"},
  };
  for (const Case& c : cases) {
    const Headers h = icici::checksum_headers("ak", "sec-1", "st-1", c.payload, NINE_FIFTEEN);
    EXPECT_EQ(h, (Headers{{"Content-Type", "application/json"},
                          {"X-Checksum", "token " + c.checksum},
                          {"X-Timestamp", "2025-01-02T03:45:30.000Z"},
                          {"X-AppKey", "ak"},
                          {"X-SessionToken", "st-1"}}))
        << c.body;
    // The body on the wire is the hashed text, for a GET too.
    const Request r = z._signed(acct, "GET", icici::API, c.payload, NINE_FIFTEEN);
    EXPECT_EQ(body_of(r), c.body);
    EXPECT_EQ(r.headers, h);
  }
}

TEST_F(IciciTest, SignedCallsNeedTheSessionFirstThenTheSecret) {
  struct Case {
    TextMap creds;
    std::string want;
  };
  const Case cases[] = {
      {{}, NO_SESSION},
      {{{"api_secret", "sec-1"}}, NO_SESSION},
      {{{"access_token", "st-1"}}, "ICICI Direct: add your secret key first"},
      {{{"access_token", "st-1"}, {"api_secret", "sec-1"}}, "no error"},
  };
  for (const Case& c : cases) {
    const Account a{"I1", "icici", "", c.creds};
    EXPECT_EQ(refusal([&] { z.positions(a); }), c.want);
    EXPECT_EQ(refusal([&] { z.order_book(a); }), c.want);
  }
  const Account keyless{"I1", "icici", "", {{"access_token", "st-1"}, {"api_secret", "sec-1"}}};
  EXPECT_EQ(z.margin(keyless).header("X-AppKey"), "");
}

TEST(IciciHelpers, ShortNumbersWholeNumbersAndTimes) {
  const std::pair<Json, std::string> g[] = {{22500, "22500"},     {22550.5, "22550.5"},  {"0.05", "0.05"},
                                            {12345.75, "12345.8"}, {1234567, "1.23457e+06"}, {"8200.0", "8200"},
                                            {"abc", ""}};
  for (const auto& [v, want] : g) EXPECT_EQ(icici::_g(v), want) << v.dump();
  const std::pair<Json, std::int64_t> ints[] = {{" 42 ", 42}, {"12.7", 12}, {-3.9, -3}, {"1e3", 1000},
                                                {"", 0},      {"abc", 0},   {nullptr, 0}, {"0x10", 0}};
  // The master's counts.
  for (const auto& [v, want] : ints) EXPECT_EQ(kit::count_of(reader::text(v)).value_or(0), want) << v.dump();
  EXPECT_EQ(icici::_ts(DateTime::from_local(2025, 1, 2, 0, 10, 0, 999999)), "2025-01-01T18:40:00.000Z");
}

TEST(IciciHelpers, SuccessNeedsHttp200Status200AndNoError) {
  struct Case {
    Response resp;
    bool ok;
    std::string err;
  };
  const Case cases[] = {
      {json_reply(200, {{"Success", nullptr}, {"Status", "200 "}}), true, "200 "},
      {json_reply(200, {{"Status", 200}, {"Error", "Bad session"}}), false, "Bad session"},
      {json_reply(200, {{"Status", 500}, {"Error", nullptr}}), false, "500"},
      {json_reply(201, {{"Status", 200}}), false, "200"},
      {json_reply(200, {{"Success", {}}}), false, R"({"Success":null})"},
      {reply_text(502, ""), false, "HTTP 502"},
      {reply_text(200, "<html>busy</html>"), false, "<html>busy</html>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(icici::_ok(c.resp), c.ok) << c.resp.text;
    EXPECT_EQ(icici::_err(c.resp), c.err) << c.resp.text;
  }
}

// ---------------------------------------------------------------- login

TEST_F(IciciTest, LoginAddressCarriesTheKeyAndTheState) {
  Account a = acct;
  a.creds.set("api_key", "k/1+=");
  EXPECT_EQ(z.login_url(a, "ignored", "st/1"), "https://api.icicidirect.com/apiuser/login?api_key=k/1%2B%3D&state=st%2F1");
  EXPECT_EQ(z.login_url(a, "ignored", ""), "https://api.icicidirect.com/apiuser/login?api_key=k/1%2B%3D");
  EXPECT_EQ(refusal([&] { z.login_url(Account{}, "x", "s"); }), "ICICI Direct: add your app key first");
}

TEST_F(IciciTest, LoginTradesTheApiSessionForTheSessionToken) {
  Json details = sample("customer_details.json");
  details["Success"]["session_token"] = "U1VEREVQQkE6NTMyNzkxMjU=";
  std::vector<Request> sent;
  Response answer = json_reply(200, details);
  Send send = [&](Request r) -> awaitable<Response> {
    sent.push_back(std::move(r));
    co_return answer;
  };
  auto login = [&](Json params) { return test::run(io, z.login(acct, std::move(params), send)); };

  const TextMap session = login({{"API_Session", ""}, {"session", " 53279125 "}});
  EXPECT_EQ(session, (TextMap{{"access_token", "U1VEREVQQkE6NTMyNzkxMjU="},
                              {"api_session", "53279125"},
                              {"client_code", "SUDDEPBA"},
                              {"name", "SUDEEP   BATRA"}}));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(test::matches_golden(sent[0], {"GET", "https://api.icicidirect.com/breezeapi/api/v1/customerdetails",
                                             {{"Content-Type", "application/json"}},
                                             R"({"SessionToken":"53279125","AppKey":"ak"})"}));

  // A token sent as a number is kept as its digits.
  answer = json_reply(200, {{"Success", {{"session_token", 987654321}}}, {"Status", 200}, {"Error", nullptr}});
  EXPECT_EQ(login({{"apisession", "1"}}).get("access_token"), "987654321");
  EXPECT_EQ(login({{"apisession", "1"}}).get("client_code"), "");

  struct Refused {
    Json params;
    Response reply;
    std::string want;
  };
  const Refused refused[] = {
      {{{"code", "1"}}, answer,
       "ICICI Direct: no API session in the redirect. Copy the API_Session value from the address bar and paste it here"},
      // The published sample carries no session token.
      {{{"apisession", "1"}}, json_reply(200, sample("customer_details.json")),
       "ICICI Direct login failed: no session token in the reply"},
      {{{"apisession", "1"}}, json_reply(200, {{"Success", Json::array({1})}, {"Status", 200}}), "ICICI Direct: 200"},
      {{{"apisession", "1"}}, json_reply(200, {{"Success", nullptr}, {"Status", 500}, {"Error", "Public Key does not exist."}}),
       "ICICI Direct: Public Key does not exist."},
      {{{"apisession", "1"}}, reply_text(200, "<html>maintenance</html>"), "ICICI Direct: <html>maintenance</html>"},
  };
  for (const Refused& c : refused) {
    answer = c.reply;
    EXPECT_EQ(refusal([&] { login(c.params); }), c.want) << c.params.dump();
  }
  Account no_secret = acct;
  no_secret.creds.erase("api_secret");
  EXPECT_EQ(refusal([&] { test::run(io, z.login(no_secret, {{"apisession", "1"}}, send)); }),
            "ICICI Direct: add your secret key first");
}

TEST_F(IciciTest, ProfileReadsTheStoredApiSession) {
  EXPECT_EQ(body_of(*z.profile(acct)), R"({"SessionToken":"12345","AppKey":"ak"})");
  Account a = acct;
  a.creds.erase("api_session");
  EXPECT_EQ(refusal([&] { z.profile(a); }), NO_SESSION);
  EXPECT_EQ(z.parse_profile(json_reply(200, sample("customer_details.json"))),
            (TextMap{{"client_code", "SUDDEPBA"}, {"name", "SUDEEP   BATRA"}}));
}

// ---------------------------------------------------------------- orders

TEST_F(IciciTest, OrderBodiesAreSignedAsTheyGoOut) {
  const MasterRow fut_row{fut.key(), "NIFTY", "35002", "35002", 75, d("0.05"), 0};
  struct Case {
    const char* what;
    Request req;
    std::string method, body;
  };
  const Case cases[] = {
      {"place option", z.place(acct, order(ce), ce_row), "POST",
       R"({"stock_code":"NIFTY","exchange_code":"NFO","product":"options","action":"buy","order_type":"limit",)"
       R"("quantity":"75","price":"100.0","validity":"day","settlement_id":"","order_segment_code":"","lots":"",)"
       R"("user_remark":"ent01xy","stoploss":"0","disclosed_quantity":"0",)"
       R"("expiry_date":"2025-01-30T00:00:00.000Z","right":"call","strike_price":"22550.5"})"},
      {"place future", z.place(acct, order(fut, Side::sell, "101.55", std::string(30, 'a')), fut_row), "POST",
       R"({"stock_code":"NIFTY","exchange_code":"NFO","product":"futures","action":"sell","order_type":"limit",)"
       R"("quantity":"75","price":"101.55","validity":"day","settlement_id":"","order_segment_code":"","lots":"",)"
       R"("user_remark":")" + std::string(20, 'a') + R"(","stoploss":"0","disclosed_quantity":"0",)"
       R"("expiry_date":"2025-01-30T00:00:00.000Z","right":"others","strike_price":""})"},
      {"modify", z.modify(acct, "202502051400012345", order(ce), ce_row, 150, Decimal("100")), "PUT",
       R"({"order_id":"202502051400012345","exchange_code":"NFO","order_type":"limit","stoploss":"0",)"
       R"("quantity":"150","price":"100.0","validity":"day","disclosed_quantity":"0"})"},
      {"cancel on BFO", z.cancel(acct, "9", order(Instrument("BFO", "SENSEX", "PE", "2025-01-28", "80000")), ce_row),
       "DELETE", R"({"order_id":"9","exchange_code":"BFO"})"},
      {"order book", z.order_book_at(acct, NINE_FIFTEEN), "GET",
       R"({"exchange_code":"NFO","from_date":"2024-12-28T03:45:30.000Z","to_date":"2025-01-02T03:45:30.000Z"})"},
      {"positions", z.positions(acct), "GET", "{}"},
      {"funds", z.margin(acct), "GET", "{}"},
      {"NFO margin", z.margin_nfo(acct), "GET", R"({"exchange_code":"NFO"})"},
      {"quote", *z.quote(acct, {MasterRow{fut.key(), "NIFTY"}, ce_row}), "GET",
       R"({"stock_code":"NIFTY","exchange_code":"NFO","expiry_date":"2025-01-30T00:00:00.000Z",)"
       R"("product_type":"futures","right":"others","strike_price":""})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.req.method, c.method) << c.what;
    EXPECT_EQ(body_of(c.req), c.body) << c.what;
    EXPECT_TRUE(signed_as_sent(c.req, "sec-1")) << c.what;
    EXPECT_EQ(c.req.header("X-SessionToken"), "st-1") << c.what;
  }
  EXPECT_EQ(cases[0].req.url, "https://api.icicidirect.com/breezeapi/api/v1/order");
  EXPECT_EQ(cases[5].req.url, "https://api.icicidirect.com/breezeapi/api/v1/portfoliopositions");
  EXPECT_EQ(cases[8].req.url, "https://api.icicidirect.com/breezeapi/api/v1/quotes");
}

TEST_F(IciciTest, OrdersOutsideNfoFuturesAndOptionsAreRefusedBeforeSending) {
  const std::pair<Instrument, std::string> cases[] = {
      {Instrument("BFO", "SENSEX", "PE", "2025-01-28", "80000"),
       "ICICI Direct: exchange BFO is not supported here (NFO only)"},
      {Instrument("NFO", "NIFTY", "EQ"), "ICICI Direct: NIFTY EQ has no expiry"},
      {Instrument("NFO", "NIFTY", "XX", "2025-01-30"), "ICICI Direct: NIFTY 2025-01-30 XX is not supported here (F&O on NFO only)"},
  };
  for (const auto& [inst, want] : cases) EXPECT_EQ(refusal([&] { z.place(acct, order(inst), ce_row); }), want);
  EXPECT_EQ(refusal([&] { z.place(acct, order(ce), MasterRow{ce.key(), ""}); }),
            "ICICI Direct: no stock code for NIFTY 2025-01-30 22550.50 CE");
  // An intraday order is refused, never placed as carry-forward.
  for (const auto& [inst, kind] : {std::pair{ce, "options"}, std::pair{fut, "futures"}}) {
    Order mis = order(inst);
    mis.product = "MIS";
    EXPECT_EQ(refusal([&] { z.place(acct, mis, ce_row); }),
              std::string("ICICI Direct: intraday (MIS) ") + kind + " orders of " + inst.label() +
                  " cannot be placed through Breeze; choose the product NRML");
  }
  EXPECT_EQ(refusal([&] { z.place(Account{}, order(ce), ce_row); }), NO_SESSION);
  EXPECT_FALSE(z.quote(acct, {MasterRow{"BFO|SENSEX|PE|2025-01-28|80000", "BSESEN"}, ce_row}));
  EXPECT_FALSE(z.quote(acct, {MasterRow{ce.key(), ""}}));
  EXPECT_FALSE(z.quote(acct, {}));
}

TEST_F(IciciTest, OrderRepliesBecomeAcknowledgements) {
  struct Case {
    const char* what;
    Response resp;
    OrderAck place, modify;
  };
  const std::string no_id = "ICICI Direct: the order was accepted without an order id";
  const Case cases[] = {
      {"published place", json_reply(200, sample("place.json")), {true, "202502051400001234", "", false},
       {true, "202502051400001234", "", false}},
      {"numeric id", json_reply(200, {{"Success", {{"order_id", 42}}}, {"Status", 200}}), {true, "42", "", false},
       {true, "42", "", false}},
      {"accepted without an id", json_reply(200, {{"Success", Json::array()}, {"Status", 200}}),
       {false, std::nullopt, no_id, true}, {true, std::nullopt, "", false}},
      {"refused", json_reply(200, {{"Success", nullptr}, {"Status", 500}, {"Error", "Limit exceeded"}}),
       {false, std::nullopt, "Limit exceeded", false}, {false, std::nullopt, "Limit exceeded", false}},
      {"html", reply_text(200, "<html>x</html>"), {false, std::nullopt, "<html>x</html>", false},
       {false, std::nullopt, "<html>x</html>", false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(z.parse_place(c.resp), c.place) << c.what;
    EXPECT_EQ(z.parse_modify(c.resp), c.modify) << c.what;
    EXPECT_EQ(z.parse_cancel(c.resp), c.modify) << c.what;
  }
  EXPECT_EQ(z.parse_cancel(json_reply(200, sample("cancel.json"))), (OrderAck{true, "20250205N300001234", "", false}));
  // A server failure may have placed the order: lost for place, plain failure for modify.
  Send bad_gateway = [](Request) -> awaitable<Response> { co_return reply_text(502, ""); };
  EXPECT_EQ(test::run(io, z.fetch_place(acct, order(ce), ce_row, bad_gateway)), (OrderAck{false, std::nullopt, "HTTP 502", true}));
  EXPECT_EQ(test::run(io, z.fetch_modify(acct, "1", order(ce), ce_row, 75, Decimal(1), bad_gateway)),
            (OrderAck{false, std::nullopt, "HTTP 502", false}));
}

// ---------------------------------------------------------------- order book

Json order_row(const std::string& status, Json quantity, Json pending, Json cancelled) {
  Json r = {{"order_id", "1"},          {"exchange_code", "NFO"}, {"stock_code", "NIFTY"}, {"expiry_date", "27-Feb-2025"},
            {"right", "Call"},          {"strike_price", "24800"}, {"action", "Sell"},     {"status", status},
            {"quantity", quantity},     {"status_message", "why"}};
  if (!pending.is_null()) r["pending_quantity"] = pending;
  if (!cancelled.is_null()) r["cancelled_quantity"] = cancelled;
  return r;
}

Response book_of(const Json& rows) { return json_reply(200, {{"Success", rows}, {"Status", 200}, {"Error", nullptr}}); }

TEST_F(IciciTest, PublishedOrderListReadsItsNfoRow) {
  const auto book = z.parse_order_book(json_reply(200, sample("order_list.json")));
  ASSERT_EQ(book.size(), 1u) << "the NSE row is left out";
  OrderState want;
  want.broker_order_id = "202502051400001234";
  want.status = BrokerStatus::open;
  want.qty = 75;
  want.price = Decimal("0.20");
  want.side = Side::buy;
  want.tag = "ent01";
  want.symbol = "NIFTY 27-Feb-2025 24800 CE";
  want.placed_on = "2025-02-05";
  EXPECT_EQ(book[0], want);
}

TEST_F(IciciTest, FilledQuantityFollowsTheStatusAndTheOpenParts) {
  struct Case {
    std::string status;
    Json qty, pending, cancelled;
    BrokerStatus want;
    std::int64_t filled;
    std::string message;
  };
  const Case cases[] = {
      {" executed ", "150", "75", "0", BrokerStatus::complete, 150, ""},
      {"Rejected", "150", "0", "0", BrokerStatus::rejected, 0, "why"},
      {"Partially Executed", "150", "75", "0", BrokerStatus::open, 75, ""},
      {"Partially Executed And Cancelled", "150", "0", "75", BrokerStatus::cancelled, 75, "why"},
      {"Ordered", "150", "100", "100", BrokerStatus::open, 0, ""},
      {"Ordered", "75.9", "0", "0", BrokerStatus::open, 75, ""},
      // Neither open part given: nothing is known to be filled.
      {"Ordered", "150", nullptr, nullptr, BrokerStatus::open, 0, ""},
      {"Cancelled", "150", nullptr, "", BrokerStatus::cancelled, 0, "why"},
      {"Freezed", "150", "150", "0", BrokerStatus::pending, 0, ""},
      {"", "150", "150", "0", BrokerStatus::pending, 0, ""},
  };
  for (const Case& c : cases) {
    const auto book = z.parse_order_book(book_of(Json::array({order_row(c.status, c.qty, c.pending, c.cancelled)})));
    ASSERT_EQ(book.size(), 1u) << c.status;
    EXPECT_EQ(book[0].status, c.want) << c.status;
    EXPECT_EQ(book[0].filled_qty, c.filled) << c.status << " " << c.pending.dump();
    EXPECT_EQ(book[0].message, c.message) << c.status;
  }
}

TEST_F(IciciTest, OrderRowFieldsReadLeniently) {
  Json rows = Json::array();
  for (const char* exch : {"NSE", "nfo", " NFO", "BFO"}) {
    Json r = order_row("Ordered", "75", "75", "0");
    r["exchange_code"] = exch;
    rows.push_back(r);
  }
  Json odd = order_row("Executed", 75, 0, 0);
  odd.update({{"action", "NA"}, {"average_price", "0"}, {"price", "0"}, {"order_datetime", "5-Jan-2025 09:20:00"},
              {"right", "others"}});
  rows.push_back(odd);
  const auto book = z.parse_order_book(book_of(rows));
  ASSERT_EQ(book.size(), 2u) << "only exact NFO and BFO rows";
  EXPECT_EQ(book[1].side, std::nullopt) << "a side Breeze did not name is not guessed";
  EXPECT_EQ(book[1].avg_price, std::nullopt);
  EXPECT_EQ(book[1].price, Decimal(0));
  EXPECT_EQ(book[1].placed_on, "");
  EXPECT_EQ(book[1].symbol, "NIFTY 27-Feb-2025 FUT");
  const std::pair<const char*, std::string> days[] = {{"28-Jan-2025 10:15:30", "2025-01-28"}, {"28-JAN-2025", "2025-01-28"},
                                                      {"5-Jan-2025", "2025-01-05"}, {"2025-01-28T10:15:30", ""}};
  for (const auto& [text, want] : days) {
    const Json v = text;
    EXPECT_EQ(icici::_order_day(&v), want) << text;
  }
}

// A refusal is never an empty book: an answer Breeze did not pass raises
// with its reason; only its "No Data Found" is the empty book it means.
TEST_F(IciciTest, AFailedBookReadNeverLooksLikeAnEmptyBook) {
  struct Case {
    Response resp;
    std::string want;
  };
  const Case cases[] = {
      {json_reply(200, {{"Success", nullptr}, {"Status", 500}, {"Error", "Session key is expired"}}),
       "ICICI Direct: order book could not be read (HTTP 200): Session key is expired"},
      {json_reply(200, {{"Success", Json::array()}, {"Status", 200}, {"Error", "Bad request"}}),
       "ICICI Direct: order book could not be read (HTTP 200): Bad request"},
      {reply_text(200, "<html>oops</html>"), "ICICI Direct: order book could not be read (HTTP 200)"},
      {json_reply(200, {{"Success", {{"order_id", "1"}}}, {"Status", 200}}),
       "ICICI Direct: order book could not be read (its Success is no list)"},
      {json_reply(200, {{"Success", nullptr}, {"Status", 500}, {"Error", "No Data Found"}}), "no error"},
      {json_reply(200, {{"Success", nullptr}, {"Status", 500}, {"Error", "no data found"}}), "no error"},
      {json_reply(200, {{"Success", nullptr}, {"Status", 200}}), "no error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal([&] { EXPECT_TRUE(z.parse_order_book(c.resp).empty()); }), c.want) << c.resp.text;
    std::string positions = c.want;
    if (auto at = positions.find("order book"); at != std::string::npos) positions.replace(at, 10, "positions");
    EXPECT_EQ(refusal([&] { EXPECT_TRUE(z.parse_positions(c.resp).empty()); }), positions) << c.resp.text;
  }
  // A quantity that is no number fails the whole read.
  EXPECT_THROW(z.parse_order_book(book_of(Json::array({order_row("Ordered", "abc", "0", "0")}))), std::invalid_argument);
  // So does an open part the filled quantity is worked out from.
  EXPECT_EQ(refusal([&] { z.parse_order_book(book_of(Json::array({order_row("Ordered", "150", "half", "0")}))); }),
            "ICICI Direct: \"pending_quantity\" is not a whole number: half");
}

// ---------------------------------------------------------------- positions

Json position_row(const char* action, const char* qty, const char* price, Json pnl = nullptr,
                  const char* product = "Options") {
  return {{"exchange_code", "NFO"}, {"stock_code", "nifty"}, {"expiry_date", "02-Jan-2025"}, {"right", "Call"},
          {"strike_price", "500"},  {"product_type", product}, {"action", action}, {"quantity", qty},
          {"average_price", price}, {"pnl", pnl}};
}

TEST_F(IciciTest, PositionsGroupByContractAndProduct) {
  struct Case {
    const char* what;
    Json rows;
    std::vector<Position> want;
  };
  const std::string name = "NIFTY 02-Jan-2025 500 CE";
  const Case cases[] = {
      {"long after a partial exit", Json::array({position_row("Buy", "150", "100", 12.5), position_row("sell", "75", "110")}),
       {{name, 75, Decimal(100), "Options", std::nullopt, Decimal("12.5"), "NFO"}}},
      {"flat", Json::array({position_row("b", "75", "100"), position_row(" S ", "75", "110", 0)}),
       {{name, 0, std::nullopt, "Options", std::nullopt, Decimal(0), "NFO"}}},
      {"short", Json::array({position_row("Sell", "75", "110")}),
       {{name, -75, Decimal(110), "Options", std::nullopt, std::nullopt, "NFO"}}},
      {"two products", Json::array({position_row("Buy", "75", "100"), position_row("Buy", "75", "90", nullptr, "Margin")}),
       {{name, 75, Decimal(100), "Options", std::nullopt, std::nullopt, "NFO"},
        {name, 75, Decimal(90), "Margin", std::nullopt, std::nullopt, "NFO"}}},
      // A side Breeze does not name leaves a held quantity out rather than guess it.
      {"unknown side", Json::array({position_row("NA", "75", "100")}), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(z.parse_positions(book_of(c.rows)), c.want) << c.what;
  // The published sample: "NA" on a flat row.
  EXPECT_EQ(z.parse_positions(json_reply(200, sample("positions.json"))),
            (std::vector<Position>{{"NIFTY 27-Feb-2025 24800 CE", 0, std::nullopt, "Options", std::nullopt, std::nullopt,
                                    "NFO"}}));
}

TEST_F(IciciTest, PositionNamesMatchTheRowLabel) {
  const MasterRow row{"x", " nifty "};
  const Instrument opt("NFO", "NIFTY", "CE", "2025-01-02", "500");
  const Instrument half("NFO", "NIFTY", "PE", "2025-01-02", "52.5");
  const Instrument future("NFO", "NIFTY", "FUT", "2025-01-02");
  EXPECT_EQ(z.position_names(opt, row), std::vector<std::string>{"NIFTY 02-Jan-2025 500 CE"});
  EXPECT_EQ(z.position_names(half, row), std::vector<std::string>{"NIFTY 02-Jan-2025 52.5 PE"});
  EXPECT_EQ(z.position_names(future, row), std::vector<std::string>{"NIFTY 02-Jan-2025 FUT"});
  EXPECT_EQ(z.position_names(opt, row)[0], icici::_label(position_row("Buy", "1", "1")));
  EXPECT_TRUE(z.position_names(opt, std::nullopt).empty());
  EXPECT_TRUE(z.position_names(opt, MasterRow{"x", ""}).empty());
  EXPECT_TRUE(z.position_names(Instrument("NFO", "NIFTY", "FUT"), row).empty());
}

// ---------------------------------------------------------------- quotes and funds

TEST_F(IciciTest, QuotesPriceTheFirstRowFromItsExchange) {
  const MasterRow fut_row{fut.key(), "NIFTY", "", "", 75, std::nullopt, 0};
  auto q = z.parse_quote(json_reply(200, sample("quotes.json")), {fut_row, ce_row});
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[fut.key()], (Quote{Decimal("23832.0"), Decimal("23833.8"), Decimal("23832.85"), Decimal("0.05")}));

  Json two = {{"Status", 200},
              {"Success", Json::array({{{"exchange_code", "NSE"}, {"ltp", "1"}},
                                       {{"exchange_code", "NFO"}, {"best_bid_price", 0}, {"best_offer_price", "2.5"}, {"ltp", 0}}})}};
  MasterRow ticked = ce_row;
  ticked.tick = Decimal("0.10");
  EXPECT_EQ(z.parse_quote(json_reply(200, two), {ticked})[ce_row.inst_key],
            (Quote{std::nullopt, Decimal("2.5"), Decimal(0), Decimal("0.10")}));
  for (const Json& bad : {Json{{"Status", 200}, {"Success", {{"ltp", 1}}}}, Json{{"Status", 200}, {"Success", Json::array()}},
                          Json{{"Status", 500}, {"Success", Json::array({{{"ltp", 1}}})}}})
    EXPECT_TRUE(z.parse_quote(json_reply(200, bad), {ce_row}).empty()) << bad.dump();
}

TEST_F(IciciTest, FundsReplyGivesTheFnoFigures) {
  EXPECT_EQ(z.parse_margin(json_reply(200, sample("funds.json"))),
            (Funds{Decimal("187499999.47"), Decimal("12500000.53"), Decimal("200000000.0")}));
  EXPECT_EQ(z.parse_margin(json_reply(200, {{"Success", {{"allocated_fno", 100}}}, {"Status", 200}})),
            (Funds{Decimal(100), Decimal(0), Decimal(100)}));
  struct Refused {
    Response resp;
    std::string want;
  };
  const Refused cases[] = {
      {json_reply(200, {{"Success", {{"allocated_fno", ""}}}, {"Status", 200}}), "ICICI Direct funds: 200"},
      {json_reply(200, {{"Success", Json::object()}, {"Status", 200}}), "ICICI Direct funds: 200"},
      {json_reply(200, {{"Success", "x"}, {"Status", 200}}), "ICICI Direct funds: 200"},
      {json_reply(200, {{"Success", {{"allocated_fno", 1}}}, {"Error", "Invalid"}}), "ICICI Direct funds: Invalid"},
      {json_reply(204, {{"Success", {{"allocated_fno", 1}}}, {"Status", 200}}), "ICICI Direct funds: 200"},
  };
  for (const Refused& c : cases) EXPECT_EQ(refusal([&] { z.parse_margin(c.resp); }), c.want) << c.resp.text;
}

TEST_F(IciciTest, TodaysNfoMovementsAdjustTheNfoAllocation) {
  auto moves = [](std::vector<Json> entries) {
    return Json{{"Success", {{"amount_allocated", 500}, {"block_by_trade", 120}, {"limit_list", entries}}}};
  };
  const std::string today = "02-Jan-2025";
  struct Case {
    const char* what;
    Json reply;
    Funds want;
  };
  const Funds base{Decimal(75), Decimal(25), Decimal(100)};
  const Case cases[] = {
      {"movements down", moves({{{"trade_date", today}, {"amount", -30}}, {{"trade_date", today}, {"exchange_code", "nfo"}, {"amount", 10}}}),
       {Decimal(360), Decimal(140), Decimal(500)}},
      {"movements up", moves({{{"trade_date", today}, {"amount", "30"}}}), {Decimal(410), Decimal(120), Decimal(500)}},
      {"other days, exchanges and shapes",
       moves({{{"trade_date", "01-Jan-2025"}, {"amount", 5}}, {{"trade_date", today}, {"exchange_code", "NSE"}, {"amount", 5}},
              {{"trade_date", "02-JAN-2025"}, {"amount", 5}}, {{"trade_date", "2-Jan-2025"}, {"amount", 5}}, 7, "x",
              {{"trade_date", today}}}),
       {Decimal(380), Decimal(120), Decimal(500)}},
      {"no allocation", Json{{"Success", {{"block_by_trade", 10}}}}, {Decimal(90), Decimal(10), Decimal(100)}},
      {"the published sample", sample("margin.json"), {Decimal("100000.00"), Decimal(0), Decimal("100000.00")}},
      {"no figures", Json{{"Success", Json::array()}}, base},
      {"no map", Json::array(), base},
  };
  for (const Case& c : cases) {
    Funds f = base;
    Icici::apply_nfo(f, c.reply, today);
    EXPECT_EQ(f, c.want) << c.what;
  }
}

TEST_F(IciciTest, AFailedNfoCallKeepsTheFundsFiguresAndLogsOneLine) {
  test::LogCapture log;
  Send send = [](Request r) -> awaitable<Response> {
    if (r.url.ends_with("/funds"))
      co_return json_reply(200, {{"Success", {{"allocated_fno", 100}, {"block_by_trade_fno", 25}}}, {"Status", 200}});
    throw std::runtime_error("connection reset");
  };
  const Funds f = test::run(io, z.fetch_margin(acct, send));
  EXPECT_EQ(f, (Funds{Decimal(75), Decimal(25), Decimal(100)}));
  EXPECT_TRUE(f.detail.has_value());
  EXPECT_EQ(log.messages("INFO", "executor.brokers.icici"),
            std::vector<std::string>{"ICICI Direct margin (NFO) not read: connection reset"});
}


// ---------------------------------------------------------------- security master

const std::string HEADER = "Token,ShortName,OptionType,ExpiryDate,StrikePrice,ExchangeCode,AssetName,LotSize,"
                           "BoardLotQty,TickSize,FreezeQty\n";

std::vector<std::string> keys_of(const std::vector<MasterRow>& rows) {
  std::vector<std::string> out;
  for (const MasterRow& r : rows) out.push_back(r.inst_key);
  return out;
}

TEST_F(IciciTest, MasterRowsOfTheFonseTexts) {
  const std::string text = HEADER +
                           "\"35001.0\",\"NIFTY\",\"CE\",\"27-Mar-2025\",\"22500.00\",\"NIFTY 50\",,\"75\",,\"5\",\"1800\"\n"
                           "35002,CNXBAN,xx,7-mar-2025,99,NIFTY BANK,,,30,0.05,\n"
                           "35003,NIFFIN,PE,27-Mar-2025,0,NIFTY FIN SERVICE,,25,,1,\n"
                           "35004,NIFSEL,CE,27-Mar-2025,102.50,NIFTY MID SELECT,,120,,0,\n"
                           "35005,NIFNXT,PE,27-Mar-2025,500,NIFTY NEXT 50,,25,,,\n"
                           "1.2.3,relind,XX,27-Mar-2025,,,Reliance,,,,\n"
                           "007,tcs,XX,27-Mar-2025,,,,,,,\n";
  const auto rows = z.parse_master(std::string(icici::MASTER_URL), text);
  EXPECT_EQ(keys_of(rows), (std::vector<std::string>{
                               "NFO|NIFTY|CE|2025-03-27|22500", "NFO|BANKNIFTY|FUT|2025-03-07|",
                               "NFO|FINNIFTY|PE|2025-03-27|0", "NFO|MIDCPNIFTY|CE|2025-03-27|102.5",
                               "NFO|NIFTYNXT50|PE|2025-03-27|500", "NFO|RELIANCE|FUT|2025-03-27|",
                               "NFO|TCS|FUT|2025-03-27|"}));
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0], (MasterRow{"NFO|NIFTY|CE|2025-03-27|22500", "NIFTY", "35001", "35001", 75, d("0.05"), 1800}));
  EXPECT_EQ(rows[1].lot_size, 30) << "BoardLotQty when LotSize is empty";
  EXPECT_EQ(rows[1].tick, d("0.05"));
  EXPECT_EQ(rows[2].tick, d("0.01")) << "1 is a paisa";
  EXPECT_EQ(rows[3].tick, std::nullopt);
  EXPECT_EQ(rows[5].broker_token, "1.2.3");
  EXPECT_EQ(rows[5].broker_symbol, "RELIND");
  EXPECT_EQ(rows[6].exch_token, "7");
  EXPECT_EQ(rows[6].lot_size, 0);
}

TEST_F(IciciTest, MasterRowsThatCannotNameAContractAreSkipped) {
  const std::string text = HEADER +
                           ",NIFTY,CE,27-Mar-2025,22500,,,75,,,\n"           // no token
                           "1,,CE,27-Mar-2025,22500,,,75,,,\n"              // no stock code
                           "2,NIFTY,EQ,27-Mar-2025,22500,,,75,,,\n"         // not F&O
                           "3,NIFTY,,27-Mar-2025,22500,,,75,,,\n"           // no type
                           "4,NIFTY,CE,2025-03-27,22500,,,75,,,\n"          // another date form
                           "5,NIFTY,CE,27-Mar-2025 14:30,22500,,,75,,,\n"   // a time after the date
                           "6,NIFTY,CE,27-Mar-2025,,,,75,,,\n"              // an option without strike
                           "7,NIFTY,PE,27-Mar-2025,abc,,,75,,,\n"           // a strike that is no number
                           "\n"
                           "8,NIFTY,CE\n"                                   // a short row
                           "9,NIFTY,CE,27-Mar-2025,22500,,,75,,,\n";
  EXPECT_EQ(keys_of(z.parse_master("", text)), (std::vector<std::string>{"NFO|NIFTY|CE|2025-03-27|22500"}));
  for (const std::string& empty : {std::string(), HEADER, "\n" + HEADER + "9,NIFTY,CE,27-Mar-2025,1,,,75,,,\n"})
    EXPECT_TRUE(z.parse_master("", empty).empty()) << empty;
}

TEST_F(IciciTest, MasterHeadersWithAByteOrderMarkQuotesAndBlanksAreFound) {
  const std::string text = "\xEF\xBB\xBF" " \"Token\", \"ShortName\" ,\"OptionType\",\"ExpiryDate\",\"StrikePrice\","
                           "\"Token\"\n"
                           "1, \"NIFTY\" ,CE,27-Mar-2025,22500,\"35001\"\n"
                           "2,NIFTY,PE,27-Mar-2025,22500,\"3500\xff\"\n";
  const auto rows = z.parse_master("", text);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].broker_token, "35001") << "the later of two equal columns";
  EXPECT_EQ(rows[0].broker_symbol, "NIFTY");
  EXPECT_EQ(rows[1].broker_token, "3500\xEF\xBF\xBD") << "invalid UTF-8 becomes U+FFFD";
}

TEST_F(IciciTest, TheArchiveGivesTheRowsOfEveryFonseText) {
  const std::string a = HEADER + "1,NIFTY,CE,27-Mar-2025,22500,,,75,,,\n";
  const std::string b = HEADER + "2,NIFTY,PE,27-Mar-2025,22500,,,75,,,\n";
  const std::string zip = test::zip_of({{"FONSEScripMaster.txt", a},
                                        {"NSEScripMaster.txt", b},
                                        {"FONSE.csv", b},
                                        {"fonse list.TXT", b}});
  EXPECT_EQ(keys_of(z.parse_master("", zip)),
            (std::vector<std::string>{"NFO|NIFTY|CE|2025-03-27|22500", "NFO|NIFTY|PE|2025-03-27|22500"}));
  EXPECT_EQ(z.parse_master("", test::zip_of({{"FONSEScripMaster.txt", a}}, false)), z.parse_master("", a));
  EXPECT_TRUE(z.parse_master("", test::zip_of({{"NSEScripMaster.txt", a}})).empty());
  // A damaged member fails the whole load, so the previous master stays.
  std::string damaged = test::zip_of({{"FONSEScripMaster.txt", a + a + a}});
  for (std::size_t i = 52; i < 70; ++i) damaged[i] = '\x55';
  EXPECT_THROW(z.parse_master("", damaged), std::runtime_error);
}

TEST_F(IciciTest, SymbolForFindsTheKeyOrTheExchangeToken) {
  const Master master{{"NFO|NIFTY|CE|2025-03-27|22500", "NIFTY", "35001", "35001", 75, d("0.05"), 0},
                      {"NFO|OTHER|CE|2025-03-27|22500", "NIFTY", "35002", "35002", 75, d("0.05"), 0},
                      {"NFO|ALSO|CE|2025-03-27|22500", "NIFTY", "35002", "35002", 50, d("0.05"), 0}};
  const Instrument listed("NFO", "NIFTY", "CE", "2025-03-27", "22500", 75, "99999");
  EXPECT_EQ(z.symbol_for(listed, master).broker_token, "35001") << "the key wins over the token";
  const Instrument by_token("NFO", "NIFTY50", "CE", "2025-03-27", "22500", 75, "35002");
  EXPECT_EQ(z.symbol_for(by_token, master),
            (MasterRow{by_token.key(), "NIFTY", "35002", "35002", 75, d("0.05"), 0}));
  struct Refused {
    Instrument inst;
    std::string want;
  };
  const Refused cases[] = {
      {Instrument("NFO", "NIFTY50", "CE", "2025-04-24", "22500", 75, "35002"),
       "NIFTY50 2025-04-24 22500 CE is not in ICICI Direct's symbol list today (Breeze needs its stock code)"},
      {Instrument("NFO", "NIFTY50", "CE", "2025-03-27", "22500"),
       "NIFTY50 2025-03-27 22500 CE is not in ICICI Direct's symbol list today (Breeze needs its stock code)"},
      {Instrument("BFO", "NIFTY", "CE", "2025-03-27", "22500"),
       "ICICI Direct: NIFTY 2025-03-27 22500 CE is not supported here (F&O on NFO only)"},
      {Instrument("NFO", "NIFTY", "EQ"), "ICICI Direct: NIFTY EQ is not supported here (F&O on NFO only)"},
  };
  for (const Refused& c : cases) EXPECT_EQ(refusal([&] { z.symbol_for(c.inst, master); }), c.want);
  EXPECT_EQ(refusal([&] { z.symbol_for(listed, Master{}); }),
            "NIFTY 2025-03-27 22500 CE is not in ICICI Direct's symbol list today (Breeze needs its stock code)");
}

// ---------------------------------------------------------------- stream

TEST_F(IciciTest, StreamLogsInWithTheUserAndTokenOfTheSessionToken) {
  Account a = acct;
  a.creds.set("access_token", " dTE6dG9rOjI\n");  // "u1:tok:2", padding left off
  const auto spec = z.stream_spec(a);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->url, "wss://livefeeds.icicidirect.com/socket.io/?EIO=4&transport=websocket");
  EXPECT_EQ(spec->protocol, "engineio4");
  EXPECT_EQ(spec->sio_auth, (Json{{"user", "u1"}, {"token", "tok:2"}}));
  EXPECT_EQ(spec->secrets, (std::vector<std::string>{"dTE6dG9rOjI", "tok:2"}));
  EXPECT_EQ(find_header(spec->headers, "user-agent"), "socket.io-client/websocket");
  // Tokens that do not carry "user:token" in Base64: the account is polled.
  for (const char* token : {"", "  ", "dTE6Z29vZ", "53279125", "dTE6", "OnRvaw==", "\xc3\xa9t\xc3\xa9",
                            "gICA6eA=="})
    EXPECT_FALSE(z.stream_spec(Account{"I1", "icici", "", {{"access_token", token}}})) << token;
}

TEST_F(IciciTest, StreamEventsAreSorted) {
  using M = StreamMessage;
  const auto bytes = [](std::string_view s) { return M(std::vector<std::uint8_t>(s.begin(), s.end())); };
  struct Case {
    M msg;
    std::optional<std::string> event;
    std::string kind;
  };
  const Case cases[] = {
      {M(std::string(R"({"orderReference":"1"})")), "order", "order"},
      {M(std::string("x")), " ORDER ", "order"},
      {M(std::string("{}")), "order", "heartbeat"},
      {M(std::string("[]")), "order", "heartbeat"},
      {M(std::string("")), "order", "heartbeat"},
      {M(), "order", "heartbeat"},
      {M(std::string("invalid")), "connect", "heartbeat"},
      {M(std::string("x")), std::nullopt, "heartbeat"},
      {M(std::string("expired")), "disconnected", "heartbeat"},
      {M(std::string("Session EXPIRED")), "Logout", "auth_failed"},
      {M(std::string(R"({"message":"Invalid token"})")), "connect_error", "auth_failed"},
      {M(std::string("server busy")), "connect_error", "other"},
      {M(), "connect_error", "other"},
      {M(std::string(R"({"message":"Not Authorized"})")), "error", "auth_failed"},
      {bytes("\xff\xfe Authentication failed"), "error", "auth_failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(z.stream_event(c.msg, c.event), c.kind) << c.event.value_or("<none>");
}

}  // namespace test_icici
}  // namespace executor::brokers
