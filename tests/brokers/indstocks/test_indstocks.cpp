// The INDstocks driver without I/O: requests against their golden wire form,
// the login over a scripted send, the reply readers against INDstocks'
// published replies and broken ones, the two masters and the order stream.
#include "executor/brokers/indstocks/indstocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <boost/asio/io_context.hpp>

#include "executor/brokers/kit/fields.h"
#include "executor/brokers/registry.h"
#include "executor/core/json_reader.h"
#include "executor/core/util.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/support.h"

namespace executor::brokers {
namespace test_indstocks {

using namespace indstocks;
using test::GoldenRequest;
using test::matches_golden;
using test::refusal;

// The path starts at the source directory, so the fixtures are found whatever directory the test
// binary runs in. The argument is a bare file name.
std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/brokers/indstocks/fixtures" / name);
}
Response reply(int status, const Json& j) { return test::json_reply(status, j); }
Response raw(int status, const std::string& text) { return test::raw_reply(status, text); }
// The success envelope, sent with HTTP 200. Tests that need another status code or another
// "status" word build the reply themselves with reply().
Response ok_with(const Json& data) { return reply(200, Json{{"status", "success"}, {"data", data}}); }

// Must stay valid base32: with this secret saved the login makes the TOTP code itself, and a
// secret it cannot decode is refused before anything is sent.
const std::string SECRET = "JBFHX9CSUMMI2IFV";

// GoogleTest builds a new object of this class for each test, so the io_context and the sample
// data start fresh and no test sees another's changes.
class IndStocksTest : public ::testing::Test {
 protected:
  // Drives one driver coroutine to its end on the fixture's io_context and hands back its result;
  // an exception thrown inside comes out here, which the refusal checks rely on. The awaitable is
  // move-only, hence the std::move.
  template <typename T>
  T run(awaitable<T> op) {
    return test::run(io, std::move(op));
  }

  IndStocks d;
  boost::asio::io_context io;
  // An account that is already logged in. Its token "tok" is the value json_h and read_h expect,
  // so the three have to change together.
  Account acct{"I1", "indstocks", "", {{"access_token", "tok"}}};
  Instrument call{"NFO", "NIFTY", "CE", "2025-01-30", "24500", 75};
  // The master row that belongs to the call above. Its key is taken from call.key(), which lets
  // the quote test look up its result by row.inst_key, and its id 35001 is the security_id in the
  // expected order bodies.
  MasterRow row{call.key(), "NIFTY-Jan2025-24500-CE", "35001", "35001", 75, Decimal("0.05"), 1800};
  // The token goes out bare, with no scheme word such as "Bearer" before it. The order requests
  // carry both headers, the reads only the Authorization one below.
  const Headers json_h = {{"Content-Type", "application/json"}, {"Authorization", "tok"}};
  const Headers read_h = {{"Authorization", "tok"}};
};

// Covers the way from saved settings to a usable order: the driver is found by name, the chosen
// login method narrows the saved credentials, and a missing master row is replaced by one built
// from the instrument.
TEST_F(IndStocksTest, RegisteredAndTheSavedMethodDecidesWhichCredentialsTheLoginSees) {
  const BrokerDriver* found = DRIVERS.find("indstocks");
  // A dynamic_cast of a null pointer gives null, so this one check catches both a missing
  // registration and a driver of another type. It is an ASSERT because the next line dereferences
  // the pointer.
  ASSERT_NE(dynamic_cast<const IndStocks*>(found), nullptr);
  EXPECT_TRUE(found->has_stream);
  const TextMap saved{{"api_key", "CID"}, {"mpin", "1234"}, {"totp_secret", SECRET}};
  // "kept" lists what may reach the login. Under totp_code the saved secret must be dropped: if it
  // got through, the login would make the code itself instead of asking the user for one.
  struct Case {
    std::string method;
    std::vector<std::string> kept;
  } cases[] = {{"token", {}}, {"totp_code", {"api_key", "mpin"}}, {"totp_auto", {"api_key", "mpin", "totp_secret"}}};
  for (const auto& c : cases) {
    TextMap creds = saved;
    creds.set("login_method", c.method);
    TextMap narrowed = d.login_creds(creds);
    // Compares presence with expectation in both directions, so a credential that leaks through
    // fails just like one that is lost.
    for (std::string_view f : {"api_key", "mpin", "totp_secret"})
      EXPECT_EQ(narrowed.contains(f), std::find(c.kept.begin(), c.kept.end(), f) != c.kept.end()) << c.method << f;
  }
  // With no method saved, the guess goes by what is there: client id, MPIN and secret together
  // mean totp_auto, and nothing at all means token.
  EXPECT_EQ(d.guess_method(saved).id, "totp_auto");
  EXPECT_EQ(d.guess_method({}).id, "token");
  // Without a master row, the alert's exchange token is the security id.
  Instrument with_token{"NFO", "NIFTY", "CE", "2025-02-27", "25000", 75, "36001"};
  // The Master is empty, so the row can only come from the instrument, whose last field carries
  // 36001. The placement below then shows that the id reaches the order body.
  MasterRow built = d.symbol_for(with_token, Master{});
  EXPECT_EQ(built.broker_token, "36001");
  EXPECT_EQ(d.place(acct, Order{"r", with_token, Side::buy, 75, Decimal("10")}, built).json->at("security_id"),
            "36001");
}

TEST_F(IndStocksTest, RequestsMatchTheirGoldenWireForm) {
  // Every order built here is a buy of 75 at 101.50; only the instrument, the product and the tag
  // vary. The price appears in the body as the JSON number 101.5.
  auto order = [&](const Instrument& inst, const std::string& product, const std::string& tag = "ent01abc99") {
    return Order{"r", inst, Side::buy, 75, Decimal("101.50"), product, tag};
  };
  const Instrument sensex{"BFO", "SENSEX", "PE", "2025-01-28", "80000", 20};
  const Instrument reliance{"NSE", "RELIANCE", "EQ"};
  const Instrument bse_eq{"BSE", "RELIANCE", "EQ"};
  // Spells out the whole body as text, so a field that is added, lost or changes type shows up.
  // The security_id is 35001 for every instrument because all placements below pass the same
  // master row.
  auto place_body = [](std::string_view exch, std::string_view seg, std::string_view product, std::string_view algo,
                       std::string_view remarks = "ent01abc99") {
    return R"({"txn_type":"BUY","exchange":")" + std::string(exch) + R"(","segment":")" + std::string(seg) +
           R"(","product":")" + std::string(product) +
           R"(","order_type":"LIMIT","limit_price":101.5,"validity":"DAY","security_id":"35001","qty":75,)"
           R"("is_amo":false,"algo_id":")" +
           std::string(algo) + R"(","remarks":")" + std::string(remarks) + R"("})";
  };
  const std::string order_url = "https://api.indstocks.com/order";
  // The broker's regular algo id on NSE; BSE takes sixteen nines.
  const std::string nse_algo = "99999", bse_algo = "9999999999999999";
  // The blanks are deliberate: client id and MPIN must be trimmed before sending. The typed code
  // also loses its inner blank, so " 123 456 " goes out as "123456".
  Account coded{"I1", "indstocks", "", {{"api_key", " CID-1 "}, {"mpin", " 1234 "}}};
  // The exchange picks the venue and segment: NFO gives NSE DERIVATIVE, BFO gives BSE DERIVATIVE,
  // and NSE and BSE give EQUITY. NRML becomes MARGIN for derivatives but CNC for equity, while MIS
  // is INTRADAY for both. Tags keep letters and digits only, up to 20 characters: "e-1_2 x.y!"
  // becomes "e12xy" and 25 letters are cut to 20. Modify sends the new 150 and 99.05, not the
  // order's own 75 and 101.50. Quote codes keep their order and duplicates, with the comma escaped
  // as %2C.
  struct Case {
    Request got;
    GoldenRequest want;
  } cases[] = {
      {d.place(acct, order(call, "NRML"), row),
       {"POST", order_url, json_h, place_body("NSE", "DERIVATIVE", "MARGIN", nse_algo)}},
      {d.place(acct, order(sensex, "NRML"), row),
       {"POST", order_url, json_h, place_body("BSE", "DERIVATIVE", "MARGIN", bse_algo)}},
      {d.place(acct, order(call, "MIS"), row),
       {"POST", order_url, json_h, place_body("NSE", "DERIVATIVE", "INTRADAY", nse_algo)}},
      {d.place(acct, order(reliance, "NRML"), row),
       {"POST", order_url, json_h, place_body("NSE", "EQUITY", "CNC", nse_algo)}},
      {d.place(acct, order(bse_eq, "MIS"), row),
       {"POST", order_url, json_h, place_body("BSE", "EQUITY", "INTRADAY", bse_algo)}},
      {d.place(acct, order(call, "NRML", "e-1_2 x.y!"), row),
       {"POST", order_url, json_h, place_body("NSE", "DERIVATIVE", "MARGIN", nse_algo, "e12xy")}},
      {d.place(acct, order(call, "NRML", std::string(25, 'a')), row),
       {"POST", order_url, json_h, place_body("NSE", "DERIVATIVE", "MARGIN", nse_algo, std::string(20, 'a'))}},
      {d.modify(acct, "ORD-1", order(call, "NRML"), row, 150, Decimal("99.05")),
       {"POST", "https://api.indstocks.com/order/modify", json_h,
        R"({"segment":"DERIVATIVE","limit_price":99.05,"qty":150,"order_id":"ORD-1"})"}},
      {d.cancel(acct, "ORD-1", order(call, "NRML"), row),
       {"POST", "https://api.indstocks.com/order/cancel", json_h, R"({"segment":"DERIVATIVE","order_id":"ORD-1"})"}},
      {d.order_book(acct), {"GET", "https://api.indstocks.com/order-book", read_h, ""}},
      {d.positions(acct),
       {"GET", "https://api.indstocks.com/portfolio/positions?segment=derivative&product=margin", read_h, ""}},
      {d.positions_of(acct, "intraday"),
       {"GET", "https://api.indstocks.com/portfolio/positions?segment=derivative&product=intraday", read_h, ""}},
      {d.margin(acct), {"GET", "https://api.indstocks.com/funds", read_h, ""}},
      {*d.profile(acct), {"GET", "https://api.indstocks.com/user/profile", read_h, ""}},
      {*d.quote(acct, {row, MasterRow{"BFO|SENSEX|PE|2025-01-28|80000", "", "", "833616"}, row}),
       {"GET", "https://api.indstocks.com/market/quotes/mkt?scrip-codes=NFO_35001%2CBFO_833616%2CNFO_35001", read_h,
        ""}},
      {*d.quote(acct, {}), {"GET", "https://api.indstocks.com/market/quotes/mkt?scrip-codes=", read_h, ""}},
      {d.totp_login(coded, Json{{"totp", " 123 456 "}}),
       {"POST",
        "https://auth.indstocks.com/generate/token",
        {{"x-api-key", "CID-1"}, {"Content-Type", "application/json"}},
        R"({"mpin":"1234","totp":"123456"})"}},
  };
  for (const auto& c : cases) EXPECT_TRUE(matches_golden(c.got, c.want)) << c.want.body;
  // An empty tag still sends the "remarks" field, as an empty string, rather than leaving it out.
  EXPECT_EQ(d.place(acct, order(call, "NRML", ""), row).json->at("remarks"), "");
}

// The builders throw instead of returning a half-filled request. The exact messages are checked,
// and where two things are wrong at once the message also fixes which check runs first.
TEST_F(IndStocksTest, BuildersRefuseBeforeAnythingIsSent) {
  const Order mcx{"r", Instrument{"MCX", "CRUDEOIL", "FUT", "2025-01-20"}, Side::sell, 100, Decimal("6000")};
  const Order o{"r", call, Side::buy, 75, Decimal("101.5")};
  const Account none{"I1", "indstocks", "", {}};
  const std::string no_login = "INDstocks: log in first (paste today's access token)";
  const std::string no_mcx = "INDstocks: exchange MCX is not supported";
  // Neither row has an id to trade by. They differ in the name used for the complaint: the
  // broker's symbol when the row has one, otherwise the instrument key, as the "keyed" row shows.
  MasterRow bare{call.key(), "NIFTY-Jan2025-24500-CE", "", ""};
  MasterRow keyed{call.key(), "", "", ""};
  Order nan_price = o;
  // NaN has no JSON number form, so the price must be stopped before the body is written.
  nan_price.price = Decimal::nan();
  // Each call is wrapped in a lambda so that it runs, and throws, inside refusal() and not while
  // the table is being built.
  const std::pair<std::string, std::function<void()>> cases[] = {
      {no_mcx, [&] { d.place(acct, mcx, row); }},
      {no_mcx, [&] { d.modify(acct, "1", mcx, row, 1, Decimal("1")); }},
      {no_mcx, [&] { d.cancel(acct, "1", mcx, row); }},
      // Modify checks the exchange first, cancel the login.
      {no_mcx, [&] { d.modify(none, "1", mcx, row, 1, Decimal("1")); }},
      {no_login, [&] { d.cancel(none, "1", mcx, row); }},
      {no_login, [&] { d.place(none, o, row); }},
      {no_login, [&] { d.order_book(none); }},
      {no_login, [&] { d.quote(none, {row}); }},
      {"INDstocks: no security_id for NIFTY-Jan2025-24500-CE", [&] { d.place(acct, o, bare); }},
      {"INDstocks: no security_id for " + call.key(), [&] { d.place(acct, o, keyed); }},
      {"INDstocks: the price NaN is not a number", [&] { d.place(acct, nan_price, row); }},
      {"INDstocks: add your TOTP Client ID and MPIN first",
       [&] { d.totp_login(Account{"I1", "indstocks", "", {{"mpin", "1234"}, {"api_key", "  "}}}, Json::object()); }},
      {"need: Enter the 6-digit code from your INDstocks authenticator app",
       [&] { d.totp_login(Account{"I1", "indstocks", "", {{"api_key", "C"}, {"mpin", "1"}}}, Json::object()); }},
      {"INDstocks: the TOTP secret is not valid, copy it again",
       [&] {
         // The client id and MPIN are present and no code was typed, so the login gets as far as
         // the secret, which the blank and the "!" make invalid base32.
         d.totp_login(Account{"I1", "indstocks", "", {{"api_key", "C"}, {"mpin", "1"}, {"totp_secret", "not base32!"}}},
                      Json::object());
       }},
  };
  for (const auto& [want, f] : cases) EXPECT_EQ(refusal(f), want);
  // Here a missing token is no error: stream_spec returns an empty optional instead of throwing. A
  // token made only of blanks counts as missing, as the next line shows.
  EXPECT_FALSE(d.stream_spec(none));
  EXPECT_FALSE(d.stream_spec(Account{"I1", "indstocks", "", {{"access_token", "   "}}}));
}

// The scripted sends answer in order, so the replies of each case are listed as the login asks for
// them: the token service first, if it is used, then the profile.
TEST_F(IndStocksTest, LoginTakesTheTypedTokenOrTheTotpWayAndChecksTheTokenOnce) {
  const Response profile = raw(200, fixture("user_profile.json"));
  // Holds everything the TOTP way needs, so a login with these credentials and no typed input runs
  // through without asking for a code.
  const TextMap full{{"api_key", "CID-1"}, {"mpin", "1234"}, {"totp_secret", SECRET}};

  // A typed token wins over a saved TOTP setup: one request, the profile.
  test::ScriptedSend typed{{profile}};
  // The pasted token comes with blanks and a newline, which must go before it is used in a header
  // or saved. The client_id in the session was not typed; it is read from the profile reply.
  TextMap session = run(d.login(Account{"I1", "indstocks", "", full}, Json{{"access_token", "  tok-1 \n"}}, typed.send()));
  EXPECT_EQ(session, (TextMap{{"access_token", "tok-1"}, {"client_id", "5960668"}}));
  ASSERT_EQ(typed.sent.size(), 1u);
  EXPECT_TRUE(matches_golden(typed.sent[0], GoldenRequest{"GET", "https://api.indstocks.com/user/profile",
                                                           {{"Authorization", "tok-1"}}, ""}));

  // The token service's top-level token wins over the one in "data"; 201 is a success.
  test::ScriptedSend coded{{reply(201, Json{{"token", "top"}, {"data", {{"token", "inner"}}}}), profile}};
  // Two replies are scripted: the token, then the profile. This token reply has no "status" field,
  // so the login must not demand one from the token service.
  session = run(d.login(Account{"I1", "indstocks", "", full}, Json::object(), coded.send()));
  EXPECT_EQ(session.get("access_token"), "top");
  ASSERT_EQ(coded.sent.size(), 2u);
  EXPECT_EQ(coded.sent[0].url, TOKEN_URL);
  // The profile is asked for with the token just received, which proves that the new token works
  // before the session is handed back.
  EXPECT_EQ(coded.sent[1].header("Authorization"), "top");
  test::ScriptedSend inner{{reply(200, Json{{"status", "success"}, {"data", {{"token", "inner"}}}}), profile}};
  EXPECT_EQ(run(d.login(Account{"I1", "indstocks", "", full}, Json::object(), inner.send())).get("access_token"),
            "inner");

  // "sent" tells how far the login got: 0 means it was refused before any request, 1 that the
  // token service failed, 2 that the profile check turned the new token down. The HTTP 500 case
  // holds a token and must still fail, because the status code counts as well. That reply has no
  // message, so its whole body becomes the reason.
  struct Failure {
    TextMap creds;
    std::vector<Response> replies;
    std::string why;
    std::size_t sent;
  } failures[] = {
      {{}, {}, "INDstocks: paste the access token from the INDstocks API page", 0},
      {{{"mpin", "1234"}}, {}, "INDstocks: add your TOTP Client ID and MPIN first", 0},
      {{{"api_key", "CID-1"}, {"mpin", "1234"}}, {}, "need: Enter the 6-digit code from your INDstocks authenticator app", 0},
      {full, {reply(200, Json{{"status", "error"}, {"message", "Invalid TOTP"}})}, "INDstocks login failed: Invalid TOTP", 1},
      {full, {reply(500, Json{{"token", "t"}})}, R"(INDstocks login failed: {"token":"t"})", 1},
      {full, {reply(200, Json{{"token", "t"}}), reply(401, Json{{"status", "error"}, {"message", "Invalid token"}})},
       "INDstocks: the token was not accepted: Invalid token", 2},
      {full, {reply(200, Json{{"token", "t"}}), raw(200, fixture("error.json"))},
       "INDstocks: the token was not accepted: A human-readable error message.", 2},
  };
  // Each case gets its own scripted send, so the count of requests starts at zero.
  for (const auto& f : failures) {
    test::ScriptedSend s{f.replies};
    EXPECT_EQ(refusal([&] { run(d.login(Account{"I1", "indstocks", "", f.creds}, Json::object(), s.send())); }), f.why);
    EXPECT_EQ(s.sent.size(), f.sent) << f.why;
  }
}

TEST_F(IndStocksTest, ProfileNamesAndClientCodes) {
  EXPECT_EQ(d.parse_profile(raw(200, fixture("user_profile.json"))),
            (TextMap{{"client_code", "5960668"}, {"name", "Aditya Mishra"}}));
  // The user id is upper-cased and may arrive as a number. A name with one part missing or null
  // uses the other alone, with no stray blank: a null first name and "Rao" give "Rao".
  const std::pair<Json, TextMap> cases[] = {
      {{{"user_id", "ab12cd"}, {"first_name", "Asha"}}, {{"client_code", "AB12CD"}, {"name", "Asha"}}},
      {{{"user_id", 5960668}, {"last_name", "Rao"}, {"first_name", nullptr}}, {{"client_code", "5960668"}, {"name", "Rao"}}},
  };
  for (const auto& [data, want] : cases) EXPECT_EQ(d.parse_profile(ok_with(data)), want) << data;
  // Four replies that name no user: data that is a list, a blank user id, a page that is no JSON,
  // and HTTP 202, which does not count as success even with "status" set. Only the start of the
  // message is compared, since the rest depends on the reply; rfind from position 0 is a
  // starts-with test.
  for (const Response& bad : {ok_with(Json::array()), ok_with(Json{{"user_id", ""}}), raw(200, "<html>oops</html>"),
                              reply(202, Json{{"status", "success"}, {"data", {{"user_id", "X"}}}})})
    EXPECT_EQ(refusal([&] { d.parse_profile(bad); }).rfind("INDstocks: the token was not accepted: ", 0), 0u);
}

TEST_F(IndStocksTest, ReplyHelpers) {
  EXPECT_EQ(_err(test::reply_text(502, "")), "HTTP 502");
  // A blank "message" is passed over in favour of "error", so the user does not get an empty
  // reason. With neither present the body itself is shown, cut to 200 characters, and with no body
  // the HTTP status.
  EXPECT_EQ(_err(reply(400, Json{{"message", ""}, {"error", "bad token"}})), "bad token");
  EXPECT_EQ(_err(reply(400, Json{{"message", 42}})), "42");
  EXPECT_EQ(_err(test::reply_text(400, std::string(300, 'x'))), std::string(200, 'x'));
  // Success needs both halves: HTTP 200 or 201, and the word "success", whose case and surrounding
  // blanks do not matter.
  EXPECT_TRUE(_ok(reply(200, Json{{"status", " Success "}})));
  EXPECT_TRUE(_ok(reply(201, Json{{"status", "success"}})));
  EXPECT_FALSE(_ok(reply(202, Json{{"status", "success"}})));
  EXPECT_FALSE(_ok(reply(200, Json{{"status", "error"}})));
  EXPECT_FALSE(_ok(raw(200, "<html></html>")));

  // Fractions are cut towards zero, so 7.9 gives 7 and "-2.5" gives -2. Values outside 64 bits,
  // such as 1e30, count as unreadable instead of wrapping. INT64_MAX must come back exactly, which
  // a detour through double would not allow, as the nearest double is one higher. True is no
  // number here, not 1.
  const std::pair<Json, std::int64_t> ints[] = {
      {nullptr, 0},         {"", 0},      {"abc", 0},          {"1,200", 1200},    {7.9, 7},
      {"1,234.9", 1234},    {"-2.5", -2}, {"NaN", 0},          {"-Infinity", 0},   {1e30, 0},
      {"1e999999999", 0},   {true, 0},    {"9223372036854775807", INT64_MAX}, {Json::array(), 0}};
  // The masters' counts.
  for (const auto& [v, want] : ints) EXPECT_EQ(kit::count_of(reader::text(v)).value_or(0), want) << v;

  // Zero is a price and must stay apart from "no price": 0 gives Decimal(0), while "NA", blank,
  // null and NaN give nothing. The JSON number 101.05 must come out as exactly that decimal,
  // without binary rounding digits.
  const std::pair<Json, std::optional<Decimal>> prices[] = {
      {"NA", std::nullopt},         {"na", std::nullopt}, {"", std::nullopt},        {nullptr, std::nullopt},
      {"1,234.50", Decimal("1234.50")}, {0, Decimal(0)},  {"NaN", std::nullopt},     {"-Infinity", std::nullopt},
      {101.05, Decimal("101.05")},  {true, std::nullopt}, {Json::object(), std::nullopt}};
  for (const auto& [v, want] : prices) EXPECT_EQ(_price(&v), want) << v;
}

TEST_F(IndStocksTest, OrderRepliesAndTheAcceptedPlacementWithoutAnId) {
  const std::string no_id = "INDstocks: the order was accepted without an order id";
  const Response html = raw(502, "<html><h1>502 Bad Gateway</h1></html>");
  // Each reply is read twice, as the answer to a placement and to a change. They part only when
  // the reply says success but holds no order id: the placement sets the last flag, because an
  // order may be live that cannot be tracked, while a modify or cancel is a plain refusal with the
  // body as its reason. A numeric id is turned into text with all its digits.
  struct Case {
    Response resp;
    OrderAck place, change;
  } cases[] = {
      {ok_with({{"order_id", 250130000012345}}), {true, "250130000012345", "", false}, {true, "250130000012345", "", false}},
      {reply(200, Json{{"status", "success"}}), {false, std::nullopt, no_id, true},
       {false, std::nullopt, R"({"status":"success"})", false}},
      {ok_with({{"order_id", ""}}), {false, std::nullopt, no_id, true},
       {false, std::nullopt, R"({"status":"success","data":{"order_id":""}})", false}},
      {ok_with(Json::array({{{"order_id", "1"}}})), {false, std::nullopt, no_id, true},
       {false, std::nullopt, R"({"status":"success","data":[{"order_id":"1"}]})", false}},
      {raw(400, fixture("error.json")), {false, std::nullopt, "A human-readable error message.", false},
       {false, std::nullopt, "A human-readable error message.", false}},
      {reply(200, Json{{"status", "failure"}, {"data", {{"order_id", "1"}}}}), {false, std::nullopt, R"({"status":"failure","data":{"order_id":"1"}})", false},
       {false, std::nullopt, R"({"status":"failure","data":{"order_id":"1"}})", false}},
      {html, {false, std::nullopt, html.text, false}, {false, std::nullopt, html.text, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(d.parse_place(c.resp), c.place) << c.resp.text;
    EXPECT_EQ(d.parse_modify(c.resp), c.change) << c.resp.text;
    EXPECT_EQ(d.parse_cancel(c.resp), c.change) << c.resp.text;
  }
  // A server failure leaves a placement's outcome unknown; a modify's is a refusal.
  const Order o{"r", call, Side::buy, 75, Decimal("101.5")};
  // One gateway error for each of the two calls. The table above shows parse_place reading this
  // same page as a plain refusal, so it is fetch_place that marks the outcome as lost.
  test::ScriptedSend s{{html, html}};
  EXPECT_TRUE(run(d.fetch_place(acct, o, row, s.send())).lost);
  EXPECT_FALSE(run(d.fetch_modify(acct, "1", o, row, 75, Decimal("100"), s.send())).lost);
}

TEST_F(IndStocksTest, OrderBookRows) {
  // Reads a book of one row and returns that row. GoogleTest's ASSERT macros need a void function,
  // so this uses EXPECT and falls back to a default OrderState, which avoids indexing an empty
  // vector.
  auto state = [this](const Json& r) {
    auto rows = d.parse_order_book(ok_with(Json::array({r})));
    EXPECT_EQ(rows.size(), 1u) << r;
    return rows.empty() ? OrderState{} : rows[0];
  };
  // The base row; the cases below change a copy of it. It mixes numbers, numeric strings and a
  // thousands comma on purpose, and its status has stray blanks and lower case.
  const Json full = {{"id", "ORD-1"}, {"status", " partially filled "}, {"requested_qty", "1,500"},
                     {"traded_qty", 75}, {"traded_price", "101.25"}, {"requested_price", 101.5},
                     {"txn_type", "buy"}, {"remarks", "ent01"}, {"trading_symbol", "NIFTY25JAN24500CE"},
                     {"name", "NIFTY"}, {"security_id", 35001}, {"status_message", "partly done"}};
  OrderState s = state(full);
  // A partial fill is still an open order, with 75 of 1500 traded. The row's status_message
  // "partly done" is not passed on, since the message is kept for orders that ended badly or have
  // an unknown status.
  EXPECT_EQ(s, (OrderState{"ORD-1", BrokerStatus::open, 1500, 75, Decimal("101.25"), Decimal("101.5"), Side::buy,
                           "ent01", "NIFTY25JAN24500CE", "35001", "", "", ""}));

  // A status naming both a partial fill and a cancellation must read as cancelled, or a dead order
  // would look live. A rejection with a blank status_message takes its reason from extra_info. An
  // unknown word is read as pending and says so in the message, while a blank or null status is
  // pending without one.
  struct Case {
    Json changes;
    BrokerStatus status;
    std::string message;
  } statuses[] = {
      {{{"status", "PARTIALLY FILLED - CANCELLED"}}, BrokerStatus::cancelled, "partly done"},
      {{{"status", "Rejected"}, {"status_message", ""}, {"extra_info", "RMS: margin"}}, BrokerStatus::rejected,
       "RMS: margin"},
      {{{"status", "SUCCESS"}}, BrokerStatus::complete, ""},
      {{{"status", "O-PENDING"}}, BrokerStatus::open, ""},
      {{{"status", "QUEUED"}}, BrokerStatus::pending, ""},
      {{{"status", "SOMETHING NEW"}}, BrokerStatus::pending,
       "INDstocks sent the order status \"SOMETHING NEW\", which this executor does not know; it is read as working."},
      {{{"status", ""}}, BrokerStatus::pending, ""},
      {{{"status", nullptr}}, BrokerStatus::pending, ""},
  };
  for (const auto& c : statuses) {
    Json r = full;
    // update() overwrites only the keys named in the case, so "partly done" is still in the row
    // where the expected message is empty.
    r.update(c.changes);
    s = state(r);
    EXPECT_EQ(s.status, c.status) << c.changes;
    EXPECT_EQ(s.message, c.message) << c.changes;
  }

  Json r = full;
  // A traded price of 0 means nothing has been filled, so there is no average, whereas a requested
  // price of 0 is kept as 0. With the trading symbol blank, the row's "name" stands in.
  r.update(Json{{"traded_price", 0}, {"requested_price", "0"}, {"trading_symbol", ""}});
  r.erase("txn_type");
  r.erase("security_id");
  s = state(r);
  EXPECT_EQ(s.avg_price, std::nullopt);
  EXPECT_EQ(s.price, Decimal(0));
  EXPECT_EQ(s.side, std::nullopt) << "a row that names no side is not guessed to sell";
  EXPECT_EQ(s.symbol, "NIFTY");
  EXPECT_EQ(s.exch_token, std::nullopt);

  // A quantity that cannot be read refuses the book: a fill read as 0 would hide it.
  for (const char* key : {"traded_qty", "requested_qty"}) {
    // Starts again from the full row, so that just one quantity is bad in each round.
    r = full;
    // "1,50" is no proper thousands grouping, so it must not pass as 150. The good row in front of
    // it does not save the book: the whole read is refused and the message names the field.
    r[key] = "1,50";
    EXPECT_EQ(refusal([&] { d.parse_order_book(ok_with(Json::array({full, r}))); }),
              "INDstocks: \"" + std::string(key) + "\" is not a whole number: 1,50");
  }

  // Rows that are no map are passed over; a book that is no list is empty.
  EXPECT_EQ(d.parse_order_book(ok_with(Json::array({"junk", 7, full}))).size(), 1u);
  // A successful reply with the wrong shape means no orders, but a failed one throws, as checked
  // below, so a failure is not taken for an empty book.
  EXPECT_TRUE(d.parse_order_book(ok_with(Json{{"id", "1"}})).empty());
  EXPECT_TRUE(d.parse_order_book(ok_with(nullptr)).empty());
  EXPECT_EQ(refusal([&] { d.parse_order_book(raw(400, "<html>Bad Request</html>")); }),
            "INDstocks: could not read the order book: <html>Bad Request</html>");
  EXPECT_EQ(refusal([&] { d.parse_order_book(raw(200, fixture("error.json"))); }),
            "INDstocks: could not read the order book: A human-readable error message.");
}

TEST_F(IndStocksTest, FundsFromOptionBuyElseTheDaysBalance) {
  EXPECT_EQ(d.parse_margin(raw(200, fixture("funds.json"))), (Funds{Decimal("4449.65"), {}, {}, {}}));
  // A readable option_buy wins even when it is "0". Otherwise the sum is opening balance plus
  // added minus withdrawn: 1000 + 200 - 50 = 1150, with absent parts counting as 0. An opening
  // balance that is there but unreadable also counts as 0, so "n/a" with 200 added gives 200. If
  // it is missing or null, no figure is given at all.
  struct Case {
    Json data;
    std::optional<Decimal> available;
  } cases[] = {
      {{{"detailed_avl_balance", {{"option_buy", "0"}}}, {"sod_balance", 1000}}, Decimal(0)},
      {{{"sod_balance", 1000}, {"funds_added", 200}, {"funds_withdrawn", 50}}, Decimal(1150)},
      {{{"sod_balance", "1000"}, {"funds_withdrawn", "50"}}, Decimal(950)},
      {{{"sod_balance", "n/a"}, {"funds_added", 200}}, Decimal(200)},
      {{{"detailed_avl_balance", 5}, {"sod_balance", 1000}}, Decimal(1000)},
      {{{"detailed_avl_balance", Json::array({1})}, {"sod_balance", 1000}}, Decimal(1000)},
      {{{"detailed_avl_balance", {{"option_buy", "NaN"}}}, {"sod_balance", 10}}, Decimal(10)},
      {{{"funds_added", 200}}, std::nullopt},
      {{{"sod_balance", nullptr}, {"funds_added", 200}}, std::nullopt},
      {{{"sod_balance", ""}}, Decimal(0)},
  };
  for (const auto& c : cases) EXPECT_EQ(d.parse_margin(ok_with(c.data)).available, c.available) << c.data;
  // Funds are read from an HTTP 200 reply even when its "status" says failure, as long as the data
  // is there.
  EXPECT_EQ(d.parse_margin(reply(200, Json{{"status", "failure"}, {"data", {{"sod_balance", 5}}}})).available,
            Decimal(5));
  // An empty or null data field, a page that is no JSON and HTTP 202 all throw, so that none of
  // them is shown as a balance.
  const Response refused[] = {ok_with(Json::object()), ok_with(nullptr), raw(200, "<html></html>"),
                              reply(202, Json{{"status", "success"}, {"data", {{"sod_balance", 5}}}})};
  for (const Response& r : refused)
    EXPECT_EQ(refusal([&] { d.parse_margin(r); }).rfind("INDstocks: could not read funds: ", 0), 0u) << r.text;
}

TEST_F(IndStocksTest, PositionsAddCarriedValuesAndKeepTheAverageUnrounded) {
  // Bought quantity is carried plus today's, 50 + 25 = 75. The value is the carried 5000 plus 25 x
  // 110 = 2750, together 7750, which makes the average 7750 / 75 = 103.33...
  const Json carried = {{"cf_buy_qty", 50}, {"cf_buy_val", 5000}, {"buy_qty", 25}, {"buy_avg", "110"},
                        {"symbol", "NIFTY25JAN24500CE"}, {"product", "MARGIN"}, {"security_id", 35001}};
  // The second row is net short, 250 - 1000 = -750, so its average is the sell side's 80.5 and not
  // the buy side's 70. The third nets to 0: it stays in the list but has no average. The string at
  // the end is no row and is passed over.
  const Json rows = Json::array({carried,
                                 {{"sell_qty", "1,000"}, {"sell_avg", 80.5}, {"buy_qty", 250}, {"buy_avg", 70},
                                  {"symbol", "sensex"}, {"product", "INTRADAY"}},
                                 {{"buy_qty", 25}, {"buy_avg", 100}, {"sell_qty", 25}, {"sell_avg", 110},
                                  {"symbol", "SENSEX25JAN80000PE"}},
                                 "not a row"});
  std::vector<Position> got = d.parse_positions(ok_with(Json{{"net_positions", rows}}));
  const std::vector<Position> want = {
      {"NIFTY25JAN24500CE", 75, Decimal(7750) / Decimal(75), "MARGIN", "35001", std::nullopt, "NFO"},
      {"sensex", -750, Decimal("80.5"), "INTRADAY", std::nullopt, std::nullopt, "BFO"},
      {"SENSEX25JAN80000PE", 0, std::nullopt, "", std::nullopt, std::nullopt, "NFO"}};
  EXPECT_EQ(got, want);
  // Only the first 12 characters are compared, enough to show that the average was not rounded to
  // paise without fixing how many digits a Decimal division keeps.
  EXPECT_EQ(got[0].avg_price->to_string().substr(0, 12), "103.33333333");
  EXPECT_EQ(d.parse_positions(ok_with(rows)), want) << "data given directly as the list";
  EXPECT_TRUE(d.parse_positions(ok_with(Json{{"net_positions", "none"}})).empty());
  // A row whose quantities overflow is left out, never read as a wrong position.
  const Json huge = {{"buy_qty", "9223372036854775807"}, {"cf_buy_qty", 1}, {"symbol", "X"}};
  EXPECT_EQ(d.parse_positions(ok_with(Json::array({huge, carried}))).size(), 1u);
  // Unlike the overflow above, a quantity that cannot be read at all refuses the whole list, even
  // though the row before it is good.
  EXPECT_EQ(refusal([&] { d.parse_positions(ok_with(Json::array({carried, {{"sell_qty", "n/a"}}}))); }),
            "INDstocks: \"sell_qty\" is not a whole number: n/a");
  EXPECT_EQ(refusal([&] { d.parse_positions(raw(400, fixture("error.json"))); }),
            "INDstocks: could not read positions: A human-readable error message.");
}

TEST_F(IndStocksTest, PositionsAreTheMarginAndTheIntradayListsTogether) {
  std::vector<std::string> asked;
  // Builds a send that records each URL and answers by product. The flag is captured by value
  // because the returned Send outlives this call; the list is captured by reference and belongs to
  // the test.
  auto answer = [&](bool intraday_fails) -> Send {
    // The captures live in the lambda object and not in the coroutine frame, so the Send has to
    // outlive the coroutine. It does, because run() finishes within the same full expression that
    // creates the Send.
    return [&asked, intraday_fails](Request req) -> awaitable<Response> {
      asked.push_back(req.url);
      const bool intraday = req.url.ends_with("product=intraday");
      if (intraday && intraday_fails) co_return raw(400, fixture("error.json"));
      const std::string symbol = intraday ? "NIFTY25JAN24500CE" : "NIFTY25JAN24500PE";
      co_return ok_with(Json{{"net_positions", Json::array({{{"buy_qty", 75},
                                                             {"buy_avg", 10},
                                                             {"symbol", symbol},
                                                             {"product", intraday ? "INTRADAY" : "MARGIN"}}})}});
    };
  };
  const std::vector<Position> got = run(d.fetch_positions(acct, answer(false)));
  const std::string base = "https://api.indstocks.com/portfolio/positions?segment=derivative&product=";
  // Compares the order as well as the set: the margin list is asked for first and its rows come
  // first in the result.
  EXPECT_EQ(asked, (std::vector<std::string>{base + "margin", base + "intraday"}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].product, "MARGIN");
  EXPECT_EQ(got[1].product, "INTRADAY");
  EXPECT_EQ(got[1].symbol, "NIFTY25JAN24500CE");
  // Half of the account is no account: a failed second read refuses the whole read.
  EXPECT_THROW(run(d.fetch_positions(acct, answer(true))), BrokerError);
}

TEST_F(IndStocksTest, QuotesTakeTheFirstDepthLevel) {
  // The broker token is blank, so the reply key NFO_35002 can only be matched through the exchange
  // token. The tick of 0 is there to test the fallback.
  const MasterRow by_exch_token{"NFO|NIFTY|PE|2025-01-30|24500", "NIFTY-Jan2025-24500-PE", "", "35002", 75,
                                Decimal(0), 0};
  const MasterRow sensex{"BFO|SENSEX|PE|2025-01-28|80000", "SENSEX-Jan2025-80000-PE", "833616", "833616", 20,
                         std::nullopt, 0};
  const std::vector<MasterRow> rows = {row, by_exch_token, sensex};
  // The first depth level has no seller, price 0, while the second has one at 120. Taking that 120
  // as the ask would be wrong, so the ask must stay empty.
  Json data = {{"NFO_35001",
                {{"live_price", 101.5},
                 {"market_depth", {{"depth", {{{"buy", {{"price", "101.4"}}}, {"sell", {{"price", 0}}}},
                                              {{"buy", {{"price", 90}}}, {"sell", {{"price", 120}}}}}}}}}},
               {"NFO_35002", {{"live_price", 0}}},
               {"BFO_833616", nullptr}};
  auto quotes = d.parse_quote(ok_with(data), rows);
  // Three rows were asked for and two come back: the SENSEX entry is null in the reply and is left
  // out.
  ASSERT_EQ(quotes.size(), 2u);
  EXPECT_EQ(quotes[row.inst_key], (Quote{Decimal("101.4"), std::nullopt, Decimal("101.5"), Decimal("0.05")}));
  // A last price of 0 is kept as 0, while the master's tick of 0 is unusable and becomes 0.05.
  EXPECT_EQ(quotes[by_exch_token.inst_key], (Quote{std::nullopt, std::nullopt, Decimal(0), Decimal("0.05")}));
  // A failed quote reply gives an empty map and does not throw, unlike the order book and the
  // positions.
  EXPECT_TRUE(d.parse_quote(reply(200, Json{{"status", "error"}, {"data", data}}), rows).empty());
  EXPECT_TRUE(d.parse_quote(ok_with(Json::array()), rows).empty());
  EXPECT_TRUE(d.parse_quote(ok_with(data), {}).empty());
}

TEST_F(IndStocksTest, MastersReadByColumnNameIntoInstrumentKeys) {
  EXPECT_EQ(d.master_urls(), (std::vector<std::string>{"https://api.indstocks.com/market/instruments?source=fno",
                                                        "https://api.indstocks.com/market/instruments?source=equity"}));
  // The key is exchange, name, kind, expiry and strike. A future leaves the strike blank but keeps
  // the last separator. The strike 24600.5 keeps its fraction although the trading symbol shows
  // 24600, so the key cannot be taken from the symbol. Comparing whole vectors also fixes the row
  // order.
  const std::vector<MasterRow> fno = {
      {"NFO|NIFTY|CE|2025-01-30|24500", "NIFTY-Jan2025-24500-CE", "35001", "35001", 75, Decimal("0.05"), 1800},
      {"BFO|SENSEX|PE|2025-01-28|80000", "SENSEX-Jan2025-80000-PE", "833616", "833616", 20, Decimal("0.05"), 1000},
      {"NFO|BANKNIFTY|FUT|2025-01-30|", "BANKNIFTY-JAN2025-FUT", "35010", "35010", 30, Decimal("0.05"), 900},
      {"NFO|NIFTY|CE|2025-01-30|24600.5", "NIFTY-Jan2025-24600-CE", "35002", "35002", 1200, Decimal("0.01"), 0}};
  EXPECT_EQ(d.parse_master(MASTER_URLS[0], fixture("fno.csv")), fno);
  // Equities leave both expiry and strike blank, and the same name on NSE and BSE gives two keys
  // with different ids. The last row shows that a lot of 0 and no tick do not drop an instrument.
  const std::vector<MasterRow> equity = {
      {"NSE|RELIANCE|EQ||", "RELIANCE", "2885", "2885", 1, Decimal("0.05"), 0},
      {"NSE|TCS|EQ||", "TCS", "11536", "11536", 1, Decimal("0.05"), 0},
      {"BSE|RELIANCE|EQ||", "RELIANCE", "500325", "500325", 1, Decimal("0.05"), 0},
      {"NSE|SBIN|EQ||", "SBIN", "3045", "3045", 1, Decimal("0.05"), 0},
      {"BSE|INFY|EQ||", "INFY", "500209", "500209", 0, std::nullopt, 0}};
  EXPECT_EQ(d.parse_master(MASTER_URLS[1], fixture("equity.csv")), equity);

  // Without a SERIES column every NSE equity counts as series EQ; bytes that
  // are no UTF-8 are replaced; bodies that are no master give nothing.
  const auto no_series = d.parse_master("", "EXCH,SEGMENT,SECURITY_ID,INSTRUMENT_NAME,TRADING_SYMBOL\n"
                                            "NSE,EQUITY,7,EQUITY,AB\xff\n");
  ASSERT_EQ(no_series.size(), 1u);
  EXPECT_EQ(no_series[0].inst_key, "NSE|AB\xEF\xBF\xBD|EQ||");
  for (const std::string& junk : {std::string(""), std::string("<html><body>502</body></html>"),
                                  std::string("SEGMENT,SECURITY_ID\nD,1\n")})
    EXPECT_TRUE(d.parse_master("", junk).empty()) << junk;
}

TEST_F(IndStocksTest, ExpiryLayoutsAndTicksInPaise) {
  // Two-digit years follow the POSIX rule: 69 to 99 are in the 1900s and the rest in the 2000s, so
  // 25 is 2025 and 69 is 1969. The day must exist, so 31-02-2025 gives nothing, and neither does a
  // year-first date with slashes.
  const std::pair<std::string, std::string> dates[] = {
      {"2025-01-30 15:30:00", "2025-01-30"}, {"2025-01-30T15:30:00", "2025-01-30"}, {"2025-1-30 15:30:00", "2025-01-30"},
      {" 30-01-2025 ", "2025-01-30"},        {"30-Jan-2025", "2025-01-30"},         {"30/01/2025", "2025-01-30"},
      {"30JAN2025", "2025-01-30"},           {"30-jan-25", "2025-01-30"},           {"30-Jan-69", "1969-01-30"},
      {"2025/01/30", ""},                    {"31-02-2025", ""},                    {"", ""},
      {"soon", ""}};
  for (const auto& [in, want] : dates) EXPECT_EQ(_iso_date(in), want) << in;
  // The whole numbers here are paise and are divided by 100, so "5" becomes 0.05 and "10" becomes
  // 0.1, while "0.05" is already in rupees and stays. Zero, negative and unreadable ticks give
  // nothing, since no price can be rounded to them.
  const std::pair<std::string, std::optional<std::string>> ticks[] = {
      {"5", "0.05"}, {"0.05", "0.05"}, {"1", "0.01"}, {"10", "0.1"}, {"0.0500", "0.05"}, {"0", std::nullopt},
      {"-1", std::nullopt}, {"", std::nullopt}, {"tick", std::nullopt}, {"NaN", std::nullopt}, {"Infinity", std::nullopt}};
  for (const auto& [in, want] : ticks) {
    std::optional<Decimal> t = _tick(in);
    // Compares the text, not the value, so a trailing zero as in "0.0500" must be gone.
    EXPECT_EQ(t ? std::optional(t->to_string()) : std::nullopt, want) << in;
  }
}

TEST_F(IndStocksTest, TheStreamSubscribesWithTheBareToken) {
  StreamSpec spec = *d.stream_spec(Account{"I1", "indstocks", "", {{"access_token", " tok-9 "}}});
  EXPECT_EQ(spec.url, "wss://ws-order-updates.indstocks.com/api/v1/ws/trades");
  EXPECT_EQ(spec.headers, (Headers{{"Authorization", "tok-9"}}));
  // The subscribe message is a fixed text that includes its blanks, so it is compared character
  // for character.
  EXPECT_EQ(spec.on_open, (std::vector<std::string>{R"({"action": "subscribe", "mode": "order_updates"})"}));
  EXPECT_EQ(spec.on_open[0].size(), 48u);
  EXPECT_EQ(spec.secrets, (std::vector<std::string>{"tok-9"}));
  EXPECT_EQ(spec.protocol, "ws");
}

TEST_F(IndStocksTest, StreamMessagesByKind) {
  // Builds a binary frame. Messages can arrive as text or as bytes, and both have to be sorted the
  // same way.
  auto bytes = [](std::string_view s) { return StreamMessage(std::vector<std::uint8_t>(s.begin(), s.end())); };
  // Carries an auth word on purpose: the mode must be looked at before the error texts, or an
  // order update that mentions "Unauthorized" would be taken for a failed login.
  const std::string update = R"({"mode": "ORDER_UPDATE", "error": "Unauthorized", "data": {"order_id": "1"}})";
  // An empty optional stands for no message at all. An update wrapped as a JSON string is
  // unwrapped and still counts as an order, but the quoted "ping" is no heartbeat. A JSON map that
  // is neither an order nor an auth error counts as a heartbeat, while other values, plain words
  // and cut-off JSON are "other". Auth words are found even in bytes that are not valid UTF-8.
  const std::pair<StreamMessage, std::string> cases[] = {
      {std::nullopt, "heartbeat"},
      {std::string(""), "heartbeat"},
      {bytes(""), "heartbeat"},
      {std::string("PING"), "heartbeat"},
      {std::string("  pong \n"), "heartbeat"},
      {std::string("Heartbeat"), "heartbeat"},
      {update, "order"},
      {dumps(Json(update)), "order"},
      {bytes(R"({"mode":"order_update"})"), "order"},
      {std::string(R"({"type": "order", "order_id": "250130000012345", "status": "SUCCESS"})"), "order"},
      {bytes(R"({"type":"ORDER","order_id":"1"})"), "order"},
      {std::string(R"({"type": "trade", "order_id": "1"})"), "heartbeat"},
      {std::string(R"({"type": null, "order_id": "1"})"), "heartbeat"},
      {std::string(R"({"error": "Invalid Token"})"), "auth_failed"},
      {std::string("Unauthorized access"), "auth_failed"},
      {std::string(R"({"message": "token expired"})"), "auth_failed"},
      {std::string(R"({"message": "Forbidden \u00e9"})"), "auth_failed"},
      {bytes("\xff\xfeunauthorized"), "auth_failed"},
      {std::string(R"({"status": "connected", "mode": null})"), "heartbeat"},
      {std::string("connected"), "other"},
      {std::string("42"), "other"},
      {std::string("[1, 2]"), "other"},
      {std::string("\"ping\""), "other"},
      {std::string(R"({"mode": "order_update")"), "other"},
  };
  for (const auto& [msg, want] : cases) {
    // Turns either kind of message into text, so that a failing case can be told from the rest.
    const std::string shown = msg ? std::visit([](const auto& m) { return std::string(m.begin(), m.end()); }, *msg) : "none";
    EXPECT_EQ(d.stream_event(msg), want) << shown;
  }
}

}  // namespace test_indstocks
}  // namespace executor::brokers
