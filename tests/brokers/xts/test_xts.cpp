// The XTS driver and its eleven brokers without I/O: the brokers' set-up
// data and which of them load, addresses, the login and profile, orders
// against their golden wire form, the readers against the vendor's reply
// shapes and broken ones, and the order stream's address and events.
#include "executor/brokers/xts_common/xts_common.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cmath>
#include <limits>

#include "executor/brokers/jainam/jainam.h"
#include "executor/brokers/registry.h"
#include "executor/brokers/xts_brokers/xts_brokers.h"
#include "executor/core/util.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/support.h"

namespace executor::brokers {
namespace test_xts {

using test::GoldenRequest;
using test::matches_golden;
using test::refusal;

Response reply(int status, const Json& j) { return test::json_reply(status, j); }

Json fixture(const std::string& name) {
  return loads(test::read_file(test::source_dir() / "tests/brokers/xts/fixtures" / name));
}

// The order counts: the list is compared as a whole with the names of the loaded drivers, so a new
// broker has to go in at the place where it loads.
const std::vector<std::string> XTS_KEYS = {"jainam", "nirmalbang", "bigul",    "wisdom", "rmoney",  "compositedge",
                                           "anandrathi", "jmfinancial", "smc", "marwadi", "arihant"};

std::vector<std::string> xts_loaded(bool phase2) {
  std::vector<std::string> out;
  // Keeps the order in which the drivers are named and drops the brokers outside this family, so
  // that loading another kind of broker does not disturb these tests.
  for (const std::string& name : build_drivers(rows_to_load(phase2), resolve_linked).names())
    if (std::find(XTS_KEYS.begin(), XTS_KEYS.end(), name) != XTS_KEYS.end()) out.push_back(name);
  return out;
}

// One broker with a built-in address stands for the code the family shares, so its name opens the
// messages and its host the addresses expected below. The account is an investor's: it lacks the
// dealer key, and its requests therefore carry no clientID.
class XtsTest : public ::testing::Test {
 protected:
  NirmalBang x;
  boost::asio::io_context io;
  Account acct{"N1", "nirmalbang", "", {{"api_key", "app-1"}, {"api_secret", "sec-1"}, {"access_token", "tok-1"},
                                        {"client_id", "AB12"}}};
  Instrument ce{"NFO", "NIFTY", "CE", "2025-01-30", "22500", 75, "35001"};
  // The two tokens are equal here. Where they differ, the broker's own comes first, as the
  // instrument id test shows.
  MasterRow row{ce.key(), "NIFTY 30JAN 22500 CE", "35001", "35001", 75};
  // The tag "ent-01" appears as "ent01" in the request bodies and queries below.
  Order order{"o-1", ce, Side::buy, 75, Decimal("101.25"), "NRML", "ent-01"};

  // What a logged-in account's calls carry, and the account under a dealer's login.
  const Headers session = {{"Content-Type", "application/json"}, {"Authorization", "tok-1"}};
  Account dealer() const {
    // Works on a copy, so acct stays an investor's login and a test can use both side by side.
    Account a = acct;
    a.creds.set(std::string(xts_common::DEALER_KEY), "1");
    return a;
  }
  struct Golden {
    // The request is built when the table is filled in, so a refusal would be thrown there and not
    // in the loop that compares.
    Request got;
    GoldenRequest want;
  };

  // Starts from nothing but the given credentials: a case that should get past the login check has
  // to name its own access token. The client code is the id used when the session holds none.
  Account with(std::initializer_list<TextMap::Item> creds, std::string client_code = "") const {
    return Account{"N1", "nirmalbang", std::move(client_code), TextMap(creds)};
  }
  template <typename T>
  T run(awaitable<T> op) {
    return test::run(io, std::move(op));
  }
};

// ---------------------------------------------------------------- the brokers

TEST_F(XtsTest, OnlyJainamLoadsWithoutTheSecondPhaseAndAllElevenWithIt) {
  // Whole lists are compared, so an extra broker, a missing one or a changed order fails.
  EXPECT_EQ(xts_loaded(false), std::vector<std::string>{"jainam"});
  EXPECT_EQ(xts_loaded(true), XTS_KEYS);
  const DriverMap all = build_drivers(rows_to_load(true), resolve_linked);
  // The common driver is a base for the eleven and must not turn up as a broker that can be
  // chosen.
  EXPECT_FALSE(all.contains("xts"));
  for (const std::string& key : XTS_KEYS) {
    const auto* d = dynamic_cast<const XtsDriver*>(all.find(key));
    // Null means either that no driver has this key or that it is of another type. The ASSERT
    // stops before the pointer is used.
    ASSERT_NE(d, nullptr) << key;
    EXPECT_EQ(d->name, key);
    EXPECT_TRUE(d->orders_supported) << key;
    EXPECT_EQ(d->login_kind, "keys");
    EXPECT_FALSE(d->rules.supports_quote);
    // An empty api_base means that the user has to type the address, and then there are four
    // steps.
    EXPECT_TRUE(d->has_stream);
    // A built-in address is unconfirmed: one more step says how to correct it.
    EXPECT_EQ(d->setup_steps.size(), d->api_base.empty() ? 4u : 5u) << key;
    if (!d->api_base.empty()) {
      // The extra step comes last and names the setting to change, for example
      // "brokers.jainam.api_url".
      EXPECT_NE(d->setup_steps.back().find("brokers." + key + ".api_url"), std::string::npos) << key;
    }
    std::vector<std::string> fields;
    // A required field is marked with "!", so one list of strings checks names, order and
    // necessity together: "xts_host!" must be filled in, "xts_host" may stay empty.
    for (const CredField& f : d->cred_fields) fields.push_back(f.name + (f.required ? "!" : ""));
    // These three have no built-in address and cannot work without a typed one. For the others the
    // field is an optional override, except for jainam, which does not offer it.
    const bool typed = key == "smc" || key == "marwadi" || key == "arihant";
    const std::vector<std::string> want =
        key == "jainam" ? std::vector<std::string>{"api_key!", "api_secret!"}
                        : std::vector<std::string>{"api_key!", "api_secret!", typed ? "xts_host!" : "xts_host"};
    EXPECT_EQ(fields, want) << key;
    EXPECT_EQ(d->api_base.empty(), typed) << key;
  }
  // The common driver keeps its own pair and note.
  XtsDriver plain;
  // What the brokers add for themselves, such as the address field and support for orders, must
  // not leak into the driver they derive from.
  EXPECT_EQ(plain.cred_fields.size(), 2u);
  EXPECT_FALSE(plain.orders_supported);
  EXPECT_EQ(plain.rules.static_ip_note, "Register this machine's static IP with your broker for API trading.");
}

TEST_F(XtsTest, NotesAndSetUpStepsNameTheBroker) {
  EXPECT_EQ(Bigul().rules.static_ip_note, "Register this machine's static IP with Bigul (Bonanza) for API trading.");
  EXPECT_EQ(Jainam().rules.static_ip_note, "Register this machine's static IP with Jainam when you ask for API access.");
  // A broker without a built-in address differs in two steps: the second asks for the address, and
  // the third tells the user to enter it along with the keys.
  EXPECT_EQ(Smc().setup_steps,
            (std::vector<std::string>{
                "Ask SMC Global (your relationship manager or the support desk) to enable XTS API trading on your "
                "account.",
                "Ask your SMC Global relationship manager for the XTS API address and log in to its /dashboard page, "
                "open My App > Create New Application and choose the Interactive Order API. Wait until the app shows "
                "Active.",
                "Copy the app's App Key and Secret Key into the fields on this screen, with the XTS address.",
                "Register this machine's static public IP with SMC Global for API orders."}));
  const std::string rmoney_host = std::string(xts_brokers::RMONEY_HOST).substr(8);
  EXPECT_EQ(Rmoney().setup_steps[1], "Log in at " + rmoney_host +
                                         "/dashboard with your RMoney user id and password, open My App > Create New "
                                         "Application and choose the Interactive Order API. Wait until the app shows "
                                         "Active.");
  EXPECT_EQ(Rmoney().setup_steps[2], "Copy the app's App Key and Secret Key into the fields on this screen.");
  const std::string jm_host = std::string(xts_brokers::JMFINANCIAL_HOST).substr(8);
  // The prefix ends right after the host, so for this broker the step sends the user to the bare
  // host and not to "/dashboard".
  EXPECT_TRUE(JmFinancial().setup_steps[1].starts_with("Log in at " + jm_host + " with your JM Financial"));
  EXPECT_TRUE(Jainam().setup_steps[1].starts_with("Log in at " + std::string(jainam::HOST).substr(8) + "/dashboard "));
  EXPECT_NE(xts_brokers::HOST_FIELD.help.find("https://"), std::string::npos);
}

// ---------------------------------------------------------------- addresses

TEST_F(XtsTest, TheTypedAddressWinsAndGivesOneApiRoot) {
  const std::string built_in(xts_brokers::NIRMALBANG_HOST);
  const std::pair<std::string, std::string> cases[] = {
      {"", built_in + "/interactive/orders"},
      {"xts.other.example:3000", "https://xts.other.example:3000/interactive/orders"},
      {" https://10.0.0.5:3000/ ", "https://10.0.0.5:3000/interactive/orders"},
      {"https://h.example/interactive", "https://h.example/interactive/orders"},
      {"https://h.example/interactive/", "https://h.example/interactive/orders"},
      {"https://h.example//", "https://h.example/interactive/orders"},
  };
  for (const auto& [typed, want] : cases)
    EXPECT_EQ(x.order_book(with({{"xts_host", typed}, {"access_token", "t"}})).url, want) << typed;
  // The app's key and secret go there: never over plain HTTP, to a user
  // part, or to what is no host.
  for (const char* typed : {"http://10.0.0.5:3000", "https://u@h.example", "h.example\r\nX: 1", "https://b\xc3\xbc.example",
                            "javascript:alert(1)"}) {
    // One text covers all five: plain HTTP, a user part, a line break that could start a header of
    // its own, a letter outside ASCII, and another scheme.
    const std::string why = "Nirmal Bang: the XTS server address must be an https address with a host, in ASCII "
                            "letters (a host in other letters in its xn-- form), with no user name in it";
    EXPECT_EQ(refusal([&] { x.order_book(with({{"xts_host", typed}, {"access_token", "t"}})); }), why) << typed;
    // The login is checked as well as the reads, because it is the request that carries the secret
    // and it runs before there is a session.
    EXPECT_EQ(refusal([&] { x.complete_login(with({{"xts_host", typed}, {"api_key", "k"}, {"api_secret", "s"}}), Json::object()); }),
              why)
        << typed;
  }
  // This account has a token, so the refusal is about the address alone. The next case is the
  // reverse: the address is built in and the token is missing.
  EXPECT_EQ(refusal([] { Smc().order_book(Account{"S", "smc", "", {{"access_token", "t"}}}); }),
            "SMC Global: no XTS address is set for this broker");
  EXPECT_EQ(refusal([&] { x.order_book(with({{"api_key", "k"}})); }),
            "Nirmal Bang: log in first (today's session is missing)");
}

// ---------------------------------------------------------------- login and profile

TEST_F(XtsTest, LoginIsAFormOfTheTrimmedKeyAndSecret) {
  // Trimming comes before encoding: " app 1 " becomes "app 1" and then "app+1", while "s&c=1 "
  // becomes "s%26c%3D1". Unencoded, the "&" would end the secret early and begin another field.
  const Request r = *x.complete_login(with({{"api_key", " app 1 "}, {"api_secret", "s&c=1 "}}), Json::object());
  EXPECT_TRUE(matches_golden(r, GoldenRequest{"POST",
                                              std::string(xts_brokers::NIRMALBANG_HOST) + "/interactive/user/session",
                                              {{"Content-Type", "application/x-www-form-urlencoded"}},
                                              "secretKey=s%26c%3D1&appKey=app+1&source=WEBAPI"}));
  // A key of spaces is empty once trimmed and counts as not entered, so no request is built.
  EXPECT_EQ(refusal([&] { x.complete_login(with({{"api_key", " "}, {"api_secret", "s"}}), Json::object()); }),
            "Nirmal Bang: add your Interactive API app key and secret key first");
  EXPECT_EQ(refusal([] { Smc().complete_login(Account{"S", "smc", "", {{"api_key", "k"}, {"api_secret", "s"}}}, {}); }),
            "SMC Global: no XTS address is set for this broker");
}

TEST_F(XtsTest, LoginReplies) {
  // The word for success is read without regard to case or outer spaces, and the user id is stored
  // in capitals: "ab12" becomes "AB12".
  const Json good = {{"type", " Success "}, {"result", {{"token", "tok-9"}, {"userID", "ab12"}}}};
  struct Case {
    Response resp;
    std::string want;  // the session, or the refusal
  } cases[] = {
      {reply(200, good), R"({"access_token": "tok-9", "client_id": "AB12"})"},
      {reply(200, {{"type", "success"}, {"result", {{"token", "tok-9"}}}}), R"({"access_token": "tok-9"})"},
      // No success: the reason is the reply's text, for want of a message.
      {reply(201, good), "Nirmal Bang login failed: " + good.dump()},
      {reply(200, {{"type", "success"}, {"result", {{"token", ""}}}}), "Nirmal Bang login failed: no session token"},
      {reply(200, {{"type", "success"}, {"result", "tok-9"}}), "Nirmal Bang login failed: no session token"},
      {reply(400, {{"type", "error"}, {"code", "e-app-0005"}, {"description", "Invalid secretKey"}}),
       "Nirmal Bang login failed: Invalid secretKey (e-app-0005)"},
  };
  // Both outcomes end up in one string, so an unexpected refusal shows its reason in the failure.
  // The table also fixes that a login needs status 200: the same good body with 201 is refused.
  for (const Case& c : cases) {
    std::string got;
    try {
      got = dumps(x.parse_login(acct, c.resp, Json::object()).to_json());
    } catch (const BrokerError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.resp.text;
  }
  // A missing reply is a failed login with a text of its own, not a crash on an empty optional.
  EXPECT_EQ(refusal([&] { x.parse_login(acct, std::nullopt, Json::object()); }), "Nirmal Bang login failed: no reply");
}

// The profile read as XTS Connect 1.0.0 (the vendor's SDK, Connect.py) sends
// get_profile: GET with the query "clientID" only when the login is not an
// investor's, the id the login's own unless another is typed.
TEST_F(XtsTest, ProfileReadsTheClientId) {
  const std::string profile = std::string(xts_brokers::NIRMALBANG_HOST) + "/interactive/user/profile";
  const std::string key(xts_common::DEALER_KEY);
  // A dealer's request takes the id from the session and falls back to the account's client code.
  // When both are there the session's wins: " CL9&x=1 " is trimmed and encoded to "CL9%26x%3D1",
  // and the code AB12 is not used.
  const Golden cases[] = {
      {*x.profile(acct), {"GET", profile, session, ""}},
      {*x.profile(dealer()), {"GET", profile + "?clientID=AB12", session, ""}},
      {*x.profile(with({{"access_token", "tok-1"}, {key, "1"}}, "AB12")),
       {"GET", profile + "?clientID=AB12", session, ""}},
      {*x.profile(with({{"access_token", "tok-1"}, {"client_id", " CL9&x=1 "}, {key, "1"}}, "AB12")),
       {"GET", profile + "?clientID=CL9%26x%3D1", session, ""}},
  };
  for (const auto& c : cases) EXPECT_TRUE(matches_golden(c.got, c.want)) << c.want.url;
  // The client id is put in capitals and the name trimmed, while the address is passed on as it
  // came.
  EXPECT_EQ(x.parse_profile(reply(200, {{"type", "success"},
                                        {"result", {{"ClientId", "ab12"}, {"ClientName", " Asha "}, {"EmailId", "A@x.in"}}}})),
            (TextMap{{"client_code", "AB12"}, {"name", "Asha"}, {"email", "A@x.in"}}));
  // A missing name is kept as an empty entry, but an empty e-mail leaves no entry at all.
  EXPECT_EQ(x.parse_profile(reply(200, {{"type", "success"}, {"result", {{"ClientId", "ab12"}, {"EmailId", ""}}}})),
            (TextMap{{"client_code", "AB12"}, {"name", ""}}));
  // Without a client id the profile is of no use and is refused. The reply gives no reason, so its
  // own text is quoted.
  EXPECT_EQ(refusal([&] { x.parse_profile(reply(200, {{"type", "success"}, {"result", {{"ClientName", "A"}}}})); }),
            R"(Nirmal Bang: could not read your profile: {"type":"success","result":{"ClientName":"A"}})");
}

TEST_F(XtsTest, ReplyHelpers) {
  // The reason is looked for in steps: the description with the code in brackets, the message, the
  // code alone, the raw text, and finally the HTTP status. Raw text is cut, here from 300
  // characters to 200, so that an error page cannot flood a message.
  const std::pair<Response, std::string> errors[] = {
      {reply(400, {{"description", "Invalid"}, {"code", "E1"}}), "Invalid (E1)"},
      {reply(400, {{"message", "Only message"}}), "Only message"},
      {reply(400, {{"code", 17}}), "17"},
      {test::reply_text(502, std::string(300, 'x')), std::string(200, 'x')},
      {test::reply_text(503, ""), "HTTP 503"},
  };
  for (const auto& [resp, want] : errors) EXPECT_EQ(xts_common::_err(resp), want);

  // An open quantity is a whole number or the read fails: one cut or read
  // as 0 would misstate the position.
  auto positions_with = [&](const Json& open_buy) {
    // With the sell side at 0 the net quantity is just the buy quantity, so each case shows how
    // that one value was read.
    const Json row = {{"TradingSymbol", "NIFTY"}, {"OpenBuyQuantity", open_buy}, {"OpenSellQuantity", 0}};
    return x.parse_positions(reply(200, {{"type", "success"}, {"result", {{"positionList", Json::array({row})}}}}));
  };
  // Text and numbers are both taken, and "12.0" is whole and gives 12. An empty text or null means
  // no open quantity and gives 0.
  const std::pair<Json, std::int64_t> wholes[] = {{"12", 12}, {7, 7}, {"12.0", 12}, {"", 0}, {nullptr, 0}};
  for (const auto& [v, want] : wholes) EXPECT_EQ(positions_with(v).at(0).net_qty, want) << v.dump();
  const double inf = std::numeric_limits<double>::infinity();
  for (const Json& bad : {Json("12.9"), Json("-3.5"), Json("abc"), Json(true), Json(inf), Json("NaN")}) {
    // rfind from position 0 tests for a prefix. The message goes on with the offending value,
    // which is left open here.
    EXPECT_EQ(refusal([&] { positions_with(bad); }).rfind(
                  "Nirmal Bang: could not read positions: \"OpenBuyQuantity\" is not a whole number: ", 0),
              0u)
        << bad.dump();
  }
}

// ---------------------------------------------------------------- orders

TEST_F(XtsTest, PlaceGoesByExchangeInstrumentIdWithTheTag) {
  const std::string orders = std::string(xts_brokers::NIRMALBANG_HOST) + "/interactive/orders";
  const Headers& h = session;
  // The closing brace is left off so that a dealer's clientID can be added at the end. The
  // instrument id is a bare number although the master row holds it as text.
  const std::string place_body =
      R"({"exchangeSegment":"NSEFO","exchangeInstrumentID":35001,"productType":"NRML",)"
      R"("orderType":"LIMIT","orderSide":"BUY","timeInForce":"DAY","disclosedQuantity":0,)"
      R"("orderQuantity":75,"limitPrice":101.25,"stopPrice":0,"apiOrderSource":"","orderUniqueIdentifier":"ent01")";
  // The new quantity and price come from the arguments, 150 and 99.5, and not from the order,
  // which still says 75 and 101.25.
  const std::string modify_body =
      R"({"appOrderID":1100012345,"modifiedProductType":"NRML","modifiedOrderType":"LIMIT",)"
      R"("modifiedOrderQuantity":150,"modifiedDisclosedQuantity":0,"modifiedLimitPrice":99.5,)"
      R"("modifiedStopPrice":0,"modifiedTimeInForce":"DAY","orderUniqueIdentifier":"ent01")";
  // An investor's login names no client; a dealer's names it in the body
  // of a placement or change and in the query of a cancellation.
  const Account dealer = this->dealer();
  const Golden cases[] = {
      {x.place(acct, order, row), {"POST", orders, h, place_body + "}"}},
      {x.place(dealer, order, row), {"POST", orders, h, place_body + R"(,"clientID":"AB12"})"}},
      {x.modify(acct, "1100012345", order, row, 150, Decimal("99.5")), {"PUT", orders, h, modify_body + "}"}},
      {x.modify(dealer, "1100012345", order, row, 150, Decimal("99.5")),
       {"PUT", orders, h, modify_body + R"(,"clientID":"AB12"})"}},
      {x.cancel(acct, "1100012345", order, row),
       {"DELETE", orders + "?appOrderID=1100012345&orderUniqueIdentifier=ent01", h, ""}},
      {x.cancel(dealer, "1100012345", order, row),
       {"DELETE", orders + "?appOrderID=1100012345&orderUniqueIdentifier=ent01&clientID=AB12", h, ""}},
  };
  for (const auto& c : cases) EXPECT_TRUE(matches_golden(c.got, c.want)) << c.want.method << " " << c.want.body;
  // A cancellation puts everything in the query, so the request must have no JSON body set.
  EXPECT_FALSE(x.cancel(acct, "1100012345", order, row).json);
  // A change sends the id as a JSON number, so text that is not one has to be refused before
  // sending. The 19-digit id is refused too, although it would fit in 64 bits.
  for (const char* id : {"", "11-2", "1100012345678901234"})
    EXPECT_EQ(refusal([&] { x.modify(acct, id, order, row, 150, Decimal("99.5")); }),
              "Nirmal Bang: the order id " + std::string(id) + " is not a number")
        << id;
}

TEST_F(XtsTest, TheLoginReplySaysWhetherTheLoginIsADealers) {
  const auto session_of = [&](Json investor) {
    Json result = {{"token", "t"}, {"userID", "ab12"}};
    // Null stands for a reply without the flag: the field is left out and not sent as null.
    if (!investor.is_null()) result["isInvestorClient"] = investor;
    return x.parse_login(acct, reply(200, {{"type", "success"}, {"result", result}}), Json::object());
  };
  // The sense is turned round: the reply says whether the login is an investor's, the session
  // notes that it is a dealer's. With the flag missing or of another type no note is made, and the
  // requests then name no client.
  EXPECT_EQ(session_of(false).get(std::string(xts_common::DEALER_KEY)), "1");
  EXPECT_FALSE(session_of(true).contains(xts_common::DEALER_KEY));
  EXPECT_FALSE(session_of(nullptr).contains(xts_common::DEALER_KEY));
  EXPECT_FALSE(session_of("false").contains(xts_common::DEALER_KEY)) << "only the flag itself";
}

// Ids are appended to the address: each is percent-encoded, so that no id
// can add or replace a parameter.
TEST_F(XtsTest, QueryValuesCannotAddParameters) {
  const std::string dealer(xts_common::DEALER_KEY);
  const Account odd = with({{"access_token", "t"}, {"client_id", "AB12&clientID=OTHER"}, {dealer, "1"}});
  // %23 is "#", %26 is "&" and %3D is "=". Left as they are, the "#" would cut off the rest of the
  // query, and the "&" in the client id would add a second clientID.
  EXPECT_TRUE(
      x.cancel(odd, "11#2&x=1", order, row)
          .url.ends_with(
              "/orders?appOrderID=11%232%26x%3D1&orderUniqueIdentifier=ent01&clientID=AB12%26clientID%3DOTHER"));
  // A dealer's order names the session's id, else the account's client code.
  EXPECT_EQ(x.place(with({{"access_token", "t"}, {dealer, "1"}}, " cd9 "), order, row).json->at("clientID"), "cd9");
  // A dealer's order that names no client is refused before it is sent.
  EXPECT_EQ(refusal([&] {
              x.place(with({{"access_token", "t"}, {dealer, "1"}}), order, row);
            }),
            "Nirmal Bang: log in first (no client id in today's session)");
  // An investor's session without an id is still good for an order, as the id would not be sent
  // anyway.
  EXPECT_FALSE(x.place(with({{"access_token", "t"}}), order, row).json->contains("clientID"));
}

TEST_F(XtsTest, ProductSideAndInstrumentId) {
  const Instrument eq{"NSE", "INFY", "EQ", std::nullopt, std::nullopt, 1, "1594"};
  const struct {
    Instrument inst;
    std::string product;
    std::string want;
  } products[] = {{ce, "NRML", "NRML"}, {ce, "MIS", "MIS"}, {eq, "NRML", "CNC"}, {eq, "CNC", "CNC"}, {eq, "MIS", "MIS"}};
  // Only the equity changes: there "NRML" becomes "CNC". The option keeps "NRML", and "MIS" stays
  // as it is for both.
  for (const auto& p : products) {
    Order o = order;
    o.inst = p.inst;
    o.product = p.product;
    EXPECT_EQ(x._product(o), p.want) << p.inst.type() << " " << p.product;
  }
  Order sell = order;
  sell.side = Side::sell;
  EXPECT_EQ((*x.place(acct, sell, row).json)["orderSide"], "SELL");

  // An empty broker token makes way for the exchange token; in the next line both are set and the
  // broker's 111 is used instead of 35001.
  EXPECT_EQ(x._instrument_id(MasterRow{"k", "s", "", "35001"}), 35001);
  EXPECT_EQ(x._instrument_id(MasterRow{"k", "s", "111", "35001"}), 111);
  // The text must be digits throughout. A leading space is not trimmed, and "35001.5" is not cut
  // to 35001, which would order another instrument than the row names.
  for (const std::string bad : {"35001.5", " 35001", "3500a", ""})
    EXPECT_EQ(refusal([&] { x.place(acct, order, MasterRow{"k", "NIFTY X", "", bad}); }),
              "Nirmal Bang: no exchange instrument id for NIFTY X")
        << bad;
  // The message names the symbol if there is one and otherwise the row's key.
  EXPECT_EQ(refusal([&] { x._instrument_id(MasterRow{"the|key", "", "", ""}); }),
            "Nirmal Bang: no exchange instrument id for the|key");
}

TEST_F(XtsTest, SymbolRowsComeFromTheAlertsExchangeToken) {
  // The master is empty, so the row can come from nothing but the alert: its key and label, its
  // token for both token fields, and its lot of 75.
  EXPECT_EQ(x.symbol_for(ce, Master{}), (MasterRow{ce.key(), ce.label(), "35001", "35001", 75}));
  const Instrument mcx{"MCX", "CRUDE", "FUT", "2025-02-19", std::nullopt, 100, "4411"};
  // This instrument does have a token, so it is the exchange that gets it refused.
  EXPECT_EQ(refusal([&] { x.symbol_for(mcx, Master{}); }), "Nirmal Bang: exchange MCX is not supported");
  // The seventh value, the exchange token, is left out.
  const Instrument none{"NFO", "NIFTY", "CE", "2025-01-30", "22500", 75};
  EXPECT_EQ(refusal([&] { x.symbol_for(none, Master{}); }),
            none.label() + ": Nirmal Bang orders by exchange token and the alert has none");
}

TEST_F(XtsTest, OrderReplies) {
  // An order counts as accepted when the reply says success and holds an order id, be it a number
  // or text. Otherwise the message is the description or, without one, the code.
  const struct {
    Response resp;
    OrderAck want;
  } cases[] = {
      {reply(200, {{"type", "success"}, {"result", {{"AppOrderID", 1234567}}}}), {true, "1234567", "", false}},
      {reply(200, {{"type", "success"}, {"result", {{"AppOrderID", "1234568"}}}}), {true, "1234568", "", false}},
      {reply(200, {{"type", "success"}, {"description", "ok"}, {"result", {{"AppOrderID", ""}}}}),
       {false, std::nullopt, "ok", false}},
      {reply(200, {{"type", "success"}, {"code", "s-1"}}), {false, std::nullopt, "s-1", false}},
      {reply(400, {{"type", "error"}, {"code", "e-1"}, {"description", "Invalid Token"}}),
       {false, std::nullopt, "Invalid Token (e-1)", false}},
  };
  for (const auto& c : cases) {
    // Both parsers report a success without an id as a plain refusal with lost unset. Treating it
    // as lost is left to fetch_place, as the next test shows.
    EXPECT_EQ(x.parse_place(c.resp), c.want) << c.resp.text;
    EXPECT_EQ(x.parse_cancel(c.resp), c.want) << c.resp.text;
  }
}

// An accepted placement that names no order may be live: it is lost (the
// engine looks for it by its tag) and never refused, which would send it
// again. Changes and cancels keep reading such a reply as refused.
TEST_F(XtsTest, AnAcceptedPlacementWithoutAnIdIsLost) {
  const Response accepted = reply(200, {{"type", "success"}, {"result", Json::object()}});
  // The replies are used up in order, one for each of the three placements below.
  test::ScriptedSend s{{accepted, reply(500, {{"description", "busy"}}), reply(400, {{"description", "no"}})}};
  EXPECT_EQ(run(x.fetch_place(acct, order, row, s.send())),
            (OrderAck{false, std::nullopt, "Nirmal Bang: the order was accepted without an order id", true}));
  // After a server error the order may have been taken, so it is lost and has to be looked for.
  // The 400 that follows is a clear no, and the order can be treated as not placed.
  EXPECT_EQ(run(x.fetch_place(acct, order, row, s.send())), (OrderAck{false, std::nullopt, "busy", true}));
  EXPECT_EQ(run(x.fetch_place(acct, order, row, s.send())), (OrderAck{false, std::nullopt, "no", false}));
  // The change and the cancellation get the same reply that made the placement lost, so the
  // difference lies in the method and not in the reply.
  s.script({accepted, accepted});
  EXPECT_FALSE(run(x.fetch_modify(acct, "1", order, row, 75, Decimal("1"), s.send())).lost);
  EXPECT_FALSE(run(x.fetch_cancel(acct, "1", order, row, s.send())).lost);
}

// ---------------------------------------------------------------- order book

TEST_F(XtsTest, OrderBookRows) {
  const auto rows = x.parse_order_book(reply(200, fixture("order_book.json")));
  // The rows are read by index below, so a wrong count has to end the test here.
  ASSERT_EQ(rows.size(), 4u);
  OrderState filled{"1100012345", BrokerStatus::complete, 75, 75, Decimal("101.25"), Decimal("101.5"), Side::buy,
                    "ent01", "NIFTY 30JAN2025 CE 22500", "35001"};
  EXPECT_EQ(rows[0], filled);
  // 50 of 150 are filled and the order is still open: a partial fill does not complete it.
  EXPECT_EQ(rows[1], (OrderState{"1100012346", BrokerStatus::open, 150, 50, std::nullopt, Decimal("0"), Side::sell,
                                 "ex02", "", "35002"}));
  // The broker's reason comes last in the row. For the next row the same place holds the driver's
  // own note on the unknown status word.
  EXPECT_EQ(rows[2], (OrderState{"1100012347", BrokerStatus::rejected, 75, 0, std::nullopt, Decimal("99.5"), Side::buy,
                                 "", "", "35003", "RMS:Margin Exceeds"}));
  // "filled" is not the broker's word: pending, with the word shown.
  EXPECT_EQ(rows[3], (OrderState{"1100012348", BrokerStatus::pending, 75, 0, std::nullopt, Decimal("88"), Side::sell, "",
                                 "", std::nullopt,
                                 "Nirmal Bang sent the order status \"filled\", which this executor does not know; it "
                                 "is read as working."}));
}

// The book and positions reads as the vendor's published client, XTS Connect
// 1.0.0 (the vendor's SDK, Connect.py), sends get_order_book and
// get_position_daywise: GET with the query "clientID" only when the login is
// not an investor's, as on its place, modify and cancel.
TEST_F(XtsTest, ADealersBookAndPositionsReadsNameTheClient) {
  const std::string api = std::string(xts_brokers::NIRMALBANG_HOST) + "/interactive";
  // The client id is joined to whatever is there already: with "?" on the bare order address, with
  // "&" after "dayOrNet=DayWise".
  const Golden cases[] = {
      {x.order_book(acct), {"GET", api + "/orders", session, ""}},
      {x.order_book(dealer()), {"GET", api + "/orders?clientID=AB12", session, ""}},
      {x.positions(acct), {"GET", api + "/portfolio/positions?dayOrNet=DayWise", session, ""}},
      {x.positions(dealer()), {"GET", api + "/portfolio/positions?dayOrNet=DayWise&clientID=AB12", session, ""}},
  };
  for (const auto& c : cases) EXPECT_TRUE(matches_golden(c.got, c.want)) << c.want.url;
  // A dealer's read without a client id is refused before it is sent, and
  // the id cannot add a parameter of its own.
  const std::string key(xts_common::DEALER_KEY);
  EXPECT_EQ(refusal([&] { x.order_book(with({{"access_token", "t"}, {key, "1"}})); }),
            "Nirmal Bang: log in first (no client id in today's session)");
  // Unencoded, this id would add a second dayOrNet and might change which positions are returned.
  EXPECT_TRUE(x.positions(with({{"access_token", "t"}, {"client_id", "A&dayOrNet=NetWise"}, {key, "1"}}))
                  .url.ends_with("?dayOrNet=DayWise&clientID=A%26dayOrNet%3DNetWise"));
}

// Only a missing, null or empty result is an empty book: any other shape
// must not tell the engine that every working order is gone.
TEST_F(XtsTest, BookAndPositionResultsOfAnotherShapeAreRefused) {
  // The flag says whether the shape may be read as "nothing there". Null and an empty list may; an
  // object, a text and a number may not.
  const struct {
    Json result;
    bool empty;
  } shapes[] = {{Json(), true}, {Json::array(), true}, {Json::object(), false}, {"none", false}, {7, false}};
  for (const auto& s : shapes) {
    Json b = {{"type", "success"}};
    if (!s.result.is_null() || s.empty) b["result"] = s.result;
    // The inner check runs only if parsing did not throw, and refusal then gives "no error". So
    // one string tells an empty book from a refused one.
    const std::string book = refusal([&] { EXPECT_TRUE(x.parse_order_book(reply(200, b)).empty()); });
    EXPECT_EQ(book, s.empty ? "no error" : "Nirmal Bang: could not read the order book: its result is no list")
        << s.result.dump();
    const std::string pos = refusal([&] { EXPECT_TRUE(x.parse_positions(reply(200, b)).empty()); });
    // Positions normally lie in a list inside an object, so an object without that list gets a
    // message of its own, while a text or number is reported as no list.
    EXPECT_EQ(pos, s.empty                ? "no error"
                   : s.result.is_object() ? "Nirmal Bang: could not read positions: its result has no position list"
                                          : "Nirmal Bang: could not read positions: its result is no list")
        << s.result.dump();
  }
  // A position list that is null is like one with no entries. A text in its place is refused in
  // the next check.
  EXPECT_TRUE(x.parse_positions(reply(200, {{"type", "success"}, {"result", {{"positionList", nullptr}}}})).empty());
  EXPECT_EQ(refusal([&] { x.parse_positions(reply(200, {{"type", "success"}, {"result", {{"positionList", "x"}}}})); }),
            "Nirmal Bang: could not read positions: its result is no list");
  EXPECT_EQ(refusal([&] { x.parse_order_book(reply(200, {{"type", "failure"}, {"description", "Busy"}})); }),
            "Nirmal Bang: could not read the order book: Busy");
}

TEST_F(XtsTest, InvalidTokenOnABookReadAsksForANewLogin) {
  // Both replies have status 400, so the status cannot tell them apart. The one that speaks of an
  // invalid token must lead to a new login, the other just passes on the broker's reason.
  test::ScriptedSend s{{reply(400, {{"type", "error"}, {"code", "e-session-0002"}, {"description", "Invalid Token"}}),
                        reply(400, {{"type", "error"}, {"description", "Bad request"}})}};
  EXPECT_EQ(refusal([&] { run(x.fetch_order_book(acct, s.send())); }),
            "Nirmal Bang: order book refused (session expired): log in again");
  EXPECT_EQ(refusal([&] { run(x.fetch_order_book(acct, s.send())); }),
            "Nirmal Bang: could not read the order book: Bad request");
}

// ---------------------------------------------------------------- positions and funds

TEST_F(XtsTest, PositionsFromQuantityOrTheOpenQuantities) {
  EXPECT_EQ(x.positions(acct).url, std::string(xts_brokers::NIRMALBANG_HOST) + "/interactive/portfolio/positions?dayOrNet=DayWise");
  const auto rows = x.parse_positions(reply(200, fixture("positions.json")));
  ASSERT_EQ(rows.size(), 3u);
  // A negative quantity is a short position: 50 sold on balance.
  EXPECT_EQ(rows[0], (Position{"NIFTY 30JAN2025 CE 22500", -50, Decimal("200"), "NRML", "35001", Decimal("-125.50"), "NFO"}));
  EXPECT_EQ(rows[1], (Position{"SENSEX", 60, Decimal("123.45"), "MIS", "835001", std::nullopt, "BFO"}));
  // A closed position stays in the list with quantity 0. The values it lacks are nullopt and not
  // 0, so that nothing is taken for a real price.
  EXPECT_EQ(rows[2], (Position{"CLOSED", 0, std::nullopt, "NRML", std::nullopt, std::nullopt, ""}));
}

// The vendor's own position model carries `NetPosition` and the averages,
// and neither `Quantity` nor open quantities: such a position is not flat.
TEST_F(XtsTest, PositionsFromTheNetPosition) {
  const auto rows = x.parse_positions(reply(200, fixture("positions_net.json")));
  ASSERT_EQ(rows.size(), 2u);
  // The sign comes through from the net position: -75 is short, and the 30 in the next row is
  // long.
  EXPECT_EQ(rows[0], (Position{"NIFTY", -75, Decimal("102.40"), "NRML", "35001", Decimal("12.5"), "NFO"}));
  // A profit of 0 is a known value here, unlike the nullopt for SENSEX in the test above.
  EXPECT_EQ(rows[1], (Position{"BANKNIFTY", 30, Decimal("250.5"), "MIS", "35002", Decimal("0"), "NFO"}));
}

TEST_F(XtsTest, FundsFromTheFirstBalance) {
  // The vendor's client makes no funds read for a dealer: a dealer's goes as
  // an investor's, naming no client.
  for (const Account& a : {acct, dealer()})
    EXPECT_TRUE(matches_golden(
        x.margin(a),
        GoldenRequest{"GET", std::string(xts_brokers::NIRMALBANG_HOST) + "/interactive/user/balance", session, ""}));
  const Funds f = x.parse_margin(reply(200, fixture("balance.json")));
  EXPECT_EQ(f, (Funds{Decimal("1000.50"), Decimal("200"), Decimal("1200.50")}));
  // One known limit, sent as text, is enough: it is read as 5, and the other funds keep their
  // defaults.
  EXPECT_EQ(x.parse_margin(reply(200, {{"type", "success"},
                                       {"result", {{"BalanceList", {{{"limitObject", {{"RMSSubLimits",
                                                                                       {{"netMarginAvailable", "5"}}}}}}}}}}})),
            (Funds{Decimal("5")}));
  // An entry without limits gives default funds. A list without entries, in the next check, is
  // refused with the broker's description, since there is no account to read.
  EXPECT_EQ(x.parse_margin(reply(200, {{"type", "success"}, {"result", {{"BalanceList", {Json::object()}}}}})), Funds{});
  EXPECT_EQ(refusal([&] {
              x.parse_margin(reply(200, {{"type", "success"}, {"description", "No data"}, {"result", {{"BalanceList", Json::array()}}}}));
            }),
            "Nirmal Bang: could not read funds: No data");
  EXPECT_EQ(refusal([&] { x.parse_margin(reply(200, {{"type", "error"}, {"description", "Busy"}})); }),
            "Nirmal Bang: could not read funds: Busy");
}

// ---------------------------------------------------------------- order stream

TEST_F(XtsTest, StreamAddressKeepsTheSchemeAndHostAndHidesTheToken) {
  // The token is trimmed and then encoded, " tok 1 " to "tok+1", and the user id is put in
  // capitals.
  const auto spec = x.stream_spec(with({{"access_token", " tok 1 "}, {"client_id", "ab12"}}));
  ASSERT_TRUE(spec);
  const std::string host = std::string(xts_brokers::NIRMALBANG_HOST).substr(8);
  EXPECT_EQ(spec->url, "wss://" + host +
                           "/interactive/socket.io/?token=tok+1&userID=AB12&apiType=INTERACTIVE&EIO=3&transport=websocket");
  EXPECT_EQ(spec->protocol, "engineio3");
  EXPECT_EQ(spec->ping_every, 10.0);
  // The secret is listed as the trimmed token, not in the encoded form that stands in the address.
  EXPECT_EQ(spec->secrets, std::vector<std::string>{"tok 1"});
  // Nothing is sent once the stream opens: the token and the user id are already in the address.
  EXPECT_TRUE(spec->on_open.empty());

  // Scheme, host and port are all that is kept of a typed address: https becomes wss, a path or
  // query such as "/any/path?x=1" is dropped, and the stream's own path is put in its place.
  const std::pair<std::string, std::string> hosts[] = {
      {"https://10.0.0.5:3000", "wss://10.0.0.5:3000/interactive/socket.io/?"},
      {"https://h.example/interactive/", "wss://h.example/interactive/socket.io/?"},
      {"h.example:5000/any/path?x=1", "wss://h.example:5000/interactive/socket.io/?"},
  };
  for (const auto& [typed, start] : hosts) {
    // The session has no client id here, so the account's code is used: "cd9" becomes "CD9".
    const auto s = x.stream_spec(with({{"xts_host", typed}, {"access_token", "t"}}, "cd9"));
    ASSERT_TRUE(s) << typed;
    EXPECT_EQ(s->url, start + "token=t&userID=CD9&apiType=INTERACTIVE&EIO=3&transport=websocket") << typed;
  }
  // Without a token, a user id or an address there is simply no stream. These cases return an
  // empty result, where order_book throws for the missing token and address.
  EXPECT_FALSE(x.stream_spec(with({{"client_id", "AB12"}})));
  EXPECT_FALSE(x.stream_spec(with({{"access_token", "t"}})));
  EXPECT_FALSE(Smc().stream_spec(Account{"S", "smc", "AB", {{"access_token", "t"}}}));
}

TEST_F(XtsTest, StreamEvents) {
  using Bytes = std::vector<std::uint8_t>;
  // The event name chooses the reading, and the content can weaken it. An order event counts
  // unless it is empty, "[]" or "{}"; it need not be valid JSON, as "x" shows. A logout or error
  // means a failed login only when its text speaks of the session or token, so "bye" is a
  // heartbeat and "server busy" is "other".
  const struct {
    // Compared without outer spaces and without regard to case, as " TradeConversion " shows.
    // Without a name, nullopt or empty, these messages are heartbeats.
    std::optional<std::string> event;
    // Text, raw bytes or nothing at all. The bytes 0xff 0xfe are no valid UTF-8 and must still be
    // sorted, as "other", without throwing.
    StreamMessage msg;
    std::string want;
  } cases[] = {
      {"order", R"({"AppOrderID":1})", "order"},
      {" TradeConversion ", "x", "order"},
      {"Position", Bytes{'{', '}', '1'}, "order"},
      {"trade", std::nullopt, "heartbeat"},
      {"order", "", "heartbeat"},
      {"order", "[]", "heartbeat"},
      {"order", "{}", "heartbeat"},
      {"order", Bytes{}, "heartbeat"},
      {"logout", "Session has expired", "auth_failed"},
      {"logout", "bye", "heartbeat"},
      {"logout", std::nullopt, "heartbeat"},
      {"error", R"({"message":"Unauthorized"})", "auth_failed"},
      {"connect_error", "Invalid token", "auth_failed"},
      {"connect_error", "server busy", "other"},
      {"error", Bytes{0xff, 0xfe}, "other"},
      {"message", "  ", "heartbeat"},
      {"message", R"({"redis_stat":1})", "heartbeat"},
      {"message", "fill", "order"},
      {"joined", "Welcome AB12", "heartbeat"},
      {std::nullopt, "anything", "heartbeat"},
      {"", std::nullopt, "heartbeat"},
  };
  // The message comes first in the call although the table lists the event first. A case without
  // an event name is shown as "(none)" when it fails.
  for (const auto& c : cases) EXPECT_EQ(x.stream_event(c.msg, c.event), c.want) << c.event.value_or("(none)");
}

}  // namespace test_xts
}  // namespace executor::brokers
