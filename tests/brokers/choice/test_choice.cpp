// The Choice driver without I/O: every request against its golden wire form,
// the three-call login against scripted replies, the readers against the
// fixtures and the broken replies they must survive, the sealed mobile number
// against openssl, the stream's kinds and the dated scrip master.
#include "executor/brokers/choice/choice.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <deque>

#include "executor/brokers/kit/crypto.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/registry.h"
#include "executor/core/text.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/support.h"

namespace executor::brokers {
namespace test_choice {

using test::GoldenRequest;
using test::matches_golden;
using test::refusal;
using test::reply_text;

const std::string SESSION_MISSING = "Choice: log in first (today's session is missing)";
const Headers AUTH = {{"Content-Type", "application/json"}, {"Authorization", "SessionId sid-1"}};
const std::string API = "https://finx.choiceindia.com";

std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/brokers/choice/fixtures" / name);
}
const auto reply = test::json_reply;

// A base64url JWT whose payload is `claims` (no signature check is made).
std::string jwt(const std::string& claims) { return "eyJhbGciOiJIUzI1NiJ9." + kit::b64url_encode(claims) + ".sig"; }

class ChoiceTest : public ::testing::Test {
 protected:
  Choice c;
  Account acct{"C1", "choice", "", {{"api_key", "key-1"}, {"mobile", "9876543210"}, {"session_id", "sid-1"}}};
  Account no_session{"C1", "choice", "", {{"api_key", "key-1"}, {"mobile", "9876543210"}}};
  Instrument ce{"NFO", "NIFTY", "CE", "2025-01-30", "23500", 75};
  MasterRow ce_row{"NFO|NIFTY|CE|2025-01-30|23500", "NIFTY 30JAN25 23500 CE", "45678", "45678", 75, std::nullopt, 0};

  Order order(Side side = Side::buy, const char* price = "101.05", const std::string& product = "NRML",
              const std::string& tag = "ent01-A") const {
    return Order{"ref-1", ce, side, 75, Decimal(price), product, tag};
  }
  Order partly_filled(std::int64_t filled) const {
    Order o = order();
    o.filled_qty = filled;
    return o;
  }
  Account with(std::initializer_list<TextMap::Item> more, Account a) const {
    for (const auto& [k, v] : more) a.creds.set(k, v);
    return a;
  }
};

// ---------------------------------------------------------------- identity

TEST_F(ChoiceTest, RegisteredWithItsOneAutomaticMethodAndAStream) {
  const BrokerDriver* found = DRIVERS.find("choice");
  ASSERT_NE(dynamic_cast<const Choice*>(found), nullptr);
  EXPECT_TRUE(found->has_stream);
  EXPECT_FALSE(found->rules.supports_quote);
  ASSERT_EQ(found->login_methods.size(), 1u);
  EXPECT_TRUE(found->login_methods[0].auto_);
  EXPECT_EQ(found->setup_steps[0], "On the FinX website (finx.choiceindia.com) open Profile > Generate API Key.");
  EXPECT_FALSE(found->quote(acct, {ce_row}));
}

// ---------------------------------------------------------------- requests

TEST_F(ChoiceTest, EveryRequestMatchesItsGoldenWireForm) {
  const Account vendor = with({{"vendor_id", " v-1 "}, {"vendor_key", "\tvk-1\n"}}, acct);
  const Account based = with({{"api_base_url", " https://finx2.choiceindia.com:8443/api/x?y=1 "}}, acct);
  const Headers VENDOR_AUTH = {{"Content-Type", "application/json"},
                               {"VendorId", "v-1"},
                               {"VendorKey", "vk-1"},
                               {"Authorization", "SessionId sid-1"}};
  struct Case {
    const char* what;
    Request req;
    GoldenRequest want;
  };
  const Case cases[] = {
      {"place",
       c.place(acct, order(), ce_row),
       {"POST", API + "/api/OpenAPI/V2/NewOrder", AUTH,
        R"({"SegmentId":2,"Token":45678,"OrderType":"RL_LIMIT","BS":1,"Qty":75,"DisclosedQty":0,"Price":10105,)"
        R"("TriggerPrice":0,"Validity":1,"ProductType":"D","IsEdisReq":true,"Remarks":"ent01A"})"}},
      {"intraday sell, vendor headers",
       c.place(vendor, order(Side::sell, "101.100", "MIS", "x"), ce_row),
       {"POST", API + "/api/OpenAPI/V2/NewOrder", VENDOR_AUTH,
        R"({"SegmentId":2,"Token":45678,"OrderType":"RL_LIMIT","BS":2,"Qty":75,"DisclosedQty":0,"Price":10110,)"
        R"("TriggerPrice":0,"Validity":1,"ProductType":"M","IsEdisReq":true,"Remarks":"x"})"}},
      {"modify on the base address",
       c.modify(based, "250130000123", order(), ce_row, 150, Decimal("99")),
       {"POST", "https://finx2.choiceindia.com:8443/api/OpenAPI/V2/ModifyOrder", AUTH,
        R"({"ClientOrderNo":"250130000123","TradedQty":0,"SegmentId":2,"Token":45678,"OrderType":"RL_LIMIT","BS":1,)"
        R"("Qty":150,"DisclosedQty":0,"Price":9900,"TriggerPrice":0,"Validity":1,"ProductType":"D","IsEdisReq":true})"}},
      {"modify of a partly filled order: the pending quantity beside the traded one",
       c.modify(acct, "250130000123", partly_filled(50), ce_row, 150, Decimal("101.05")),
       {"POST", API + "/api/OpenAPI/V2/ModifyOrder", AUTH,
        R"({"ClientOrderNo":"250130000123","TradedQty":50,"SegmentId":2,"Token":45678,"OrderType":"RL_LIMIT","BS":1,)"
        R"("Qty":100,"DisclosedQty":0,"Price":10105,"TriggerPrice":0,"Validity":1,"ProductType":"D","IsEdisReq":true})"}},
      {"cancel",
       c.cancel(acct, "250130000123", order(), MasterRow{}),
       {"POST", API + "/api/OpenAPI/V2/CancelOrder", AUTH, R"({"ClientOrderNo":"250130000123","SegmentId":2})"}},
      {"order book", c.order_book(acct), {"GET", API + "/api/OpenAPI/V2/OrderBookV2", AUTH, ""}},
      {"positions without a base address go to version 1",
       c.positions(acct),
       {"GET", API + "/api/OpenAPI/V1/NetPosition", AUTH, ""}},
      {"positions on the base address",
       c.positions(based),
       {"GET", "https://finx2.choiceindia.com:8443/api/OpenAPI/V2/NetPosition", AUTH, ""}},
      {"profile",
       *c.profile(based),
       {"GET", "https://finx-profile.choiceindia.com/api/OpenAPI/UserProfileV2", AUTH, ""}},
      {"funds", c.margin(based), {"GET", "https://finx-profile.choiceindia.com/api/OpenAPI/FundsViewNew", AUTH, ""}},
  };
  for (const Case& k : cases) EXPECT_TRUE(matches_golden(k.req, k.want)) << k.what;
}

// The login hands out the base address, and every call carries the session
// id there: only an https address on a host of Choice's domain is followed.
TEST_F(ChoiceTest, OnlyAnHttpsBaseAddressOnChoicesDomainIsFollowed) {
  const std::pair<const char*, std::string> cases[] = {
      {"https://finx2.choiceindia.com/some/path#f", "https://finx2.choiceindia.com"},
      {"HTTPS://FINX2.ChoiceIndia.COM:9443?q", "https://FINX2.ChoiceIndia.COM:9443"},
      {"https://choiceindia.com", "https://choiceindia.com"},
      {"https://user@finx2.choiceindia.com", API},
      {"https://a.example/some/path", API},
      {"https://choiceindia.com.a.example", API},
      {"https://notchoiceindia.com", API},
      {"https://127.0.0.1:8443", API},
      {"   ", API},
      {"http://finx2.choiceindia.com", API},
      {"https://", API},
      {"https:///path", API},
      {"https://:443/x", API},
      {"https://a b.choiceindia.com/", API},
      {"finx2.choiceindia.com", API},
      {"javascript:alert(1)", API},
  };
  for (const auto& [base, origin] : cases)
    EXPECT_EQ(Choice::_url(with({{"api_base_url", base}}, acct), "/p"), origin + "/p") << base;
  for (const char* base : {"http://finx2.choiceindia.com", "https://a.example"})
    EXPECT_EQ(Choice::_url(with({{"api_base_url", base}}, acct), "/p", "https://f.example/v1"), "https://f.example/v1")
        << base;
}

TEST_F(ChoiceTest, BuildersRefuseBeforeAnythingIsSent) {
  const MasterRow no_token{"NFO|NIFTY|CE|2025-01-30|23500", "", "", "", 75, std::nullopt, 0};
  MasterRow exch_only = no_token;
  exch_only.exch_token = "999";
  EXPECT_EQ(c.place(acct, order(), exch_only).json->at("Token"), 999);
  Order mcx = order();
  mcx.inst = Instrument("MCX", "GOLD", "FUT", "2025-02-05");
  const std::pair<std::function<void()>, std::string> cases[] = {
      // The token is checked before the session.
      {[&] { c.place(no_session, order(), no_token); }, "Choice: no token for NFO|NIFTY|CE|2025-01-30|23500"},
      {[&] { c.modify(no_session, "1", order(), ce_row, 1, Decimal(1)); }, SESSION_MISSING},
      {[&] { c.place(no_session, order(), ce_row); }, SESSION_MISSING},
      {[&] { c.cancel(no_session, "1", order(), no_token); }, SESSION_MISSING},
      {[&] { c.order_book(no_session); }, SESSION_MISSING},
      {[&] { c.positions(no_session); }, SESSION_MISSING},
      {[&] { c.profile(no_session); }, SESSION_MISSING},
      {[&] { c.margin(no_session); }, SESSION_MISSING},
      {[&] { c.place(acct, mcx, ce_row); }, "Choice: exchange MCX is not supported"},
  };
  for (const auto& [call, want] : cases) EXPECT_EQ(refusal(call), want);
  MasterRow named = no_token;
  named.broker_symbol = "NIFTY CE";
  EXPECT_EQ(refusal([&] { c.modify(acct, "1", order(), named, 1, Decimal(1)); }), "Choice: no token for NIFTY CE");
  MasterRow lettered = named;
  lettered.broker_token = "45678A";
  // Prices and tokens go as integers: what cannot be one is refused, never
  // rounded; a modify needs a quantity still pending.
  const std::pair<std::function<void()>, std::string> wire[] = {
      {[&] { c.place(acct, order(), lettered); }, "Choice: the token 45678A of NIFTY CE is not a number"},
      {[&] { c.place(acct, order(Side::sell, "101.055"), ce_row); },
       "Choice: the price 101.055 is not a whole number of paise"},
      {[&] { c.modify(acct, "1", order(), ce_row, 75, Decimal("99.999")); },
       "Choice: the price 99.999 is not a whole number of paise"},
      {[&] { c.modify(acct, "7", partly_filled(75), ce_row, 75, Decimal(99)); },
       "Choice: nothing of order 7 is left to modify (75 of 75 traded)"},
  };
  for (const auto& [call, want] : wire) EXPECT_EQ(refusal(call), want);
  Order tagged = order();
  tagged.tag = "ab-cd_ef.GH-123456789012345678";
  EXPECT_EQ(c.place(acct, tagged, ce_row).json->at("Remarks"), "abcdefGH123456789012");
  tagged.tag = "-_.";
  EXPECT_EQ(c.place(acct, tagged, ce_row).json->at("Remarks"), "");
}

// ---------------------------------------------------------------- order replies

TEST_F(ChoiceTest, PlaceAndModifyJudgeSuccessDifferently) {
  const OrderAck ok{true, "250130000123", "", false};
  const OrderAck no_id = {false, std::nullopt, "Choice accepted the call but returned no order id", true};
  const OrderAck refused{false, std::nullopt, "Margin exceeds", false};
  struct Case {
    Response resp;
    OrderAck place, modify;
  };
  const Json fail = {{"Status", "Fail"}, {"Reason", "Margin exceeds"}};
  const Case cases[] = {
      {reply(200, {{"Status", "Success"}, {"Response", "250130000123"}}), ok, ok},
      {reply(200, {{"Status", "success"}, {"Response", 250130000123}}), ok, ok},
      {reply(200, {{"Status", "SUCCESS"}, {"Response", nullptr}}), no_id, {true, std::nullopt, "", false}},
      {reply(200, {{"Status", "Success"}, {"Response", ""}}), no_id, {true, std::nullopt, "", false}},
      {reply(200, {{"Status", "Success"}, {"Response", {{"a", 1}}}}), no_id, {true, std::nullopt, "", false}},
      {reply(201, {{"Status", "Success"}, {"Response", "250130000123"}, {"Reason", "Margin exceeds"}}), refused, ok},
      {reply(200, fail), refused, refused},
      {reply(200, {{"Status", "FAIL"}, {"Reason", "Margin exceeds"}}), refused, refused},
      {reply(200, {{"Status", "Pending"}, {"Response", "250130000123"}, {"Reason", "Margin exceeds"}}), refused, ok},
      {reply_text(200, ""), {false, std::nullopt, "HTTP 200", false}, {false, std::nullopt, "HTTP 200", false}},
      {reply_text(502, "<html>Bad gateway</html>"),
       {false, std::nullopt, "<html>Bad gateway</html>", false},
       {false, std::nullopt, "<html>Bad gateway</html>", false}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(c.parse_place(k.resp), k.place) << k.resp.text;
    EXPECT_EQ(c.parse_modify(k.resp), k.modify) << k.resp.text;
    EXPECT_EQ(c.parse_cancel(k.resp), k.modify) << k.resp.text;
  }
}

TEST_F(ChoiceTest, ReasonsComeFromReasonThenLogonMessageThenMessageThenTheText) {
  const std::string long_text(500, 'x');
  const std::pair<Response, std::string> cases[] = {
      {reply(200, {{"Status", "Fail"}, {"Reason", "Invalid session"}}), "Invalid session"},
      {reply(200, {{"Status", "Fail"}, {"Reason", ""}, {"Response", {{"LogonMessage", "Wrong key"}}}}), "Wrong key"},
      {reply(200, {{"Status", "Fail"}, {"message", "Try later"}}), "Try later"},
      {reply(200, {{"Status", "Fail"}, {"Reason", 42}}), "42"},
      {reply_text(500, long_text), long_text.substr(0, 200)},
      {reply_text(502, ""), "HTTP 502"},
  };
  for (const auto& [resp, want] : cases) EXPECT_EQ(c.parse_place(resp).message, want);
  const Response no_reason = reply(200, {{"Status", "Fail"}, {"Code", 7}});
  EXPECT_EQ(c.parse_place(no_reason).message, no_reason.text);
}

// ---------------------------------------------------------------- book and positions

TEST_F(ChoiceTest, TheBookFixtureReadsInPaiseAndItsOwnWords) {
  const auto rows = c.parse_order_book(reply(200, loads(fixture("order_book.json"))));
  ASSERT_EQ(rows.size(), 5u);
  OrderState filled{"250130000123",
                    BrokerStatus::complete,
                    75,
                    75,
                    Decimal("101.05"),
                    Decimal("101"),
                    Side::buy,
                    "ent01",
                    "NIFTY25JAN23500CE",
                    "45678",
                    "",
                    "",
                    "NFO"};
  EXPECT_EQ(rows[0], filled);
  OrderState rejected{"250130000124",
                      BrokerStatus::rejected,
                      75,
                      0,
                      std::nullopt,
                      Decimal("101"),
                      Side::sell,
                      "",
                      "SENSEX 28JAN25 80000 PE",
                      "833616",
                      "RMS:Margin Exceeds",
                      "",
                      "BFO"};
  EXPECT_EQ(rows[1], rejected);
  OrderState cancelled{
      "250130000125", BrokerStatus::cancelled, 25, 0,    std::nullopt, std::nullopt, Side::sell, "ex02", "",
      std::nullopt,   "Cancelled by user",     "", "NFO"};
  EXPECT_EQ(rows[2], cancelled);
  // The first average key present wins, even at zero; an old reason is not
  // shown on a working order; an unknown segment has no exchange; a row
  // without "BS" has no side (a guessed one would book a fill wrongly).
  OrderState working{"250130000126",
                     BrokerStatus::open,
                     50,
                     25,
                     std::nullopt,
                     Decimal("102"),
                     std::nullopt,
                     "",
                     "",
                     std::nullopt,
                     "",
                     "",
                     ""};
  EXPECT_EQ(rows[3], working);
  EXPECT_EQ(rows[4].status, BrokerStatus::pending);
  EXPECT_EQ(rows[4].exch, "");
  for (const auto& [word, want] : {std::pair<Json, std::optional<Side>>{" 1 ", Side::buy},
                                   {2, Side::sell},
                                   {"3", std::nullopt},
                                   {"S", std::nullopt},
                                   {0, std::nullopt}}) {
    const Json row = {{"ClientOrderNo", "9"}, {"OrderStatus", "PENDING"}, {"Qty", 1}, {"BS", word}};
    const Json book = {{"Status", "Success"}, {"Response", {{"Orders", Json::array({row})}}}};
    EXPECT_EQ(c.parse_order_book(reply(200, book))[0].side, want) << word;
  }
  // The words of the broker's status list, each to the fate it names there.
  for (const auto& [word, want] : {std::pair{"A.CANCEL", BrokerStatus::cancelled},
                                   {" frozen ", BrokerStatus::rejected},
                                   {"A.ACCEPT", BrokerStatus::open},
                                   {"A.REJECT", BrokerStatus::rejected}}) {
    const Json row = {{"ClientOrderNo", "9"}, {"OrderStatus", word}, {"Qty", 1}, {"BS", 1}};
    const Json book = {{"Status", "Success"}, {"Response", {{"Orders", Json::array({row})}}}};
    EXPECT_EQ(c.parse_order_book(reply(200, book))[0].status, want) << word;
  }
}

TEST_F(ChoiceTest, PositionsAreRupeesAsTheyStand) {
  const auto rows = c.parse_positions(reply(200, loads(fixture("net_positions.json"))));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (Position{"NIFTY25JAN23500CE", 75, Decimal("101.05"), "D", "45678", std::nullopt, "NFO"}));
  EXPECT_EQ(rows[1], (Position{"SENSEX 28JAN25 80000 PE", -20, Decimal("212.55"), "M", "833616", std::nullopt, "BFO"}));
  EXPECT_EQ(rows[2], (Position{"BANKNIFTY25JANFUT", 0, std::nullopt, "D", "35001", std::nullopt, "NFO"}));
  Json empty_net = {{"Status", "Success"},
                    {"Response", {{"NetPositions", Json::array({{{"BuyQty", 10}, {"SellQty", 25}, {"NetQty", ""}}})}}}};
  EXPECT_EQ(c.parse_positions(reply(200, empty_net))[0].net_qty, -15);
}

// A refusal that came with HTTP 200 must not read as an empty book.
TEST_F(ChoiceTest, ABookReadThatIsNoSuccessRaisesInsteadOfReadingEmpty) {
  const std::pair<Response, std::string> cases[] = {
      {reply(200, {{"Status", "Fail"}, {"Reason", "Session Expired"}, {"Response", nullptr}}),
       "Choice: order book refused (session expired): log in again"},
      {reply(200, {{"Status", "Fail"}, {"Reason", "Invalid Token"}}),
       "Choice: order book refused (session expired): log in again"},
      {reply(200, {{"Status", "Success"}, {"Response", "session expired."}}),
       "Choice: order book refused (session expired): log in again"},
      {reply(200, {{"Status", "Fail"}, {"Reason", "Server busy"}}),
       "Choice: order book could not be read (HTTP 200): Server busy"},
      {reply(201, {{"Status", "Success"}, {"Response", {{"Orders", Json::array()}}}}),
       "Choice: order book could not be read (HTTP 201): " +
           Json({{"Status", "Success"}, {"Response", {{"Orders", Json::array()}}}}).dump()},
      {reply_text(200, "<html>maintenance</html>"),
       "Choice: order book could not be read (HTTP 200): <html>maintenance</html>"},
  };
  for (const auto& [resp, want] : cases) EXPECT_EQ(refusal([&] { c.parse_order_book(resp); }), want) << resp.text;
  EXPECT_EQ(refusal([&] {
              c.parse_positions(reply(200, {{"Status", "Fail"}, {"Reason", "Server busy"}}));
            }),
            "Choice: positions could not be read (HTTP 200): Server busy");
  // A success without rows is an empty book.
  for (const Json& inner : {Json(nullptr), Json({{"Orders", nullptr}}), Json::array(), Json(5)})
    EXPECT_TRUE(c.parse_order_book(reply(200, {{"Status", "Success"}, {"Response", inner}})).empty()) << inner;
  EXPECT_TRUE(c.parse_positions(reply(200, {{"Status", "success"}, {"Response", nullptr}})).empty());
}

TEST_F(ChoiceTest, AQuantityThatIsNoWholeNumberFailsTheWholeRead) {
  auto book = [](Json qty) {
    Json rows = Json::array({{{"ClientOrderNo", "1"}, {"OrderStatus", "PENDING"}, {"Qty", 75}},
                             {{"ClientOrderNo", "2"}, {"OrderStatus", "PENDING"}, {"Qty", qty}}});
    return reply(200, {{"Status", "Success"}, {"Response", {{"Orders", rows}}}});
  };
  for (const Json& bad : {Json("7.5"), Json(75.9), Json("75 lots"), Json::array(), Json(true)})
    EXPECT_EQ(refusal([&] { c.parse_order_book(book(bad)); })
                  .rfind("Choice: order book could not be read: \"Qty\" is not a whole number: ", 0),
              0u)
        << bad;
  for (const auto& [good, want] : {std::pair{Json(" 75 "), 75}, {Json(75.0), 75}, {Json(""), 0}, {Json(nullptr), 0}})
    EXPECT_EQ(c.parse_order_book(book(good))[1].qty, want) << good;
  Json pos = {{"Status", "Success"}, {"Response", {{"NetPositions", Json::array({{{"NetQty", "-2.5"}}})}}}};
  EXPECT_EQ(refusal([&] { c.parse_positions(reply(200, pos)); }),
            "Choice: positions could not be read: \"NetQty\" is not a whole number: -2.5");
}

// ---------------------------------------------------------------- profile and funds

TEST_F(ChoiceTest, ProfileAndFundsReplies) {
  EXPECT_EQ(
      c.parse_profile(reply(
          200, {{"Status", "Success"}, {"Response", {{"ClientId", ""}, {"ClientCode", "X1"}, {"ClientName", "A B"}}}})),
      (TextMap{{"client_code", "X1"}, {"name", "A B"}}));
  EXPECT_EQ(refusal([&] {
              c.parse_profile(reply(200, {{"Status", "Fail"}, {"Reason", "Bad"}}));
            }),
            "Choice profile check failed: Bad");
  EXPECT_EQ(refusal([&] {
              c.parse_profile(reply(200, {{"Status", "Success"}, {"Response", "text"}}));
            }),
            "Choice profile check failed: no account details in the reply");

  const Json funds = {{"Status", "Success"}, {"Response", {{"FundsViewNew", {{"FundsAvailable", 12345.5}}}}}};
  EXPECT_EQ(c.parse_margin(reply(200, funds)).available, Decimal("12345.5"));
  EXPECT_EQ(refusal([&] {
              c.parse_margin(reply(200, {{"Status", "Success"}, {"Response", "session expired."}, {"Reason", "gone"}}));
            }),
            "Choice funds check failed: gone");
  for (const Json& inner : {Json("Session Expired."), Json({{"FundsViewNew", "x"}}), Json({{"FundsViewNew", {}}})})
    EXPECT_FALSE(c.parse_margin(reply(200, {{"Status", "Success"}, {"Response", inner}})).available) << inner;
  EXPECT_EQ(refusal([&] {
              c.parse_margin(reply(200, {{"Status", "Fail"}}));
            }),
            "Choice funds check failed: " + Json({{"Status", "Fail"}}).dump());
}

TEST_F(ChoiceTest, AProfileWithoutAClientCodeTakesTheBestKnownOne) {
  boost::asio::io_context io;
  const Response bare = reply(200, {{"Status", "Success"}, {"Response", {{"Name", "A B"}}}});
  Send send = [&](Request) -> awaitable<Response> { co_return bare; };
  const std::string key = jwt(R"({"memberInfo":{"userId":"x99"}})");
  const std::pair<Account, std::string> cases[] = {
      {with({{"client_code", "ab12"}, {"api_key", key}}, acct), "AB12"},
      {with({{"api_key", key}}, acct), "X99"},
      {Account{"C1", "choice", "cc7", acct.creds}, "CC7"},
  };
  for (const auto& [a, want] : cases)
    EXPECT_EQ(test::run(io, c.fetch_profile(a, send)), (TextMap{{"client_code", want}, {"name", "A B"}}));
}

// ---------------------------------------------------------------- login

using Script = test::ScriptedSend;

const Response LOGON = reply(200, {{"Status", "Success"}, {"Response", {{"LogonStatus", 10000}}}});
const Response CODE = reply(200, {{"Status", "Success"}, {"Response", 123456}});
const Response SESSION = reply(200, {{"Status", "Success"}, {"Response", {{"SessionId", "sid-9"}}}});

TEST_F(ChoiceTest, TheLoginsThreeCallsCarryTheKeyAndTheBrokersCode) {
  boost::asio::io_context io;
  Script s{{LOGON, CODE,
            reply(200, {{"Status", "Success"},
                        {"Response",
                         {{"SessionId", "sid-9"},
                          {"AccessToken", "at-9"},
                          {"ClientName", "A B"},
                          {"BaseURL", "https://finx2.choiceindia.com/x"}}}})}};
  const Account a = with({{"api_key", " " + jwt(R"({"UserId":"x1"})") + "\n"},
                          {"mobile", "+91 98765-43210"},
                          {"vendor_id", "v"},
                          {"vendor_key", "k"}},
                         no_session);
  TextMap session = test::run(io, c.login(a, Json::object(), s.send()));
  EXPECT_EQ(session, (TextMap{{"session_id", "sid-9"},
                              {"access_token", "at-9"},
                              {"client_name", "A B"},
                              {"api_base_url", "https://finx2.choiceindia.com/x"},
                              {"client_code", "X1"}}));
  ASSERT_EQ(s.sent.size(), 3u);
  const Headers headers = {{"Content-Type", "application/json"},
                           {"VendorId", "v"},
                           {"VendorKey", "k"},
                           {"Bearer", jwt(R"({"UserId":"x1"})")}};
  EXPECT_TRUE(
      matches_golden(s.sent[0], {"POST", API + "/api/OpenAPIV1/LoginTOTP", headers, R"({"MobileNo":"9876543210"})"}));
  EXPECT_TRUE(matches_golden(
      s.sent[1], {"POST", API + "/api/OpenAPIV1/GetClientLoginTOTP", headers, R"({"MobileNo":"9876543210"})"}));
  EXPECT_TRUE(matches_golden(s.sent[2], {"POST", API + "/api/OpenAPIV1/ValidateTOTP", headers,
                                         R"({"MobileNo":"9876543210","OTP":"123456"})"}));

  // Sealed mobile numbers go out in the first two calls only.
  Script sealed{{LOGON, CODE, SESSION}};
  const Account keyed = with({{"encryption_key", "0123456789abcdef"}, {"encryption_iv", "fedcba9876543210"}}, a);
  EXPECT_EQ(test::run(io, c.login(keyed, Json::object(), sealed.send())).get("access_token"), "sid-9");
  const std::string sealed_mobile = sealed.sent[0].json->at("MobileNo");
  EXPECT_EQ(sealed_mobile.size(), 24u);
  EXPECT_EQ(sealed_mobile, choice::encrypt(keyed, "9876543210"));
  EXPECT_EQ(sealed.sent[1].json->at("MobileNo"), sealed_mobile);
  EXPECT_EQ(sealed.sent[2].json->at("MobileNo"), "9876543210");
}

TEST_F(ChoiceTest, EveryLoginFailureIsOneSentenceAndStopsTheCalls) {
  boost::asio::io_context io;
  const Json ok = {{"Status", "Success"}};
  struct Case {
    std::vector<Response> replies;
    std::string want;
    Account a;
  };
  const Account plain = no_session;
  const std::vector<Case> cases = {
      {{}, "Choice: add your FinX API key first", with({{"api_key", " \t"}, {"mobile", ""}}, plain)},
      {{}, "Choice: add your 10-digit registered mobile number", with({{"mobile", "09876543210"}}, plain)},
      {{},
       "Choice: the encryption key or IV is not valid, copy them again from your API details",
       with({{"encryption_key", "0123456789abcdef0123"}, {"encryption_iv", "fedcba9876543210"}}, plain)},
      {{},
       "Choice: the encryption key or IV is not valid, copy them again from your API details",
       with({{"encryption_key", "0123456789abcdef"}}, plain)},
      {{reply(200, {{"Status", "Success"}, {"Response", {{"LogonStatus", "10000"}, {"LogonMessage", "Not yet"}}}})},
       "Choice login failed: Not yet",
       plain},
      {{reply(200, {{"Status", "Success"}, {"Response", {{"LogonStatus", 10001}, {"LogonMessage", "Blocked"}}}})},
       "Choice login failed: Blocked",
       plain},
      {{LOGON, reply(200, {{"Status", "Success"}, {"Response", {{"a", 1}}}})},
       "Choice login failed: no login code in the reply",
       plain},
      {{LOGON, reply(200, {{"Status", "Success"}, {"Response", ""}})},
       "Choice login failed: no login code in the reply",
       plain},
      {{LOGON, reply(200, {{"Status", "Success"}, {"Response", Json::array({1})}})},
       "Choice login failed: no login code in the reply",
       plain},
      {{LOGON, reply(200, {{"Status", "Fail"}, {"Reason", "Too many"}})}, "Choice login failed: Too many", plain},
      {{LOGON, CODE, reply(200, ok)}, "Choice login failed: no session in the reply", plain},
      {{LOGON, CODE, reply_text(500, "")}, "Choice login failed: HTTP 500", plain},
  };
  for (const Case& k : cases) {
    Script s{{k.replies.begin(), k.replies.end()}};
    EXPECT_EQ(refusal([&] { test::run(io, c.login(k.a, Json::object(), s.send())); }), k.want);
    EXPECT_EQ(s.sent.size(), k.replies.size()) << k.want;
  }
}

TEST_F(ChoiceTest, MobileNumbersAndKeyClaims) {
  const std::pair<const char*, const char*> mobiles[] = {{"+91 98765-43210", "9876543210"},
                                                         {"919876543210", "9876543210"},
                                                         {"09876543210", "09876543210"},
                                                         {"9198765432", "9198765432"},
                                                         {"", ""}};
  for (const auto& [in, out] : mobiles) EXPECT_EQ(choice::_mobile(in), out);
  const std::pair<std::string, std::string> keys[] = {
      {jwt(R"({"memberInfo":{"userId":"ab12"},"UserId":"zz"})"), "AB12"},
      {jwt(R"({"UserId":"cd34"})"), "CD34"},
      {jwt(R"({"memberInfo":"text","UserId":"ef56"})"), "EF56"},
      {jwt(R"([1,2])"), ""},
      {"no-dots", ""},
      {"a.!!!.b", ""},
  };
  for (const auto& [key, code] : keys) EXPECT_EQ(choice::key_client_code(key), code) << key;
}

// The sealed mobile number against openssl's own AES-CBC.
TEST_F(ChoiceTest, TheSealedMobileNumberIsWhatOpensslMakes) {
  for (const std::string key : {"0123456789abcdef", "0123456789abcdef0123456789abcdef"}) {
    const std::string iv = "fedcba9876543210";
    const std::string cmd = "printf 9876543210 | openssl enc -aes-" + std::to_string(key.size() * 8) + "-cbc -K " +
                            to_hex(key) + " -iv " + to_hex(iv) + " -base64 -A";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256] = {};
    const std::size_t n = fread(buf, 1, sizeof buf - 1, p);
    ASSERT_EQ(pclose(p), 0);
    const std::string want = trim(std::string(buf, n));
    EXPECT_EQ(want.size(), 24u);
    EXPECT_EQ(choice::encrypt(with({{"encryption_key", key}, {"encryption_iv", iv}}, acct), "9876543210"), want);
  }
}

// ---------------------------------------------------------------- stream

TEST_F(ChoiceTest, TheStreamCarriesTheTokenAndKeepsAliveWithText) {
  auto spec = c.stream_spec(with({{"access_token", ""}, {"session_id", " sid-7 "}}, acct));
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->url, "wss://finx-stream.choiceindia.com/ws/?token=sid-7");
  EXPECT_EQ(spec->ping_text, "2");
  EXPECT_EQ(spec->ping_every, 10.0);
  EXPECT_EQ(spec->secrets, std::vector<std::string>{"sid-7"});
  EXPECT_EQ(c.stream_spec(with({{"access_token", "at-1"}}, acct))->secrets, std::vector<std::string>{"at-1"});
  EXPECT_FALSE(c.stream_spec(no_session));
}

TEST_F(ChoiceTest, StreamMessagesSortIntoFourKinds) {
  auto bytes = [](std::string s) { return StreamMessage(std::vector<std::uint8_t>(s.begin(), s.end())); };
  const std::pair<StreamMessage, std::string> cases[] = {
      {std::nullopt, "heartbeat"},
      {StreamMessage(std::string("")), "heartbeat"},
      {StreamMessage(std::string("  ")), "heartbeat"},
      {StreamMessage(std::string("40")), "heartbeat"},
      {bytes("3"), "heartbeat"},
      {StreamMessage(std::string("Session Expired")), "auth_failed"},
      {StreamMessage(std::string(R"({"msg":"SESSION EXPIRED"})")), "auth_failed"},
      {StreamMessage(std::string(R"({"Token":"x","Reason":"Invalid"})")), "auth_failed"},
      {StreamMessage(std::string("Unauthorised session")), "auth_failed"},
      // An update about one order keeps its own reason; it is an order.
      {StreamMessage(std::string(R"({"OrderNo":"250130000123","Token":"45678","Reason":"Invalid price"})")), "order"},
      {StreamMessage(std::string(R"({"ClientOrderNo":1,"ErrorString":"session expired"})")), "order"},
      {StreamMessage(std::string("Order expired")), "other"},
      {StreamMessage(std::string(R"({"msg":"Order expired"})")), "order"},
      {StreamMessage(std::string("[1]")), "order"},
      {StreamMessage(std::string("\"text\"")), "order"},
      {StreamMessage(std::string("-1")), "order"},
      {StreamMessage(std::string("connected")), "other"},
      {bytes("\xff\xfe{"), "other"},
  };
  for (const auto& [msg, kind] : cases) EXPECT_EQ(c.stream_event(msg), kind);
}

// ---------------------------------------------------------------- scrip master

TEST_F(ChoiceTest, TheMastersFileIsNamedAfterTodayInIndia) {
  // 4 January 2026, 20:00 UTC is already 5 January in India.
  Choice dated([] { return 1767556800.0; });
  EXPECT_EQ(dated.master_urls(),
            std::vector<std::string>{"https://scripmaster.choiceindia.com/scripmaster/SCRIP_MASTER_05Jan2026.csv"});
}

TEST_F(ChoiceTest, TheMasterFixtureKeepsTheRowsItCanName) {
  auto rows = c.parse_master("", fixture("scrip_master.csv"));
  std::vector<MasterRow> want = {
      {"NFO|NIFTY|CE|2025-01-30|25000", "NIFTY 30JAN25 25000 CE", "45678", "45678", 75, Decimal("0.05"), 0},
      {"NFO|NIFTY|PE|2025-01-30|25000", "NIFTY25JAN25000PE", "45679", "45679", 75, Decimal("0.05"), 0},
      {"NFO|BANKNIFTY|FUT|2025-01-30|", "BANKNIFTY FUT", "35001", "35001", 30, Decimal("0.05"), 0},
      {"BFO|SENSEX|PE|2025-01-28|80000", "SENSEX 28JAN25 80000 PE", "833616", "833616", 20, Decimal("0.05"), 0},
      {"NSE|RELIANCE|EQ||", "RELIANCE INDUSTRIES", "2885", "2885", 1, Decimal("0.05"), 0},
      {"BSE|RELIANCE|EQ||", "RELIANCE LTD", "500325", "500325", 0, Decimal("0.05"), 0},
      {"NFO|NIFTY|CE|2025-01-30|25100", "NIFTY", "45693", "45693", 0, std::nullopt, 0},
      {"NFO|NIFTY|CE|2025-01-30|25200", "NIFTY", "45694", "45694", 75, Decimal("0.05"), 0},
  };
  EXPECT_EQ(rows, want);
}

TEST_F(ChoiceTest, MasterBytesAndCellsThatDoNotFit) {
  const std::string head = "Segment,Token,Symbol,Instrument,OptionType,StrikePrice,Expiry,PriceTick,MarketLot\n";
  const std::string row = "2,1,NIFTY,OPTIDX,CE,2500000,30JAN2025,5,75\n";
  // A byte-order mark and undecodable bytes in a cell that is kept.
  auto rows = c.parse_master("", "\xEF\xBB\xBF" + head + "2,1,NIF\xFFTY,OPTIDX,CE,2500000,30JAN2025,5,75\n");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].inst_key, "NFO|NIF\xEF\xBF\xBDTY|CE|2025-01-30|25000");
  for (const std::string lot : {"7x", "abc", "nan", "inf"})
    EXPECT_EQ(refusal([&] { c.parse_master("", head + row + "2,2,NIFTY,OPTIDX,PE,2500000,30JAN2025,5," + lot); }),
              "Choice symbol list: the lot size \"" + lot + "\" of NIFTY is not a number");
  EXPECT_EQ(c.parse_master("", head + "2,1,NIFTY,OPTIDX,CE,2500000,30JAN2025,5,75.9")[0].lot_size, 75);
  for (const std::string tick : {"0", "", "abc"})
    EXPECT_FALSE(c.parse_master("", head + "2,1,NIFTY,OPTIDX,CE,2500000,30JAN2025," + tick + ",75")[0].tick) << tick;
}

TEST_F(ChoiceTest, ExpiriesAndNumbers) {
  const std::pair<const char*, const char*> expiries[] = {
      {"30JAN25", "2025-01-30"},
      {"30JAN2025", "2025-01-30"},
      {" 2025-01-30T15:30:00 ", "2025-01-30"},
      {"30-Jan-2025", "2025-01-30"},
      {"30-jan-25", "2025-01-30"},
      {"5FEB69", "1969-02-05"},
      {"30 Jan 2025", ""},
      {"2025-1-3", "2025-01-03"},
      {"31FEB2025", ""},
      {"", ""},
  };
  for (const auto& [in, out] : expiries) EXPECT_EQ(choice::_expiry(in), out) << in;
  const std::pair<Json, std::optional<std::int64_t>> ints[] = {
      {Json(" 2 "), 2}, {Json(" 7 "), 7}, {Json("2.0"), std::nullopt}, {Json(""), std::nullopt},
      {Json(7.9), 7},   {Json(-3), -3},   {Json("x1"), std::nullopt}};
  // Order numbers and segment ids are read as the kit reads whole numbers.
  for (const auto& [in, out] : ints) EXPECT_EQ(kit::whole_number(&in), out) << in;
  EXPECT_FALSE(kit::whole_number(nullptr));
}

TEST_F(ChoiceTest, SymbolsComeFromTheMasterOrTheAlertsToken) {
  const Master master{{ce.key(), "NIFTY CE", "45678", "45678", 75, Decimal("0.05"), 0}};
  EXPECT_EQ(c.symbol_for(ce, master).broker_token, "45678");
  const Instrument alerted("NFO", "NIFTY", "PE", "2025-01-30", "23500", 75, "51234");
  EXPECT_EQ(c.symbol_for(alerted, master),
            (MasterRow{alerted.key(), alerted.label(), "51234", "51234", 75, std::nullopt, 0}));
  const Instrument unknown("NFO", "NIFTY", "PE", "2025-01-30", "23600", 75);
  EXPECT_EQ(refusal([&] { c.symbol_for(unknown, master); }), unknown.label() + " is not in Choice's symbol list today");
  const Instrument gold("MCX", "GOLD", "FUT", "2025-02-05");
  EXPECT_EQ(refusal([&] {
              c.symbol_for(gold, Master{{gold.key(), "GOLD"}});
            }),
            "Choice: exchange MCX is not supported");
}

}  // namespace test_choice
}  // namespace executor::brokers
