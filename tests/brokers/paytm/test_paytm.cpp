// The Paytm Money driver without I/O: requests against their golden wire
// form, readers against the broker's reply shapes and broken ones, changes
// that read the order book first, and the security master.
#include "executor/brokers/paytm/paytm.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "executor/brokers/registry.h"
#include "executor/core/json_reader.h"
#include "executor/core/util.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/support.h"

namespace executor::brokers {
namespace test_paytm {

using test::GoldenRequest;
using test::matches_golden;
using test::refusal;

Response reply(int status, const Json& j) { return test::json_reply(status, j); }
// Takes bodies whose exact text matters or that are not JSON, such as an HTML page or an empty
// string, which reply() could not express.
Response raw(int status, const std::string& text) { return test::raw_reply(status, text); }

// Builds the path from the source directory, so the result does not hang on the directory the test
// binary is started from.
std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/brokers/paytm/fixtures" / name);
}

// GoogleTest builds a new fixture object for each test, so a test may change these members without
// touching its neighbours. The order of declaration matters: row and order are initialised from
// ce, so ce has to stay above them.
class PaytmTest : public ::testing::Test {
 protected:
  Paytm p;
  boost::asio::io_context io;
  Account acct{"P1", "paytm", "", {{"api_key", "key-1"}, {"api_secret", "sec-1"}, {"access_token", "jwt-1"}}};
  // The same key and secret as acct but no access_token. Besides the missing-session refusals, it
  // shows which check comes first: when a call on bare is refused for some other reason, that
  // check ran before the session check.
  Account bare{"P1", "paytm", "", {{"api_key", "key-1"}, {"api_secret", "sec-1"}}};
  Instrument ce{"NFO", "NIFTY", "CE", "2026-01-27", "24500", 75};
  // The key is derived from ce, so row and order describe the same contract. Both id fields hold
  // 45001 here; tests that need to tell the two fields apart build their own rows.
  MasterRow row{ce.key(), "NIFTY 27 JAN 24500 CE", "45001", "45001", 75, Decimal("0.05"), 1800};
  Order order{"r", ce, Side::sell, 75, Decimal("250"), "NRML", "tag-1"};

  // Lets a plain test body call the driver's coroutines and compare their result directly. The
  // operation is moved because an awaitable cannot be copied; a refusal raised inside comes out
  // through this call, which is how refusal() can catch it.
  template <typename T>
  T run(awaitable<T> op) {
    return test::run(io, std::move(op));
  }
};

// ---------------------------------------------------------------- set-up and login

TEST_F(PaytmTest, RegisteredWithPostbacksNoStreamAndNoTag) {
  // The lookup result is checked before any member is read. A dynamic_cast of a null pointer gives
  // null, so the one ASSERT covers both an unregistered name and a driver of another class, and
  // stops the test before found is dereferenced.
  const BrokerDriver* found = DRIVERS.find("paytm");
  ASSERT_NE(dynamic_cast<const Paytm*>(found), nullptr);
  EXPECT_EQ(found->label, "Paytm Money");
  EXPECT_TRUE(found->postback);
  EXPECT_FALSE(found->has_stream);
  EXPECT_EQ(found->make_tag("abc-123"), "");
  // The temporary ScriptedSend lives until the end of the full expression, hence for the whole run
  // of the coroutine that uses its send function.
  EXPECT_EQ(run(found->fetch_stream_spec(acct, test::ScriptedSend{}.send())), std::nullopt);
}

TEST_F(PaytmTest, LoginPageCarriesTheKeyThenTheStateOnly) {
  // The callback address passed in does not appear in the result; the state is the one value
  // besides the key that travels in the link.
  EXPECT_EQ(p.login_url(acct, "https://exec.test/callback/paytm", "st-1"),
            "https://login.paytmmoney.com/merchant-login?apiKey=key-1&state=st-1");
  EXPECT_EQ(p.login_url(acct, "https://exec.test/callback/paytm"),
            "https://login.paytmmoney.com/merchant-login?apiKey=key-1");
  // An account without credentials still yields a link, with an empty apiKey, instead of a
  // refusal. Credentials are demanded later, by complete_login.
  EXPECT_EQ(p.login_url(Account{}, "x", "s"), "https://login.paytmmoney.com/merchant-login?apiKey=&state=s");
}

TEST_F(PaytmTest, TokenRequestTakesTheRequestTokenBeforeTheCredentials) {
  const std::string golden_body = R"({"api_key":"key-1","api_secret_key":"sec-1","request_token":"rt-1"})";
  // The rows fix the order of precedence. requestToken wins over request_token, an empty
  // requestToken falls through to the other spelling, and surrounding spaces are trimmed. The row
  // with neither token nor credentials expects the token message, which proves that the token is
  // looked for before the account is examined.
  struct Case {
    Json params;
    Account who;
    std::string want;  // the request token sent, or the refusal
  } cases[] = {
      {{{"requestToken", "rt-1"}, {"request_token", "other"}}, acct, "rt-1"},
      {{{"requestToken", ""}, {"request_token", " rt-1 "}}, acct, "rt-1"},
      {{{"request_token", "rt-1"}}, acct, "rt-1"},
      {Json::object(), Account{}, "Paytm Money: the login did not finish (no requestToken in the redirect)"},
      {{{"requestToken", "rt-1"}}, Account{"P1", "paytm", "", {{"api_key", "key-1"}}},
       "Paytm Money: add your API key and API secret first"},
  };
  for (const Case& c : cases) {
    // The want column doubles as the switch: rt-1 means a request is expected, and other text is
    // the exact refusal. A new successful case therefore has to use the same token, which is also
    // fixed in golden_body.
    if (c.want != "rt-1") {
      EXPECT_EQ(refusal([&] { p.complete_login(c.who, c.params); }), c.want);
      continue;
    }
    EXPECT_TRUE(matches_golden(*p.complete_login(c.who, c.params),
                               GoldenRequest{"POST", "https://developer.paytmmoney.com/accounts/v2/gettoken",
                                             {{"Content-Type", "application/json"}}, golden_body}))
        << c.params;
  }
}

TEST_F(PaytmTest, TokenReplyKeepsTheGivenTokensOrSaysWhy) {
  // An empty read_access_token is dropped rather than stored as an empty text, and members outside
  // the known token names, such as merchant, are not carried into the result.
  EXPECT_EQ(p.parse_login(acct, reply(200, {{"access_token", "a"}, {"public_access_token", "pub"},
                                            {"read_access_token", ""}, {"merchant", "x"}}), {}),
            (TextMap{{"access_token", "a"}, {"public_access_token", "pub"}}));
  EXPECT_EQ(p.parse_login(acct, reply(200, {{"access_token", "a"}, {"read_access_token", "rd"}}), {}),
            (TextMap{{"access_token", "a"}, {"read_access_token", "rd"}}));
  // The reason after the prefix is taken from message, then error, then the raw text, then the
  // HTTP status. Raw text is cut to 200 characters: the 6 of <html> plus 194 of the 300 x's. A 201
  // is refused even though it holds a token, while a 200 without one gets its own wording and
  // ignores the message.
  struct Case {
    std::optional<Response> resp;
    std::string want;
  } cases[] = {
      {std::nullopt, "Paytm Money login failed: no reply"},
      {reply(401, {{"message", "Invalid request token"}}), "Paytm Money login failed: Invalid request token"},
      {reply(401, {{"message", ""}, {"error", "bad token"}}), "Paytm Money login failed: bad token"},
      {raw(401, "<html>" + std::string(300, 'x')), "Paytm Money login failed: <html>" + std::string(194, 'x')},
      {raw(401, ""), "Paytm Money login failed: HTTP 401"},
      {reply(200, {{"message", "done"}}), "Paytm Money login failed: no access token"},
      {reply(201, {{"access_token", "a"}}), R"(Paytm Money login failed: {"access_token":"a"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal([&] { p.parse_login(acct, c.resp, {}); }), c.want);
}

TEST_F(PaytmTest, ReplyHelpersReadLooseShapes) {
  // A null pointer stands for an absent member and counts as 0, as a JSON null does, so callers
  // can pass the result of a lookup without testing it.
  EXPECT_EQ(reader::to_int(nullptr), 0);
  // Fractions are cut towards zero, so 12.9 gives 12 and -3.5 gives -3. Texts are trimmed and
  // parsed, and whatever cannot become a finite 64-bit number, such as NaN or 1e400, gives 0
  // instead of an exception.
  for (auto [v, want] : std::vector<std::pair<Json, std::int64_t>>{
           {12.9, 12}, {-3.5, -3}, {7, 7}, {"", 0}, {"abc", 0}, {" 40 ", 40}, {"NaN", 0}, {"1e400", 0}, {nullptr, 0}})
    EXPECT_EQ(reader::to_int(&v), want) << v;
  const Json rows = Json::array({{{"a", 1}}});
  // The list may sit under data or be the whole body. A data member that is a single object is not
  // wrapped into a list: it gives an empty one, so a caller that accepts an object has to read it
  // itself.
  EXPECT_EQ(paytm::_rows(reply(200, {{"data", rows}})), rows);
  EXPECT_EQ(paytm::_rows(reply(200, rows)), rows);
  for (const Response& r : {reply(200, {{"data", {{"a", 1}}}}), reply(200, Json::object()), raw(200, "<html>")})
    EXPECT_EQ(paytm::_rows(r), Json::array());
}

// ---------------------------------------------------------------- profile and funds

TEST_F(PaytmTest, ProfileAndFundsRequestsCarryTheToken) {
  EXPECT_TRUE(matches_golden(*p.profile(acct),
                             GoldenRequest{"GET", "https://developer.paytmmoney.com/accounts/v1/user/details",
                                           {{"Content-Type", "application/json"}, {"x-jwt-token", "jwt-1"},
                                            {"Accept-Type", "application/json"}},
                                           ""}));
  EXPECT_TRUE(matches_golden(p.margin(acct),
                             GoldenRequest{"GET", "https://developer.paytmmoney.com/accounts/v1/funds/summary?config=True",
                                           {{"Content-Type", "application/json"}, {"x-jwt-token", "jwt-1"}}, ""}));
  // Without today's session nothing is built.
  const std::string login_first = "Paytm Money: log in first (today's session is missing)";
  EXPECT_EQ(refusal([&] { p.profile(bare); }), login_first);
  EXPECT_EQ(refusal([&] { p.margin(bare); }), login_first);
  EXPECT_EQ(refusal([&] { p.order_book(bare); }), login_first);
  EXPECT_EQ(refusal([&] { p.positions(bare); }), login_first);
  EXPECT_EQ(refusal([&] { p.quote(bare, {row}); }), login_first);
  EXPECT_EQ(refusal([&] { p.place(bare, order, row); }), login_first);
  // No replies are scripted, because the session check must fire before the order book is asked
  // for. The empty sent list below confirms that the refusal did not come after a first request.
  test::ScriptedSend none;
  EXPECT_EQ(refusal([&] { run(p.fetch_cancel(bare, "1", order, row, none.send())); }), login_first);
  EXPECT_TRUE(none.sent.empty());
}

TEST_F(PaytmTest, ProfileReadsTheUserIdInCapitals) {
  // A numeric userId becomes text, and a missing kycName leaves the name empty without failing the
  // read. The id is the part that must be there.
  EXPECT_EQ(p.parse_profile(reply(200, {{"data", {{"userId", 12345}}}})), (TextMap{{"client_code", "12345"}, {"name", ""}}));
  EXPECT_EQ(p.parse_profile(reply(200, {{"data", {{"userId", "ab12"}, {"kycName", " Test User "}}}})),
            (TextMap{{"client_code", "AB12"}, {"name", "Test User"}}));
  const std::string why = "Paytm Money: could not read your profile: ";
  // The first row has a usable userId next to a 401, so the HTTP status outweighs the body. Where
  // neither message nor error is present the whole body becomes the reason, and an empty body
  // falls back to the status.
  for (auto [resp, want] : std::vector<std::pair<Response, std::string>>{
           {reply(401, {{"message", "Token expired"}, {"data", {{"userId", "AB"}}}}), why + "Token expired"},
           {reply(200, {{"data", {{"kycName", "X"}}}}), why + R"({"data":{"kycName":"X"}})"},
           {reply(200, {{"data", Json::array()}, {"message", "empty"}}), why + "empty"},
           {raw(200, ""), why + "HTTP 200"}})
    EXPECT_EQ(refusal([&] { p.parse_profile(resp); }), want);
}

TEST_F(PaytmTest, FundsReadTheTradeBalanceOfANonEmptySummary) {
  // A 201 is accepted here, unlike in the login reply.
  EXPECT_EQ(p.parse_margin(reply(201, {{"data", {{"funds_summary", {{"trade_balance", "1500.25"}}}}}})).available,
            Decimal("1500.25"));
  // A summary that has content but no trade_balance means the amount is unknown, so it reads as
  // nullopt and not as zero. An empty or absent summary is refused instead, as the loop below
  // shows.
  EXPECT_EQ(p.parse_margin(reply(200, {{"data", {{"funds_summary", {{"other", 1}}}}}})).available, std::nullopt);
  const std::string why = "Paytm Money: could not read funds: ";
  // Only the prefix is compared, since the rest of the message varies with the body. The array and
  // text forms of data check that a member of the wrong kind ends in the normal refusal.
  for (const Json& b : {Json{{"data", {{"funds_summary", Json::object()}}}}, Json{{"message", "m"}},
                        Json{{"message", "m"}, {"data", Json::array({1})}}, Json{{"message", "m"}, {"data", "text"}}})
    EXPECT_EQ(refusal([&] { p.parse_margin(reply(200, b)); }).substr(0, why.size()), why) << b;
}

// ---------------------------------------------------------------- orders

// The kinds of the members are those of the broker's own Java client,
// paytmmoney/javaPMClient 1.1.4: request/CommonOrderReqDto.java ("Long
// quantity", "Double price", "String offMktFlag") and request/OrderReqDto.java
// ("Double triggerPrice", "Integer serialNo", "Integer groupId"), which Spring's
// Jackson writes as JSON numbers, a Double always with its fraction (250.0);
// its pyPMClient passes ints and floats alike.
TEST_F(PaytmTest, OrderRequestsMatchTheirGoldenWireForm) {
  const Headers both = {{"Content-Type", "application/json"}, {"x-jwt-token", "jwt-1"}};
  // Shows the whole mapping at once: a sell becomes S, NFO becomes exchange NSE with segment D,
  // and NRML becomes M. The order's tag-1 has no place in the body, in line with make_tag
  // returning an empty text.
  EXPECT_TRUE(matches_golden(
      p.place(acct, order, row),
      GoldenRequest{"POST", paytm::PLACE, both,
                    R"({"txn_type":"S","exchange":"NSE","segment":"D","product":"M","security_id":"45001",)"
                    R"("quantity":75,"validity":"DAY","order_type":"LMT","price":250.0,"source":"W",)"
                    R"("off_mkt_flag":"false"})"}));
  // Quantity and price come from the arguments, 150 and 101.05, and not from the order's own 75
  // and 250. The group id given as the text " 9 " goes out as the number 9.
  EXPECT_TRUE(matches_golden(
      p.modify_request(acct, "2601", order, row, 150, Decimal("101.05"), Json(3), Json(" 9 ")),
      GoldenRequest{"POST", paytm::MODIFY, both,
                    R"({"source":"W","txn_type":"S","exchange":"NSE","segment":"D","product":"M",)"
                    R"("security_id":"45001","quantity":150,"validity":"DAY","order_type":"LMT","price":101.05,)"
                    R"("mkt_type":"NL","off_mkt_flag":"false","order_no":"2601","serial_no":3,)"
                    R"("group_id":9})"}));
  // Cancelling has no new quantity or price, so the order's own 75 and 250.0 are sent. A serial
  // number of 0 is a real value and must not be taken for a missing one.
  EXPECT_TRUE(matches_golden(
      p.cancel_request(acct, "2601", order, row, Json(0), Json("12")),
      // The token alone; the JSON body brings its own content type on the wire.
      GoldenRequest{"POST", paytm::CANCEL, {{"x-jwt-token", "jwt-1"}, {"Content-Type", "application/json"}},
                    R"({"source":"W","txn_type":"S","exchange":"NSE","segment":"D","product":"M",)"
                    R"("security_id":"45001","quantity":75,"validity":"DAY","order_type":"LMT","price":250.0,)"
                    R"("mkt_type":"NL","off_mkt_flag":"false","order_no":"2601","serial_no":0,"group_id":12})"}));

  // A serial number or group id that is no whole number is refused before
  // anything goes out; a price that is no number too.
  EXPECT_EQ(refusal([&] { p.modify_request(acct, "2601", order, row, 75, Decimal(1), Json(3), Json("G-9")); }),
            "Paytm Money: order 2601 has a group_id in today's order book that is no whole number (G-9)");
  EXPECT_EQ(refusal([&] { p.cancel_request(acct, "2601", order, row, Json::array(), Json(1)); }),
            "Paytm Money: order 2601 has a serial_no in today's order book that is no whole number ([])");
  // A copy is changed so that the shared order keeps its valid price. JSON has no way to write
  // NaN, so the price has to be stopped before the body is built.
  Order nan = order;
  nan.price = Decimal("NaN");
  EXPECT_EQ(refusal([&] { p.place(acct, nan, row); }), "Paytm Money: the price NaN is not a number");
}

// The client's Integer members take a book value only as the whole number it
// is: a fraction is no serial the book holds, so it is refused rather than cut.
TEST_F(PaytmTest, ABookSerialOrGroupGoesOnlyAsTheWholeNumberItIs) {
  struct Case {
    const char* book;  // the value as the book's JSON has it
    const char* want;  // the member's bytes on the wire, or the value as the refusal shows it
    bool sent;
  };
  // Value, not spelling, decides: 1e3 and 7.0 are whole and go out as 1000 and 7, while 1.5 and -1
  // are refused. Texts follow the same rule after trimming, and the refusal shows them without
  // their JSON quotes.
  const Case cases[] = {
      {"1.5", "1.5", false}, {R"("1.5")", "1.5", false}, {R"("x")", "x", false}, {"-1", "-1", false},
      {"1e3", "1000", true}, {"7.0", "7", true},         {"0", "0", true},       {R"(" 9 ")", "9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.book);
    const Json v = loads(c.book);
    // The other id is a valid constant in both lambdas, 4 here and 3 below, so a refusal can come
    // from nothing but the value under test. The pair also covers both positions and both request
    // builders.
    const auto serial = [&] { return p.modify_request(acct, "2601", order, row, 75, Decimal(1), v, Json(4)); };
    const auto group = [&] { return p.cancel_request(acct, "2601", order, row, Json(3), v); };
    if (c.sent) {
      // Comparing the dumped text checks the kind as well as the value: 7.0 or a quoted 9 would
      // fail here, though a looser comparison might let them pass.
      EXPECT_EQ((*serial().json)["serial_no"].dump(), c.want);
      EXPECT_EQ((*group().json)["group_id"].dump(), c.want);
    } else {
      const std::string tail = std::string(" in today's order book that is no whole number (") + c.want + ")";
      EXPECT_EQ(refusal([&] { serial(); }), "Paytm Money: order 2601 has a serial_no" + tail);
      EXPECT_EQ(refusal([&] { group(); }), "Paytm Money: order 2601 has a group_id" + tail);
    }
  }
}

TEST_F(PaytmTest, ProductExchangeAndSecurityIdFollowTheInstrument) {
  struct Case {
    Instrument inst;
    std::string product;
    std::string want;  // exchange:segment:product
  } cases[] = {
      {ce, "NRML", "NSE:D:M"},
      {ce, "MIS", "NSE:D:I"},
      {Instrument{"BFO", "SENSEX", "FUT", "2026-01-29"}, "NRML", "BSE:D:M"},
      {Instrument{"NSE", "RELIANCE", "EQ"}, "NRML", "NSE:E:C"},
      {Instrument{"BSE", "RELIANCE", "EQ"}, "MIS", "BSE:E:I"},
  };
  for (const Case& c : cases) {
    Order o = order;
    o.inst = c.inst;
    o.product = c.product;
    const Json b = *p.place(acct, o, row).json;
    EXPECT_EQ(b["exchange"].get<std::string>() + ":" + b["segment"].get<std::string>() + ":" +
                  b["product"].get<std::string>(),
              c.want);
  }
  // This call has three reasons to fail: the exchange, the empty row and the missing session. The
  // exchange message wins, which fixes that check as the first of them.
  Order mcx = order;
  mcx.inst = Instrument{"MCX", "GOLD", "FUT", "2026-02-05"};
  EXPECT_EQ(refusal([&] { p.place(bare, mcx, MasterRow{}); }), "Paytm Money: exchange MCX is not supported");
  // The third field is empty and the fourth supplies the id, so a master row filled in just one of
  // the two places can still be traded.
  EXPECT_EQ((*p.place(acct, order, MasterRow{ce.key(), "X", "", "885"}).json)["security_id"], "885");
  // The account is bare, so this also shows that the security id is checked before the session.
  // The message names the broker symbol; the next case has none and falls back to the instrument
  // key.
  EXPECT_EQ(refusal([&] { p.place(bare, order, MasterRow{ce.key(), "NIFTY X"}); }),
            "Paytm Money: no security_id for NIFTY X");
  EXPECT_EQ(refusal([&] { p.place(acct, order, MasterRow{ce.key()}); }), "Paytm Money: no security_id for " + ce.key());
}

TEST_F(PaytmTest, PlaceRepliesNeedSuccessAndAnOrderNumber) {
  const std::string no_id = "Paytm Money: the order was accepted without an order id";
  // The status is trimmed and compared without regard to case, and data may be a list or a single
  // object. An order_no of 0 counts as no number. A missing status is not success, and an HTTP 400
  // fails even with a success status and a number in the body.
  struct Case {
    Response resp;
    OrderAck want;
  } cases[] = {
      {reply(200, {{"status", " SUCCESS "}, {"data", Json::array({{{"order_no", 987}}})}}), {true, "987", "", false}},
      {reply(201, {{"status", "success"}, {"data", {{"order_no", "987"}}}}), {true, "987", "", false}},
      // Accepted without a number: the order may be live, so never a refusal.
      {reply(200, {{"status", "success"}, {"message", "Order placed"}, {"data", Json::array()}}),
       {false, std::nullopt, no_id, true}},
      {reply(200, {{"status", "success"}, {"data", {{"order_no", 0}}}}), {false, std::nullopt, no_id, true}},
      {reply(200, {{"status", "error"}, {"message", "RMS rejected"}}), {false, std::nullopt, "RMS rejected", false}},
      {reply(200, {{"data", {{"order_no", "987"}}}, {"message", "m"}}), {false, std::nullopt, "m", false}},
      {reply(400, {{"status", "success"}, {"data", {{"order_no", "987"}}}, {"error", "bad"}}),
       {false, std::nullopt, "bad", false}},
  };
  for (const Case& c : cases) EXPECT_EQ(p.parse_place(c.resp), c.want) << c.resp.text;

  // Through the contract's place: a server failure may have reached the exchange.
  test::ScriptedSend s{{raw(503, "busy"), reply(400, {{"message", "bad price"}})}};
  EXPECT_EQ(run(p.fetch_place(acct, order, row, s.send())), (OrderAck{false, std::nullopt, "busy", true}));
  EXPECT_EQ(run(p.fetch_place(acct, order, row, s.send())), (OrderAck{false, std::nullopt, "bad price", false}));
}

TEST_F(PaytmTest, ChangeRepliesReadTheFirstListedOrder) {
  // Looser than placing: a 201 with an empty object is accepted, since the order already has a
  // number and need not get one back. The number is read from a list alone, so data given as an
  // object still succeeds but yields no id.
  struct Case {
    Response resp;
    OrderAck want;
  } cases[] = {
      {reply(200, {{"status", "success"}, {"data", Json::array({{{"order_no", 55}}})}}), {true, "55", "", false}},
      {reply(200, {{"status", "success"}, {"data", {{"order_no", 55}}}}), {true, std::nullopt, "", false}},
      {reply(201, Json::object()), {true, std::nullopt, "", false}},
      {reply(200, {{"status", "failed"}, {"message", "not open"}}), {false, std::nullopt, "not open", false}},
      {reply(503, {{"status", "success"}}), {false, std::nullopt, R"({"status":"success"})", false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p.parse_modify(c.resp), c.want) << c.resp.text;
    EXPECT_EQ(p.parse_cancel(c.resp), c.want) << c.resp.text;
  }
  // The plain forms cannot work for this broker, because they have no way to read the book. They
  // refuse with the name of the coroutine to use instead, so a caller of the general interface
  // gets a reason and not a half-filled request.
  EXPECT_EQ(refusal([&] { p.modify(acct, "1", order, row, 75, Decimal(1)); }),
            "Paytm Money: changing an order needs its serial_no and group_id from the order book (use fetch_modify)");
  EXPECT_EQ(refusal([&] { p.cancel(acct, "1", order, row); }),
            "Paytm Money: cancelling an order needs its serial_no and group_id from the order book (use fetch_cancel)");
}

TEST_F(PaytmTest, ChangesSendTheSerialAndGroupOfTheFirstBookRow) {
  // The wanted number appears twice, once as a number and once as text, and both spellings match.
  // The first match must win, so 3 and 0 are sent and not 9 and 9; the group id of 0 also has to
  // pass as present.
  const Json book = {{"status", "success"},
                     {"data", Json::array({{{"order_no", 2600}, {"serial_no", 1}, {"group_id", 1}},
                                           {{"order_no", 2601}, {"serial_no", 3}, {"group_id", 0}},
                                           {{"order_no", "2601"}, {"serial_no", 9}, {"group_id", 9}}})}};
  test::ScriptedSend s{{reply(200, book), reply(200, {{"status", "success"}, {"data", Json::array({{{"order_no", "2601"}}})}})}};
  EXPECT_EQ(run(p.fetch_modify(acct, "2601", order, row, 75, Decimal("250.5"), s.send())),
            (OrderAck{true, "2601", "", false}));
  // Exactly two requests, the book read and then the change. This is an ASSERT because the lines
  // below index into the list.
  ASSERT_EQ(s.sent.size(), 2u);
  EXPECT_TRUE(matches_golden(s.sent[0], GoldenRequest{"GET", paytm::ORDER_BOOK, {{"x-jwt-token", "jwt-1"}}, ""}));
  EXPECT_EQ((*s.sent[1].json)["serial_no"], 3);
  EXPECT_EQ((*s.sent[1].json)["group_id"], 0);
  EXPECT_EQ((*s.sent[1].json)["price"], 250.5);
}

TEST_F(PaytmTest, AChangeWithoutAUsableBookRowSendsNothingFurther) {
  const std::string absent = "Paytm Money: order 2601 is not in today's order book";
  const std::string unread = "Paytm Money: could not read the order book: ";
  // In the first case a complete row follows one with a blank serial_no for the same order. The
  // search stops at the first match and does not move on, so the order counts as absent. The last
  // three cases keep a failed read apart from that: reporting an unread book as a missing order
  // would mislead the user.
  struct Case {
    Response book;
    std::string want;
  } cases[] = {
      {reply(200, {{"data", Json::array({{{"order_no", 2601}, {"serial_no", ""}, {"group_id", 4}},
                                         {{"order_no", 2601}, {"serial_no", 3}, {"group_id", 4}}})}}),
       absent},
      {reply(200, {{"data", Json::array({{{"order_no", "2601"}, {"serial_no", 3}, {"group_id", nullptr}}})}}), absent},
      {reply(200, {{"data", Json::array({{{"serial_no", 3}, {"group_id", 4}}, "2601"})}}), absent},
      {reply(200, {{"status", "success"}, {"data", Json::array()}}), absent},
      {reply(401, {{"message", "Invalid token"}}), unread + "Invalid token"},
      {reply(200, {{"status", "error"}, {"message", "Service down"}, {"data", Json::array()}}), unread + "Service down"},
      {raw(200, "<html>maintenance</html>"), unread + "<html>maintenance</html>"},
  };
  for (const Case& c : cases) {
    // One reply is scripted because a single request is expected; the count below catches a cancel
    // sent after the failed lookup.
    test::ScriptedSend s{{c.book}};
    EXPECT_EQ(refusal([&] { run(p.fetch_cancel(acct, "2601", order, row, s.send())); }), c.want) << c.book.text;
    EXPECT_EQ(s.sent.size(), 1u) << "no change after the book read";
  }
  // A change that cannot be built fails after the book read, with nothing further sent.
  Order mcx = order;
  mcx.inst = Instrument{"MCX", "GOLD", "FUT", "2026-02-05"};
  // Here the book row is complete, so the lookup succeeds and the refusal comes from building the
  // modify request for an exchange without a mapping.
  test::ScriptedSend s{{reply(200, {{"data", Json::array({{{"order_no", 2601}, {"serial_no", 1}, {"group_id", 1}}})}})}};
  EXPECT_EQ(refusal([&] { run(p.fetch_modify(acct, "2601", mcx, row, 75, Decimal(1), s.send())); }),
            "Paytm Money: exchange MCX is not supported");
  EXPECT_EQ(s.sent.size(), 1u);
}

// ---------------------------------------------------------------- order book and positions

TEST_F(PaytmTest, BookRowsReadIntoOrderStates) {
  // In row 101 display_status and status disagree, and display_status wins; in row 102 it is
  // empty, so status decides. Numbers arrive both as texts and as JSON numbers, the side may be in
  // lower case, and display_name is preferred to symbol.
  const Json rows = Json::array(
      {{{"order_no", 101}, {"display_status", " Partially Filled "}, {"status", "Rejected"}, {"quantity", "75"},
        {"traded_qty", 25}, {"avg_traded_price", "101.5"}, {"price", 0}, {"txn_type", "b"},
        {"display_name", "NIFTY 27 JAN 24500 CE"}, {"symbol", "NIFTY"}, {"security_id", 45001},
        {"reason_description", "ignored while open"}},
       {{"order_no", "102"}, {"display_status", ""}, {"status", "traded"}, {"avg_traded_price", 0}, {"symbol", "N2"},
        {"security_id", ""}},
       {{"order_no", "103"}, {"status", "EXPIRED"}, {"reason_description", "end of day"}, {"txn_type", "S"}},
       {{"order_no", "104"}, {"status", "Rejected"}},
       {{"order_no", "105"}, {"status", "queued"}},
       {{"order_no", "106"}, {"status", "pending"}}});
  const auto got = p.parse_order_book(reply(200, {{"status", "success"}, {"data", rows}}));
  ASSERT_EQ(got.size(), 6u);
  // The limit price of 0 stays a 0, whereas in the next row an average price of 0 becomes nullopt,
  // since nothing can have traded at that price. The reason text is left out because the order is
  // still open.
  EXPECT_EQ(got[0], (OrderState{"101", BrokerStatus::open, 75, 25, Decimal("101.5"), Decimal(0), Side::buy, "",
                                "NIFTY 27 JAN 24500 CE", "45001", "", "", ""}));
  EXPECT_EQ(got[1], (OrderState{"102", BrokerStatus::complete, 0, 0, std::nullopt, std::nullopt, std::nullopt, "", "N2"}))
      << "no side word: no side is guessed";
  EXPECT_EQ(got[2].status, BrokerStatus::cancelled);
  EXPECT_EQ(got[2].message, "end of day");
  EXPECT_EQ(got[3].status, BrokerStatus::rejected);
  EXPECT_EQ(got[3].message, "");
  // The broker's words do not line up with the enum: queued maps to BrokerStatus::pending, but the
  // broker's pending maps to BrokerStatus::open. Matching them by name would break the last row.
  EXPECT_EQ(got[4].status, BrokerStatus::pending);
  EXPECT_EQ(got[5].status, BrokerStatus::open);
}

TEST_F(PaytmTest, AFailureIsNeverReadAsAnEmptyBook) {
  // Shapes that truly mean nothing to list. A missing status is accepted here, so an empty object
  // or a bare list passes.
  for (const Response& empty : {reply(200, {{"status", "success"}, {"data", Json::array()}}),
                                reply(200, {{"data", nullptr}}), reply(200, Json::array()), reply(200, Json::object())}) {
    EXPECT_TRUE(p.parse_order_book(empty).empty()) << empty.text;
    EXPECT_TRUE(p.parse_positions(empty).empty()) << empty.text;
  }
  // A status that is present must say success; even an empty one fails, unlike a missing one. The
  // distinction matters because an empty result tells the caller that there are no orders or
  // positions, which a failed read cannot know.
  struct Case {
    Response resp;
    std::string why;
  } cases[] = {
      {reply(200, {{"status", "failure"}, {"message", "Something went wrong"}}), "Something went wrong"},
      {reply(200, {{"status", ""}, {"error", "no status"}}), "no status"},
      {raw(200, "<html>gateway</html>"), "<html>gateway</html>"},
      {raw(200, ""), "HTTP 200"},
      {reply(404, {{"message", "Not found"}}), "Not found"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal([&] { p.parse_order_book(c.resp); }), "Paytm Money: could not read the order book: " + c.why);
    EXPECT_EQ(refusal([&] { p.parse_positions(c.resp); }), "Paytm Money: could not read positions: " + c.why);
  }
}

TEST_F(PaytmTest, PositionsAverageOverEverythingBought) {
  // Net quantity is bought minus sold, and the average uses the total of the side held: 75 - 25 =
  // 50 at 750 / 75 = 10, and 0 - 50 = -50 at 500 / 50 = 10. A flat position has no average, nor
  // has one whose value is missing. The quotient 10 / 3 is kept unrounded. Segment d in lower case
  // is not recognised and leaves the exchange empty.
  struct Case {
    Json row;
    Position want;
  } cases[] = {
      {{{"tot_buy_qty", 75}, {"tot_sell_qty", 25}, {"tot_buy_val", 750}, {"exchange", "NSE"}, {"segment", "D"},
        {"display_name", "NIFTY FUT"}, {"product", "M"}, {"security_id", 35001}},
       {"NIFTY FUT", 50, Decimal(10), "M", "35001", std::nullopt, "NFO"}},
      {{{"tot_buy_qty", 0}, {"tot_sell_qty", "50"}, {"tot_sell_val", "500"}, {"exchange", "BSE"}, {"segment", "E"}},
       {"", -50, Decimal(10), "", std::nullopt, std::nullopt, "BSE"}},
      {{{"tot_buy_qty", 75}, {"tot_sell_qty", 75}, {"tot_buy_val", 750}, {"tot_sell_val", 800}, {"symbol", "S"}},
       {"S", 0, std::nullopt, "", std::nullopt, std::nullopt, ""}},
      {{{"tot_buy_qty", 10}, {"exchange", "NSE"}, {"segment", "d"}}, {"", 10, std::nullopt, "", std::nullopt, std::nullopt, ""}},
      {{{"tot_buy_qty", 3}, {"tot_buy_val", 10}}, {"", 3, Decimal(10) / Decimal(3), "", std::nullopt, std::nullopt, ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(p.parse_positions(reply(200, {{"data", Json::array({c.row})}}))[0], c.want) << c.row;
}

// Replies in the member kinds of the broker's own client: numbers for the
// serial number and group id, texts for the order number and security id.
TEST_F(PaytmTest, RepliesInThePublishedShapesRead) {
  const Response book = test::raw_reply(200, fixture("order_book.json"));
  const auto states = p.parse_order_book(book);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0], (OrderState{"240627000123", BrokerStatus::open, 50, 0, std::nullopt, Decimal("101.5"),
                                   Side::buy, "", "NIFTY 27 JUN 23000 CE", "43219"}));
  EXPECT_EQ(states[1].status, BrokerStatus::rejected);
  EXPECT_EQ(states[1].message, "RMS: margin exceeds");
  // Feeds the found row straight into cancel_request, as the change path does, to show that the
  // ids in the reply's own kinds are accepted by the request builder.
  const Json found = p._find_row(book, "240627000124");
  EXPECT_EQ(found["group_id"], 9);
  EXPECT_EQ((*p.cancel_request(acct, "240627000124", order, row, found["serial_no"], found["group_id"]).json)["group_id"],
            9);

  const auto held = p.parse_positions(test::raw_reply(200, fixture("positions.json")));
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0], (Position{"NIFTY 27 JUN 23000 CE", 50, Decimal("101.5"), "M", "43219", std::nullopt, "NFO"}));
}

// ---------------------------------------------------------------- prices

TEST_F(PaytmTest, PricesAreAskedForInOneRequest) {
  const Instrument fut{"NFO", "NIFTY", "FUT", "2026-01-27"};
  // Covers the id in both fields, in the fourth alone and in the third alone, together with a key
  // that has no instrument kind.
  const std::vector<MasterRow> rows = {row, MasterRow{fut.key(), "F", "", "123"}, MasterRow{"BSE|RELIANCE|EQ||", "R", "500325"},
                                       MasterRow{"MCX|GOLD", "G", "7"}};
  // Each entry is exchange, id and kind joined by colons. A key without a CE, PE or FUT part falls
  // back to EQUITY, and an empty key leaves the exchange blank; neither is refused at this point.
  EXPECT_EQ(Paytm::_pref(rows[3]), "MCX:7:EQUITY");
  EXPECT_EQ(Paytm::_pref(MasterRow{"", "", "9"}), ":9:EQUITY");
  // The entries are joined with commas into one parameter and percent-encoded, so a colon appears
  // as %3A and a comma as %2C. NFO becomes NSE, with OPTION or FUTURE taken from the instrument
  // key.
  EXPECT_TRUE(matches_golden(
      *p.quote(acct, rows),
      GoldenRequest{"GET",
                    paytm::QUOTE + "?mode=FULL&pref=NSE%3A45001%3AOPTION%2CNSE%3A123%3AFUTURE%2CBSE%3A500325%3AEQUITY"
                                   "%2CMCX%3A7%3AEQUITY",
                    {{"Content-Type", "application/json"}, {"x-jwt-token", "jwt-1"}}, ""}));
  // An empty list still produces a request, with an empty pref, so callers need not expect a
  // missing one here.
  EXPECT_TRUE(matches_golden(*p.quote(acct, {}), GoldenRequest{"GET", paytm::QUOTE + "?mode=FULL&pref=",
                                                               {{"Content-Type", "application/json"}, {"x-jwt-token", "jwt-1"}},
                                                               ""}));
}

TEST_F(PaytmTest, PricesReadTheBestLevelBySecurityId) {
  const MasterRow fut{"NFO|NIFTY|FUT|2026-01-27|", "F", "", "123"};
  // Has the same security id as row under another key. One reply row must then fill both entries,
  // which would fail if prices were assigned to the first match alone.
  const MasterRow twin{"NFO|NIFTY|CE|2026-01-27|24500x", "T", "45001"};
  const MasterRow missing{"NFO|X|FUT|2026-01-27|", "X", "999"};
  // A level priced at 0 means no offer and reads as nullopt, while a last price of 0 is kept as 0.
  // The id matches as number or text, the entry that is not an object is skipped, and an absent
  // depth side leaves that price empty.
  const Json data = Json::array(
      {{{"security_id", 45001}, {"last_price", 0}, {"depth", {{"buy", Json::array({{{"price", 101.5}}, {{"price", 101}}})},
                                                             {"sell", Json::array({{{"price", 0}}})}}}},
       {{"security_id", "123"}, {"last_price", "250.5"}, {"depth", {{"buy", Json::array()}}}},
       "not a row"});
  const auto got = p.parse_quote(reply(200, {{"data", data}}), {row, fut, twin, missing});
  // Three of the four requested rows: the one with id 999 has no reply row and is left out of the
  // map instead of getting an empty quote.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got.at(row.inst_key), (Quote{Decimal("101.5"), std::nullopt, Decimal(0), Decimal("0.05")}));
  EXPECT_EQ(got.at(fut.inst_key), (Quote{std::nullopt, std::nullopt, Decimal("250.5"), Decimal("0.05")}));
  EXPECT_EQ(got.at(twin.inst_key).bid, Decimal("101.5"));
  // A failed price request yields an empty map and no refusal, unlike the order book and
  // positions, so a caller cannot learn the reason from this result.
  EXPECT_TRUE(p.parse_quote(reply(401, {{"message", "Invalid token"}}), {row}).empty());
}

// ---------------------------------------------------------------- security master

TEST_F(PaytmTest, ExpiriesReadInSevenLayouts) {
  // The time part is dropped, month names match in any case, and extra spaces inside or around the
  // text do no harm. A two-digit year is read as 20xx, so 24 becomes 2024.
  for (std::string_view s : {"2024-06-27", "2024-06-27 15:30:00", "2024-06-27T00:00:00", "27-06-2024", "27-Jun-2024",
                             "27/06/2024", "27JUN2024", "27-Jun-24", "27 Jun 2024", " 27  JUN 2024 "})
    EXPECT_EQ(paytm::_iso_date(s), "2024-06-27") << s;
  // Both numbers could be a month, so this pins the reading as day first: 5 June and not 6 May.
  EXPECT_EQ(paytm::_iso_date("05/06/2024"), "2024-06-05");
  // Dates that fit a layout but not the calendar, such as 31 June or month 13, give an empty text,
  // as do digits without separators and a month name written in full.
  for (std::string_view s : {"", "  ", "20240627", "31-06-2024", "2024-13-01", "27-June-2024", "tomorrow"})
    EXPECT_EQ(paytm::_iso_date(s), "") << s;
}

TEST_F(PaytmTest, MasterRowsByKind) {
  const auto rows = p.parse_master(paytm::MASTER_URL, fixture("security_master.csv"));
  std::vector<std::string> keys;
  for (const MasterRow& r : rows) keys.push_back(r.inst_key);
  // The whole list is compared, so it checks three things at once: which rows are kept, that they
  // stay in file order, and how strikes are written, 23000 without a fraction but 22500.5 with it.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "NFO|NIFTY|CE|2024-06-27|23000", "NFO|NIFTY|PE|2024-06-27|22500.5",
                      "NFO|BANKNIFTY|CE|2024-06-26|50000", "NFO|RELIANCE|FUT|2024-06-27|", "BFO|SENSEX|PE|2024-06-28|77000",
                      "NSE|RELIANCE|EQ||", "BSE|TATAPOWER|EQ||", "NFO|FINNIFTY|CE|2024-06-25|23000"}));
  EXPECT_EQ(rows[0], (MasterRow{"NFO|NIFTY|CE|2024-06-27|23000", "NIFTY 27 JUN 23000 CE", "43219", "43219", 25,
                                Decimal("0.05"), 1800}));
  EXPECT_EQ(rows[3].broker_symbol, "RELIANCE JUN FUT");
  EXPECT_EQ(rows[3].tick, std::nullopt) << "a tick of 0.00 is none";
  EXPECT_EQ(rows[4].lot_size, 0) << "an empty lot size";
  EXPECT_EQ(rows[6].broker_symbol, "TATAPOWER") << "a BSE share passes whatever its series";
  EXPECT_EQ(rows[7].broker_symbol, "FINNIFTY 25 JUN 23000 CALL") << "the name stands in for an empty symbol";
}

TEST_F(PaytmTest, SharesOfNseNeedTheEqSeriesOnlyWhenTheFileHasSeries) {
  const std::string no_series = "exchange,instrument_type,security_id,name,symbol,lot_size\n"
                                "NSE,ES,2885,RELIANCE INDUSTRIES,RELIANCE,1\n";
  ASSERT_EQ(p.parse_master("", no_series).size(), 1u);
  // Once the column exists, an empty series is no longer excused: the blank and the be rows are
  // dropped, and eq passes in lower case. With no such column the share above was kept, because
  // there was nothing to judge it by.
  const std::string with_series = "exchange,instrument_type,security_id,name,symbol,series\n"
                                  "NSE,ES,2885,RELIANCE INDUSTRIES,RELIANCE,\n"
                                  "nse,es,2886,RELIANCE INDUSTRIES,RELIANCE,be\n"
                                  "NSE,ES,2887,RELIANCE INDUSTRIES,RELIANCE,eq\n";
  const auto rows = p.parse_master("", with_series);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].broker_token, "2887");
}

TEST_F(PaytmTest, MissingInstrumentsAreMadeFromTheAlertsExchangeToken) {
  // The last field is the exchange token that came with the alert. With an empty master it fills
  // both id fields of the new row, the label serves as the symbol, and the lot size of 75 is taken
  // from the alert.
  const Instrument alert{"NFO", "NIFTY", "CE", "2026-01-27", "24500", 75, "35001"};
  EXPECT_EQ(p.symbol_for(alert, Master{}), (MasterRow{alert.key(), alert.label(), "35001", "35001", 75}));
  // ce carries no exchange token, so there is nothing to build a row from and the lookup ends in a
  // refusal.
  EXPECT_EQ(refusal([&] { p.symbol_for(ce, Master{}); }), "NIFTY 2026-01-27 24500 CE is not in Paytm Money's symbol list today");
}

}  // namespace test_paytm
}  // namespace executor::brokers
