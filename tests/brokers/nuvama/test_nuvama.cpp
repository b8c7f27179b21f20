// The Nuvama driver without I/O: every request against its golden wire form
// (ids as encoded path segments, JSON numbers in the order bodies), the two
// login calls, the readers against published and broken replies, the
// no-rows codes of each read, and trading symbols built by the NSE rule.
#include "executor/brokers/nuvama/nuvama.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "executor/brokers/registry.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/support.h"

namespace executor::brokers {
namespace test_nuvama {

using test::GoldenRequest;
using test::matches_golden;
using test::refusal;
using test::reply_text;

// Base of the trading calls. The two login calls live under another path and are spelled out in
// their own test.
const std::string TRADE = "https://nc.nuvamawealth.com/edelmw-eq/eq";
// Shared by the order builders, the funds request and the profile read, which must all refuse in
// the same words.
const std::string SESSION_MISSING = "Nuvama: log in first (today's session is missing)";
// The application id key held as a setting. It goes out with the first login call and is saved
// with the session when the reply names no other key.
const std::string SDK_KEY = "eyJhbGciOiJIUzI1NiJ9.eyJhcHAiOiJzZGsifQ.c2ln";
const auto reply = test::json_reply;

// Resolved from the source tree, so the result does not depend on the working directory.
std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/brokers/nuvama/fixtures" / name);
}

// Request builders and reply readers are called directly on the driver. Where a method has to
// send, as in a login, a scripted sender records the request and hands back the prepared reply,
// and the coroutine runs on the local io_context.
class NuvamaTest : public ::testing::Test {
 protected:
  Nuvama nv;
  boost::asio::io_context io;
  // The values are picked to show how each is treated. The padding around the key and the client
  // code must be trimmed, the inner space and the slash must be encoded, and session_id differs
  // from access_token so that the Authorization header shows which one wins.
  Account acct{"N1",
               "nuvama",
               "",
               {{"api_key", " key 1 "},
                {"api_secret", " sec "},
                {"session_id", "sess-1"},
                {"access_token", "other"},
                {"source_token", "src-1"},
                {"app_id_key", "aik-1"},
                {"client_code", " 55/7 "},
                {"sdk_app_id_key", SDK_KEY},
                {"product_codes", R"({"NRML":{"NFO":"M","BFO":"NRML"},"MIS":{"NFO":"I"}})"}},
               "203.0.113.7",
               ""};
  Instrument ce{"NFO", "NIFTY", "CE", "2024-12-26", "24000", 75};
  // Has an exchange token but no broker token, so orders built from it take their streaming symbol
  // from the exchange token: 43210_NFO.
  MasterRow ce_row{"NFO|NIFTY|CE|2024-12-26|24000", "NIFTY24DEC24000CE", "", "43210", 75, std::nullopt, 0};
  test::ScriptedSend calls;
  // Short names for the script's two lists. They are references, so `calls` has to be declared
  // before them. Requests pile up in `sent` until a test clears it.
  std::vector<Request>& sent = calls.sent;
  std::vector<Response>& answers = calls.replies;

  // The quantity is two lots of 75, which keeps it apart from the 75 that a change asks for. The
  // default tag holds a hyphen and an underscore, both of which must be dropped: S1-2024_x goes
  // out as S12024x.
  Order order(Side side = Side::buy, const char* price = "101.05", const std::string& product = "MIS",
              const std::string& tag = "S1-2024_x") const {
    return Order{"ref-1", ce, side, 150, Decimal(price), product, tag};
  }
  TextMap login(const Account& a, const Json& params) { return test::run(io, nv.login(a, params, calls.send())); }
  // Content-Type has to stay the first entry, because the funds case removes it by position.
  static Headers session_headers() {
    return {{"Content-Type", "application/json"}, {"Authorization", "sess-1"}, {"Source", "key 1"},
            {"SourceToken", "src-1"},            {"AppIdKey", "aik-1"},       {"X-Forwarded-For", "203.0.113.7"}};
  }
};

TEST_F(NuvamaTest, RegisteredAsABrowserLoginThatDeclaresNoStream) {
  const BrokerDriver* found = DRIVERS.find("nuvama");
  // A lookup under the right name is not enough, as it returns the base type. The cast proves that
  // the driver registered there is this one.
  ASSERT_NE(dynamic_cast<const Nuvama*>(found), nullptr);
  EXPECT_EQ(found->login_kind, "redirect");
  EXPECT_TRUE(found->login_methods.empty());
  // It declares the stream and answers none, so the order sync polls.
  EXPECT_TRUE(found->has_stream);
  EXPECT_EQ(nv.stream_spec(acct), std::nullopt);
  // The same limit shows again further down, where a tag of 25 letters is cut to 20.
  EXPECT_EQ(found->rules.tag_max, 20);
  EXPECT_FALSE(found->rules.supports_quote);
}

// ---------------------------------------------------------------- requests

// Place, modify and cancel are the equity and F&O forms of the broker's own
// SDK, APIConnect 2.0.9 (APIConnect.py, PlaceTrade, ModifyTrade and
// CancelTrade, the branch for exchanges other than MCX and NCDEX), sent where
// its router sends them (constants/router.py: "trade/placetrade/v1/{userid}/",
// "trade/modifytrade/v1/{userid}/" and "trade/canceltrade/v1/{userid}/" under
// the equity base), as the broker's API page for trades gives them too
// ("PUT /eq/trade/canceltrade/v1/{userID}", "nstOID, exc, ordTyp, prdCode are
// mandatory"). PlaceTrade sends "mktPro" "", "posSqr" "N", "minQty" "0",
// "vnCode" "" and "flQty" "0" around the order's own members; the placement
// also says "amoFlg" "NO", an order for the session now open. ModifyTrade
// sends "flQty" "0", "mktPro" "", "dtDays" "" and "curQty" the order's
// current quantity ("'CurrentQuantity' : Current Quantity of that particular
// Order ID", a required argument); CancelTrade sends "trdSym", "sym",
// "action", "nstOID", "exc", "prdCode", "ordTyp", "curQty" and "flQty" "0".
// Each "prdCode" is Validator.product_code: the account's code of the product
// on that exchange, from the login reply's "lgnData.prds" (api_utils.py,
// __FetchProductCodes). The funds, order book and positions reads go where
// the same router sends them, each ending in its slash:
// "limits/rmssublimits/{userid}/", "order/book/{userid}/v1/" and
// "positions/net/{userid}/".
TEST_F(NuvamaTest, EveryRequestMatchesItsGoldenWireForm) {
  Headers funds_headers = session_headers();
  // Drops Content-Type. The funds read goes without it, while the order book and positions reads
  // carry it although they have no body either.
  funds_headers.erase(funds_headers.begin());
  // The reverse of ce_row: a broker token and no exchange token, so the streaming symbol becomes
  // 1161_BFO.
  MasterRow bfo_row{"BFO|SENSEX|CE|2024-12-27|80000", "SENSEX24D2780000CE", "1161", "", 20, std::nullopt, 0};
  Order bfo = order(Side::sell, "5.05", "NRML", "T1");
  // Replaces the contract alone. The quantity stays at 150, which is why the golden body shows it
  // beside a lot of 20.
  bfo.inst = Instrument("BFO", "SENSEX", "CE", "2024-12-27", "80000", 20);
  struct Case {
    const char* what;
    Request req;
    GoldenRequest want;
  };
  // The member order and the JSON types are part of the form: qty and lmPrc are numbers, while
  // flQty and minQty are the text "0". The product code depends on product and exchange together,
  // so MIS on NFO gives I, NRML on NFO gives M and NRML on BFO gives NRML. The slash is encoded in
  // the account id, which is a path segment, but left alone in OID/1, which travels in the body.
  const Case cases[] = {
      {"funds", nv.margin(acct), {"GET", TRADE + "/limits/rmssublimits/55%2F7/", funds_headers, ""}},
      {"place", nv.place(acct, order(), ce_row),
       {"POST", TRADE + "/trade/placetrade/v1/55%2F7/", session_headers(),
        R"({"trdSym":"NIFTY24DEC24000CE","exc":"NFO","action":"BUY","dur":"DAY","ordTyp":"LIMIT","qty":150,)"
        R"("dscQty":0,"sym":"43210_NFO","mktPro":"","lmPrc":101.05,"trgPrc":0,"prdCode":"I","posSqr":"N",)"
        R"("minQty":"0","ordSrc":"API","vnCode":"","rmk":"S12024x","flQty":"0","amoFlg":"NO"})"}},
      {"place on BFO", nv.place(acct, bfo, bfo_row),
       {"POST", TRADE + "/trade/placetrade/v1/55%2F7/", session_headers(),
        R"({"trdSym":"SENSEX24D2780000CE","exc":"BFO","action":"SELL","dur":"DAY","ordTyp":"LIMIT","qty":150,)"
        R"("dscQty":0,"sym":"1161_BFO","mktPro":"","lmPrc":5.05,"trgPrc":0,"prdCode":"NRML","posSqr":"N",)"
        R"("minQty":"0","ordSrc":"API","vnCode":"","rmk":"T1","flQty":"0","amoFlg":"NO"})"}},
      {"modify", nv.modify(acct, "OID/1", order(), ce_row, 75, Decimal("99.5")),
       {"PUT", TRADE + "/trade/modifytrade/v1/55%2F7/", session_headers(),
        R"({"trdSym":"NIFTY24DEC24000CE","exc":"NFO","action":"BUY","dur":"DAY","flQty":"0","ordTyp":"LIMIT",)"
        R"("qty":75,"dscQty":0,"sym":"43210_NFO","mktPro":"","lmPrc":99.5,"trgPrc":0,"prdCode":"I","dtDays":"",)"
        R"("nstOID":"OID/1","curQty":150})"}},
      {"cancel", nv.cancel(acct, "OID/1", order(Side::sell, "1", "NRML"), ce_row),
       {"PUT", TRADE + "/trade/canceltrade/v1/55%2F7/", session_headers(),
        R"({"trdSym":"NIFTY24DEC24000CE","sym":"43210_NFO","action":"SELL","nstOID":"OID/1","exc":"NFO",)"
        R"("prdCode":"M","ordTyp":"LIMIT","curQty":150,"flQty":"0"})"}},
      {"order book", nv.order_book(acct), {"GET", TRADE + "/order/book/55%2F7/v1/", session_headers(), ""}},
      {"positions", nv.positions(acct), {"GET", TRADE + "/positions/net/55%2F7/", session_headers(), ""}},
  };
  for (const Case& c : cases) EXPECT_TRUE(matches_golden(c.req, c.want)) << c.what;

  // The redirect address passed in is not used, and an empty state leaves its parameter out. Here
  // the space in the key becomes a plus sign, whereas in the path of the login call it becomes
  // %20.
  EXPECT_EQ(nv.login_url(acct, "https://ignored", ""), "https://www.nuvamawealth.com/api-connect/login?api_key=key+1");
  EXPECT_EQ(nv.login_url(acct, "", "st 1&x"),
            "https://www.nuvamawealth.com/api-connect/login?api_key=key+1&state=st+1%26x");
}

TEST_F(NuvamaTest, OrderBuildersCheckTheExchangeThenTheAccountThenTheSession) {
  // CNC is not in this account's product list, yet on NFO it goes out as M, the code listed there
  // for NRML.
  Order sell = order(Side::sell, "1", "CNC", std::string(25, 'a'));
  const Json b = *nv.place(acct, sell, ce_row).json;
  EXPECT_EQ(b["action"], "SELL");
  EXPECT_EQ(b["prdCode"], "M");
  EXPECT_EQ(b["rmk"], std::string(20, 'a'));
  // Whatever has filled, a change sends "0" filled and the order's quantity
  // as it stands, not the new one.
  Order filled = order();
  filled.filled_qty = 25;
  const Json changed = *nv.modify(acct, "1", filled, ce_row, 75, Decimal(1)).json;
  EXPECT_EQ(changed["flQty"], "0");
  EXPECT_EQ(changed["curQty"], 150);
  EXPECT_EQ(changed["qty"], 75);
  // The streaming symbol is the contract's token and the exchange; without a
  // token the order is refused before anything is sent.
  MasterRow bfo_row = ce_row;
  // This row now holds both tokens, 1161 and 43210, so the symbol shows which of them is
  // preferred.
  bfo_row.broker_token = "1161";
  Order bfo = order(Side::buy, "101.05", "NRML");
  bfo.inst = Instrument("BFO", "SENSEX", "CE", "2024-12-27", "80000", 20);
  EXPECT_EQ((*nv.place(acct, bfo, bfo_row).json)["sym"], "1161_BFO") << "the master's token before the alert's";
  MasterRow tokenless = ce_row;
  // ce_row has no broker token to begin with, so clearing this one leaves nothing to build the
  // streaming symbol from.
  tokenless.exch_token.clear();
  // All three builders write that symbol into the body, so all three have to refuse.
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { nv.place(acct, order(), tokenless); },
           [&] { nv.modify(acct, "1", order(), tokenless, 75, Decimal(1)); },
           [&] { nv.cancel(acct, "1", order(), tokenless); }})
    EXPECT_EQ(refusal(call), "Nuvama: no exchange token for NIFTY24DEC24000CE, which its orders need");

  // The accounts gain one value at a time, so the text of a refusal tells which check was reached.
  // This one has a blank client code and no session, the next adds a client code on the account
  // itself, and the last also holds a blank one among its credentials.
  Account bare{"N1", "nuvama", " ", {{"api_key", "k"}}};
  Account id_only = bare;
  id_only.client_code = "C1";
  Account blank_creds = id_only;
  // A blank credential is not replaced by the account's C1: the calls below refuse this account
  // for want of an id.
  blank_creds.creds.set("client_code", "  ");
  Order nse = order(), eq = order();
  nse.inst = Instrument("NSE", "NIFTY", "FUT", "2024-12-26");
  eq.inst = Instrument("NFO", "INFY", "EQ");
  const std::string not_fno = "Nuvama: only F&O orders are supported here, not NIFTY 2024-12-26 FUT";
  const std::string no_id = "Nuvama: log in again (the account id is missing)";
  // The bare account would fail the later checks too, so getting this text proves that the
  // contract is checked first.
  EXPECT_EQ(refusal([&] { nv.place(bare, nse, ce_row); }), not_fno);
  EXPECT_EQ(refusal([&] { nv.modify(bare, "1", nse, ce_row, 1, Decimal(1)); }), not_fno);
  EXPECT_EQ(refusal([&] { nv.cancel(bare, "1", eq, ce_row); }), "Nuvama: only F&O orders are supported here, not INFY EQ");
  const std::function<void(const Account&)> calls[] = {
      [&](const Account& a) { nv.place(a, order(), ce_row); },
      [&](const Account& a) { nv.modify(a, "1", order(), ce_row, 1, Decimal(1)); },
      [&](const Account& a) { nv.cancel(a, "1", order(), ce_row); },
      [&](const Account& a) { nv.order_book(a); }, [&](const Account& a) { nv.positions(a); }};
  // The bare account lacks both id and session and is told about the id, so that check comes
  // first. With an id in place the same call gets as far as the session.
  for (const auto& call : calls) {
    EXPECT_EQ(refusal([&] { call(bare); }), no_id);
    EXPECT_EQ(refusal([&] { call(blank_creds); }), no_id);
    EXPECT_EQ(refusal([&] { call(id_only); }), SESSION_MISSING);
  }
  // The funds request keeps the same order of checks but words the missing id in its own way.
  EXPECT_EQ(refusal([&] { nv.margin(bare); }), "Nuvama: log in first (the account id is missing)");
  EXPECT_EQ(refusal([&] { nv.margin(id_only); }), SESSION_MISSING);
  // Without the optional values their headers stay out.
  Account plain = id_only;
  // With no session_id the access token serves as the Authorization value.
  plain.creds.set("access_token", "tok");
  EXPECT_EQ(nv._headers(plain), (Headers{{"Authorization", "tok"}, {"Source", "k"}}));
}

TEST_F(NuvamaTest, TheProductCodeIsTheAccountsOwnOnThatExchange) {
  Order bfo = order(Side::buy, "1", "NRML");
  bfo.inst = Instrument("BFO", "SENSEX", "CE", "2024-12-27", "80000", 20);
  // This account lists NRML alone for BFO, so MIS has no code there and must be refused rather
  // than sent under its own name.
  Order bfo_mis = bfo;
  bfo_mis.product = "MIS";
  Account old = acct;
  // With no list at all the product name itself is used, so a session saved without one can still
  // trade. A list that is present but has the wrong shape gets no such fallback.
  old.creds.erase("product_codes");
  Account unreadable = acct;
  // Valid JSON, but an array where a map is expected.
  unreadable.creds.set("product_codes", "[1]");
  struct Case {
    const char* what;
    // A reference, so the accounts in the table are locals declared ahead of it.
    const Account& a;
    Order o;
    std::string want;  // the code, or the refusal
  };
  const Case cases[] = {
      {"a letter on NFO", acct, order(), "I"},
      {"a name on BFO", acct, bfo, "NRML"},
      {"a product the exchange lists none of", acct, bfo_mis,
       "Nuvama: the product MIS is not available on BFO for this account"},
      {"a session saved without the list", old, bfo_mis, "MIS"},
      {"a list that is no map", unreadable, order(), "Nuvama: the product MIS is not available on NFO for this account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got;
    // Code and refusal end up in the same string, so one comparison covers both outcomes.
    try {
      got = Nuvama::_prd_code(c.a, c.o, c.o.inst.exch());
    } catch (const BrokerError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want);
    // Runs the refused cases through a whole builder as well. Cancel stands in for the others, and
    // its row has a token, so the product is what stops it.
    if (c.want.starts_with("Nuvama: ")) {  // refused before anything is built
      EXPECT_EQ(refusal([&] { nv.cancel(c.a, "1", c.o, ce_row); }), c.want);
    }
  }
  // The login reply's list: letters and names under the SDK's names, unknown
  // codes and broken entries left out.
  EXPECT_EQ(Nuvama::_product_codes(loads(fixture("login_data.json"))["data"]["lgnData"]),
            (Json{{"NRML", {{"NFO", "M"}, {"BFO", "NRML"}}}, {"MIS", {{"NFO", "I"}}}, {"CNC", {{"NFO", "C"}}}}));
  // No list, a text in place of the list, and an entry with a blank exchange. The result is an
  // empty map in each case, not an error.
  for (const Json& lgn : {Json::object(), Json{{"prds", "x"}}, Json{{"prds", Json::array({{{"exc", ""}}})}}})
    EXPECT_EQ(Nuvama::_product_codes(lgn), Json::object()) << lgn;
}

// ---------------------------------------------------------------- login

TEST_F(NuvamaTest, LoginMakesTheSourceTokenCallThenTheLoginDataCall) {
  // Status 222 is accepted for this call, though the order replies further down refuse it. The
  // application id key is named twice, in a header and in the body, to show that the header wins.
  Response first = reply(222, {{"success", true}, {"msg", "src-9"}, {"appIdKey", "body-key"}});
  first.headers = {{"appidkey", "header-key"}};
  Response second = reply(200, loads(fixture("login_data.json")));
  answers = {first, second};
  // Both spellings of the request id are given. The one with the underscore is used, after
  // trimming.
  const TextMap session = login(acct, {{"request_id", " req-1 "}, {"requestId", "other"}});
  // The session value is stored under two names. The account code now comes from the login data
  // and takes the place of the one the account was saved with.
  TextMap want{{"session_id", "9876543210"},
               {"access_token", "9876543210"},
               {"source_token", "src-9"},
               {"app_id_key", "header-key"},
               {"client_code", "55007"},
               {"client_name", "A TRADER"}};
  // Session values are texts, so the product map is stored as compact JSON. This is the form in
  // which the order builders find it again.
  want.set("product_codes", compact_ascii(Nuvama::_product_codes(loads(fixture("login_data.json"))["data"]["lgnData"])));
  EXPECT_EQ(session, want);
  ASSERT_EQ(sent.size(), 2u);
  // This call carries the key from the setting, since the login has not yet supplied another. The
  // secret goes out as stored, with its spaces, while the key is trimmed.
  EXPECT_TRUE(matches_golden(
      sent[0], {"POST", "https://nc.nuvamawealth.com/edelmw-login/login/accounts/loginvendor/key%201/",
                {{"Content-Type", "application/json"}, {"Source", "key 1"}, {"AppIdKey", SDK_KEY},
                 {"X-Forwarded-For", "203.0.113.7"}},
                R"({"pwd":" sec "})"}));
  // Built from the first reply: its source token and its application id key replace the account's
  // old ones, so the two calls cannot be swapped or run side by side.
  EXPECT_TRUE(matches_golden(
      sent[1], {"POST", "https://nc.nuvamawealth.com/edelmw-login/login/accounts/logindata/",
                {{"Content-Type", "application/json"}, {"SourceToken", "src-9"}, {"AppIdKey", "header-key"},
                 {"X-Forwarded-For", "203.0.113.7"}},
                R"({"reqId":"req-1"})"}));

  // With no key named anywhere, the setting's goes on and is kept.
  sent.clear();
  // The login data here has an empty account list and no products. The session then leaves out
  // client code, name and product codes instead of storing blanks. Status 201 is accepted for this
  // second call.
  answers = {reply(200, {{"success", true}, {"msg", "src-9"}}),
             reply(201, {{"data", {{"auth", "a"}, {"lgnData", {{"accs", Json::array()}}}}}})};
  EXPECT_EQ(login(acct, {{"requestId", "r"}}),
            (TextMap{{"session_id", "a"}, {"access_token", "a"}, {"source_token", "src-9"}, {"app_id_key", SDK_KEY}}));
  EXPECT_EQ(sent[1].header("AppIdKey"), SDK_KEY);
}

TEST_F(NuvamaTest, LoginRefusalsInTheirOwnWords) {
  // Each copy lacks one value, so the table can reach the checks made before anything is sent.
  Account no_key = acct, no_secret = acct, no_setting = acct;
  no_key.creds.set("api_key", "  ");
  no_secret.creds.erase("api_secret");
  no_setting.creds.erase("sdk_app_id_key");
  const Response good_first = reply(200, {{"success", true}, {"msg", "src"}});
  struct Case {
    Account a;
    Json params;
    std::vector<Response> replies;
    std::string want;
  };
  // The first row lacks the key as well as the request id, and the refusal names the request id,
  // so that is checked first. Rows with no replies must send nothing. In the others the status and
  // the content both count: a 401 with a good token fails, and so does a 500 with a good session.
  // A session of 0 counts as missing, while 7 is taken as the text "7".
  const Case cases[] = {
      {no_key, Json::object(), {}, "Nuvama: no request_id in the redirect, start the login again"},
      {no_key, {{"request_id", "r"}}, {}, "Nuvama: add your own API key first"},
      {no_secret, {{"request_id", "r"}}, {}, "Nuvama: add your API secret first"},
      {no_setting, {{"request_id", "r"}}, {}, "Nuvama: the application id key is not set: ask Nuvama's API support (APIsupport@nuvama.com) for the "
       "AppIdKey and enter it as the setting brokers.nuvama.sdk_app_id_key"},
      {acct, {{"request_id", "r"}}, {reply(200, {{"success", true}, {"msg", ""}})},
       R"(Nuvama login failed: {"success":true,"msg":""})"},
      {acct, {{"request_id", "r"}}, {reply(401, {{"success", true}, {"msg", "src"}})},
       R"(Nuvama login failed: {"success":true,"msg":"src"})"},
      // A numeric source token and session are taken as their digits.
      {acct, {{"request_id", "r"}}, {reply(200, {{"success", 1}, {"msg", 5}}), reply(200, {{"data", {{"auth", 7}}}})},
       "no error"},
      {acct, {{"request_id", "r"}}, {reply(200, {{"success", false}, {"msg", "Invalid secret"}})},
       "Nuvama login failed: Invalid secret"},
      {acct, {{"request_id", "r"}}, {good_first, reply(200, {{"data", "x"}, {"error", {{"errMsg", "Bad request id"}}}})},
       "Nuvama login failed: Bad request id"},
      {acct, {{"request_id", "r"}}, {good_first, reply(500, {{"data", {{"auth", "a"}}}})},
       R"(Nuvama login failed: {"data":{"auth":"a"}})"},
      {acct, {{"request_id", "r"}}, {good_first, reply(200, {{"data", {{"auth", 0}}}})},
       R"(Nuvama login failed: {"data":{"auth":0}})"},
  };
  for (const Case& c : cases) {
    // The list of requests is shared by all cases, so it starts afresh or the count below would be
    // wrong.
    sent.clear();
    answers = c.replies;
    EXPECT_EQ(refusal([&] { login(c.a, c.params); }), c.want);
    // As many requests as replies: a failure in the first call must stop the login before the
    // second.
    EXPECT_EQ(sent.size(), c.replies.size()) << c.want;
  }
}

TEST_F(NuvamaTest, ProfileReadsTheFirstAccountEntry) {
  struct Case {
    Json lgn;
    TextMap want;
  };
  // The account list may be a single map or an array, of which the first entry counts. A blank
  // eqAccID gives way to coAccID, so the first case yields C9. Any other shape gives blank fields
  // rather than a refusal.
  const Case cases[] = {
      {{{"accs", {{"eqAccID", ""}, {"coAccID", "C9"}, {"accNm", "N"}}}}, {{"client_code", "C9"}, {"name", "N"}}},
      {{{"accs", Json::array({{{"eqAccID", 55}}, {{"eqAccID", 66}}})}}, {{"client_code", "55"}, {"name", ""}}},
      {{{"accs", Json::array()}}, {{"client_code", ""}, {"name", ""}}},
      {{{"accs", "text"}}, {{"client_code", ""}, {"name", ""}}},
      {"no map", {{"client_code", ""}, {"name", ""}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(nv.parse_profile(reply(200, {{"data", {{"auth", "a"}, {"lgnData", c.lgn}}}})), c.want) << c.lgn;
  // Throws if it is ever called, which proves that the profile is read without sending a request.
  Send none = [](Request) -> awaitable<Response> { throw std::logic_error("sent"); };
  Account out = acct;
  // Both names have to go, since either one counts as a session.
  out.creds.erase("session_id");
  out.creds.erase("access_token");
  EXPECT_EQ(refusal([&] { test::run(io, nv.fetch_profile(out, none)); }), SESSION_MISSING);
  // An access token alone is enough of a session, and a missing client code then gives blank
  // fields.
  out.creds.set("access_token", "t");
  out.creds.erase("client_code");
  EXPECT_EQ(test::run(io, nv.fetch_profile(out, none)), (TextMap{{"client_code", ""}, {"name", ""}}));
}

TEST_F(NuvamaTest, FundsAndErrorTexts) {
  EXPECT_EQ(nv.parse_margin(reply(200, {{"data", {{"cshAvl", "12.50"}}}})).available, Decimal("12.50"));
  // A missing amount is reported as unknown, not as zero, so a caller can tell it from an empty
  // account.
  EXPECT_EQ(nv.parse_margin(reply(200, {{"data", Json::object()}})).available, std::nullopt);
  struct Case {
    Response resp;
    std::string want;
  };
  // Funds accept status 200 alone, so a 201 is refused even though it carries an amount. The text
  // comes from the reply's own message when there is one, otherwise from the raw body, cut to 200
  // characters, and for an empty body from the HTTP status.
  const Case cases[] = {
      {reply(201, {{"data", {{"cshAvl", "1"}}}}), R"(Nuvama funds check failed: {"data":{"cshAvl":"1"}})"},
      {reply(200, {{"success", false}, {"msg", "X"}}), "Nuvama funds check failed: X"},
      {reply(200, {{"success", true}, {"msg", "X"}, {"message", "M"}}), "Nuvama funds check failed: M"},
      {reply(200, {{"error", {{"errMsg", "E"}}}}), "Nuvama funds check failed: E"},
      {reply_text(200, std::string(300, 'x')), "Nuvama funds check failed: " + std::string(200, 'x')},
      {reply_text(200, ""), "Nuvama funds check failed: HTTP 200"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal([&] { nv.parse_margin(c.resp); }), c.want);
  // An "error" that is a text is no error object.
  EXPECT_EQ(refusal([&] { nv.parse_margin(Response{200, Json{{"error", "E"}}, "", {}}); }),
            "Nuvama funds check failed: HTTP 200");
}

// ---------------------------------------------------------------- order replies

TEST_F(NuvamaTest, AcknowledgementsNeedAnIdOnlyWhenPlacing) {
  struct Case {
    Response resp;
    OrderAck place, change;
  };
  const OrderAck accepted{true, "241226000001", "", false};
  // The first id is a JSON number and must come back as its digits. An empty data object fails a
  // placement, which needs an id to follow, but passes as a change or a cancel, where the id is
  // already known. An error object outweighs an order id in the same reply, and status 222 is
  // refused although the first login call accepts it.
  const Case cases[] = {
      {reply(200, {{"data", {{"oid", 241226000001}}}}), accepted, accepted},
      {reply(201, {{"data", Json::object()}}), {false, std::nullopt, R"({"data":{}})", false},
       {true, std::nullopt, "", false}},
      {reply(222, {{"data", {{"oid", "1"}}}}), {false, std::nullopt, R"({"data":{"oid":"1"}})", false},
       {false, std::nullopt, R"({"data":{"oid":"1"}})", false}},
      {reply(200, {{"data", {{"oid", "1"}}}, {"error", {{"errMsg", "Bad price"}}}}),
       {false, std::nullopt, "Bad price", false}, {false, std::nullopt, "Bad price", false}},
      {reply_text(200, ""), {false, std::nullopt, "HTTP 200", false}, {false, std::nullopt, "HTTP 200", false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nv.parse_place(c.resp), c.place) << c.resp.text;
    EXPECT_EQ(nv.parse_modify(c.resp), c.change) << c.resp.text;
    EXPECT_EQ(nv.parse_cancel(c.resp), c.change) << c.resp.text;
  }
  // Goes through the sending method rather than the reader, because `lost` is decided there.
  auto place_with = [&](Response r) {
    return test::run(io, nv.fetch_place(acct, order(), ce_row, [r](Request) -> awaitable<Response> { co_return r; }));
  };
  // The reader alone calls this reply a plain failure. Here it is marked lost, since the broker
  // accepted the order and it may be live without an id to track it by.
  EXPECT_EQ(place_with(reply(200, {{"data", Json::object()}})),
            (OrderAck{false, std::nullopt, "Nuvama: the order was accepted without an order id", true}));
  // A 502 leaves open whether the order went through, so it is lost as well. A 400 with a reason
  // is a clear refusal and is not.
  EXPECT_TRUE(place_with(reply(502, Json::object())).lost);
  EXPECT_FALSE(place_with(reply(400, {{"success", false}, {"msg", "No"}})).lost);
}

// ---------------------------------------------------------------- books

TEST_F(NuvamaTest, OrderBookReadsItsRowsAndItsOwnNoRowsCode) {
  const std::vector<OrderState> book = nv.parse_order_book(reply(200, loads(fixture("order_book.json"))));
  ASSERT_EQ(book.size(), 4u);
  // The tag comes back as it was sent, S12024x, not as the S1-2024_x the order was given. An order
  // with no fills has no average price, as opposed to an average of zero.
  EXPECT_EQ(book[0], (OrderState{"241226000001", BrokerStatus::open, 75, 0, std::nullopt, Decimal("101.05"), Side::buy,
                                 "S12024x", "NIFTY24DEC24000CE", std::nullopt, "", "", ""}));
  // The broker's reason for the rejection has to survive into the order state.
  EXPECT_EQ(book[1], (OrderState{"241226000002", BrokerStatus::rejected, 75, 0, std::nullopt, Decimal(0), Side::sell,
                                 "", "NIFTY24DEC24000CE", std::nullopt, "Insufficient margin", "", ""}));
  EXPECT_EQ(book[2].status, BrokerStatus::pending);
  // A side that cannot be told is left empty instead of defaulting to buy.
  EXPECT_EQ(book[2].side, std::nullopt);
  EXPECT_EQ(book[2].tag, "T9");
  EXPECT_EQ(book[2].qty, 75);
  EXPECT_EQ(book[3].status, BrokerStatus::complete);
  EXPECT_EQ(book[3].avg_price, Decimal("100.25"));

  // A reply with status 200 whose error object carries the given code.
  auto with_error = [](const char* code) {
    return reply(200, {{"error", {{"errCd", code}, {"errMsg", "No data"}}}});
  };
  // The two reads have different codes for "no rows". Either code counts as empty in its own read
  // and is an error in the other, so they must not be merged into one list.
  EXPECT_TRUE(nv.parse_order_book(with_error("ETRD0007")).empty());
  EXPECT_TRUE(nv.parse_positions(with_error("ETRD0004")).empty());
  EXPECT_EQ(refusal([&] { nv.parse_order_book(with_error("ETRD0004")); }), "Nuvama: No data");
  EXPECT_EQ(refusal([&] { nv.parse_positions(with_error("ETRD0007")); }), "Nuvama: No data");
  // An empty error object is still an error. It has no message, so the refusal quotes the body.
  EXPECT_EQ(refusal([&] { nv.parse_order_book(reply(200, {{"error", Json::object()}})); }), R"(Nuvama: {"error":{}})");
  EXPECT_EQ(refusal([&] { nv.parse_order_book(reply_text(201, "")); }), "Nuvama: HTTP 201");
  // A page that is not JSON must not pass for an empty book, or live orders would seem to have
  // vanished.
  EXPECT_EQ(refusal([&] { nv.parse_order_book(reply_text(200, "<html>down</html>")); }),
            "Nuvama: order book could not be read (HTTP 200)");
  EXPECT_EQ(refusal([&] { nv.parse_positions(reply(200, Json::array())); }),
            "Nuvama: positions could not be read (HTTP 200)");
  // Odd but readable bodies count as a book without rows: a null list, a null error, a text for
  // data, and an error that is text rather than an object.
  for (const Json& b : {Json{{"data", {{"ord", nullptr}}}}, Json{{"error", nullptr}}, Json{{"data", "x"}},
                        Json{{"error", "text"}, {"data", Json::array()}}})
    EXPECT_TRUE(nv.parse_order_book(reply(200, b)).empty()) << b;
  // The rows may also sit directly in data, without a member around them.
  EXPECT_EQ(nv.parse_order_book(reply(200, {{"data", Json::array({{{"ordID", "7"}, {"sts", "open"}}})}})).size(), 1u);
}

TEST_F(NuvamaTest, PositionsNetAverageAndProfit) {
  struct Case {
    Json row;
    std::int64_t net;
    std::optional<Decimal> avg, pnl;
  };
  // The first row nets 150 - 75 = 75. In the second a blank ntQty falls back to that same
  // difference and a zero average is worked out again as 15000 / 150 = 100. A flat position has no
  // average, and its ntPL of "0" is a real value that beats mtm. A short one takes the selling
  // average, and a blank ntPL gives way to mtm. The last row has no bought quantity to divide by,
  // so its average stays unknown.
  const Case cases[] = {
      {{{"byQty", 150}, {"slQty", "75"}}, 75, std::nullopt, std::nullopt},
      {{{"byQty", 150}, {"slQty", "75"}, {"ntQty", ""}, {"byAmt", "15000"}, {"avgByPrc", "0"}}, 75, Decimal(100),
       std::nullopt},
      {{{"ntQty", "0"}, {"avgByPrc", "5"}, {"ntPL", "0"}, {"mtm", "9"}}, 0, std::nullopt, Decimal(0)},
      {{{"ntQty", -50}, {"avgSlPrc", "12.5"}, {"ntPL", ""}, {"mtm", "-250.75"}}, -50, Decimal("12.5"),
       Decimal("-250.75")},
      {{{"ntQty", "3"}, {"byQty", "3"}, {"byAmt", 1000}}, 3, Decimal("333.3333333333333333333333333"), std::nullopt},
      {{{"ntQty", "12"}, {"byQty", ""}}, 12, std::nullopt, std::nullopt},
  };
  Json rows = Json::array();
  for (const Case& c : cases) rows.push_back(c.row);
  // All rows go through one reply, so results are matched to cases by position and the reader has
  // to keep the order.
  const std::vector<Position> got = nv.parse_positions(reply(200, {{"data", {{"pos", rows}}}}));
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].net_qty, cases[i].net) << cases[i].row;
    EXPECT_EQ(got[i].avg_price, cases[i].avg) << cases[i].row;
    EXPECT_EQ(got[i].pnl, cases[i].pnl) << cases[i].row;
  }
  // A quantity that is no whole number fails the read rather than count as 0.
  for (const Json& row : {Json{{"ntQty", "12.9"}}, Json{{"byQty", "x"}}})
    EXPECT_THROW(nv.parse_positions(reply(200, {{"data", {{"pos", Json::array({row})}}}})), std::invalid_argument) << row;
  // With no quantities at all the net is 0, unlike the unreadable ones above. A blank prdDp gives
  // way to prdCode.
  const Position named = nv.parse_positions(reply(200, {{"data", Json::array({{{"trdSym", "X"}, {"prdDp", ""},
                                                                                {"prdCode", "NRML"}, {"exc", "NFO"}}})}}))
                             .at(0);
  EXPECT_EQ(named, (Position{"X", 0, std::nullopt, "NRML", std::nullopt, std::nullopt, "NFO"}));
}

// ---------------------------------------------------------------- symbols

TEST_F(NuvamaTest, SymbolsAreBuiltByTheNseRule) {
  // The lower-case name must come out in capitals. The instrument's own token ends up as the
  // exchange token of the built row, from which an order takes its streaming symbol.
  const Instrument weekly{"NFO", "nifty", "PE", "2024-10-03", "25000", 75, "4411"};
  EXPECT_EQ(nv.symbol_for(weekly, Master{}),
            (MasterRow{weekly.key(), "NIFTY24O0325000PE", "", "4411", 75, std::nullopt, 0}));
  const Instrument in_master{"NFO", "NIFTY", "CE", "2024-12-26", "24000"};
  // A row found in the master is returned as it stands, with the token 43210 that the instrument
  // itself lacks.
  EXPECT_EQ(nv.symbol_for(in_master, Master{ce_row}), ce_row);
  for (const Instrument& bad : {Instrument{"BFO", "SENSEX", "FUT"}, Instrument{"NSE", "INFY", "FUT", "2024-12-26"},
                                Instrument{"NFO", "INFY", "EQ"}})
    EXPECT_EQ(refusal([&] { nv.symbol_for(bad, Master{}); }), "Nuvama: only F&O orders are supported here, not " + bad.label());
  struct Case {
    Instrument inst;
    std::string want;
  };
  // An option that expires on the last Thursday of its month carries the month's name, so 26
  // December gives 24DEC. An earlier Thursday is a weekly: year, one character for the month, two
  // digits for the day. 5 December gives 24D05, 21 November 24N21 and 20 February 25220, with the
  // strike straight after it. A future takes the month's name even for 5 December, and a strike of
  // 23050.5 keeps its decimal.
  const Case cases[] = {
      {{"NFO", "NIFTY", "CE", "2024-12-05", "24000"}, "NIFTY24D0524000CE"},
      {{"NFO", "NIFTY", "CE", "2024-12-26", "24000"}, "NIFTY24DEC24000CE"},
      {{"NFO", "NIFTY", "FUT", "2024-12-05"}, "NIFTY24DECFUT"},
      {{"NFO", "NIFTY", "CE", "2025-02-20", "23050.5"}, "NIFTY2522023050.5CE"},
      {{"NFO", "NIFTY", "CE", "2024-11-21", "1"}, "NIFTY24N211CE"},
      {{"NFO", "NIFTY", "CE", "2024-11-28", "1"}, "NIFTY24NOV1CE"},
  };
  for (const Case& c : cases) EXPECT_EQ(nv.symbol_for(c.inst, Master{}).broker_symbol, c.want) << c.inst;
}

}  // namespace test_nuvama
}  // namespace executor::brokers
