// The IIFL Capital driver without I/O: every request against its golden wire
// form, the readers against the broker's reply shapes and the broken ones
// they must survive, the contract files, and the order stream's description.
#include "executor/brokers/iifl/iifl.h"

#include <gtest/gtest.h>

#include <set>

#include "executor/brokers/kit/crypto.h"
#include "executor/brokers/registry.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/support.h"

namespace executor::brokers {
namespace test_iifl {

using test::GoldenRequest;
using test::matches_golden;
using test::refusal;
using iifl::_err;
using iifl::_expiry;
using iifl::_int_text;
using iifl::_ok;
using iifl::MASTER_URLS;

// The whole refusal text, compared word for word, so a change of wording in the driver has to be
// made here as well.
const std::string SESSION_MISSING = "IIFL Capital: log in first (today's session is missing)";
const std::string BASE = "https://api.iiflcapital.com/v1";
// The bearer value is the access_token stored in `acct`, so the two change together. Calls with a
// body add a content type and spell their headers out in the case.
const Headers AUTH = {{"Authorization", "Bearer sess-1"}};

std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/brokers/iifl/fixtures" / name);
}
// The status is set apart from the file's body, so a stored reply can be read under another HTTP
// code.
Response fixture_reply(const std::string& name, int status = 200) { return test::raw_reply(status, fixture(name)); }
const auto reply = test::json_reply;

// A token of the broker's shape: header, a payload of `claims`, signature.
std::string jwt(const std::string& payload) {
  // The payload is encoded as given and need not be JSON, which lets a test build a token that
  // decodes to plain text or to a list.
  return kit::b64url_encode(R"({"alg":"RS256"})") + "." + kit::b64url_encode(payload) + ".c2ln";
}

// Holds one driver with two accounts, with and without a session, and the contracts the cases
// share. Expected bodies below are written against these values (id 35001, lot 75, price 101.05),
// so changing one here breaks the golden texts.
class IiflTest : public ::testing::Test {
 protected:
  Iifl d;
  // The space and the slash in the api_key are there to show how the login address encodes them.
  Account acct{"I1", "iifl", "AB1234", {{"api_key", "app 1/x"}, {"api_secret", "sec"}, {"access_token", "sess-1"}}};
  // It has a key and a secret but no access_token, so a builder that needs today's session must
  // refuse it.
  Account no_session{"I1", "iifl", "AB1234", {{"api_key", "app"}, {"api_secret", "sec"}}};
  Instrument ce{"NFO", "NIFTY", "CE", "2025-03-27", "22500", 75};
  // The first field is the contract's key, exchange|underlying|kind|expiry|strike, and matches
  // `ce`. Quotes are returned under that key.
  MasterRow ce_row{"NFO|NIFTY|CE|2025-03-27|22500", "NIFTY25MAR22500CE", "35001", "35001", 75, Decimal("0.05"), 0};
  // Has no tick, so a quote for this row must take the default of 0.05.
  MasterRow bfo_row{"BFO|SENSEX|PE|2025-01-28|80000", "SENSEX2512880000PE", "833616", "833616", 20, std::nullopt, 0};

  // The default tag carries a dash and an underscore because the wire form drops them: "ab-12_cd"
  // is sent as "ab12cd".
  Order order(Side side = Side::buy, const char* price = "101.05", const std::string& product = "NRML",
              const std::string& tag = "ab-12_cd") const {
    return Order{"ref-1", ce, side, 75, Decimal(price), product, tag};
  }
  // Works on a copy, so `acct` keeps "sess-1" for the rest of the test.
  Account with_token(const std::string& token) const {
    Account a = acct;
    a.creds.set("access_token", token);
    return a;
  }
};

TEST_F(IiflTest, RegisteredAsARedirectBrokerWithAStream) {
  const BrokerDriver* found = DRIVERS.find("iifl");
  // The cast shows that the registered object is this driver class. It is an ASSERT because the
  // lines after it read through the pointer, which is null if the name is not registered.
  ASSERT_NE(dynamic_cast<const Iifl*>(found), nullptr);
  EXPECT_TRUE(found->has_stream);
  EXPECT_EQ(found->login_kind, "redirect");
  EXPECT_EQ(found->token_from_exchange, "{token}");
  EXPECT_EQ(d.master_urls(), (std::vector<std::string>{BASE + "/contractfiles/NSEFO.csv", BASE + "/contractfiles/BSEFO.csv"}));
}

// ---------------------------------------------------------------- requests

TEST_F(IiflTest, EveryRequestMatchesItsGoldenWireForm) {
  // Keys in mixed case and values with blanks around them: the driver has to find both and trim
  // them, giving "ab1234" + "code-9" + "sec" as the text that is hashed.
  const Json callback = {{"authCode", " code-9 "}, {"clientId", " ab1234 "}};
  struct Case {
    const char* what;
    Request req;
    GoldenRequest want;
  };
  // The requests are built while this table is filled, so a builder that throws ends the test
  // before any comparison. Modify sends its own arguments, 50 and 100, not the order's 75 and
  // 101.05, and sends them as text where place sends numbers. The quotes case asks for three rows
  // and sends two, as the cash row is dropped.
  const Case cases[] = {
      // The checksum covers the client id as received (trimmed, its case
      // kept), then the code, then the secret.
      {"session",
       *d.complete_login(acct, callback),
       {"POST", BASE + "/getusersession", {{"Content-Type", "application/json"}},
        R"({"checkSum":")" + kit::sha256_hex("ab1234code-9sec") + R"("})"}},
      {"profile", *d.profile(acct), {"GET", BASE + "/profile", AUTH, ""}},
      {"limits", d.margin(acct), {"GET", BASE + "/limits", AUTH, ""}},
      {"place",
       d.place(acct, order(Side::sell), ce_row),
       {"POST", BASE + "/orders", {{"Authorization", "Bearer sess-1"}, {"Content-Type", "application/json"}},
        R"([{"instrumentId":"35001","exchange":"NSEFO","transactionType":"SELL","quantity":75,)"
        R"("orderComplexity":"REGULAR","product":"NORMAL","orderType":"LIMIT","price":101.05,"slTriggerPrice":0,)"
        R"("slLegPrice":0,"targetLegPrice":0,"validity":"DAY","disclosedQuantity":0,"orderTag":"ab12cd"}])"}},
      {"modify",
       d.modify(acct, "25032700000123", order(), ce_row, 50, Decimal("100")),
       {"PUT", BASE + "/orders/25032700000123",
        {{"Authorization", "Bearer sess-1"}, {"content-type", "application/json"}},
        R"({"orderType":"LIMIT","quantity":"50","price":"100.0","validity":"DAY","slTriggerPrice":"0"})"}},
      // An id is one path segment, whatever it holds.
      {"cancel", d.cancel(acct, "a/b?c d", order(), ce_row), {"DELETE", BASE + "/orders/a%2Fb%3Fc%20d", AUTH, ""}},
      {"order book", d.order_book(acct), {"GET", BASE + "/orders", AUTH, ""}},
      {"positions", d.positions(acct), {"GET", BASE + "/positions", AUTH, ""}},
      {"quotes",
       *d.quote(acct, {ce_row, MasterRow{"NSE|INFY|EQ||", "INFY", "1594", "1594"}, bfo_row}),
       {"POST", BASE + "/marketdata/marketquotes",
        {{"Authorization", "Bearer sess-1"}, {"Content-Type", "application/json"}},
        R"([{"exchange":"NSEFO","instrumentId":"35001"},{"exchange":"BSEFO","instrumentId":"833616"}])"}},
  };
  for (const Case& c : cases) EXPECT_TRUE(matches_golden(c.req, c.want)) << c.what;
}

// Form encoding turns a blank into "+" and a slash into "%2F", so "app 1/x" becomes "app+1%2Fx".
TEST_F(IiflTest, LoginAddressIsFormEncodedWithTheStateOnlyWhenGiven) {
  EXPECT_EQ(d.login_url(acct, "https://127.0.0.1:8770/callback/iifl"),
            "https://markets.iiflcapital.com/?v=1&appkey=app+1%2Fx");
  // The second argument leaves no trace in the address, whatever it holds; the state is added as a
  // last parameter.
  EXPECT_EQ(d.login_url(acct, "ignored", "s 1/2"), "https://markets.iiflcapital.com/?v=1&appkey=app+1%2Fx&state=s+1%2F2");
  // An account without a key still gets an address, with an empty appkey, and no refusal.
  EXPECT_EQ(d.login_url(Account{}, "ignored"), "https://markets.iiflcapital.com/?v=1&appkey=");
}

TEST_F(IiflTest, BuildersRefuseInTheirOrderBeforeAnythingIsSent) {
  // This order goes out with an account that has no session and a row that has no id, so three
  // refusals are possible and the exchange must be the one reported.
  Order nse = order();
  nse.inst = Instrument("NSE", "INFY", "EQ");
  // One token is blank and the other empty, and neither counts as an instrument id.
  const MasterRow no_id{"NFO|NIFTY|CE|2025-03-27|22500", "", " ", ""};
  struct Case {
    const char* what;
    // Held as a function so that the throw happens inside refusal(), which turns it into text, and
    // not while the table is being filled.
    std::function<void()> call;
    std::string want;
  };
  const Case cases[] = {
      {"exchange first", [&] { d.place(no_session, nse, no_id); },
       "IIFL Capital: exchange NSE is not supported here (F&O only)"},
      {"then the id", [&] { d.place(no_session, order(), no_id); },
       "IIFL Capital: no instrument id for NFO|NIFTY|CE|2025-03-27|22500"},
      {"quote id", [&] { d.quote(no_session, {no_id}); },
       "IIFL Capital: no instrument id for NFO|NIFTY|CE|2025-03-27|22500"},
      {"place session", [&] { d.place(no_session, order(), ce_row); }, SESSION_MISSING},
      {"modify", [&] { d.modify(no_session, "1", order(), ce_row, 1, Decimal(1)); }, SESSION_MISSING},
      {"cancel", [&] { d.cancel(no_session, "1", order(), ce_row); }, SESSION_MISSING},
      {"profile", [&] { d.profile(no_session); }, SESSION_MISSING},
      {"limits", [&] { d.margin(no_session); }, SESSION_MISSING},
      {"book", [&] { d.order_book(no_session); }, SESSION_MISSING},
      {"positions", [&] { d.positions(no_session); }, SESSION_MISSING},
      {"quotes", [&] { d.quote(no_session, {ce_row}); }, SESSION_MISSING},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.call), c.want) << c.what;
  // Nothing to ask needs no session.
  EXPECT_EQ(d.quote(no_session, {MasterRow{"NSE|INFY|EQ||", "INFY", "1594", "1594"}}), std::nullopt);
}

TEST_F(IiflTest, PlaceBodyFollowsExchangeProductTagAndToken) {
  // The tag has 24 characters and is cut to its first 20, so "KLMN" is lost.
  Order bfo = order(Side::buy, "22500", "MIS", "abcdefghij0123456789KLMN");
  bfo.inst = Instrument("BFO", "SENSEX", "PE", "2025-01-28", "80000", 20);
  // One of the row's two tokens is empty, so the other is used and trimmed. The body is a list of
  // one order, and its item is copied out because the request is a temporary that ends with this
  // statement.
  const Json item = (*d.place(acct, bfo, MasterRow{"k", "s", "", " 833616 "}).json)[0];
  EXPECT_EQ(item["exchange"], "BSEFO");
  EXPECT_EQ(item["product"], "INTRADAY");
  EXPECT_EQ(item["transactionType"], "BUY");
  EXPECT_EQ(item["orderTag"], "abcdefghij0123456789");
  EXPECT_EQ(item["instrumentId"], "833616");
  // The price stays a JSON number for a whole amount such as 22500 too.
  EXPECT_TRUE(item["price"].is_number());
}

// ---------------------------------------------------------------- shared helpers

TEST_F(IiflTest, OkErrAndIntReadTheReplyLeniently) {
  // Success needs HTTP 200 exactly and an object whose status is the word "ok", trimmed and in any
  // case. A 201 fails, and so does "Not_ok", since the whole word is compared and not a part of
  // it.
  const std::pair<Response, bool> oks[] = {
      {reply(200, {{"status", " OK "}}), true},      {reply(201, {{"status", "Ok"}}), false},
      {reply(400, {{"status", "Ok"}}), false},       {reply(200, Json::array({{{"status", "Ok"}}})), false},
      {test::reply_text(200, "Ok"), false},          {reply(200, {{"status", nullptr}}), false},
      {reply(200, {{"status", "Not_ok"}}), false},
  };
  for (const auto& [r, want] : oks) EXPECT_EQ(_ok(r), want) << r.text;

  // The reason is looked for in steps: message, then emsg when message is empty, then the body
  // itself cut to 200 characters, and the HTTP code when there is no body. A message that is a
  // number is turned into text.
  const std::pair<Response, std::string> errs[] = {
      {reply(400, {{"message", ""}, {"emsg", "Invalid session"}}), "Invalid session"},
      {reply(400, {{"code", 7}}), R"({"code":7})"},
      {test::reply_text(502, std::string(300, 'x')), std::string(200, 'x')},
      {test::reply_text(502, ""), "HTTP 502"},
      {reply(200, {{"message", 42}}), "42"},
  };
  for (const auto& [r, want] : errs) EXPECT_EQ(_err(r), want) << r.text;

  // Fractions are cut towards zero, so 12.9 gives 12 and -3.7 gives -3. Text that is not a number
  // from end to end gives 0 and does not throw: "1,000" reads as 0, not 1 or 1000.
  const std::pair<std::string_view, std::int64_t> ints[] = {
      {" 42 ", 42}, {"12.9", 12}, {"-3.7", -3}, {"1e3", 1000}, {"75", 75}, {"75.9", 75},
      {"", 0},      {"null", 0}, {"1,000", 0}, {"12 units", 0}, {"nan", 0}, {"true", 0},
  };
  for (const auto& [v, want] : ints) EXPECT_EQ(_int_text(v), want) << v;
}

// ---------------------------------------------------------------- login, profile, funds

TEST_F(IiflTest, RedirectAndSecretAreCheckedInOrder) {
  const std::string unfinished = "IIFL Capital: the login did not finish (no authcode / clientid in the redirect)";
  // Has no secret either, so the first two cases show that an unfinished redirect is reported
  // before the missing secret.
  const Account bare{"I1", "iifl", "", {}};
  // In the second case the lower-case key holds blanks. It is not empty, so it is chosen over
  // authCode, and trimming then leaves nothing: the fallback does not look past blanks.
  const std::pair<Json, std::string> cases[] = {
      {{{"authcode", "c"}}, unfinished},
      {{{"authcode", "  "}, {"authCode", "c"}, {"clientid", "u"}}, unfinished},
      {{{"authCode", "c"}, {"clientId", "u"}}, "IIFL Capital: add your app secret first"},
  };
  for (const auto& [params, want] : cases) EXPECT_EQ(refusal([&] { d.complete_login(bare, params); }), want) << params;
  // The lower-case key wins; the mixed-case one fills in for an empty one.
  const Json mixed = {{"authcode", ""}, {"authCode", "c2"}, {"clientid", "AB1"}, {"clientId", "zz"}};
  // The code comes from the mixed-case key and the client id from the lower-case one, so the
  // hashed text is "AB1" + "c2" + "sec".
  EXPECT_EQ(d.complete_login(acct, mixed)->json, (Json{{"checkSum", kit::sha256_hex("AB1c2sec")}}));
}

TEST_F(IiflTest, SessionReplyGivesTheTokenOrTheBrokersReason) {
  const Json redirect = {{"authCode", "c"}, {"clientId", " ab123 "}};
  // The client id comes from the redirect, trimmed and put in capitals: " ab123 " is stored as
  // "AB123", not the account's own AB1234. The login checksum, by contrast, keeps the case it
  // received.
  EXPECT_EQ(d.parse_login(acct, fixture_reply("session.json"), redirect),
            (TextMap{{"access_token", loads(fixture("session.json"))["userSession"]}, {"client_id", "AB123"}}));
  // An absent response means that no reply came at all. A 401 is refused even though its body says
  // "Ok" and carries a session, so the HTTP code and the body must both agree.
  const std::pair<std::optional<Response>, std::string> cases[] = {
      {std::nullopt, "IIFL Capital login failed: no reply"},
      {reply(200, {{"status", "Ok"}, {"userSession", ""}}), "IIFL Capital login failed: no session"},
      {reply(401, {{"status", "Ok"}, {"message", "Invalid checksum"}, {"userSession", "s"}}),
       "IIFL Capital login failed: Invalid checksum"},
      {reply(200, {{"status", "Not_ok"}, {"emsg", "Invalid authcode"}}), "IIFL Capital login failed: Invalid authcode"},
      {test::reply_text(502, "<html>Bad gateway</html>"), "IIFL Capital login failed: <html>Bad gateway</html>"},
  };
  for (const auto& [resp, want] : cases) EXPECT_EQ(refusal([&] { d.parse_login(acct, resp, redirect); }), want);
}

TEST_F(IiflTest, ProfileAndFundsReadTheirResultOrFail) {
  EXPECT_EQ(d.parse_profile(fixture_reply("profile.json")), (TextMap{{"client_code", "AB1234"}, {"name", "Asha Trader"}}));
  // The body's status is not looked at.
  EXPECT_EQ(d.parse_profile(reply(200, {{"status", "Not_ok"}, {"result", {{"clientId", "x1"}}}})),
            (TextMap{{"client_code", "X1"}, {"name", ""}}));
  // The HTTP code does count here, unlike the status word in the body.
  EXPECT_EQ(refusal([&] { d.parse_profile(reply(500, {{"message", "down"}})); }),
            "IIFL Capital: could not read your profile: down");

  EXPECT_EQ(d.parse_margin(fixture_reply("limits.json")).available, Decimal("250000.50"));
  // A limit that is present but null means the amount is unknown, so the reading succeeds without
  // a figure and does not report zero.
  EXPECT_EQ(d.parse_margin(reply(200, {{"result", {{"tradingLimit", nullptr}}}})).available, std::nullopt);
  // A result without the tradingLimit key, or a list where an object is expected, is a failure and
  // not an unknown amount.
  for (const Json& result : {Json{{"cash", 1}}, Json::array({{{"tradingLimit", 1}}})})
    EXPECT_EQ(refusal([&] { d.parse_margin(reply(200, {{"message", "no limits"}, {"result", result}})); }),
              "IIFL Capital: could not read funds: no limits");
}

// ---------------------------------------------------------------- order replies

TEST_F(IiflTest, OrderRepliesBecomeAcknowledgements) {
  // The id is a JSON number here and must come out as the same digits in text, since the rest of
  // the driver handles ids as strings.
  const Json listed = {{"status", "ok"}, {"result", Json::array({{{"brokerOrderId", 25032700000123}}})}};
  // Place and modify have separate expectations because they differ on one point, an accepted
  // reply without an id. Cancel is held to the modify column.
  struct Case {
    const char* what;
    Response resp;
    OrderAck place, modify;
  };
  // The last flag tells an uncertain outcome from a refusal. Both have ok = false, but here the
  // flag is true, and a caller that treated it as a refusal could send the same order twice.
  const OrderAck no_id_lost{false, std::nullopt, "IIFL Capital: the order was accepted without an order id", true};
  const std::string refused =
      "'exchange' should be one of the following values: { 'NSEEQ', 'BSEEQ', 'NSEFO', 'BSEFO' }. (EC901)";
  // With 503 and status "Ok" the HTTP code decides, and the whole body becomes the reason because
  // it holds no message. An HTML page with code 200 is a refusal too.
  const Case cases[] = {
      {"published sample", fixture_reply("place.json"), {true, "25032700000123", "", false},
       {true, "25032700000123", "", false}},
      {"numeric id", reply(200, listed), {true, "25032700000123", "", false}, {true, "25032700000123", "", false}},
      {"object result", reply(200, {{"status", "Ok"}, {"result", {{"brokerOrderId", "9"}}}}), {true, "9", "", false},
       {true, "9", "", false}},
      // Accepted without an id: the order may be live, so it is looked for in
      // the book; a modify or cancel needs no id.
      {"no result", reply(200, {{"status", "Ok"}, {"message", "Success"}}), no_id_lost, {true, std::nullopt, "", false}},
      {"empty list", reply(200, {{"status", "Ok"}, {"result", Json::array()}}), no_id_lost,
       {true, std::nullopt, "", false}},
      // The refusal rides inside an accepted reply: its own message counts.
      {"refusal in the item", fixture_reply("place_refused.json"), {false, std::nullopt, refused, false},
       {false, std::nullopt, refused, false}},
      {"refused", reply(400, {{"status", "Not_ok"}, {"message", "Insufficient funds"}}),
       {false, std::nullopt, "Insufficient funds", false}, {false, std::nullopt, "Insufficient funds", false}},
      {"status ok with 503", reply(503, {{"status", "Ok"}}), {false, std::nullopt, R"({"status":"Ok"})", false},
       {false, std::nullopt, R"({"status":"Ok"})", false}},
      {"html", test::reply_text(200, "<html>maintenance</html>"), {false, std::nullopt, "<html>maintenance</html>", false},
       {false, std::nullopt, "<html>maintenance</html>", false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(d.parse_place(c.resp), c.place) << c.what;
    EXPECT_EQ(d.parse_modify(c.resp), c.modify) << c.what;
    EXPECT_EQ(d.parse_cancel(c.resp), c.modify) << c.what;
  }
}

// ---------------------------------------------------------------- book and positions

TEST_F(IiflTest, PublishedOrderBookIsABareListWithNumbersAsText) {
  const auto book = d.parse_order_book(fixture_reply("orders.json"));
  // An ASSERT, because the checks below index both rows.
  ASSERT_EQ(book.size(), 2u) << "the cash row is left out";
  // Compared as a whole, so the fields not set here, tag and message among them, must keep their
  // defaults.
  OrderState filled;
  filled.broker_order_id = "25032700000123";
  filled.status = BrokerStatus::complete;
  filled.qty = filled.filled_qty = 75;
  filled.avg_price = Decimal("101.25");
  filled.price = Decimal("101.50");
  filled.side = Side::buy;
  filled.symbol = "NIFTY25MAR22500CE";
  filled.exch_token = "35001";
  // The broker's segment name NSEFO is turned back into the exchange name the instruments use.
  filled.exch = "NFO";
  EXPECT_EQ(book[0], filled) << "\"NA\" is no tag";
  EXPECT_EQ(book[1].status, BrokerStatus::rejected);
  EXPECT_EQ(book[1].qty, 150);
  // An order that never traded has no average price, which is not the same as a price of zero.
  EXPECT_EQ(book[1].avg_price, std::nullopt);
  EXPECT_EQ(book[1].side, Side::sell);
  EXPECT_EQ(book[1].tag, "ent01");
  EXPECT_EQ(book[1].message, "RMS:Margin Exceeds");
}

TEST_F(IiflTest, BookRowsReadStatusSideSymbolAndReason) {
  // Starts from a row with little more than its ids and lays the given fields over it, so a case
  // shows what happens both to the field it sets and to those left out.
  auto row = [](Json over) {
    Json r = {{"exchange", "NSEFO"}, {"brokerOrderId", "1"}, {"instrumentId", " 35001 "}};
    r.update(over);
    return reply(200, {{"status", "Ok"}, {"result", Json::array({r})}});
  };
  // Status words are trimmed and read in any case. A word such as "AMO RECEIVED", an empty one or
  // a null becomes pending, so an unclear row is not taken for a finished order.
  const std::pair<Json, BrokerStatus> statuses[] = {
      {" trigger pending ", BrokerStatus::open}, {"Cancelled", BrokerStatus::cancelled}, {"OPEN", BrokerStatus::open},
      {"AMO RECEIVED", BrokerStatus::pending},   {"", BrokerStatus::pending},           {nullptr, BrokerStatus::pending},
  };
  for (const auto& [word, want] : statuses) EXPECT_EQ(d.parse_order_book(row({{"orderStatus", word}}))[0].status, want) << word;

  // The row has no trading symbol, so its trimmed instrument id serves as the symbol. The
  // rejection reason is left out because the order is open, and the missing filled quantity reads
  // as 0.
  const auto plain = d.parse_order_book(row({{"orderStatus", "OPEN"}, {"rejectionReason", "old"}, {"price", 0}}))[0];
  EXPECT_EQ(plain.symbol, "35001");
  EXPECT_EQ(plain.exch_token, "35001");
  EXPECT_EQ(plain.message, "");
  EXPECT_EQ(plain.price, Decimal(0));
  EXPECT_EQ(plain.filled_qty, 0);
  EXPECT_EQ(plain.side, std::nullopt) << "no side is guessed";
  EXPECT_EQ(d.parse_order_book(row({{"transactionType", "buy"}}))[0].side, Side::buy);
  // The exchange must match exactly. "nsefo" in lower case is left out like a cash row, and
  // leaving a row out raises no error.
  for (const char* other : {"nsefo", "NSEEQ", ""}) EXPECT_TRUE(d.parse_order_book(row({{"exchange", other}})).empty());
}

// A refusal or a reply without rows never reads as an empty book: the
// engine would take every working order for gone.
TEST_F(IiflTest, BookAndPositionsRefuseWhatIsNoListOfRows) {
  struct Case {
    Response resp;
    std::string why;
  };
  // `why` is the whole end of the message, so the cases that stop at "(HTTP 200)" expect no reason
  // after it. The quantity "7,500" must be refused here, although the lenient integer reader would
  // turn such text into 0 and hide a real order.
  const Case cases[] = {
      {reply(400, {{"status", "Not_ok"}, {"message", "Invalid request"}}), "(HTTP 400): Invalid request"},
      {reply(200, {{"status", "Ok"}, {"message", "Success"}}), "(HTTP 200): no list of rows"},
      {reply(200, {{"status", "Ok"}, {"result", {{"brokerOrderId", "1"}}}}), "(HTTP 200): no list of rows"},
      {reply(200, {{"status", nullptr}, {"result", Json::array()}}), "(HTTP 200)"},
      {test::reply_text(200, "<html>maintenance</html>"), "(HTTP 200)"},
      {reply(200, {{"status", "Ok"}, {"result", Json::array({{{"exchange", "NSEFO"}, {"quantity", "7,500"}}})}}),
       "(HTTP 200): \"quantity\" is not a whole number: 7,500"},
      {reply(200, {{"status", "Ok"}, {"result", Json::array({"row"})}}), "(HTTP 200): a row is not an object"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal([&] { d.parse_order_book(c.resp); }), "IIFL Capital: order book could not be read " + c.why)
        << c.resp.text;
    // The positions reader gets the same replies. Where the first row is an object, it is swapped
    // for a positions row whose bad number sits in a column that reader uses; the other replies go
    // through unchanged.
    Response positions = c.resp;
    // The order of these tests matters: the body may be no JSON, and result may be missing, an
    // object or an empty list, so each is settled before [0] is touched.
    if (positions.json && positions.json->contains("result") && (*positions.json)["result"].is_array() &&
        !(*positions.json)["result"].empty() && (*positions.json)["result"][0].is_object())
      (*positions.json)["result"][0] = {{"exchange", "NSEFO"}, {"overnightQuantity", "7,500"}};
    const std::string want = c.why.find("7,500") == std::string::npos
                                 ? c.why
                                 : "(HTTP 200): \"overnightQuantity\" is not a whole number: 7,500";
    EXPECT_EQ(refusal([&] { d.parse_positions(positions); }), "IIFL Capital: positions could not be read " + want);
  }
  // An accepted reply with an empty list is the one case here that does mean no orders.
  EXPECT_TRUE(d.parse_order_book(reply(200, {{"status", "OK"}, {"result", Json::array()}})).empty());
}

TEST_F(IiflTest, PositionsJoinTheCarriedQuantityOnceAtItsPrice) {
  // Sets the exchange on the row, as rows of other segments are left out and [0] would then have
  // nothing to read.
  auto pos = [&](Json r) {
    r["exchange"] = "NSEFO";
    return d.parse_positions(reply(200, {{"status", "Ok"}, {"result", Json::array({r})}}))[0];
  };
  struct Case {
    const char* what;
    Json row;
    std::int64_t net;
    std::optional<Decimal> avg;
  };
  // Bought more: 50 at 100 plus 2600 for 25 is 7600 over 75, or 101.33. Sold in part: the average
  // stays 100, as sales do not move the price of a long. Bought back: the net is 0, so there is no
  // average. Totals only: the net is the 75 bought and not 50 + 75 = 125, while the value is still
  // 5000 + 2600.
  const Case cases[] = {
      {"carried long bought more",
       {{"overnightQuantity", 50}, {"overnightPrice", 100}, {"dayBuyQuantity", 25}, {"dayBuyValue", 2600},
        {"buyQuantity", 75}},
       75, Decimal("101.3333333333333333333333333")},
      {"carried long sold in part",
       {{"overnightQuantity", 50}, {"overnightPrice", 100}, {"daySellQuantity", 20}, {"daySellValue", 2100},
        {"buyQuantity", 50}, {"sellQuantity", 20}},
       30, Decimal(100)},
      {"carried short bought back",
       {{"overnightQuantity", -50}, {"overnightPrice", 100}, {"dayBuyQuantity", 50}, {"dayBuyValue", 5100},
        {"sellQuantity", 50}},
       0, std::nullopt},
      {"day short", {{"daySellQuantity", "50"}, {"daySellValue", "5000"}}, -50, Decimal(100)},
      // Without the day's figures the totals stand alone; they already hold
      // the carried quantity.
      {"totals only", {{"overnightQuantity", 50}, {"overnightPrice", 100}, {"buyQuantity", 75}, {"dayBuyValue", 2600}},
       75, Decimal("101.3333333333333333333333333")},
  };
  for (const Case& c : cases) {
    const Position p = pos(c.row);
    EXPECT_EQ(p.net_qty, c.net) << c.what;
    EXPECT_EQ(p.avg_price, c.avg) << c.what;
  }

  const auto published = d.parse_positions(fixture_reply("positions.json"));
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0], (Position{"NIFTY25MAR22500CE", 75, Decimal("101.3333333333333333333333333"), "NORMAL",
                                    "35001", std::nullopt, "NFO"}));
  // This row comes out with its instrument id as the symbol, and a short position keeps its
  // negative sign while the average stays positive.
  EXPECT_EQ(published[1], (Position{"833616", -40, Decimal("202.5"), "INTRADAY", "833616", std::nullopt, "BFO"}));
}

// ---------------------------------------------------------------- quotes

TEST_F(IiflTest, QuotesMatchRowsByIdWithFallBacks) {
  const auto quotes = d.parse_quote(fixture_reply("quotes.json"), {ce_row, bfo_row});
  ASSERT_EQ(quotes.size(), 2u);
  // The values are bid, ask, last price and tick, in that order.
  EXPECT_EQ(quotes.at(ce_row.inst_key), (Quote{Decimal("101.15"), Decimal("101.25"), Decimal("101.20"), Decimal("0.05")}));
  // A "0" bid falls to the depth; a row without a tick gets 0.05.
  EXPECT_EQ(quotes.at(bfo_row.inst_key), (Quote{Decimal("202.30"), Decimal("202.60"), Decimal("202.35"), Decimal("0.05")}));

  // Puts `row` in as the result just as it is, so a case can pass a single object or a list.
  auto one = [&](Json row, std::vector<MasterRow> syms) {
    return d.parse_quote(reply(200, {{"status", "Ok"}, {"result", row}}), syms);
  };
  // A tick other than 0.05 shows that the quote's tick comes from the master row and not from the
  // default.
  MasterRow tenth = ce_row;
  tenth.tick = Decimal("0.10");
  struct Case {
    const char* what;
    Json row;
    std::vector<MasterRow> syms;
    // No value means that the symbol must be missing from the answer altogether, not present with
    // empty prices.
    std::optional<Quote> want;
  };
  // A reply with a strange id is taken when one symbol was asked for, since it can belong to no
  // other. With two asked it could be either, so it is dropped. For the last price, a numeric 0
  // falls through to lastTradedPrice while the text "0" is kept as a price of zero. A depth that
  // is not a list is passed over.
  const Case cases[] = {
      {"single object, other id, one asked", {{"instrumentId", 1}, {"bidPrice", 0}, {"bestBidPrice", 101.5}},
       {tenth}, Quote{Decimal("101.5"), std::nullopt, std::nullopt, Decimal("0.10")}},
      {"other id, two asked", Json::array({{{"instrumentId", 1}, {"ltp", 5}}}), {ce_row, bfo_row}, std::nullopt},
      {"depth", {{"instrumentId", "35001"}, {"depth", {{"buy", {{{"price", 101.4}}}}}}}, {ce_row},
       Quote{Decimal("101.4"), std::nullopt, std::nullopt}},
      {"text zero last price stays", {{"ltp", "0"}, {"bidPrice", 100}}, {ce_row}, Quote{Decimal(100), std::nullopt, Decimal(0)}},
      {"zero last price falls through", {{"ltp", 0}, {"lastTradedPrice", 99}}, {ce_row},
       Quote{std::nullopt, std::nullopt, Decimal(99)}},
      {"nothing priced", {{"ltp", 0}, {"depth", {{"buy", "x"}}}}, {ce_row}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = one(c.row, c.syms);
    if (!c.want) {
      EXPECT_TRUE(got.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got.begin()->second, *c.want) << c.what;
  }
  // Refused quotes give an empty map and no error, unlike the order book and positions, so a
  // caller sees a missing price and has to deal with it.
  for (const Response& refused : {reply(200, {{"status", "error"}, {"result", {{"ltp", 1}}}}),
                                  reply(401, {{"status", "Ok"}, {"result", {{"ltp", 1}}}}),
                                  reply(200, {{"status", "Ok"}, {"result", "x"}})})
    EXPECT_TRUE(d.parse_quote(refused, {ce_row}).empty()) << refused.text;
}

// ---------------------------------------------------------------- contract files

TEST_F(IiflTest, ContractFilesAreReadByColumnName) {
  std::vector<MasterRow> rows = d.parse_master(MASTER_URLS[0], fixture("NSEFO.csv"));
  // The last row has no trading symbol, so its id 35003 takes that place, and no tick, which stays
  // unset here. Its strike keeps the fraction in the key, 22550.5.
  const std::vector<MasterRow> want = {
      {"NFO|NIFTY|CE|2025-03-27|22500", "NIFTY25MAR22500CE", "35001", "35001", 75, Decimal("0.05"), 0},
      {"NFO|NIFTY|PE|2025-03-27|22500", "NIFTY25MAR22500PE", "35002", "35002", 75, Decimal("0.05"), 0},
      {"NFO|BANKNIFTY|FUT|2025-03-27|", "BANKNIFTY25MARFUT", "35010", "35010", 30, Decimal("0.10"), 0},
      {"NFO|NIFTY|CE|2025-03-27|22550.5", "35003", "35003", "35003", 75, std::nullopt, 0},
  };
  EXPECT_EQ(rows, want);

  // Each row is placed by its own exchange; the later row of a key wins.
  Master master;
  // Both files go into one master in the order of the list, and that order decides which row
  // survives when a key comes up twice.
  for (const std::string& url : MASTER_URLS)
    for (const MasterRow& r : d.parse_master(url, fixture(url.ends_with("NSEFO.csv") ? "NSEFO.csv" : "BSEFO.csv")))
      master.put(r);
  EXPECT_EQ(master.size(), 6u);
  // The first file gives this contract a lot of 75, as checked above, so 50 shows that the row
  // read later replaced it.
  EXPECT_EQ(master.find("NFO|NIFTY|CE|2025-03-27|22500")->lot_size, 50);
  EXPECT_EQ(master.find("BFO|SENSEX|FUT|2025-01-28|"),
            (MasterRow{"BFO|SENSEX|FUT|2025-01-28|", "SENSEX25JANFUT", "833700", "833700", 20, std::nullopt, 0}));

  // A row with more fields than the header is an error and not something to trim, since its values
  // could sit under the wrong columns. An empty file simply gives no rows.
  EXPECT_THROW(d.parse_master("", "Exchange,Instrument ID\nNSEFO,1,extra\n"), std::exception);
  EXPECT_TRUE(d.parse_master("", "").empty());
}

TEST_F(IiflTest, ExpiriesReadFourLayoutsOnly) {
  // The month is read in any case, the day may have one digit, and a time after the date is
  // dropped. A slashed date, a two-digit year or a day that does not exist, such as 31 February,
  // gives empty text and does not throw.
  const std::pair<const char*, const char*> cases[] = {
      {"27-Mar-2025 14:30", "2025-03-27"}, {" 27-MAR-2025 ", "2025-03-27"}, {"2025-03-27", "2025-03-27"},
      {"27-Mar-2025 14:30:00", "2025-03-27"}, {"7-mar-2025", "2025-03-07"}, {"27/03/2025", ""},
      {"27-Mar-25", ""}, {"", ""}, {"31-Feb-2025", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(_expiry(in), want) << in;
}

TEST_F(IiflTest, LookupKeepsToFuturesAndOptionsAndFallsBackToTheAlertsToken) {
  const Master master{ce_row};
  EXPECT_EQ(d.symbol_for(ce, master), ce_row);
  // The second instrument is on a supported exchange but is of kind EQ, so both the exchange and
  // the kind are checked.
  for (const Instrument& other : {Instrument("NSE", "INFY", "EQ"), Instrument("NFO", "NIFTY", "EQ", "2025-03-27")})
    EXPECT_EQ(refusal([&] { d.symbol_for(other, master); }),
              "IIFL Capital: " + other.label() + " is not supported here (F&O on NFO / BFO only)");
  // The last field is a token that came with the alert. With an empty master it becomes both
  // tokens of the row returned.
  const Instrument by_token{"NFO", "NIFTY", "PE", "2025-03-27", "22500", 75, "35003"};
  const MasterRow row = d.symbol_for(by_token, Master{});
  EXPECT_EQ(row.broker_token, "35003");
  EXPECT_EQ(row.exch_token, "35003");
  // The same contract without a token: with nothing to fall back on, the lookup must refuse and
  // not return a row without an id.
  const Instrument missing{"NFO", "NIFTY", "PE", "2025-03-27", "22500", 75};
  EXPECT_EQ(refusal([&] { d.symbol_for(missing, master); }),
            missing.label() + " is not in IIFL Capital's symbol list today");
}

// ---------------------------------------------------------------- order stream

TEST_F(IiflTest, StreamSpecNamesTheLoginOnTheBridge) {
  // "{"preferred_username":"AB1234"}" needs two "=" of padding in base64.
  const std::string token = jwt(R"({"preferred_username":"AB1234"})");
  // The token has blanks around it, and the checks below expect it trimmed wherever it appears, in
  // the secrets and in the password.
  const auto spec = d.stream_spec(with_token("  " + token + " "));
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->url, "mqtts://bridge.iiflcapital.com:8883");
  EXPECT_EQ(spec->protocol, "mqtt");
  EXPECT_EQ(spec->secrets, std::vector<std::string>{token});
  // A copy, so that the client id can be checked by its shape and then taken out before the rest
  // is compared exactly.
  Json mqtt = *spec->mqtt;
  const std::string id = mqtt["client_id"];
  // The prefix is 7 characters long and 12 lower-case hex digits follow, which makes 19. The
  // search starts at 7 to pass over the prefix.
  EXPECT_TRUE(id.starts_with("zvexec-") && id.size() == 19 &&
              id.find_first_not_of("0123456789abcdef", 7) == std::string::npos)
      << id;
  mqtt.erase("client_id");
  EXPECT_EQ(mqtt, (Json{{"username", "AB1234"},
                        {"password", "OPENID~~" + token + "~"},
                        {"keepalive", 20},
                        {"topics", {"prod/updates/order/v1/AB1234", "prod/updates/trade/v1/AB1234"}}}));
  EXPECT_NE(d.stream_spec(with_token(token))->mqtt->at("client_id"), id)
      << "every attempt draws its own client id";
}

TEST_F(IiflTest, TokensWithoutAUserNameGiveNoStream) {
  const std::string masked = loads(fixture("session.json"))["userSession"];
  // The ways a user name can be missing: no token, no dots to split on, a middle part that does
  // not decode, a payload that is not JSON, and a claim that is absent, null or blank. Each gives
  // no stream and no error.
  for (const std::string& token :
       {std::string(), std::string("opaque-session"), masked, std::string("a.!!!.c"), jwt("not json"),
        jwt(R"({"sub":"x"})"), jwt(R"({"preferred_username":null})"), jwt(R"({"preferred_username":"  "})")})
    EXPECT_EQ(d.stream_spec(with_token(token)), std::nullopt) << token;
  // A payload that is JSON but no map is a broken session: the attempt fails.
  EXPECT_THROW(d.stream_spec(with_token(jwt(R"(["AB1234"])"))), BrokerError);
}

TEST_F(IiflTest, OrderAndTradeTopicsAreOrderEvents) {
  // The payload passed in is empty, so the kind of event is decided by the topic alone. An
  // unknown, empty or absent topic counts as a heartbeat and does not raise an error.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"prod/updates/order/v1/AB1234", "order"}, {"prod/updates/trade/v1/AB1234", "order"},
      {"prod/marketfeed/mw/v1/nsefo/35001", "heartbeat"}, {"", "heartbeat"}, {std::nullopt, "heartbeat"},
  };
  for (const auto& [topic, want] : cases)
    EXPECT_EQ(d.stream_event(std::vector<std::uint8_t>{}, topic), want) << topic.value_or("<none>");
}

}  // namespace test_iifl
}  // namespace executor::brokers
