// The Samco driver without I/O: how a reply is judged (success word, reason,
// "nothing to list"), the key login and its session, requests against their
// golden wire form, readers against Samco's published replies and broken
// ones, and the scrip master.
#include "executor/brokers/samco/samco.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "executor/core/json_reader.h"
#include "executor/core/util.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/support.h"

namespace executor::brokers {
namespace test_samco {

using test::GoldenRequest;
using test::matches_golden;
using test::refusal;

Response reply(int status, const Json& j) { return test::json_reply(status, j); }
Response raw(int status, const std::string& text) { return test::raw_reply(status, text); }

Response published(const std::string& name, int status = 200) {
  return raw(status, test::read_file(test::source_dir() / "tests/brokers/samco/fixtures" / name));
}

// The members describe one trade and have to stay in step: row is keyed by ce.key(), its lot of 25
// matches the instrument, and the order of 75 is three lots. The driver builds requests and parses
// replies without sending; only its fetch calls need a send function and the io_context.
class SamcoTest : public ::testing::Test {
 protected:
  Samco s;
  boost::asio::io_context io;
  // The blanks around the token are deliberate: the expected headers hold "sess-1", so each golden
  // request that uses them also checks the trimming.
  Account acct{"M1", "samco", "dv999", {{"api_key", "k"}, {"api_secret", "s"}, {"access_token", " sess-1 "}}};
  Instrument ce{"NFO", "NIFTY", "CE", "2024-06-27", "23000", 25};
  MasterRow row{ce.key(), "NIFTY24JUN23000CE", "35001", "35001", 25, Decimal("0.05"), 0};
  Order order{"r", ce, Side::sell, 75, Decimal("101.50"), "MIS", "tag-1"};
  const Headers auth{
      {"x-session-token", "sess-1"}, {"Content-Type", "application/json"}, {"Accept", "application/json"}};

  template <typename T>
  T run(awaitable<T> op) {
    return test::run(io, std::move(op));
  }
};

// ---------------------------------------------------------------- judging replies

TEST_F(SamcoTest, SuccessNeedsTheWordAndA200Or201) {
  // Case and outer blanks of the word are ignored, but the word and the HTTP status must both fit:
  // 202 fails even with "Success", and so does a bare text body that is not a JSON object.
  EXPECT_TRUE(samco::_ok(reply(200, {{"status", " SUCCESS "}})));
  EXPECT_TRUE(samco::_ok(reply(201, {{"status", "Success"}})));
  EXPECT_FALSE(samco::_ok(reply(202, {{"status", "Success"}})));
  EXPECT_FALSE(samco::_ok(reply(200, {{"statusMessage", "done"}})));
  EXPECT_FALSE(samco::_ok(raw(200, "Success")));

  // The order of preference for a reason: the message with the code in brackets, then the code
  // alone, then the body text cut to 200 characters, then the HTTP status. An errorCode of 0 is no
  // code, so "Bad request" stands without brackets.
  struct Case {
    Response resp;
    std::string want;
  } cases[] = {
      {reply(400, {{"statusMessage", "Invalid quantity"}, {"errorCode", "ORD_01"}}), "Invalid quantity (ORD_01)"},
      {reply(400, {{"errorCode", "ORD_01"}}), "ORD_01"},
      {reply(400, {{"message", "Bad request"}, {"errorCode", 0}}), "Bad request"},
      {raw(502, std::string(250, 'y')), std::string(200, 'y')},
      {raw(502, ""), "HTTP 502"},
  };
  for (const Case& c : cases) EXPECT_EQ(samco::_err(c.resp), c.want);
  // Fractions are cut towards zero, so -3.7 gives -3 and not -4, and text that is no number gives
  // 0.
  for (auto [v, want] :
       std::vector<std::pair<Json, std::int64_t>>{{"12.9", 12}, {-3.7, -3}, {"", 0}, {"x", 0}, {nullptr, 0}})
    EXPECT_EQ(reader::to_int(&v), want) << v;
  // A null pointer stands for an absent field, unlike the JSON null in the list above; both give
  // 0.
  EXPECT_EQ(reader::to_int(nullptr), 0);
}

TEST_F(SamcoTest, NothingToListOnlyWhenTheMessageNamesAnEmptyResult) {
  // An empty result may be reported as a failure, so the wording decides. Talk of a user, session,
  // key or login overrules "no data" or "not found": "No data: invalid session token" must stay an
  // error, or a lost session would look like an account without orders.
  struct Case {
    std::string message;
    bool empty;
  } cases[] = {
      {"NO ORDERS FOUND", true},
      {"No Records", true},
      {"no data available", true},
      {"No position found for the user", true},
      {"Order details not found", true},
      {"User not found", false},
      {"Session not found", false},
      {"No data: invalid session token", false},
      {"Login required: no order book", false},
      {"API key not found", false},
      {"Request failed", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(samco::_empty(reply(400, {{"status", "Failure"}, {"statusMessage", c.message}})), c.empty) << c.message;
  // A 200 reply with similar words under message, and no status word, does not count as empty.
  EXPECT_FALSE(samco::_empty(reply(200, {{"message", "no orders"}})));
}

// ---------------------------------------------------------------- login, profile, funds

TEST_F(SamcoTest, LoginExchangesTheTrimmedKeysForTheSession) {
  EXPECT_TRUE(
      matches_golden(*s.complete_login(Account{"M1", "samco", "", {{"api_key", " k-1 "}, {"api_secret", "s-1 "}}}, {}),
                     GoldenRequest{"POST",
                                   "https://tradeapi.samco.in/session/token",
                                   {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                                   R"({"apiKey":"k-1","apiSecret":"s-1"})"}));
  // A secret of blanks only is missing once trimmed, so the login is refused before a request is
  // built.
  EXPECT_EQ(refusal([&] {
              s.complete_login(Account{"M1", "samco", "", {{"api_key", "k"}, {"api_secret", "   "}}}, {});
            }),
            "Samco: add your API key and API secret first");

  EXPECT_EQ(s.parse_login(acct, published("login.json"), {}),
            (TextMap{{"access_token", "cbae6e8c95b41db8ca145007c6f2885e"},
                     {"client_code", "CLIENT_ID"},
                     {"account_name", "client_name"}}));
  // A numeric token is turned into text, and an empty accountID is left out of the result, so no
  // blank client code is passed on.
  EXPECT_EQ(s.parse_login(acct, reply(200, {{"status", "success"}, {"sessionToken", 12345}, {"accountID", ""}}), {}),
            (TextMap{{"access_token", "12345"}}));
  // A success word without a token is still a failed login, and a failure word wins even when a
  // token comes with it. A body that is not JSON is quoted as the reason.
  struct Case {
    std::optional<Response> resp;
    std::string want;
  } cases[] = {
      {std::nullopt, "Samco login failed: no reply"},
      {reply(200, {{"status", "Success"}, {"sessionToken", ""}}), "Samco login failed: no session token"},
      {reply(200, {{"status", "Failure"}, {"statusMessage", "Invalid API key"}, {"sessionToken", "x"}}),
       "Samco login failed: Invalid API key"},
      {raw(401, "<html>denied</html>"), "Samco login failed: <html>denied</html>"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal([&] { s.parse_login(acct, c.resp, {}); }), c.want);
}

// The funds call only proves that the session works; its reply does not supply the names. They
// come from what the login saved in the credentials, with the code in upper case.
TEST_F(SamcoTest, ProfileIsTheFundsCallAndNamesTheSessionsClient) {
  test::ScriptedSend net{{published("limits.json")}};
  Account a = acct;
  a.creds.set("client_code", "ab12");
  a.creds.set("account_name", "A Trader");
  EXPECT_EQ(run(s.fetch_profile(a, net.send())), (TextMap{{"client_code", "AB12"}, {"name", "A Trader"}}));
  ASSERT_EQ(net.sent.size(), 1u);
  EXPECT_TRUE(matches_golden(net.sent[0], GoldenRequest{"GET", "https://tradeapi.samco.in/limit/getLimits", auth, ""}));

  net.script({published("limits.json")});
  // Without a saved client_code the account's own "dv999" is used, and a missing name becomes an
  // empty text, not an error.
  EXPECT_EQ(run(s.fetch_profile(acct, net.send())), (TextMap{{"client_code", "DV999"}, {"name", ""}}));
  net.script({reply(401, {{"status", "Failure"}, {"statusMessage", "Session Expired"}})});
  EXPECT_EQ(refusal([&] { run(s.fetch_profile(acct, net.send())); }),
            "Samco: could not read your account: Session Expired");
  // No reply is scripted here: the missing token must stop the call before anything is sent, which
  // the empty sent list confirms.
  net.script({});
  EXPECT_EQ(refusal([&] {
              run(s.fetch_profile(Account{"M1", "samco"}, net.send()));
            }),
            "Samco: log in first (today's session is missing)");
  EXPECT_TRUE(net.sent.empty());

  EXPECT_EQ(s.parse_margin(published("limits.json")),
            (Funds{Decimal("50000000000"), Decimal("0"), Decimal("50000000000")}));
  // Figures the reply lacks stay without a value instead of becoming 0, so an unknown amount
  // cannot be taken for a real zero.
  EXPECT_EQ(s.parse_margin(reply(200, {{"status", "Success"}, {"equityLimit", {{"netAvailableMargin", "1.5"}}}})),
            (Funds{Decimal("1.5"), std::nullopt, std::nullopt}));
  // An equityLimit of the wrong shape is refused even with a success word. There is no message to
  // quote, so the reason is the whole reply.
  EXPECT_EQ(refusal([&] {
              s.parse_margin(reply(200, {{"status", "Success"}, {"equityLimit", Json::array()}}));
            }),
            R"(Samco: could not read funds: {"status":"Success","equityLimit":[]})");
}

// ---------------------------------------------------------------- orders

TEST_F(SamcoTest, OrderRequestsSendTextsAndKeepTheIdInOneSegment) {
  // Quantity and price are sent as texts, and the price loses its trailing zero: 101.50 becomes
  // "101.5". The order's tag-1 appears nowhere in the body.
  EXPECT_TRUE(matches_golden(
      s.place(acct, order, row),
      GoldenRequest{"POST", "https://tradeapi.samco.in/order/placeOrder", auth,
                    R"({"symbolName":"NIFTY24JUN23000CE","exchange":"NFO","transactionType":"SELL","orderType":"L",)"
                    R"("quantity":"75","price":"101.5","orderValidity":"DAY","productType":"MIS",)"
                    R"("afterMarketOrderFlag":"NO"})"}));
  Order carry = order;
  // The product depends on the instrument too: NRML stays for the NFO option but becomes CNC for
  // the NSE share.
  carry.product = "NRML";
  EXPECT_EQ(Samco::_product(carry), "NRML");
  carry.inst = Instrument{"NSE", "RELIANCE", "EQ"};
  EXPECT_EQ(Samco::_product(carry), "CNC");

  EXPECT_TRUE(
      matches_golden(s.modify(acct, "200616000000350", order, row, 150, Decimal("100")),
                     GoldenRequest{"PUT", "https://tradeapi.samco.in/order/modifyOrder/200616000000350", auth,
                                   R"({"orderType":"L","quantity":"150","price":"100","orderValidity":"DAY"})"}));
  // The id is part of the path here, so its slash, question mark and equals sign are escaped.
  // Unescaped, this one would step out of modifyOrder and address the cancel path.
  EXPECT_EQ(s.modify(acct, "../cancelOrder?x=1", order, row, 1, Decimal("1")).url,
            "https://tradeapi.samco.in/order/modifyOrder/..%2FcancelOrder%3Fx%3D1");
  // Cancelling puts the id in the query string, where modifying puts it in the path.
  EXPECT_TRUE(matches_golden(
      s.cancel(acct, "200616000000350", order, row),
      GoldenRequest{"DELETE", "https://tradeapi.samco.in/order/cancelOrder?orderNumber=200616000000350", auth, ""}));
}

TEST_F(SamcoTest, PlacementsAcceptedRefusedOrLost) {
  // The last flag of the ack marks an outcome that is not certain. It is set when success comes
  // without an order id and when the server answers 503, since the order may exist in either case;
  // a 400 is a plain refusal and leaves it false. A numeric id becomes text, and a rejectionReason
  // follows the error after a colon.
  struct Case {
    Response resp;
    OrderAck want;  // what fetch_place gives
  } cases[] = {
      {published("place_order.json"), {true, "200616000000350", "", false}},
      {reply(200, {{"status", "success"}, {"ordernumber", 200616000000351}}), {true, "200616000000351", "", false}},
      {reply(200, {{"status", "Success"}, {"statusMessage", "Order placed"}}),
       {false, std::nullopt, "Samco: the order was accepted without an order id", true}},
      {reply(400, {{"status", "Failure"},
                   {"statusMessage", "RMS rejected"},
                   {"errorCode", "E9"},
                   {"rejectionReason", "margin"}}),
       {false, std::nullopt, "RMS rejected (E9): margin", false}},
      {reply(503, {{"status", "Failure"}, {"statusMessage", "Busy"}, {"rejectionReason", "try later"}}),
       {false, std::nullopt, "Busy: try later", true}},
  };
  for (const Case& c : cases) {
    test::ScriptedSend net{{c.resp}};
    EXPECT_EQ(run(s.fetch_place(acct, order, row, net.send())), c.want) << c.resp.text;
  }

  EXPECT_EQ(s.parse_modify(published("modify_order.json")), (OrderAck{true, "200616000000350", "", false}));
  EXPECT_EQ(s.parse_cancel(published("cancel_order.json")), (OrderAck{true, "200616000000350", "", false}));
  // A cancel without an id is accepted, unlike a placement, because the caller already knows which
  // order it meant.
  EXPECT_EQ(s.parse_cancel(reply(200, {{"status", "Success"}})), (OrderAck{true, std::nullopt, "", false}));
  // For a modify the rejectionReason is left out of the message; only a placement adds it.
  EXPECT_EQ(
      s.parse_modify(reply(400, {{"status", "Failure"}, {"statusMessage", "Not open"}, {"rejectionReason", "x"}})),
      (OrderAck{false, std::nullopt, "Not open", false}));
}

// ---------------------------------------------------------------- book and positions

TEST_F(SamcoTest, TheBookAsSamcoPublishesItAndRowsThatBendIt) {
  EXPECT_TRUE(
      matches_golden(s.order_book(acct), GoldenRequest{"GET", "https://tradeapi.samco.in/order/orderBook", auth, ""}));
  // The published row: "--" for no remark and no rejection, a zero average.
  const auto one = s.parse_order_book(published("order_book.json"));
  ASSERT_EQ(one.size(), 1u);
  // The zero average becomes no value, so an order with nothing filled does not seem to have
  // traded at 0.
  EXPECT_EQ(one[0], (OrderState{"200616000000350", BrokerStatus::open, 50, 0, std::nullopt, Decimal("1282"), Side::buy,
                                "", "RELIANCE", "2885"}));

  // Each row bends one or more things: blanks around the status, a numeric id, an empty
  // orderStatus that falls back to status, missing fields. The row without an order number and the
  // bare text cannot be tied to an order and are skipped, so seven entries give five.
  const Json rows = Json::array({
      {{"orderNumber", "1"}, {"orderStatus", " TRIGGER PENDING "}, {"quantity", "75"}, {"transactionType", "buy"}},
      {{"orderNumber", 2},
       {"orderStatus", ""},
       {"status", "executed"},
       {"filledQuantity", "75"},
       {"averagePrice", "101.5"},
       {"symbol", "35001"}},
      {{"orderNumber", "3"}, {"orderStatus", "Cancelled"}, {"rejectionReason", "by user"}, {"orderPrice", "0"}},
      {{"orderNumber", "4"}, {"orderStatus", "Open"}, {"rejectionReason", "stale text"}},
      {{"orderNumber", "5"}, {"orderStatus", "AMO received"}},
      {{"orderStatus", "Open"}},
      "text",
  });
  // The reply says "Failure" and still its rows are read: a list that is present outweighs the
  // status word.
  const auto book = s.parse_order_book(reply(200, {{"status", "Failure"}, {"orderBookDetails", rows}}));
  ASSERT_EQ(book.size(), 5u);
  EXPECT_EQ(book[0].status, BrokerStatus::open);
  EXPECT_EQ(book[0].side, Side::buy);
  // Row 2 below gets its token from a symbol of "35001"; this row has no symbol, so its token
  // stays without a value.
  EXPECT_EQ(book[0].exch_token, std::nullopt);
  EXPECT_EQ(book[1], (OrderState{"2", BrokerStatus::complete, 0, 75, Decimal("101.5"), std::nullopt, std::nullopt, "",
                                 "", "35001"}))
      << "no side word: no side is guessed";
  // The reason is kept for a cancelled order but dropped for the open one two lines down, where
  // the text no longer applies.
  EXPECT_EQ(book[2].message, "by user");
  // A price of 0 is kept as 0, whereas a zero average is read as no value.
  EXPECT_EQ(book[2].price, Decimal("0"));
  EXPECT_EQ(book[3].message, "");
  EXPECT_EQ(book[4].status, BrokerStatus::pending);

  // Both replies say "Failure" and carry no list. Only the wording separates an empty book from
  // one that could not be read, and the second must raise an error so that it is not taken for an
  // account without orders.
  EXPECT_TRUE(s.parse_order_book(reply(200, {{"status", "Failure"}, {"statusMessage", "No Orders found"}})).empty());
  EXPECT_EQ(refusal([&] {
              s.parse_order_book(reply(400, {{"status", "Failure"}, {"statusMessage", "User not found"}}));
            }),
            "Samco: could not read the order book: User not found");
  EXPECT_EQ(refusal([&] { s.parse_order_book(raw(200, "<html>maintenance</html>")); }),
            "Samco: could not read the order book: <html>maintenance</html>");
}

TEST_F(SamcoTest, NetPositionsWithTheirSignAndBothGains) {
  EXPECT_TRUE(matches_golden(
      s.positions(acct),
      GoldenRequest{"GET", "https://tradeapi.samco.in/position/getPositions?positionType=NET", auth, ""}));
  // The published closed position keeps its (negative) average and its loss.
  EXPECT_EQ(s.parse_positions(published("positions.json")),
            (std::vector<Position>{{"TCS", 0, Decimal("-4.95"), "BO", std::nullopt, Decimal("-99"), "BSE"}}));
  // No status word is needed when the list is there. "-75" keeps its sign as a short position, an
  // average of "0.00" becomes no value, a missing quantity is 0, and the row without a
  // tradingSymbol is dropped, so three rows give two.
  const auto got = s.parse_positions(
      reply(200, {{"positionDetails",
                   Json::array({{{"tradingSymbol", "A"}, {"netQuantity", "-75"}, {"realizedGainAndLoss", "120.5"}},
                                {{"tradingSymbol", "B"}, {"averagePrice", "0.00"}},
                                {{"netQuantity", 5}}})}}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Position{"A", -75, std::nullopt, "", std::nullopt, Decimal("120.5"), ""}));
  EXPECT_EQ(got[1], (Position{"B", 0, std::nullopt, "", std::nullopt, std::nullopt, ""}));
  // Success with no list at all is an empty result when the message says so.
  EXPECT_TRUE(s.parse_positions(reply(200, {{"status", "Success"}, {"statusMessage", "No Position found"}})).empty());
  EXPECT_EQ(refusal([&] {
              s.parse_positions(reply(200, {{"status", "Failure"}, {"statusMessage", "Invalid session"}}));
            }),
            "Samco: could not read positions: Invalid session");
}

// ---------------------------------------------------------------- scrip master

TEST_F(SamcoTest, ScripMasterReadsOptionTypesFromTheSymbolAndCodesBeforeTheUnderscore) {
  // Twelve data rows, of which the first four must come out. The other eight each carry a flaw: a
  // lower-case option ending, a four-digit year, the 31st of June, no strike, no name, a cash
  // share, an instrument type that is no derivative, and a row cut short. The byte order mark must
  // be skipped, or the first column name would not match.
  const std::string csv =
      "\xEF\xBB\xBF"
      "exchange,symbolCode,tradingSymbol,name,instrument,expiryDate,strikePrice,lotSize,tickSize\n"
      "NFO,35001_NFO,NIFTY24JUN23000CE,NIFTY,OPTIDX,27/06/24,23000.00,25,0.05\n"
      "BFO,845001_BFO,SENSEX2462877000PE,SENSEX,io,7/6/24,77000,10,0\n"
      "NFO,35003,NIFTY24JUNFUT,NIFTY,IF,27/06/24,-0.01,25,\n"
      "NFO,,\"SBIN,FUT\",SBIN,SF,27/06/24,,750.9,0.05\n"
      "NFO,1_NFO,NIFTY24JUN23000ce,NIFTY,OPTIDX,27/06/24,23000,25,0.05\n"
      "NFO,1_NFO,NIFTY24JUN23000CE,NIFTY,OPTIDX,27/06/2024,23000,25,0.05\n"
      "NFO,1_NFO,NIFTY24JUN23000CE,NIFTY,OPTIDX,31/06/24,23000,25,0.05\n"
      "NFO,1_NFO,NIFTY24JUN23000CE,NIFTY,OPTIDX,27/06/24,,25,0.05\n"
      "NFO,1_NFO,NIFTY24JUN23000CE,,OPTIDX,27/06/24,23000,25,0.05\n"
      "NSE,2885_NSE,RELIANCE-EQ,RELIANCE,EQ,,,1,0.05\n"
      "NFO,1_NFO,X,NIFTY,EQ,27/06/24,23000,25,0.05\n"
      "NFO,2_NFO\n";
  const auto rows = s.parse_master(std::string(samco::MASTER), csv);
  ASSERT_EQ(rows.size(), 4u);
  // The key is rebuilt in a fixed form: 27/06/24 becomes 2024-06-27 and 23000.00 becomes 23000,
  // while "35001_NFO" gives the token 35001.
  EXPECT_EQ(rows[0], (MasterRow{"NFO|NIFTY|CE|2024-06-27|23000", "NIFTY24JUN23000CE", "35001", "35001", 25,
                                Decimal("0.05"), 0}));
  // Dates are read day first, so 7/6/24 is the 7th of June. A tick size of 0 is kept as 0.
  EXPECT_EQ(rows[1], (MasterRow{"BFO|SENSEX|PE|2024-06-07|77000", "SENSEX2462877000PE", "845001", "845001", 10,
                                Decimal("0"), 0}));
  // A future has no strike, so the -0.01 in the file is ignored and the key ends in an empty part.
  // The empty tick size becomes no value, unlike the 0 above.
  EXPECT_EQ(rows[2], (MasterRow{"NFO|NIFTY|FUT|2024-06-27|", "NIFTY24JUNFUT", "35003", "35003", 25, std::nullopt, 0}));
  // The quoted symbol keeps its comma, a lot of 750.9 is cut to 750, and the row survives without
  // a code, with both tokens empty.
  EXPECT_EQ(rows[3], (MasterRow{"NFO|SBIN|FUT|2024-06-27|", "SBIN,FUT", "", "", 750, Decimal("0.05"), 0}));
  EXPECT_EQ(s.master_urls(), (std::vector<std::string>{"https://developers.stocknote.com/doc/ScripMaster.csv"}));
}

TEST_F(SamcoTest, SymbolLookupNeverMakesARowUp) {
  const Master master{row};
  EXPECT_EQ(s.symbol_for(ce, master), row);
  // The instrument brings its own token, 35002, but the master has no row for it. The lookup must
  // refuse instead of building a row from that token, since an order would then go out with a
  // symbol Samco never listed.
  const Instrument tokened{"NFO", "NIFTY", "PE", "2024-06-27", "23000", 25, "35002"};
  EXPECT_EQ(refusal([&] { s.symbol_for(tokened, master); }),
            "NIFTY 2024-06-27 23000 PE is not in Samco's symbol list today");
  // An exchange the driver does not handle gets its own message, so it is not confused with a
  // contract missing from the list.
  EXPECT_EQ(refusal([&] {
              s.symbol_for(Instrument{"CDS", "USDINR", "FUT", "2024-06-27"}, master);
            }),
            "Samco: exchange CDS is not supported");
}

}  // namespace test_samco
}  // namespace executor::brokers
