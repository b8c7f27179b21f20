// The Kotak Neo driver without I/O: every request against its golden wire
// form, the two-step login against scripted replies, every parser against
// Kotak's published samples and the broken replies it must survive, the
// scrip masters' worked rows and the stream's messages.
#include "executor/brokers/kotak/kotak.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <sstream>
#include <variant>

#include "executor/brokers/kit/crypto.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/request.h"
#include "executor/brokers/registry.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/support.h"

namespace executor::brokers {
namespace test_kotak {

using test::GoldenRequest;
using test::json_reply;
using test::matches_golden;
using test::refusal;
using test::reply_text;

const std::string SESSION_MISSING = "Kotak Neo: log in first (today's session is missing)";
const std::string BASE = "https://e21.kotaksecurities.com";
const Headers TRADE = {{"accept", "application/json"},
                       {"Auth", "tok-1"},
                       {"Sid", "sid-1"},
                       {"neo-fin-key", "neotradeapi"},
                       {"Content-Type", "application/x-www-form-urlencoded"}};
// An order call: the trade headers and the app's token.
const Headers ORDER = {{"accept", "application/json"},
                       {"Auth", "tok-1"},
                       {"Sid", "sid-1"},
                       {"neo-fin-key", "neotradeapi"},
                       {"Content-Type", "application/x-www-form-urlencoded"},
                       {"Authorization", "neo-token"}};
// 2025-01-23 09:00 India time.
constexpr double NOW = 1737603000.0;
const std::string SECRET = "JBSWY3DPEHPK3PXP";

std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/brokers/kotak/fixtures" / name);
}
Response sample(const std::string& name, int status = 200) { return test::raw_reply(status, fixture(name)); }

// A JWT whose payload is `claims` (the signature is never read).
std::string jwt(const Json& claims) {
  return kit::b64url_encode(R"({"alg":"HS256"})") + "." + kit::b64url_encode(claims.dump()) + ".sig";
}

std::string jdata(const std::string& json) { return "jData=" + kit::quote_plus(json); }

std::optional<Decimal> d(const char* text) { return text ? std::optional(Decimal(text)) : std::nullopt; }

class KotakTest : public ::testing::Test {
 protected:
  Kotak k{[] { return NOW; }};
  TextMap creds{{"api_key", " neo-token "}, {"mobile", "+91 98765 43210"}, {"ucc", " ab123 "}, {"mpin", "654321"},
                {"totp_secret", SECRET}};
  Account acct{"K1", "kotak", "", {{"api_key", "neo-token"}, {"access_token", "tok-1"}, {"session_id", "sid-1"},
                                   {"base_url", BASE + "/"}}};
  Instrument ce{"NFO", "NIFTY", "CE", "2025-01-23", "23500", 75};
  MasterRow ce_row{"NFO|NIFTY|CE|2025-01-23|23500", "NIFTY2512323500CE", "35001", "35001", 75, d("0.05"), 1800};

  Order order(Instrument inst, Side side = Side::buy, const char* price = "101.45", std::string product = "NRML",
              std::string tag = "ABC-12_x") const {
    return Order{"ref-1", std::move(inst), side, 75, Decimal(price), std::move(product), std::move(tag)};
  }
  Account with(TextMap c) const { return Account{"K1", "kotak", "", std::move(c)}; }

  // Runs a login against replies handed out in order; `sent` keeps the requests.
  TextMap login(const Account& a, std::vector<Response> replies, Json params = Json::object()) {
    std::size_t next = 0;
    Send send = [&](Request r) -> awaitable<Response> {
      sent.push_back(std::move(r));
      co_return replies.at(next++);
    };
    return test::run(io, k.login(a, std::move(params), send));
  }
  static Response view_ok() { return json_reply(200, {{"data", {{"token", "view-tok"}, {"sid", "view-sid"}}}}); }

  boost::asio::io_context io;
  std::vector<Request> sent;
};

// ---------------------------------------------------------------- identity

TEST_F(KotakTest, RegisteredAsKotakNeoWithItsSessionBoundToThisMachine) {
  const BrokerDriver* found = DRIVERS.find("kotak");
  ASSERT_NE(dynamic_cast<const Kotak*>(found), nullptr);
  EXPECT_EQ(found->label, "Kotak Neo");
  EXPECT_TRUE(found->session_ip_bound && found->has_stream);
  ASSERT_EQ(found->login_methods.size(), 2u);
  EXPECT_EQ(found->login_methods[0].require,
            (std::vector<std::string>{"api_key", "mobile", "ucc", "mpin", "totp_secret"}));
  EXPECT_EQ(found->login_methods[1].inputs, std::vector<std::string>{"totp"});
  // The login and master hosts are on the domain that account servers are held to.
  EXPECT_TRUE(kotak::_kotak_base(kotak::LOGIN));
  EXPECT_TRUE(kotak::_kotak_base(found->master_urls()[0]));
}

// ---------------------------------------------------------------- requests

TEST_F(KotakTest, EveryRequestMatchesItsGoldenWireForm) {
  const std::string place_body =
      R"({"am": "NO", "dq": "0", "es": "nse_fo", "mp": "0", "pc": "NRML", "pr": "101.45", "pt": "L", )"
      R"("qt": "75", "rt": "DAY", "tp": "0", "ts": "NIFTY2512323500CE", "tt": "B", "ig": "ABC12x", "os": "NEOTRADEAPI"})";
  const std::string modify_body =
      R"({"am": "NO", "dq": "0", "es": "nse_fo", "mp": "0", "pc": "NRML", "pr": "250.0", "pt": "L", )"
      R"("qt": "150", "tp": "0", "ts": "NIFTY2512323500CE", "tt": "B", "vd": "DAY", "no": "250720000007242", )"
      R"("os": "NEOTRADEAPI"})";
  struct Case {
    const char* what;
    Request req;
    GoldenRequest want;
  };
  const Case cases[] = {
      {"TOTP step",
       k.view_token_request(with(creds), Json{{"totp", " 123456 "}}),
       {"POST",
        "https://mis.kotaksecurities.com/login/1.0/tradeApiLogin",
        {{"Authorization", "neo-token"}, {"neo-fin-key", "neotradeapi"}, {"Content-Type", "application/json"}},
        R"({"mobileNumber":"+919876543210","ucc":"AB123","totp":"123456"})"}},
      {"place", k.place(acct, order(ce), ce_row), {"POST", BASE + "/quick/order/rule/ms/place", ORDER, jdata(place_body)}},
      {"modify",
       k.modify(acct, "250720000007242", order(ce), ce_row, 150, Decimal("250")),
       {"POST", BASE + "/quick/order/vr/modify", ORDER, jdata(modify_body)}},
      {"cancel",
       k.cancel(acct, "250720000007242", order(ce), ce_row),
       {"POST", BASE + "/quick/order/cancel", ORDER,
        jdata(R"({"am": "NO", "on": "250720000007242", "os": "NEOTRADEAPI"})")}},
      {"order book", k.order_book(acct), {"GET", BASE + "/quick/user/orders", TRADE, ""}},
      {"positions", k.positions(acct), {"GET", BASE + "/quick/user/positions", TRADE, ""}},
      {"funds",
       k.margin(acct),
       {"POST", BASE + "/quick/user/limits", TRADE, jdata(R"({"seg": "ALL", "exch": "ALL", "prod": "ALL"})")}},
      {"quote",
       *k.quote(acct, {ce_row, MasterRow{"BFO|SENSEX|PE|2025-01-28|80000", "", "", "8 3/6", 20}}),
       {"GET",
        BASE + "/script-details/1.0/quotes/neosymbol/nse_fo|35001,bse_fo|8%203%2F6/all",
        {{"Authorization", "neo-token"}, {"Content-Type", "application/json"}},
        ""}},
  };
  for (const Case& c : cases) EXPECT_TRUE(matches_golden(c.req, c.want)) << c.what;
}

TEST_F(KotakTest, OrderFieldsFollowTheInstrumentProductAndPrice) {
  struct Case {
    Order o;
    const char* es;
    const char* pc;
    const char* pr;
    const char* tt;
  };
  const Instrument eq_nse{"NSE", "RELIANCE", "EQ"}, eq_bse{"BSE", "RELIANCE", "EQ"};
  const Instrument sensex{"BFO", "SENSEX", "PE", "2025-01-28", "80000", 20};
  const Case cases[] = {{order(sensex, Side::sell), "bse_fo", "NRML", "101.45", "S"},
                        {order(ce, Side::buy, "250"), "nse_fo", "NRML", "250.0", "B"},
                        {order(ce, Side::buy, "0.05", "MIS"), "nse_fo", "MIS", "0.05", "B"},
                        {order(eq_nse), "nse_cm", "CNC", "101.45", "B"},
                        {order(eq_bse, Side::buy, "1012.50", "MIS"), "bse_cm", "MIS", "1012.5", "B"}};
  for (const Case& c : cases) {
    Json body = loads(k.place(acct, c.o, ce_row).form->at("jData").get<std::string>());
    EXPECT_EQ(body["es"], c.es);
    EXPECT_EQ(body["pc"], c.pc);
    EXPECT_EQ(body["pr"], c.pr);
    EXPECT_EQ(body["tt"], c.tt);
  }
  const std::string long_tag = "abcdefghij0123456789XYZAB";
  Json tagged = loads(k.place(acct, order(ce, Side::buy, "1", "NRML", long_tag), ce_row).form->at("jData").get<std::string>());
  EXPECT_EQ(tagged["ig"], "abcdefghij0123456789");
  Json untagged = loads(k.place(acct, order(ce, Side::buy, "1", "NRML", ""), ce_row).form->at("jData").get<std::string>());
  EXPECT_EQ(untagged["ig"], "");
}

TEST_F(KotakTest, BuildersRefuseUnsupportedExchangesAndMissingOrForeignSessions) {
  const Order mcx = order(Instrument{"MCX", "CRUDEOIL", "FUT", "2025-01-20"});
  const std::string mcx_refused = "Kotak Neo: exchange MCX is not supported";
  // The exchange is told before the missing session.
  EXPECT_EQ(refusal([&] { k.place(with({}), mcx, ce_row); }), mcx_refused);
  EXPECT_EQ(refusal([&] { k.modify(acct, "1", mcx, ce_row, 1, Decimal(1)); }), mcx_refused);
  EXPECT_EQ(refusal([&] { k.cancel(acct, "1", mcx, ce_row); }), "no error");

  const std::string foreign = "Kotak Neo: the stored session names an account server that is not Kotak's, log in again";
  struct Case {
    TextMap c;
    std::string want;
  };
  const Case cases[] = {
      {{{"session_id", "sid-1"}, {"base_url", BASE}}, SESSION_MISSING},
      {{{"access_token", "tok-1"}, {"base_url", BASE}}, SESSION_MISSING},
      {{{"access_token", "tok-1"}, {"session_id", "sid-1"}}, SESSION_MISSING},
      {{{"access_token", "tok-1"}, {"session_id", "sid-1"}, {"base_url", "https://evil.example"}}, foreign},
      {{{"access_token", "tok-1"}, {"session_id", "sid-1"}, {"base_url", "http://e21.kotaksecurities.com"}}, foreign},
  };
  for (const Case& c : cases) {
    const Account a = with(c.c);
    EXPECT_EQ(refusal([&] { k.place(a, order(ce), ce_row); }), c.want);
    EXPECT_EQ(refusal([&] { k.cancel(a, "1", order(ce), ce_row); }), c.want);
    EXPECT_EQ(refusal([&] { k.order_book(a); }), c.want);
    EXPECT_EQ(refusal([&] { k.margin(a); }), c.want);
    EXPECT_EQ(refusal([&] { k.quote(a, {ce_row}); }), c.want);
  }
  // An order call names the app: without its token nothing goes out.
  Account keyless = acct;
  keyless.creds.set("api_key", " ");
  const std::string no_key = "Kotak Neo: add your Neo API access token first";
  EXPECT_EQ(refusal([&] { k.place(keyless, order(ce), ce_row); }), no_key);
  EXPECT_EQ(refusal([&] { k.modify(keyless, "1", order(ce), ce_row, 75, Decimal(1)); }), no_key);
  EXPECT_EQ(refusal([&] { k.cancel(keyless, "1", order(ce), ce_row); }), no_key);
  EXPECT_EQ(refusal([&] { k.order_book(keyless); }), "no error") << "a read names no app";
}

TEST_F(KotakTest, QuoteIsNotAskedWhenAnyRowCannotBeNamed) {
  TextMap no_key = acct.creds;
  no_key.set("api_key", "  ");
  EXPECT_FALSE(k.quote(acct, {}));
  EXPECT_FALSE(k.quote(with(no_key), {ce_row}));
  EXPECT_FALSE(k.quote(acct, {ce_row, MasterRow{"NFO|X|FUT|2025-01-30|", "XFUT", "", "", 1}}));
  EXPECT_FALSE(k.quote(acct, {ce_row, MasterRow{"MCX|CRUDE|FUT|2025-01-20|", "C", "7", "7", 1}}));
}

// ---------------------------------------------------------------- login

TEST_F(KotakTest, LoginStoresTheSessionOfTheMpinStep) {
  const std::string token = jwt({{"ucc", "ab123"}, {"exp", 1}});
  TextMap session = login(with(creds), {view_ok(), json_reply(200, {{"data", {{"token", token},
                                                                              {"baseUrl", BASE + "//"},
                                                                              {"greetingName", "A TRADER"}}}})});
  EXPECT_EQ(session, (TextMap{{"access_token", token}, {"session_id", "view-sid"}, {"base_url", BASE},
                              {"client_code", "AB123"}, {"name", "A TRADER"}}));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(matches_golden(sent[1], GoldenRequest{"POST",
                                                    "https://mis.kotaksecurities.com/login/1.0/tradeApiValidate",
                                                    {{"Authorization", "neo-token"},
                                                     {"neo-fin-key", "neotradeapi"},
                                                     {"Content-Type", "application/json"},
                                                     {"sid", "view-sid"},
                                                     {"Auth", "view-tok"}},
                                                    R"({"mpin":"654321"})"}));
  // The saved secret gave the code of the injected clock.
  EXPECT_EQ(loads(kit::wire(sent[0]).body)["totp"], *totp_code(SECRET, static_cast<std::time_t>(NOW)));

  // The MPIN step's own sid and ucc win; a token that is no JWT adds nothing.
  sent.clear();
  session = login(with(creds), {view_ok(), json_reply(200, {{"data", R"({"token": "opaque", "sid": "trade-sid",)"
                                                                     R"( "baseUrl": "https://cis.kotaksecurities.com"})"}})});
  EXPECT_EQ(session, (TextMap{{"access_token", "opaque"}, {"session_id", "trade-sid"},
                              {"base_url", "https://cis.kotaksecurities.com"}}));
}

TEST_F(KotakTest, LoginFailuresNameTheirStep) {
  const std::string totp = "Kotak Neo login failed at the TOTP step: ";
  const std::string mpin = "Kotak Neo login failed at the MPIN step: ";
  const std::string foreign = "Kotak Neo login failed: the reply named an account server that is not Kotak's, try again";
  auto trade = [](Json base) { return json_reply(200, {{"data", {{"token", "t"}, {"baseUrl", std::move(base)}}}}); };
  struct Case {
    const char* what;
    std::vector<Response> replies;
    std::string want;
  };
  const Case cases[] = {
      {"published refusal", {sample("login_refused.json", 401)}, totp + "Invalid credentials or TOTP."},
      {"gateway page", {reply_text(502, "<html>Bad gateway</html>")}, totp + "<html>Bad gateway</html>"},
      {"empty 502", {reply_text(502, "")}, totp + "HTTP 502"},
      {"201 counts as nothing", {json_reply(201, {{"data", {{"token", "v"}, {"sid", "s"}}}, {"message", "m"}})}, totp + "m"},
      {"data not JSON", {json_reply(200, {{"data", "{not json"}})}, totp + "no view token"},
      {"no sid", {json_reply(200, {{"data", {{"token", "v"}}}})}, totp + "no view token"},
      {"error list", {view_ok(), json_reply(400, {{"error", {{{"message", "Invalid MPIN"}}}}, {"message", "other"}})},
       mpin + "Invalid MPIN"},
      {"error as text", {view_ok(), json_reply(400, {{"error", "E1"}, {"emsg", "Wrong MPIN"}})}, mpin + "Wrong MPIN"},
      {"no session token", {view_ok(), json_reply(200, {{"data", {{"baseUrl", BASE}}}})}, mpin + "no session token"},
      {"no base", {view_ok(), trade("///")},
       "Kotak Neo login failed: the reply had no account server address, try again"},
      {"foreign host", {view_ok(), trade("https://e21.kotaksecurities.com.evil.example")}, foreign},
      {"plain http", {view_ok(), trade("http://e21.kotaksecurities.com")}, foreign},
      {"no scheme", {view_ok(), trade("e21.kotaksecurities.com")}, foreign},
      {"user part", {view_ok(), trade("https://e21.kotaksecurities.com@evil.example")}, foreign},
      {"look-alike", {view_ok(), trade("https://evilkotaksecurities.com")}, foreign},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refusal([&] { login(with(creds), c.replies); }), c.want) << c.what;
  // A port and a path stay on Kotak's host and are kept.
  EXPECT_EQ(login(with(creds), {view_ok(), trade("https://E21.kotaksecurities.com:8443/api/")}).get("base_url"),
            "https://E21.kotaksecurities.com:8443/api");
}

TEST_F(KotakTest, TheTotpStepChecksCredentialsBeforeTheCode) {
  const std::string missing = "Kotak Neo: add your access token, mobile number, client code and MPIN first";
  for (const char* name : {"api_key", "mobile", "ucc", "mpin"}) {
    TextMap c = creds;
    c.set(name, name == std::string("mobile") ? "no digits" : "");
    c.erase("totp_secret");
    EXPECT_EQ(refusal([&] { k.view_token_request(with(c), Json::object()); }), missing) << name;
  }
  TextMap no_secret = creds;
  no_secret.erase("totp_secret");
  EXPECT_EQ(refusal([&] { k.view_token_request(with(no_secret), Json::object()); }),
            "Kotak Neo: add your TOTP secret, or type today's TOTP");
  TextMap bad_secret = creds;
  bad_secret.set("totp_secret", "not base32!");
  EXPECT_EQ(refusal([&] { k._totp(with(bad_secret), Json::object()); }),
            "Kotak Neo: the TOTP secret is not valid, copy it again from the Neo API page");
  TextMap spaced = creds;
  spaced.set("totp_secret", "jbsw y3dp ehpk 3pxp");
  EXPECT_EQ(k._totp(with(spaced), Json::object()), k._totp(with(creds), Json::object()));
  EXPECT_EQ(k._totp(with(creds), Json{{"totp", " 999 "}}), "999");
  // The client code falls back to the account's.
  TextMap no_ucc = creds;
  no_ucc.erase("ucc");
  Account a{"K1", "kotak", " xy9 ", no_ucc};
  EXPECT_EQ(loads(kit::wire(k.view_token_request(a, Json::object())).body)["ucc"], "XY9");
}

TEST_F(KotakTest, SmallReaders) {
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"+91 98765 43210", "9876543210"}, {"9876543210", "9876543210"}, {"09876543210", "09876543210"},
           {"919876543", "919876543"}, {"", ""}})
    EXPECT_EQ(kotak::_mobile(in), out) << in;
  const Json row = {{"a", "7.9"}, {"b", "-7.9"}, {"c", ""}, {"d", "x"}, {"e", 12}, {"f", "NaN"}};
  for (auto [key, want] : std::vector<std::pair<std::string, std::int64_t>>{
           {"a", 7}, {"b", -7}, {"c", 0}, {"d", 0}, {"e", 12}, {"f", 0}, {"missing", 0}})
    EXPECT_EQ(reader::to_int(reader::member(row, key)), want) << key;
  // Payloads that need one and two padding characters; no JWT at all.
  EXPECT_EQ(kotak::_claims(jwt({{"ucc", "AB12"}}))["ucc"], "AB12");
  EXPECT_EQ(kotak::_claims(jwt({{"ucc", "AB1"}}))["ucc"], "AB1");
  EXPECT_EQ(kotak::_claims("no-dots"), Json::object());
  EXPECT_EQ(kotak::_claims("a.!!!.c"), Json::object());
}

TEST_F(KotakTest, ProfileComesFromTheStoredSession) {
  const std::string token = jwt({{"ucc", "cl9"}});
  struct Case {
    TextMap c;
    std::string client_code;
  };
  const Case cases[] = {{{{"access_token", token}, {"client_code", "ab1"}, {"ucc", "x"}}, "AB1"},
                        {{{"access_token", token}, {"ucc", "x"}}, "CL9"},
                        {{{"access_token", "opaque"}, {"ucc", "uc1"}}, "UC1"},
                        {{{"access_token", "opaque"}}, "ACC1"}};
  for (const Case& c : cases) {
    TextMap p = test::run(io, k.fetch_profile(Account{"K1", "kotak", "acc1", c.c}, nullptr));
    EXPECT_EQ(p, (TextMap{{"client_code", c.client_code}, {"name", ""}}));
  }
  EXPECT_EQ(refusal([&] { test::run(io, k.fetch_profile(with({}), nullptr)); }), SESSION_MISSING);
  EXPECT_EQ(k.parse_profile(json_reply(200, {{"data", {{"token", token}, {"greetingName", "A"}}}})),
            (TextMap{{"client_code", "CL9"}, {"name", "A"}}));
  EXPECT_EQ(refusal([&] { k.parse_profile(sample("login_refused.json", 401)); }),
            "Kotak Neo: Invalid credentials or TOTP.");
}

// ---------------------------------------------------------------- acknowledgements

TEST_F(KotakTest, AcknowledgementsByReplyAndCall) {
  const OrderAck ok_id{true, "250720000007242", "", false};
  const OrderAck ok_none{true, std::nullopt, "", false};
  const OrderAck no_id_place{false, std::nullopt, "Kotak Neo: the order was accepted without an order id", true};
  auto refused = [](std::string why) { return OrderAck{false, std::nullopt, std::move(why), false}; };
  struct Case {
    const char* what;
    Response resp;
    OrderAck place, other;
  };
  const Case cases[] = {
      {"published success", sample("place_ok.json"), ok_id, ok_id},
      {"201, number id", json_reply(201, {{"stat", "Ok"}, {"nOrdNo", 250720000007242}}), ok_id, ok_id},
      {"19 digits", json_reply(200, {{"stat", "ok"}, {"nOrdNo", 1234567890123456789}}),
       OrderAck{true, "1234567890123456789", "", false}, OrderAck{true, "1234567890123456789", "", false}},
      {"no id", json_reply(200, {{"stat", "Ok"}}), no_id_place, ok_none},
      {"empty id", json_reply(200, {{"stat", "Ok"}, {"nOrdNo", ""}}), no_id_place, ok_none},
      {"id past a double", test::raw_reply(200, R"({"stat": "Ok", "nOrdNo": 123456789012345678901234})"),
       no_id_place, ok_none},
      {"published refusal", sample("place_refused.json"), refused("Insufficient balance."),
       refused("Insufficient balance.")},
      {"NOT_OK", json_reply(200, {{"stat", "NOT_OK"}, {"nOrdNo", "1"}, {"emsg", "no"}}), refused("no"), refused("no")},
      {"no stat", json_reply(200, {{"nOrdNo", "1"}}), refused(R"({"nOrdNo":"1"})"), refused(R"({"nOrdNo":"1"})")},
      {"HTML", reply_text(200, "<html>oops</html>"), refused("<html>oops</html>"), refused("<html>oops</html>")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(k.parse_place(c.resp), c.place) << c.what;
    EXPECT_EQ(k.parse_modify(c.resp), c.other) << c.what;
    EXPECT_EQ(k.parse_cancel(c.resp), c.other) << c.what;
  }
}

TEST_F(KotakTest, AServerFailureLosesOnlyThePlacement) {
  Send send = [](Request) -> awaitable<Response> { co_return reply_text(502, "Bad gateway"); };
  EXPECT_EQ(test::run(io, k.fetch_place(acct, order(ce), ce_row, send)),
            (OrderAck{false, std::nullopt, "Bad gateway", true}));
  EXPECT_EQ(test::run(io, k.fetch_cancel(acct, "1", order(ce), ce_row, send)),
            (OrderAck{false, std::nullopt, "Bad gateway", false}));
}

// ---------------------------------------------------------------- book and positions

TEST_F(KotakTest, PublishedOrderBookRows) {
  auto book = k.parse_order_book(sample("orders.json"));
  ASSERT_EQ(book.size(), 2u);
  OrderState first;
  first.broker_order_id = "250720000007242";
  first.status = BrokerStatus::rejected;
  first.qty = 1;
  first.price = Decimal(0);
  first.side = Side::buy;
  first.symbol = "ITBEES-EQ";
  EXPECT_EQ(book[0], first);
  EXPECT_EQ(book[1].status, BrokerStatus::open);
  EXPECT_EQ(book[1].side, std::nullopt) << "no side word: no side is guessed";
}

TEST_F(KotakTest, OrderRowsReadEachField) {
  Json rows = Json::array({
      {{"nOrdNo", 250720000007243}, {"ordSt", " OPEN "}, {"qty", "75"}, {"fldQty", 25}, {"avgPrc", "101.45"},
       {"prc", 101.5}, {"trnsTp", "b"}, {"ig", ""}, {"tag", "T1"}, {"trdSym", "NIFTY2512323500CE"}, {"tok", 35001},
       {"rejRsn", "ignored"}},
      {{"ordSt", "Rejected"}, {"rejRsn", "RMS: margin"}, {"ig", "IG1"}, {"tag", "T2"}},
      {{"ordSt", "cancelled"}},
      {{"ordSt", "TRIGGER PENDING"}},
      {{"ordSt", "put order req received"}},
      {{"ordSt", "something new"}},
      "not a row",
  });
  auto book = k.parse_order_book(json_reply(200, {{"stat", "Ok"}, {"data", rows}}));
  ASSERT_EQ(book.size(), 6u);
  EXPECT_EQ(book[0].broker_order_id, "250720000007243");
  EXPECT_EQ(book[0].status, BrokerStatus::open);
  EXPECT_EQ(book[0].qty, 75);
  EXPECT_EQ(book[0].filled_qty, 25);
  EXPECT_EQ(book[0].avg_price, d("101.45"));
  EXPECT_EQ(book[0].price, d("101.5"));
  EXPECT_EQ(book[0].side, Side::buy);
  EXPECT_EQ(book[0].tag, "T1");
  EXPECT_EQ(book[0].exch_token, "35001");
  EXPECT_EQ(book[0].message, "");
  EXPECT_EQ(book[1].broker_order_id, "");
  EXPECT_EQ(book[1].status, BrokerStatus::rejected);
  EXPECT_EQ(book[1].message, "RMS: margin");
  EXPECT_EQ(book[1].tag, "IG1");
  EXPECT_EQ(book[1].exch_token, std::nullopt);
  EXPECT_EQ(book[1].avg_price, std::nullopt);
  EXPECT_EQ(book[1].price, std::nullopt);
  EXPECT_EQ(book[2].status, BrokerStatus::cancelled);
  EXPECT_EQ(book[3].status, BrokerStatus::open);
  EXPECT_EQ(book[4].status, BrokerStatus::pending);
  EXPECT_EQ(book[5].status, BrokerStatus::pending);
  EXPECT_EQ(book[5].message,
            "Kotak Neo sent the order status \"something new\", which this executor does not know; it is read as "
            "working.");
  rows[0]["qty"] = "75.9";
  EXPECT_THROW(k.parse_order_book(json_reply(200, {{"stat", "Ok"}, {"data", rows}})), std::invalid_argument)
      << "no whole quantity";
}

TEST_F(KotakTest, ABookIsEmptyOnlyWhenKotakSaysSo) {
  const std::string cannot = "Kotak Neo: order book could not be read (HTTP ";
  const Json row = {{"nOrdNo", "1"}, {"ordSt", "open"}};
  struct Case {
    const char* what;
    Response resp;
    std::size_t rows;
    std::string error;
  };
  const Case cases[] = {
      {"No Data refusal", json_reply(200, {{"stat", "NOT_OK"}, {"emsg", "No Data"}}), 0, ""},
      {"no record refusal", json_reply(200, {{"stat", "not_ok"}, {"emsg", "NO RECORD FOUND"}}), 0, ""},
      {"ok without data", json_reply(200, {{"stat", "OK"}}), 0, ""},
      {"ok, data a map", json_reply(200, {{"stat", "Ok"}, {"data", Json::object()}}), 0, ""},
      {"ok, data as text", json_reply(200, {{"stat", "Ok"}, {"data", Json::array({row}).dump()}}), 1, ""},
      {"rows without stat", json_reply(200, {{"data", Json::array({row})}}), 1, ""},
      {"other refusal", json_reply(200, {{"stat", "Not_Ok"}, {"emsg", "Server busy"}}), 0, cannot + "200): Server busy"},
      {"refusal sentence as stat", json_reply(200, {{"stat", "Invalid request"}, {"data", Json::array({row})}}), 0,
       cannot + R"(200): {"stat":"Invalid request","data":[{"nOrdNo":"1","ordSt":"open"}]})"},
      {"201", json_reply(201, {{"stat", "Ok"}, {"data", Json::array({row})}}), 0,
       cannot + R"(201): {"stat":"Ok","data":[{"nOrdNo":"1","ordSt":"open"}]})"},
      {"HTML", reply_text(200, "<html>maintenance</html>"), 0, cannot + "200): <html>maintenance</html>"},
      {"empty body", reply_text(200, ""), 0, cannot + "200): HTTP 200"},
      {"no stat, no rows", json_reply(200, Json::object()), 0, cannot + "200): {}"},
  };
  for (const Case& c : cases) {
    std::size_t n = 0;
    EXPECT_EQ(refusal([&] { n = k.parse_order_book(c.resp).size(); }), c.error.empty() ? "no error" : c.error)
        << c.what;
    EXPECT_EQ(n, c.rows) << c.what;
  }
  EXPECT_EQ(refusal([&] { k.parse_positions(json_reply(200, {{"stat", "Not_Ok"}, {"emsg", "Busy"}})); }),
            "Kotak Neo: positions could not be read (HTTP 200): Busy");
}

TEST_F(KotakTest, PositionsNetTheDayAndCarriedQuantities) {
  Json rows = Json::array({
      {{"flBuyQty", "50"}, {"cfBuyQty", 25}, {"flSellQty", "25"}, {"buyAmt", "750"}, {"cfBuyAmt", "375"},
       {"trdSym", "NIFTY25JANFUT"}, {"prod", "NRML"}, {"exSeg", "nse_fo"}, {"tok", 35002}},
      {{"flSellQty", "50"}, {"sellAmt", "612.5"}, {"exSeg", "bse_fo"}, {"tok", ""}},
      {{"flBuyQty", "2"}, {"flSellQty", "2"}, {"buyAmt", "30"}, {"exSeg", "NSE_FO"}},
      {{"flBuyQty", "10"}, {"flSellQty", "10"}, {"buyAmt", "100"}, {"sellAmt", "90"}, {"exSeg", "mcx_fo"}},
  });
  auto got = k.parse_positions(json_reply(200, {{"stat", "Ok"}, {"data", rows}}));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (Position{"NIFTY25JANFUT", 50, d("15"), "NRML", "35002", std::nullopt, "NFO"}));
  EXPECT_EQ(got[1], (Position{"", -50, d("12.25"), "", std::nullopt, std::nullopt, "BFO"}));
  EXPECT_EQ(got[2], (Position{"", 0, std::nullopt, "", std::nullopt, std::nullopt, ""}));
  EXPECT_EQ(got[3].net_qty, 0);
  EXPECT_EQ(got[3].avg_price, std::nullopt);

  auto published = k.parse_positions(sample("positions.json"));
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0], (Position{"AXISBANK-EQ", 9, d("651.4333333333333333333333333"), "CNC", std::nullopt,
                                    std::nullopt, "NSE"}));
  EXPECT_EQ(published[1].avg_price, d("268.1"));
}

// ---------------------------------------------------------------- funds and quotes

TEST_F(KotakTest, FundsNeedAnAcceptedReplyWithNet) {
  EXPECT_EQ(k.parse_margin(sample("limits.json")), (Funds{d("10157.08"), d("40.4"), d("10197.48")}));
  EXPECT_EQ(k.parse_margin(json_reply(200, {{"Net", "450.5"}, {"MarginUsed", "49.5"}})),
            (Funds{d("450.5"), d("49.5"), d("500.0")}));
  EXPECT_EQ(k.parse_margin(json_reply(200, {{"stat", "Ok"}, {"Net", 450.5}})), (Funds{d("450.5")}));
  struct Case {
    Response resp;
    std::string why;
  };
  const Case cases[] = {{json_reply(200, {{"stat", "NOT_OK"}, {"Net", "1"}, {"emsg", "Invalid session"}}), "Invalid session"},
                        {json_reply(200, {{"stat", "Ok"}, {"Net", ""}, {"emsg", "x"}}), "x"},
                        {json_reply(201, {{"stat", "Ok"}, {"Net", "1"}, {"message", "created"}}), "created"},
                        {reply_text(200, "<html></html>"), "<html></html>"}};
  for (const Case& c : cases) EXPECT_EQ(refusal([&] { k.parse_margin(c.resp); }), "Kotak Neo funds: " + c.why);
}

TEST_F(KotakTest, QuotesMatchRowsByToken) {
  const MasterRow index{"BSE|SENSEX|EQ||", "SENSEX", "SENSEX", "", 1};
  const MasterRow no_tick{"NFO|NIFTY|PE|2025-01-23|23500", "P", "", "102", 75};
  Json items = Json::array({{{"exchange_token", "35001"}, {"ltp", "0"}, {"depth", {{"buy", {{{"price", "101.5"}}}},
                                                                                     {"sell", {{{"price", "102"}}}}}}},
                            {{"exchange_token", 102}, {"ltp", "88.05"}},
                            "junk"});
  auto got = k.parse_quote(json_reply(200, {{"data", items}}), {ce_row, no_tick, index});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[ce_row.inst_key], (Quote{d("101.5"), d("102"), d("0"), Decimal("0.05")}));
  EXPECT_EQ(got[no_tick.inst_key], (Quote{std::nullopt, std::nullopt, d("88.05"), Decimal("0.05")}));

  auto published = k.parse_quote(sample("quotes.json"), {index});
  EXPECT_EQ(published[index.inst_key], (Quote{std::nullopt, std::nullopt, d("81809.34"), Decimal("0.05")}));
  EXPECT_TRUE(k.parse_quote(json_reply(200, {{"stat", "Not_Ok"}, {"emsg", "Invalid"}}), {index}).empty());
}

// ---------------------------------------------------------------- symbols

TEST_F(KotakTest, TradingSymbolsOfTheWorkedTable) {
  struct Case {
    Instrument inst;
    const char* want;
  };
  const Case cases[] = {
      {{"NFO", "NIFTY", "CE", "2025-01-23", "23500"}, "NIFTY2512323500CE"},
      {{"NFO", "NIFTY", "PE", "2025-01-30", "23500"}, "NIFTY25JAN23500PE"},
      {{"NFO", "NIFTY", "CE", "2025-02-06", "23500"}, "NIFTY2520623500CE"},
      {{"NFO", "NIFTY", "CE", "2025-10-14", "25000"}, "NIFTY25O1425000CE"},
      {{"NFO", "NIFTY", "CE", "2025-12-23", "26000"}, "NIFTY25D2326000CE"},
      {{"NFO", "TATAMOTORS", "CE", "2025-01-30", "1012.5"}, "TATAMOTORS25JAN1012.5CE"},
      {{"NFO", "BANKNIFTY", "FUT", "2025-01-23"}, "BANKNIFTY25JANFUT"},
      {{"NSE", "reliance", "EQ"}, "RELIANCE-EQ"},
      {{"BSE", "RELIANCE", "EQ"}, "RELIANCE"},
  };
  for (const Case& c : cases) EXPECT_EQ(kotak::trading_symbol(c.inst), c.want) << c.inst;
  EXPECT_THROW(kotak::trading_symbol(Instrument{"NFO", "NIFTY", "FUT", "30-01-2025"}), std::invalid_argument);
  EXPECT_THROW(kotak::trading_symbol(Instrument{"NFO", "NIFTY", "FUT"}), std::invalid_argument);
}

TEST_F(KotakTest, SymbolForFallsBackToTheNamingRule) {
  const Master master{ce_row};
  EXPECT_EQ(k.symbol_for(Instrument{"NFO", "NIFTY", "CE", "2025-01-23", "23500", 75, "99999"}, master), ce_row);
  const Instrument absent{"NFO", "NIFTY", "CE", "2025-01-23", "23500", 75, "35001"};
  EXPECT_EQ(k.symbol_for(absent, Master{}),
            (MasterRow{absent.key(), "NIFTY2512323500CE", "", "35001", 75, std::nullopt, 0}));
  EXPECT_EQ(k.symbol_for(Instrument{"NSE", "RELIANCE", "EQ"}, Master{}).broker_symbol, "RELIANCE-EQ");
  EXPECT_EQ(refusal([&] { k.symbol_for(Instrument{"MCX", "CRUDEOIL", "FUT", "2025-01-20"}, Master{}); }),
            "Kotak Neo: CRUDEOIL 2025-01-20 FUT is not supported");
  EXPECT_EQ(refusal([&] { k.symbol_for(Instrument{"NFO", "NIFTY", "CE", std::nullopt, "23500"}, Master{}); }),
            "Kotak Neo: NIFTY 23500 CE is not supported");
  EXPECT_EQ(refusal([&] { k.symbol_for(Instrument{"NFO", "NIFTY", "XX", "2025-01-23"}, Master{}); }),
            "Kotak Neo: NIFTY 2025-01-23 XX is not supported");
}

TEST_F(KotakTest, MasterAddressesAreDatedInIndiaTime) {
  // 18:40 UTC on 2025-01-23 is 00:10 on 2025-01-24 in India.
  Kotak late{[] { return 1737657600.0; }};
  EXPECT_EQ(late.master_urls(),
            (std::vector<std::string>{
                "https://lapi.kotaksecurities.com/wso2-scripmaster/v1/prod/2025-01-24/transformed/nse_fo.csv",
                "https://lapi.kotaksecurities.com/wso2-scripmaster/v1/prod/2025-01-24/transformed/bse_fo.csv"}));
}

TEST_F(KotakTest, TickSizes) {
  for (auto [in, out] : std::vector<std::pair<std::string, const char*>>{{"5", "0.05"},
                                                                         {"5.0000", "0.05"},
                                                                         {"10", "0.1"},
                                                                         {"1", "0.01"},
                                                                         {"100", "1"},
                                                                         {" 0.05 ", "0.05"},
                                                                         {"0.0500", "0.05"},
                                                                         {"0", nullptr},
                                                                         {"-5", nullptr},
                                                                         {"", nullptr},
                                                                         {"abc", nullptr},
                                                                         {"NaN", nullptr}}) {
    auto got = kit::paise_tick(in);
    EXPECT_EQ(got ? std::optional(dec_str(*got)) : std::nullopt, out ? std::optional<std::string>(out) : std::nullopt)
        << in;
  }
}

TEST_F(KotakTest, ExpiriesAreReadOnTheEpochThatRebuildsTheSymbol) {
  struct Case {
    const char* exch;
    const char* tsym;
    const char* raw;
    const char* want;
  };
  const Case cases[] = {
      {"NFO", "NIFTY2512323500CE", "1422111600", "2025-01-23"},     // NSE epoch
      {"NFO", "NIFTY2512323500CE", "1737622800", "2025-01-23"},     // Unix seconds
      {"NFO", "NIFTY2512323500CE", "1422111600.75", "2025-01-23"},  // the fraction is dropped
      {"NFO", "NOMATCH", "1422111600", "2025-01-23"},               // NFO: NSE's reading first
      {"BFO", "NOMATCH", "1422111600", "2015-01-24"},               // elsewhere the plain one
      {"NFO", "X", "", ""},
      {"NFO", "X", "0", ""},
      {"NFO", "X", "-5", ""},
      {"NFO", "X", "soon", ""},
      {"NFO", "X", "1e30", ""},
      {"NFO", "X", "253402280000", "9999-12-31"},  // NSE's reading is past any date
  };
  for (const Case& c : cases)
    EXPECT_EQ(Kotak::_expiry(c.exch, "nifty", "CE", "23500", c.tsym, c.raw), c.want) << c.exch << " " << c.raw;
}

// The file's header row as Kotak writes it: some eighty columns, a few names
// with blanks and semicolons.
const std::string HEADER =
    "\xEF\xBB\xBFpSymbol,pGroup,pExchSeg,pInstType,pSymbolName,pTrdSymbol,pOptionType,pScripRefKey,pISIN,"
    "pAssetCode,pSubGroup,pCombinedSymbol,pDesc,dStrikePrice;,lExpiryDate,lLotSize; ,dTickSize,lFreezeQty\n";

std::string master_row(const std::string& seg, const std::string& inst, const std::string& name,
                       const std::string& tsym, const std::string& opt, const std::string& strike,
                       const std::string& expiry, const std::string& token = "35001") {
  return token + ",," + seg + "," + inst + "," + name + "," + tsym + "," + opt + ",,,,,,," + strike + "," + expiry +
         ",75,5,1800\n";
}

TEST_F(KotakTest, MasterRowsOfTheWorkedExamples) {
  const std::string file =
      HEADER + master_row("nse_fo", "OPTIDX", "NIFTY", "NIFTY2512323500CE", "CE", "2350000", "1422111600") +
      master_row("NSE_FO", "OPTIDX", "Nifty", "NIFTY2512323500PE", "pe", "23500", "1737622800", "35002") +
      master_row("nse_fo", "OPTSTK", "TATAMOTORS", "TATAMOTORS25JAN1012.5CE", "CE", "101250", "1422716400", "7") +
      master_row("nse_fo", "OPTIDX", "NIFTY", "NIFTYODD", "CE", "2350000", "1422111600", "8") +
      master_row("bse_fo", "FUTIDX", "SENSEX", "SENSEX25JANFUT", "XX", "0", "1738067400", "9") +
      master_row("nse_fo", "FUTSTK", "INFY", "INFY25JANFUT", "", "", "1422716400", "10") +
      // Rows that give nothing.
      master_row("nse_cm", "EQ", "INFY", "INFY-EQ", "", "", "") + master_row("", "OPTIDX", "N", "N", "CE", "1", "1") +
      master_row("nse_fo", "EQ", "N", "N", "CE", "100", "1422111600") +
      master_row("nse_fo", "OPTIDX", "N", "N", "XX", "100", "1422111600") +
      master_row("nse_fo", "OPTIDX", "N", "N", "", "100", "1422111600") +
      master_row("nse_fo", "OPTIDX", "N", "N", "CE", "0", "1422111600") +
      master_row("nse_fo", "OPTIDX", "N", "N", "CE", "-100", "1422111600") +
      master_row("nse_fo", "OPTIDX", "N", "N", "CE", "100", "") +
      master_row("nse_fo", "OPTIDX", "N", "", "CE", "100", "1422111600") +
      master_row("nse_fo", "OPTIDX", "N", "N", "CE", "100", "1422111600", "") + "nse_fo,short\n" +
      "11,,nse_fo,OPTIDX,N,N,CE,,,,,,,100\n";
  auto rows = k.parse_master("", file);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0], (MasterRow{"NFO|NIFTY|CE|2025-01-23|23500", "NIFTY2512323500CE", "35001", "35001", 75,
                                d("0.05"), 1800}));
  EXPECT_EQ(rows[1].inst_key, "NFO|NIFTY|PE|2025-01-23|23500");
  EXPECT_EQ(rows[2].inst_key, "NFO|TATAMOTORS|CE|2025-01-30|1012.5");
  EXPECT_EQ(rows[3].inst_key, "NFO|NIFTY|CE|2025-01-23|23500");  // no match: the value / 100
  EXPECT_EQ(rows[3].broker_symbol, "NIFTYODD");
  EXPECT_EQ(rows[4].inst_key, "BFO|SENSEX|FUT|2025-01-28|");
  EXPECT_EQ(rows[5].inst_key, "NFO|INFY|FUT|2025-01-30|");
}

TEST_F(KotakTest, MasterCellsReadLeniently) {
  const std::string head = "pExchSeg,pInstType,pOptionType,pSymbol,pTrdSymbol,pSymbolName,dStrikePrice,lExpiryDate,"
                           "lLotSize,dTickSize,lFreezeQty,extra\n";
  const std::string file = head +
                           "nse_fo,OPTIDX,CE,1,NIFTY2512323500CE,NIFTY,2350000,1422111600,75.9,,,x,surplus,cells\n"
                           " nse_fo , OPTIDX , CE , 2 , NIFTY2512323500CE , NIFTY\xff , 2350000 , 1422111600 , , 0.0500 ,"
                           " 1800 \n";
  auto rows = k.parse_master("", file);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (MasterRow{"NFO|NIFTY|CE|2025-01-23|23500", "NIFTY2512323500CE", "1", "1", 75, std::nullopt, 0}));
  EXPECT_EQ(rows[1].inst_key, "NFO|NIFTY\xEF\xBF\xBD|CE|2025-01-23|23500");
  EXPECT_EQ(rows[1].lot_size, 0);
  EXPECT_EQ(rows[1].tick, d("0.05"));
  EXPECT_EQ(rows[1].freeze_qty, 1800);
  EXPECT_TRUE(k.parse_master("", "a,b\n1,2\n").empty());
  EXPECT_TRUE(k.parse_master("", "").empty());
}

// ---------------------------------------------------------------- stream

TEST_F(KotakTest, StreamSpecOnlyForAKotakServer) {
  auto spec = k.stream_spec(with({{"access_token", " tok-1 "}, {"session_id", " sid-1"},
                                  {"base_url", "https://e21.kotaksecurities.com:8443/api/"}}));
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->url, "wss://e21.kotaksecurities.com:8443/realtime");
  EXPECT_EQ(spec->on_open, std::vector<std::string>{"{type:cn,Authorization:tok-1,Sid:sid-1,src:WEB}"});
  EXPECT_EQ(spec->ping_text, R"({"type":"hb"})");
  EXPECT_EQ(spec->ping_every, 10.0);
  EXPECT_EQ(spec->secrets, (std::vector<std::string>{"tok-1", "sid-1"}));
  EXPECT_EQ(spec->protocol, "ws");
  for (const TextMap& c : {TextMap{{"access_token", "t"}, {"session_id", "  "}, {"base_url", BASE}},
                           TextMap{{"access_token", "t"}, {"base_url", BASE}},
                           TextMap{{"access_token", "t"}, {"session_id", "s"}, {"base_url", ""}},
                           TextMap{{"access_token", "t"}, {"session_id", "s"}, {"base_url", "e21.kotaksecurities.com"}},
                           TextMap{{"access_token", "t"}, {"session_id", "s"}, {"base_url", "https://evil.example"}}})
    EXPECT_FALSE(k.stream_spec(with(c))) << c.get("base_url");
}

TEST_F(KotakTest, StreamMessagesByKind) {
  auto bytes = [](std::string s) { return StreamMessage(std::vector<std::uint8_t>(s.begin(), s.end())); };
  struct Case {
    StreamMessage msg;
    const char* kind;
  };
  std::vector<Case> cases = {
      {std::nullopt, "heartbeat"},
      {std::string(""), "heartbeat"},
      {std::string("  \n"), "heartbeat"},
      {std::string("PONG"), "heartbeat"},
      {std::string(" hb "), "heartbeat"},
      {std::string("Heartbeat"), "heartbeat"},
      {std::string("Unauthorized"), "auth_failed"},
      {std::string("Session expired"), "auth_failed"},
      {std::string("Invalid request"), "other"},
      {std::string("pinging"), "other"},
      {std::string(R"({"type":"cn","ak":"ok"})"), "heartbeat"},
      {std::string(R"({"type":"cn","ak":"nok"})"), "auth_failed"},
      {std::string(R"({"TYPE":"cn","type":"CN","ak":"NOK"})"), "auth_failed"},
      {std::string(R"({"type":"hb"})"), "heartbeat"},
      {std::string(R"({"type":"fcn","stat":"not_ok"})"), "auth_failed"},
      {std::string(R"({"type":"order","data":{}})"), "order"},
      {std::string("5"), "order"},
      {std::string("[1,2]"), "order"},
      {std::string("null"), "order"},
      {std::string(R"({"stat":"not_ok","emsg":"invalid token"})"), "auth_failed"},
      {std::string(R"({"stat":"fail","emsg":"rejected"})"), "other"},
      {std::string(R"({"ak":"ok","stat":"not_ok"})"), "order"},
      {std::string(R"({"ak":"","stat":"nok"})"), "other"},
      {bytes(R"({"type":"order"})"), "order"},
      {bytes("\xff\xfe unauthorized session"), "auth_failed"},
      {std::string("{\"type\":\"order\",\"x\":\"\xc3\"}"), "order"},
  };
  std::istringstream frames(fixture("stream_frames.txt"));
  const char* published[] = {"heartbeat", "order", "order"};
  for (const char* kind : published) {
    std::string line;
    std::getline(frames, line);
    cases.push_back({line, kind});
  }
  for (const Case& c : cases) {
    const std::string shown = c.msg ? std::visit([](const auto& m) { return std::string(m.begin(), m.end()); }, *c.msg)
                                    : "(none)";
    EXPECT_EQ(k.stream_event(c.msg), c.kind) << shown;
  }
}

}  // namespace test_kotak
}  // namespace executor::brokers
