// The Shoonya driver without I/O: the jData/jKey envelope and every request
// against its golden wire form, the checksum login, the readers against the
// broker's published samples and the refusals they must tell from empty
// lists, the zipped and plain symbol masters with the rule-built NFO
// symbols, and the Noren stream's frames.
#include "executor/brokers/shoonya/shoonya.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "executor/brokers/kit/crypto.h"
#include "executor/brokers/kit/request.h"
#include "executor/core/text.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/node_crypto.h"
#include "tests/support/support.h"
#include "tests/support/zip_writer.h"

namespace executor::brokers {
namespace test_shoonya {

using test::GoldenRequest;
using test::json_reply;
using test::matches_golden;
using test::refusal;

// Calls the driver's request builders and reply readers directly, comparing built requests with
// exact wire text and parsed replies with expected values. The few calls that send something run
// on the fixture's io_context with a scripted sender, which hands out prepared replies and records
// what was sent. Replies come from fixture files or from JSON written in the test, and refusals
// are compared by their full message. Tests share the fixture's account, instrument, master row
// and order, and copy or replace them where a case needs other values.
const std::string SESSION_MISSING = "Shoonya: log in first (today's session is missing)";
// Headers of a call made with the fixture's account. Its Bearer is tok-1 and its jKey key-1, two
// different values, so a mix-up of the tokens breaks the golden comparison.
const Headers FORM = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Authorization", "Bearer tok-1"}};

std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/brokers/shoonya/fixtures" / name);
}
Response sample(const std::string& name, int status = 200) { return test::raw_reply(status, fixture(name)); }

class ShoonyaTest : public ::testing::Test {
 protected:
  Shoonya s;
  boost::asio::io_context io;
  // The client id is padded and in lower case on purpose: calls must carry it as AB123, while the
  // login URL and the checksum take it trimmed with its case kept. The secret's mixed case must
  // survive too.
  Account acct{"F1",
               "shoonya",
               "",
               {{"client_id", " ab123 "}, {"secret_code", "SeC"}, {"access_token", "tok-1"}, {"susertoken", "key-1"}}};
  Instrument call{"NFO", "NIFTY", "CE", "2025-06-26", "24000", 75};
  MasterRow row{"NFO|NIFTY|CE|2025-06-26|24000", "NIFTY26JUN25C24000", "43650", "43650", 75};
  // The tag holds characters that do not reach the wire: "ent-01!" goes out as "ent01".
  Order order{"o-1", call, Side::buy, 75, Decimal("101.50"), "NRML", "ent-01!"};

  // Replaces the whole credential map instead of merging into the fixture's, so whatever a case
  // leaves out is really absent.
  Account with(TextMap creds, std::string client_code = "") const {
    return Account{"F1", "shoonya", std::move(client_code), std::move(creds)};
  }
  // Builds the expected body as text, so the order of the JSON keys and the lack of spaces are
  // part of what is compared.
  static std::string form(const std::string& json, const std::string& token = "key-1") {
    return "jData=" + json + "&jKey=" + token;
  }
};

TEST_F(ShoonyaTest, EveryCallIsCompactJsonBesideTheToken) {
  EXPECT_TRUE(matches_golden(s.order_book(acct),
                             GoldenRequest{"POST", "https://api.shoonya.com/NorenWClientAPI/OrderBook", FORM,
                                           form(R"({"uid":"AB123"})")}));
  // Characters outside ASCII go as escapes; a "&" of any value cannot start a
  // field of its own, not even a second jKey.
  const Request cancel = s.cancel(with({{"uid", "\xC3\xA9u"}, {"access_token", "tok-1"}, {"susertoken", "key-1"}}), "1&jKey=stolen", order, row);
  EXPECT_EQ(kit::wire(cancel).body,
            form(R"({"uid":"\u00e9U","norenordno":"1%26jKey=stolen","ordersource":"API"})"));
  EXPECT_EQ(kit::wire(cancel).body.find('&'), kit::wire(cancel).body.rfind('&')) << "one & only, before jKey";
  // A missing token and a missing client id give different messages, so the user learns which of
  // the two to supply.
  EXPECT_EQ(refusal([&] { s.order_book(with({{"client_id", "x"}})); }), SESSION_MISSING);
  EXPECT_EQ(refusal([&] { s.margin(with({{"access_token", "t"}})); }), "Shoonya: add your Client ID first");
  EXPECT_EQ(refusal([&] { s.positions(with({{"client_id", "x"}})); }), SESSION_MISSING);
}

TEST_F(ShoonyaTest, LoginSendsTheChecksumOfTheTypedValues) {
  // The state is form-encoded, so "s 1" becomes "s+1", and with no state the parameter is left
  // out. The redirect address passed in does not appear in the URL.
  EXPECT_EQ(*s.login_url(acct, "https://exec.test/callback/shoonya", "s 1"),
            "https://api.shoonya.com/OAuthlogin/authorize/oauth?client_id=ab123&state=s+1");
  EXPECT_EQ(*s.login_url(acct, ""), "https://api.shoonya.com/OAuthlogin/authorize/oauth?client_id=ab123");
  EXPECT_EQ(refusal([&] { s.login_url(with({}), ""); }), "Shoonya: add your Client ID first");

  const Request token = *s.complete_login(acct, Json{{"code", " c0de "}});
  // The expected digest is made by a test helper over client id, secret and code joined without
  // separators: "ab123" + "SeC" + "c0de". The code arrives as " c0de " and must be trimmed both
  // here and in the body.
  const std::string sum = test::node_crypto({"sha256", test::to_hex("ab123SeCc0de")});
  EXPECT_TRUE(matches_golden(token, GoldenRequest{"POST", "https://api.shoonya.com/NorenWClientAPI/GenAcsTok",
                                                  {{"Content-Type", "text/plain"}},
                                                  R"(jData={"code":"c0de","checksum":")" + sum + R"("})"}));
  // A code of blanks alone is treated as no code, so no token request is built from it.
  EXPECT_EQ(refusal([&] { s.complete_login(acct, Json{{"code", "  "}}); }),
            "Shoonya: no code in the redirect, start the login again");
  EXPECT_EQ(refusal([&] { s.complete_login(with({{"client_id", "a"}}), Json{{"code", "c"}}); }),
            "Shoonya: add your Client ID and Secret Code first");

  // `stat` is accepted with blanks around it and in another case. With only a susertoken in the
  // reply, that value fills access_token as well, and both ids are stored in upper case.
  const TextMap session = s.parse_login(acct, json_reply(200, {{"stat", " OK "}, {"susertoken", "t1"}, {"uid", "ab123"},
                                                               {"actid", "ab123x"}}), {});
  EXPECT_EQ(session, (TextMap{{"access_token", "t1"}, {"susertoken", "t1"}, {"uid", "AB123"}, {"actid", "AB123X"}}));
  EXPECT_EQ(s.parse_login(acct, sample("login_ok.json"), {}).size(), 2u);
  // The reason shown is the first one available: `emsg`, then `message` when `emsg` is blank, then
  // the body text, then the HTTP status. A 201 is refused even though its `stat` says Ok and it
  // holds a token, and a 200 with Ok but no token is refused as well.
  struct Case {
    std::optional<Response> reply;
    std::string why;
  } cases[] = {
      {std::nullopt, "Shoonya login failed: no reply"},
      {json_reply(200, {{"stat", "Ok"}}), "Shoonya login failed: no access token"},
      {json_reply(201, {{"stat", "Ok"}, {"susertoken", "t"}}),
       R"(Shoonya login failed: {"stat":"Ok","susertoken":"t"})"},
      {json_reply(200, {{"stat", "Not_Ok"}, {"emsg", "Invalid code"}, {"message", "m"}}),
       "Shoonya login failed: Invalid code"},
      {json_reply(200, {{"stat", "Not_Ok"}, {"emsg", ""}, {"message", "m"}}), "Shoonya login failed: m"},
      {test::reply_text(502, ""), "Shoonya login failed: HTTP 502"},
      {test::reply_text(500, "gateway down"), "Shoonya login failed: gateway down"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal([&] { s.parse_login(acct, c.reply, {}); }), c.why);
}

// Which token goes where, for the two shapes of the GenAcsTok reply. The
// broker's own OAuth clients carry the reply's access token as the Bearer and
// no jKey: kambalatech/NorenOAuth-Dart, lib/src/services/api_provider.dart
// ("'Authorization': 'Bearer $accessToken'", the body 'jData=${jsonEncode(...)}'
// alone), its token taken from the reply's "access_token" in
// lib/src/services/gen_acs_tkn_model.dart (which has no "susertoken"); and
// kambalatech/NorenApi-Py's README (commit "Oauth changes updated"), for
// getAccessToken: "Access token will be used for all subsequent API calls".
// The Noren API's README names "susertoken" as "to be sent in subsequent
// requests in jKey field": a reply that gives it has it sent there too.
TEST_F(ShoonyaTest, TheAccessTokenIsTheBearerAndTheSessionTokenTheJKey) {
  // One shape of login reply, with the session it must produce and how that session is then used
  // by an ordinary call and by the stream.
  struct Case {
    const char* what;
    Response reply;
    TextMap session;
    std::string body;  // of the Limits call made with that session
    std::string bearer, stream_token;
  };
  // The body without a jKey. Cases whose reply has a session token append "&jKey=" to it.
  const std::string limits = R"(jData={"uid":"AB123","actid":"AB123"})";
  // In the first case the session still holds a susertoken entry although the reply brought no
  // such token. That entry matters: the account `kept` further down has none at all, and for it
  // the access token is sent as jKey. Dropping the entry at login would make the two
  // indistinguishable. In the last case a blank access_token counts as missing, so the session
  // token takes both roles.
  const Case cases[] = {
      {"the access token alone, as the OAuth clients read it", sample("login_oauth.json"),
       TextMap{{"access_token", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJBQjEyMyJ9.c2ln"}, {"susertoken", ""}, {"uid", "AB123"},
               {"actid", "AB123"}},
       limits, "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJBQjEyMyJ9.c2ln",
       "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJBQjEyMyJ9.c2ln"},
      {"both tokens", json_reply(200, {{"stat", "Ok"}, {"access_token", "acc-9"}, {"susertoken", "sess-9"},
                                       {"uid", "ab123"}, {"actid", "ab123"}}),
       TextMap{{"access_token", "acc-9"}, {"susertoken", "sess-9"}, {"uid", "AB123"}, {"actid", "AB123"}},
       limits + "&jKey=sess-9", "Bearer acc-9", "sess-9"},
      {"the session token alone, the older reply", json_reply(200, {{"stat", "Ok"}, {"susertoken", "sess-9"},
                                                                     {"access_token", " "}, {"uid", "ab123"}}),
       TextMap{{"access_token", "sess-9"}, {"susertoken", "sess-9"}, {"uid", "AB123"}},
       limits + "&jKey=sess-9", "Bearer sess-9", "sess-9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TextMap session = s.parse_login(acct, c.reply, {});
    EXPECT_EQ(session, c.session);
    TextMap creds = session;
    creds.set("client_id", "ab123");
    const Account logged{"F1", "shoonya", "", creds};
    EXPECT_TRUE(matches_golden(s.margin(logged),
                               GoldenRequest{"POST", "https://api.shoonya.com/NorenWClientAPI/Limits",
                                             {{"Content-Type", "application/x-www-form-urlencoded"},
                                              {"Authorization", c.bearer}},
                                             c.body}));
    const auto spec = s.stream_spec(logged);
    ASSERT_TRUE(spec);
    // The stream uses the session token when there is one and the access token otherwise.
    EXPECT_EQ(spec->secrets, std::vector<std::string>{c.stream_token});
  }
  // A session kept before the two tokens were stored apart holds the session
  // token alone, under access_token: it still goes as jKey too.
  const Account kept{"F1", "shoonya", "", TextMap{{"client_id", "ab123"}, {"access_token", "old-1"}, {"uid", "AB123"}}};
  EXPECT_EQ(kit::wire(s.margin(kept)).body, limits + "&jKey=old-1");
}

TEST_F(ShoonyaTest, TheUserIdAndAccountIdOfCalls) {
  // The user id comes from the session's uid first, then the typed client id, then the account's
  // client code, trimmed and upper-cased whichever is used.
  EXPECT_EQ(s._uid(acct), "AB123");
  EXPECT_EQ(s._uid(with({{"uid", "zz9"}, {"client_id", "ab"}})), "ZZ9");
  EXPECT_EQ(s._uid(with({}, " cc1 ")), "CC1");
  const Request limits = s.margin(acct);
  // Without an actid in the credentials, the user id is sent in its place; the next call shows a
  // stored actid being kept apart from the uid.
  EXPECT_EQ(kit::wire(limits).body, form(R"({"uid":"AB123","actid":"AB123"})"));
  EXPECT_EQ(kit::wire(s.positions(with({{"uid", "U1"}, {"actid", "ACT"}, {"access_token", "tok-1"}, {"susertoken", "key-1"}}))).body,
            form(R"({"uid":"U1","actid":"ACT"})"));
  // The profile is read through a Limits call: its success shows that the session works. The
  // client code is the account's own user id, and the name stays blank.
  test::ScriptedSend send;
  send.script({sample("limits.json")});
  EXPECT_EQ(test::run(io, s.fetch_profile(acct, send.send())), (TextMap{{"client_code", "AB123"}, {"name", ""}}));
  EXPECT_EQ(kit::wire(send.sent.at(0)).url, "https://api.shoonya.com/NorenWClientAPI/Limits");
  send.script({json_reply(200, {{"stat", "Not_Ok"}, {"emsg", "Invalid Session Key"}})});
  EXPECT_EQ(refusal([&] { test::run(io, s.fetch_profile(acct, send.send())); }),
            "Shoonya: could not read your account: Invalid Session Key");
  // The sender gets no new reply for this case, since the missing session is refused while the
  // request is being built.
  EXPECT_EQ(refusal([&] { test::run(io, s.fetch_profile(with({{"client_id", "a"}}), send.send())); }),
            SESSION_MISSING);
}

TEST_F(ShoonyaTest, OrdersGoOutAsTheBrokerTakesThem) {
  // The row's last number is 175 while the order's quantity is 75, and 75 is what goes out: the
  // quantity is taken from the order and not rounded to the row. The "&" of the symbol must be
  // escaped inside jData, or it would end the field there.
  const MasterRow amp{"NFO|M&M|FUT|2025-06-26|", "M&M26JUN25F", "2001", "2001", 175};
  EXPECT_TRUE(matches_golden(
      s.place(acct, order, amp),
      GoldenRequest{"POST", "https://api.shoonya.com/NorenWClientAPI/PlaceOrder", FORM,
                    form(R"({"uid":"AB123","actid":"AB123","exch":"NFO","tsym":"M%26M26JUN25F","qty":"75",)"
                         R"("prc":"101.5","dscqty":"0","prd":"M","trantype":"B","prctyp":"LMT","ret":"DAY",)"
                         R"("ordersource":"API","remarks":"ent01"})")}));
  // A modification carries the new quantity and price, 150 and 100, and not the 75 and 101.50 of
  // the order it is given. Prices lose trailing zeros: "100.00" goes out as "100", just as
  // "101.50" goes out as "101.5" above.
  EXPECT_TRUE(matches_golden(
      s.modify(with({{"client_id", "ab123"}, {"actid", "X"}, {"access_token", "tok-1"}, {"susertoken", "key-1"}}), "2506", order, row, 150,
               Decimal("100.00")),
      GoldenRequest{"POST", "https://api.shoonya.com/NorenWClientAPI/ModifyOrder", FORM,
                    form(R"({"uid":"AB123","actid":"X","norenordno":"2506","exch":"NFO","tsym":"NIFTY26JUN25C24000","qty":"150",)"
                         R"("prc":"100","prctyp":"LMT","ret":"DAY","dscqty":"0","ordersource":"API"})")}));
  // Cuts the JSON out of the body: 6 is the length of "jData=", and the part ends where "&jKey="
  // begins. That search is reliable because an "&" inside the JSON has been escaped.
  auto data = [&](const Order& o) {
    const std::string body = kit::wire(s.place(acct, o, row)).body;
    return loads(body.substr(6, body.find("&jKey=") - 6));
  };
  Order intraday = order;
  intraday.product = "MIS";
  // Nothing of this tag is left after filtering, so `remarks` is omitted instead of being sent
  // blank.
  intraday.tag = "!!";
  EXPECT_EQ(data(intraday)["prd"], "I");
  EXPECT_FALSE(data(intraday).contains("remarks"));
  // The row passed along is still the NFO one, so the refusal depends on the exchange of the
  // order's instrument and not on the row.
  intraday.inst = Instrument{"BFO", "SENSEX", "CE", "2025-06-10", "78000", 20};
  EXPECT_EQ(refusal([&] { s.place(acct, intraday, row); }),
            "Shoonya does not take intraday (MIS) orders on BSE F&O: use NRML");
  // The product word depends on the instrument as well: NRML went out as "M" for the derivative
  // and goes out as "C" for a share.
  Order share = order;
  share.inst = Instrument{"NSE", "INFY", "EQ"};
  share.side = Side::sell;
  EXPECT_EQ(data(share)["prd"], "C");
  EXPECT_EQ(data(share)["trantype"], "S");
}

TEST_F(ShoonyaTest, PlacementRepliesAndAnAcceptanceWithoutANumber) {
  using A = OrderAck;
  EXPECT_EQ(s.parse_place(sample("place_ok.json")), (A{true, "20052000000017"}));
  EXPECT_EQ(s.parse_place(sample("modify_ok.json")), (A{true, "20052600000103"}));
  EXPECT_EQ(s.parse_place(sample("place_refused.json")), (A{false, {}, "Error Occurred : 2 \"invalid input\""}));
  // An order number sent as a JSON number is turned into text digit by digit; this one is too
  // large for 32 bits.
  EXPECT_EQ(s.parse_place(json_reply(200, {{"stat", "ok"}, {"norenordno", 25061200000042}})),
            (A{true, "25061200000042"}));
  // An Ok without an order number is not an acceptance for parse_place. fetch_place, tested below,
  // goes further and marks such a reply.
  EXPECT_EQ(s.parse_place(json_reply(200, {{"stat", "OK"}, {"emsg", "accepted?"}})), (A{false, {}, "accepted?"}));
  test::ScriptedSend send;
  // Scripts a single reply and runs the whole placement on it.
  auto place = [&](Response reply) {
    send.script({std::move(reply)});
    return test::run(io, s.fetch_place(acct, order, row, send.send()));
  };
  // The last field is true when the reply leaves open whether the broker holds the order: accepted
  // but without a number, or a 502 with no body. A plain refusal leaves it false. A caller that
  // treated the first two as refusals could place the same order twice.
  EXPECT_EQ(place(json_reply(200, {{"stat", "Ok"}})),
            (A{false, {}, "Shoonya: the order was accepted without an order id", true}));
  EXPECT_EQ(place(test::reply_text(502, "")), (A{false, {}, "HTTP 502", true}));
  EXPECT_EQ(place(sample("place_refused.json")), (A{false, {}, "Error Occurred : 2 \"invalid input\""}));
}

TEST_F(ShoonyaTest, TheBookFromThePublishedSamples) {
  const auto book = s.parse_order_book(sample("order_book.json"));
  ASSERT_EQ(book.size(), 2u);
  EXPECT_EQ(book[0].broker_order_id, "20062500000001223");
  EXPECT_EQ(book[0].status, BrokerStatus::open);
  EXPECT_EQ(book[0].qty, 100);
  EXPECT_EQ(book[0].price, Decimal("127230"));
  EXPECT_EQ(book[0].avg_price, std::nullopt);
  EXPECT_EQ(book[0].side, Side::buy);
  EXPECT_EQ(book[0].message, "");
  EXPECT_EQ(book[1].status, BrokerStatus::rejected) << "the published word REJECT";
  EXPECT_EQ(book[1].message, "Insufficient funds");
  const auto done = s.parse_order_book(sample("order_history.json"));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, BrokerStatus::complete);
  EXPECT_EQ(done[0].filled_qty, 180);
  EXPECT_EQ(done[0].avg_price, Decimal("800.00"));
  EXPECT_EQ(done[0].tag, "WC TEST Order");
  EXPECT_EQ(done[0].exch_token, "7053");

  // Six entries go in and three rows come out: the bare number and the entries whose order number
  // is blank or false are skipped without failing the book.
  const Json rows = Json::array({1, {{"norenordno", ""}}, {{"norenordno", false}},
                                 {{"norenordno", 7}, {"status", " trigger_pending "}, {"tsym", "M%26M26JUN25F"},
                                  {"qty", "75"}, {"prc", "0.00"}, {"rejreason", "x"}, {"remarks", ""}},
                                 {{"norenordno", "8"}, {"status", "CANCELED"}, {"rejreason", "by user"}},
                                 {{"norenordno", "9"}, {"status", "odd"}}});
  const auto more = s.parse_order_book(json_reply(200, rows));
  ASSERT_EQ(more.size(), 3u);
  EXPECT_EQ(more[0].broker_order_id, "7");
  EXPECT_EQ(more[0].status, BrokerStatus::open);
  // The symbol is unescaped on the way in, so "M%26M26JUN25F" compares equal to the name in the
  // symbol list.
  EXPECT_EQ(more[0].symbol, "M&M26JUN25F");
  EXPECT_EQ(more[0].qty, 75);
  EXPECT_EQ(more[0].price, Decimal(0));
  // The row did carry the reason "x", but it is open, so the reason is dropped. The cancelled row
  // below keeps its own.
  EXPECT_EQ(more[0].message, "");
  EXPECT_EQ(more[0].side, std::nullopt) << "no side word: no side is guessed";
  EXPECT_EQ(more[1].status, BrokerStatus::cancelled);
  EXPECT_EQ(more[1].message, "by user");
  // An unknown status word reads as pending, so an order is not taken for finished on a word the
  // reader does not know.
  EXPECT_EQ(more[2].status, BrokerStatus::pending);

  Json fractional = rows;
  // Entry 3 is the trigger_pending row. Its 75.9 must make the whole read throw: cutting it to 75
  // would report a quantity the broker never gave.
  fractional[3]["qty"] = "75.9";
  EXPECT_THROW(s.parse_order_book(json_reply(200, fractional)), std::invalid_argument) << "no whole quantity";

  // "No Data" is the one Not_Ok here that means an empty list, and blanks and a colon after it do
  // not matter. Other errors, and a 200 with no body, must be refused, as an empty book would say
  // that there are no orders.
  EXPECT_TRUE(s.parse_order_book(sample("no_data.json")).empty());
  EXPECT_TRUE(s.parse_order_book(json_reply(200, {{"stat", "Not_Ok"}, {"emsg", "No Data :  "}})).empty());
  EXPECT_EQ(refusal([&] { s.parse_order_book(json_reply(200, {{"stat", "Not_Ok"}, {"emsg", "Server Timeout :  "}})); }),
            "Shoonya: could not read the order book: Server Timeout :  ");
  EXPECT_EQ(refusal([&] { s.parse_order_book(test::reply_text(200, "")); }),
            "Shoonya: could not read the order book: HTTP 200");
  // An ended session is the contract's refusal, before the reader.
  EXPECT_EQ(refusal([&] { s.read_ok(sample("session_expired.json"), "order book"); }),
            "Shoonya: order book refused (session expired): log in again");
}

TEST_F(ShoonyaTest, PositionsAndFunds) {
  const auto published = s.parse_positions(sample("positions.json"));
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].symbol, "ACC-EQ");
  EXPECT_EQ(published[0].net_qty, 0);
  EXPECT_EQ(published[0].avg_price, std::nullopt);
  EXPECT_EQ(published[0].pnl, Decimal(0));
  EXPECT_EQ(published[0].exch, "NSE");
  // The profit is the sum of whichever of rpnl and urmtom are present: C gives -100 + 40 = -60, B
  // just 12.5, and A, with neither, has no value instead of zero. The entry with a false symbol
  // and the bare string are skipped, leaving three rows of five.
  const Json rows = Json::array({{{"tsym", "A"}, {"netqty", "-75"}, {"netavgprc", "101.5"}, {"prd", "M"},
                                  {"token", "43650"}, {"exch", "NFO"}},
                                 {{"tsym", "B"}, {"urmtom", "12.5"}},
                                 {{"tsym", "C"}, {"rpnl", "-100"}, {"urmtom", "40"}},
                                 {{"tsym", false}},
                                 "row"});
  const auto got = s.parse_positions(json_reply(200, rows));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].net_qty, -75);
  EXPECT_EQ(got[0].avg_price, Decimal("101.5"));
  EXPECT_EQ(got[0].pnl, std::nullopt);
  EXPECT_EQ(got[0].exch_token, "43650");
  EXPECT_EQ(got[1].pnl, Decimal("12.5"));
  EXPECT_EQ(got[2].pnl, Decimal("-60"));
  EXPECT_TRUE(s.parse_positions(sample("no_data.json")).empty());
  EXPECT_EQ(refusal([&] { s.parse_positions(sample("session_expired.json")); }),
            "Shoonya: could not read positions: Session Expired : Invalid Session Key");

  // Available is total less used: 1500000000000000.00 - 3945540.00 = 1499999996054460.00. The
  // comparison is exact, so the amounts have to stay decimal throughout.
  const Funds f = s.parse_margin(sample("limits.json"));
  EXPECT_EQ(f.total, Decimal("1500000000000000.00"));
  EXPECT_EQ(f.used, Decimal("3945540.00"));
  EXPECT_EQ(f.available, Decimal("1499999996054460.00"));
  // The total counts money paid in: 1000 + 200 = 1200, and taking off the 300 used leaves 900.
  const Funds g = s.parse_margin(
      json_reply(200, {{"stat", "Ok"}, {"cash", "1000"}, {"payin", "200"}, {"marginused", "300"}}));
  EXPECT_EQ(g.total, Decimal("1200"));
  EXPECT_EQ(g.available, Decimal("900"));
  // A cash figure of zero is a real answer, while a missing one is refused, so unknown funds are
  // not shown as zero.
  EXPECT_EQ(s.parse_margin(json_reply(200, {{"stat", "Ok"}, {"cash", "0"}})).available, Decimal(0));
  EXPECT_EQ(refusal([&] { s.parse_margin(json_reply(200, {{"stat", "Ok"}})); }), "Shoonya: funds reply has no cash figure");
  EXPECT_EQ(refusal([&] { s.parse_margin(json_reply(200, {{"stat", "Not_Ok"}, {"emsg", "Server Timeout :  "}})); }),
            "Shoonya: could not read funds: Server Timeout :  ");
}

TEST_F(ShoonyaTest, MastersZippedOrPlain) {
  const std::string nfo = fixture("NFO_symbols.txt"), bfo = fixture("BFO_symbols.txt");
  const auto rows = s.parse_master(shoonya::MASTER.at("NFO"), test::zip_of({{"NFO_symbols.txt", nfo}}));
  // An empty address gives the same rows, so zipped or plain is decided from the content and not
  // from the file's URL.
  EXPECT_EQ(s.parse_master("", nfo), rows) << "plain text reads as the zipped file";
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (MasterRow{"NFO|NIFTY|CE|2025-06-26|24000", "NIFTY26JUN25C24000", "43650", "43650", 75,
                                Decimal("0.05"), 0}));
  EXPECT_EQ(rows[1].inst_key, "NFO|NIFTY|PE|2025-06-26|24050.5");
  EXPECT_EQ(rows[2].inst_key, "NFO|NIFTY|FUT|2025-06-26|");
  EXPECT_EQ(rows[2].tick, Decimal("0.10"));
  EXPECT_EQ(rows[3].inst_key, "NFO|M&M|FUT|2025-06-26|");

  std::vector<std::string> keys;
  // The archive also holds the NFO list under another name, and none of its rows may turn up among
  // the keys.
  for (const MasterRow& r : s.parse_master("", test::zip_of({{"BFO_symbols.txt", bfo}, {"other.txt", nfo}})))
    keys.push_back(r.inst_key);
  EXPECT_EQ(keys, (std::vector<std::string>{"BFO|SENSEX|CE|2025-06-10|78000", "BFO|SENSEX|PE|2025-06-10|78000",
                                            "BFO|SENSEX|FUT|2025-06-26|", "BFO|BANKEX|CE|2025-10-08|60000"}));
  // Empty input, an archive without entries and an HTML page each give no rows and do not throw.
  EXPECT_TRUE(s.parse_master("", "").empty());
  EXPECT_TRUE(s.parse_master("", test::zip_of({})).empty());
  EXPECT_TRUE(s.parse_master("", "<html>not found</html>").empty());
  EXPECT_EQ(s.master_urls(), (std::vector<std::string>{"https://api.shoonya.com/NFO_symbols.txt.zip",
                                                       "https://api.shoonya.com/BFO_symbols.txt.zip"}));

  using std::chrono::year_month_day;
  const year_month_day oct{std::chrono::year(2025), std::chrono::month(10), std::chrono::day(8)};
  // What is left after taking off option type, strike and expiry is the underlying. The expiry may
  // be spelled in two ways: "25O08" is year, month character and day, "25OCT" is year and month
  // name. In the third call nothing is left, so the result is blank.
  EXPECT_EQ(shoonya::_underlying("BANKEX25O0860000CE", oct, "CE", "60000"), "BANKEX");
  EXPECT_EQ(shoonya::_underlying("BANKEX25OCT60000CE", oct, "CE", "60000"), "BANKEX");
  EXPECT_EQ(shoonya::_underlying("25OCT60000CE", oct, "CE", "60000"), "");
  // One character per month, with position month - 1: October is at index 9, which is "O".
  EXPECT_EQ(std::string(shoonya::WEEKLY_MONTH.begin(), shoonya::WEEKLY_MONTH.end()), "123456789OND");
}

TEST_F(ShoonyaTest, SymbolsFromTheMasterOrByTheRule) {
  const Master master{{row}};
  EXPECT_EQ(s.symbol_for(call, master), row);
  // With no row in the master, the symbol is built from upper-cased name, expiry, one letter for
  // the type and strike: NIFTY + 26JUN25 + P + 24000. The key keeps the instrument's own spelling,
  // and its token "99" is carried into the row.
  EXPECT_EQ(s.symbol_for(Instrument{"NFO", "nifty", "PE", "2025-06-26", "24000", 75, "99"}, Master{}),
            (MasterRow{"NFO|nifty|PE|2025-06-26|24000", "NIFTY26JUN25P24000", "", "99", 75}));
  EXPECT_EQ(s.symbol_for(Instrument{"NFO", "NIFTY", "FUT", "2025-06-26"}, Master{}).broker_symbol, "NIFTY26JUN25F");
  const Instrument mcx{"MCX", "CRUDEOIL", "FUT", "2025-06-19"};
  // The master does have a row for this instrument, so the exchange has to be checked before the
  // lookup.
  EXPECT_EQ(refusal([&] { s.symbol_for(mcx, Master{{MasterRow{mcx.key(), "CRUDEOIL19JUN25"}}}); }),
            "Shoonya: exchange MCX is not supported");
  // The rule needs an NFO contract with an expiry. An option without one, a BFO contract and a
  // share have to be in the master, and otherwise are refused by name.
  for (const Instrument& missing : {Instrument{"NFO", "NIFTY", "CE", std::nullopt, "24000"},
                                    Instrument{"BFO", "SENSEX", "CE", "2025-06-10", "78000"},
                                    Instrument{"NSE", "INFY", "EQ"}})
    EXPECT_EQ(refusal([&] { s.symbol_for(missing, Master{}); }), missing.label() + " is not in Shoonya's symbol list today");
  // A day-first date is refused with its text quoted, so no symbol is built from a misread expiry.
  const Instrument odd{"NFO", "NIFTY", "CE", "26-06-2025", "24000"};
  EXPECT_EQ(refusal([&] { s.symbol_for(odd, Master{}); }),
            "Shoonya: the expiry of " + odd.label() + " is not a date (26-06-2025)");
  EXPECT_EQ(Shoonya::_tsym(MasterRow{"k", "L&T&X"}), "L%26T%26X");
  EXPECT_EQ(Shoonya::_tsym(MasterRow{}), "");
}

TEST_F(ShoonyaTest, TheStreamConnectsFirstAndSortsItsFrames) {
  // No susertoken here, so the access token is used, trimmed of its blanks.
  const auto spec = s.stream_spec(with({{"client_id", "ab123"}, {"access_token", " tok-1 "}}));
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->url, "wss://api.shoonya.com/NorenWSAPI/");
  // This frame is compared with spaces after its colons and commas, unlike the compact JSON of the
  // HTTP calls.
  EXPECT_EQ(spec->on_open, (std::vector<std::string>{
                               R"({"t": "a", "uid": "AB123", "actid": "AB123", "source": "API", "accesstoken": "tok-1"})"}));
  EXPECT_EQ(spec->secrets, (std::vector<std::string>{"tok-1"}));
  EXPECT_TRUE(s.has_stream);
  EXPECT_TRUE(s.single_session);
  // A missing token or client id yields no stream spec, where the request builders would throw.
  EXPECT_FALSE(s.stream_spec(with({{"client_id", "a"}})));
  EXPECT_FALSE(s.stream_spec(with({{"access_token", "t"}}, "CC1"))) << "no client code fall-back";

  // Only ck and ak frames can report a failed login, and only when they carry an `s` other than
  // OK: a ck without `s` is a heartbeat, and so is a tk with a bad one. Type words match in either
  // case. Valid JSON that is not an object, broken JSON and empty frames count as heartbeats
  // instead of raising an error.
  struct Case {
    std::string frame, kind;
  } cases[] = {{R"({"t":"om","norenordno":"1","status":"OPEN"})", "order"},
               {R"({"t":"OM"})", "order"},
               {R"({"t":"ck","s":"NOT_OK"})", "auth_failed"},
               {R"({"t":"ak","s":"Invalid"})", "auth_failed"},
               {R"({"t":"ak","s":"OK"})", "heartbeat"},
               {R"({"t":"ck"})", "heartbeat"},
               {R"({"t":"tk","s":"bad"})", "heartbeat"},
               {"[1]", "heartbeat"},
               {"5", "heartbeat"},
               {"not json", "heartbeat"},
               {"", "heartbeat"}};
  for (const Case& c : cases) {
    EXPECT_EQ(s.stream_event(StreamMessage(c.frame)), c.kind) << c.frame;
    // The same frame sent as bytes must be sorted exactly like its text form.
    EXPECT_EQ(s.stream_event(StreamMessage(std::vector<std::uint8_t>(c.frame.begin(), c.frame.end()))), c.kind);
  }
  // The byte 0xFF is not valid in UTF-8, so the frame cannot be parsed and is a heartbeat,
  // although its type says "om".
  const std::string broken = "{\"t\":\"om\",\"x\":\"\xFF\"}";
  EXPECT_EQ(s.stream_event(StreamMessage(std::vector<std::uint8_t>(broken.begin(), broken.end()))), "heartbeat");
  EXPECT_EQ(s.stream_event(std::nullopt), "heartbeat");
}

}  // namespace test_shoonya
}  // namespace executor::brokers
