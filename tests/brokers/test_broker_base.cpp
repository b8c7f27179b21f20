// The broker contract: defaults, the lost rule, the reply check, tags, TOTP,
// login methods and the symbol lookups.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "executor/brokers/base.h"
#include "executor/core/text.h"
#include "tests/support/support.h"

namespace executor::brokers {
namespace test_broker_base {

using test::run;

// A send that records each request and answers with scripted replies.
struct Wire {
  // Requests in the order they were sent; an empty list proves that a call failed or finished
  // without reaching the broker.
  std::vector<Request> sent;
  // Given to each request until a test sets another, so a method that sends twice gets the same
  // answer twice.
  Response reply;
};

// An asio awaitable starts only when awaited, so the request is recorded at that moment and not
// when this is called. The request is taken by value because the coroutine's frame must own it;
// the Wire is only pointed to and must outlive the run.
awaitable<Response> answer(Wire* w, Request r) {
  w->sent.push_back(std::move(r));
  co_return w->reply;
}

// The lambda is a plain function that hands its pointer to answer() as an argument. Were the
// lambda itself the coroutine, its capture would live in the lambda object and could be gone by
// the time the body runs.
Send send_to(Wire& w) {
  return [p = &w](Request r) { return answer(p, std::move(r)); };
}

// A null `json` leaves r.json untouched, which stands for a reply without a JSON body.
Response reply(int status, Json json = nullptr) {
  Response r;
  r.status = status;
  if (!json.is_null()) r.json = json;
  return r;
}

// Only what every adapter must fill.
struct Minimal : BrokerDriver {
  Minimal() {
    name = "minimal";
    label = "Minimal";
  }
  Request place(const Account&, const Order&, const MasterRow&) const override { return {"POST", "https://b/orders"}; }
  Request modify(const Account&, const std::string&, const Order&, const MasterRow&, std::int64_t,
                 const Decimal&) const override {
    return {"PUT", "https://b/orders/1"};
  }
  Request cancel(const Account&, const std::string&, const Order&, const MasterRow&) const override {
    return {"DELETE", "https://b/orders/1"};
  }
  // "ok" in the body means accepted; "lost" means the reader already gave up.
  OrderAck parse_place(const Response& r) const override {
    // body() turns a reply that is no JSON object into an empty object, so value() finds its
    // default instead of throwing on an array or null. Such a reply ends as "refused".
    Json b = body(r);
    if (b.value("lost", false)) return {false, std::nullopt, "unknown", true};
    if (b.value("ok", false)) return {true, "B1", "", false};
    return {false, std::nullopt, "refused", false};
  }
  Request order_book(const Account&) const override { return {"GET", "https://b/orders"}; }
  // Gives one row whatever the reply holds, so a book of size 1 shows that the reply check let the
  // reply through to the parser, not that its content was read.
  std::vector<OrderState> parse_order_book(const Response&) const override { return {{"B1", BrokerStatus::open}}; }
  Request margin(const Account&) const override { return {"GET", "https://b/funds"}; }
  Funds parse_margin(const Response& r) const override {
    Funds f;
    f.available = Decimal(100);
    // Detail is set for a reply with "mine" alone; otherwise it stays empty, which lets the tests
    // see what fetch_margin puts there itself.
    if (body(r).contains("mine")) f.detail = Json{{"mine", true}};
    return f;
  }
};

struct Fixture : ::testing::Test {
  boost::asio::io_context io;
  Minimal drv;
  Account acct{"A1", "minimal"};
  Order order{"O1", Instrument("NFO", "NIFTY", "CE", "2025-01-30", "23500", 75), Side::buy, 75, Decimal(100)};
  MasterRow sym{"NFO|NIFTY|CE|2025-01-30|23500", "NIFTY25JAN23500CE"};
  Wire wire;
};

TEST_F(Fixture, LostRuleMarksOnlyRefusedPlacementsWithServerFailures) {
  struct Case {
    int status;
    Json body;
    bool ok, lost;
  };
  // A refusal turns into lost from status 500 up, as the order may have reached the exchange: 502
  // does, 499 and 400 do not, nor does 0. An accepted order stays accepted even with 500, and a
  // lost that parse_place reported itself is kept with 200.
  const Case cases[] = {
      {502, {{"ok", false}}, false, true},  {499, {{"ok", false}}, false, false}, {400, {{"ok", false}}, false, false},
      {0, {{"ok", false}}, false, false},   {500, {{"ok", true}}, true, false},    {200, {{"lost", true}}, false, true},
  };
  for (const auto& c : cases) {
    wire.reply = reply(c.status, c.body);
    OrderAck ack = run(io, drv.fetch_place(acct, order, sym, send_to(wire)));
    EXPECT_EQ(ack.ok, c.ok) << c.status;
    EXPECT_EQ(ack.lost, c.lost) << c.status;
  }
  // Repricing and cancelling never turn a refusal into "lost".
  wire.reply = reply(503, {{"ok", false}});
  EXPECT_FALSE(run(io, drv.fetch_modify(acct, "B1", order, sym, 75, Decimal(101), send_to(wire))).lost);
  EXPECT_FALSE(run(io, drv.fetch_cancel(acct, "B1", order, sym, send_to(wire))).lost);
  EXPECT_EQ(run(io, drv.fetch_cancel(acct, "B1", order, sym, send_to(wire))).message, "refused");
}

TEST_F(Fixture, DriverWithoutPlaceFailsBeforeSending) {
  // The base class can be created as it stands: a missing operation shows up as NotImplemented
  // when it is called, not when the driver is built.
  BrokerDriver bare;
  EXPECT_THROW(run(io, bare.fetch_place(acct, order, sym, send_to(wire))), NotImplemented);
  EXPECT_TRUE(wire.sent.empty());
  EXPECT_THROW(bare.order_book(acct), NotImplemented);
  EXPECT_THROW(bare.parse_positions(Response{}), NotImplemented);
  // The not-implemented error is not a broker error and says nothing.
  try {
    // The BrokerError handler comes first so that a NotImplemented derived from BrokerError would
    // land there and fail the test. Code that shows broker errors to a user must not pick up this
    // one.
    bare.margin(acct);
  } catch (const BrokerError&) {
    ADD_FAILURE() << "not-implemented must not be a BrokerError";
  } catch (const NotImplemented& e) {
    EXPECT_STREQ(e.what(), "");
  }
}

TEST_F(Fixture, DefaultsOfADriverThatFillsOnlyTheRequiredOperations) {
  // An empty optional means the driver does not offer the operation. The fetch methods further
  // down turn that into an empty result, and the last check shows that they send nothing to find
  // out.
  EXPECT_FALSE(drv.login_url(acct, "https://cb", "s"));
  EXPECT_FALSE(drv.profile(acct));
  EXPECT_FALSE(drv.complete_login(acct, Json::object()));
  EXPECT_FALSE(drv.quote(acct, {sym}));
  EXPECT_FALSE(drv.stream_spec(acct));
  EXPECT_FALSE(drv.has_stream);
  EXPECT_EQ(drv.postback_check(acct, Json::object()), "");
  EXPECT_TRUE(drv.parse_quote(Response{}, {sym}).empty());
  EXPECT_TRUE(drv.parse_profile(Response{}).empty());
  EXPECT_TRUE(drv.master_urls().empty());
  EXPECT_TRUE(drv.parse_master("u", "x,y\n").empty());
  EXPECT_EQ(drv.login_kind, "token");
  EXPECT_EQ(drv.rules, BrokerRules{});
  // Without a parse_modify of its own, a driver reads the answer to a change as it reads the
  // answer to a placement.
  EXPECT_EQ(drv.parse_modify(reply(200, {{"ok", true}})), drv.parse_place(reply(200, {{"ok", true}})));

  try {
    run(io, drv.login(acct, Json::object(), send_to(wire)));
    ADD_FAILURE() << "login must fail";
  } catch (const BrokerError& e) {
    EXPECT_STREQ(e.what(), "login not supported");
  }
  EXPECT_TRUE(run(io, drv.fetch_profile(acct, send_to(wire))).empty());
  EXPECT_FALSE(run(io, drv.fetch_stream_spec(acct, send_to(wire))));
  EXPECT_THROW(run(io, drv.notified(acct, Json::object(), send_to(wire))), BrokerError);
  EXPECT_TRUE(wire.sent.empty());
}

TEST(BrokerBase, StreamEvents) {
  Minimal drv;
  // Only an absent or empty message is a heartbeat. A single space or a zero byte is already
  // content and counts as "order", and so does a message given with the type "connect_error": a
  // driver that needs finer kinds has to override this.
  EXPECT_EQ(drv.stream_event(std::nullopt), "heartbeat");
  EXPECT_EQ(drv.stream_event(std::string()), "heartbeat");
  EXPECT_EQ(drv.stream_event(std::vector<std::uint8_t>{}), "heartbeat");
  EXPECT_EQ(drv.stream_event(std::string(" ")), "order");
  EXPECT_EQ(drv.stream_event(std::vector<std::uint8_t>{0}, "connect_error"), "order");
}

TEST_F(Fixture, ReadOkSentences) {
  drv.label = "Kite";
  struct Case {
    int status;
    Json body;
    std::string error;  // "" = the reply passes
  };
  const std::string expired = "Kite: order book refused (session expired): log in again";
  // The status is judged first: 401 and 403 refuse even when the body says success, and 0 or 5xx
  // means unreadable. After that, words about a token or session count only if the body does not
  // report success, in upper or lower case alike. Other replies, such as 400 for insufficient
  // funds or 404, pass on to the parser, and so does an array, whose rows are not searched.
  const Case cases[] = {
      {401, {{"status", "success"}}, "Kite: order book refused (HTTP 401): log in again"},
      {403, nullptr, "Kite: order book refused (HTTP 403): log in again"},
      {500, nullptr, "Kite: order book could not be read (HTTP 500)"},
      {503, {{"status", "success"}}, "Kite: order book could not be read (HTTP 503)"},
      {0, nullptr, "Kite: order book could not be read (HTTP 0)"},
      {200, {{"status", "error"}, {"message", "Invalid TOKEN given"}}, expired},
      {200, {{"status", "success"}, {"message", "Invalid TOKEN given"}}, ""},
      {200, {{"emsg", "SESSION EXPIRED"}}, expired},
      {200, {{"stat", "Not_Ok"}, {"emsg", "Session Expired"}}, expired},
      {200, {{"status", false}, {"message", "invalid session"}}, expired},
      {200, {{"s", "error"}, {"error", {{"detail", "Token Expired"}}}}, expired},
      {400, {{"status", "error"}, {"message", "insufficient funds"}}, ""},
      {404, nullptr, ""},
      {200, Json::array({{{"status", "error"}, {"message", "invalid token"}}}), ""},
  };
  for (const auto& c : cases) {
    Response r = reply(c.status, c.body);
    if (c.error.empty()) {
      // The addresses are compared because read_ok hands back the very reply it was given, not a
      // copy.
      EXPECT_EQ(&drv.read_ok(r, "order book"), &r) << c.body;
      continue;
    }
    try {
      drv.read_ok(r, "order book");
      ADD_FAILURE() << "passed: " << c.status << " " << c.body;
    } catch (const BrokerError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  // The same check guards fetch_order_book, so a 403 throws instead of reaching a parser that
  // would return its one row.
  wire.reply = reply(403);
  EXPECT_THROW(run(io, drv.fetch_order_book(acct, send_to(wire))), BrokerError);
  wire.reply = reply(200, {{"data", Json::array()}});
  EXPECT_EQ(run(io, drv.fetch_order_book(acct, send_to(wire))).size(), 1u);
}

TEST_F(Fixture, FundsCheckFailuresAndDetail) {
  // Returns an empty string if nothing was thrown, which matches none of the sentences expected
  // below.
  auto failure = [&](Response r) -> std::string {
    wire.reply = std::move(r);
    try {
      run(io, drv.fetch_margin(acct, send_to(wire)));
    } catch (const BrokerError& e) {
      return e.what();
    }
    return "";
  };
  std::string long_text(300, 'x');
  // The funds check has a sentence of its own, with the status and the broker's reason, and does
  // not use the "log in again" wording of read_ok.
  EXPECT_EQ(failure(reply(403, {{"message", "Bad key"}})), "Minimal: funds check failed: HTTP 403: Bad key");
  EXPECT_EQ(failure(reply(403)), "Minimal: funds check failed: HTTP 403");
  // An empty message is passed over for the next key that holds a reason, here spelled with a
  // capital, and the 300 characters are cut to 160.
  EXPECT_EQ(failure(reply(500, {{"message", ""}, {"Reason", long_text}})),
            "Minimal: funds check failed: HTTP 500: " + long_text.substr(0, 160));

  wire.reply = reply(200, {{"mine", 1}});
  EXPECT_EQ(run(io, drv.fetch_margin(acct, send_to(wire))).detail, (Json{{"mine", true}}));
  wire.reply = reply(200, {{"net", 100}});
  // The driver left detail empty, so fetch_margin fills it with "std" and "rows"; the case before
  // shows that a detail set by the driver is kept as it is.
  Funds f = run(io, drv.fetch_margin(acct, send_to(wire)));
  ASSERT_TRUE(f.detail);
  EXPECT_TRUE(f.detail->contains("std"));
  EXPECT_TRUE(f.detail->contains("rows"));
}

TEST(BrokerBase, MakeTagFollowsTheRules) {
  Minimal drv;
  const std::string raw = "AB12-345_678 9";
  struct Case {
    std::string charset;
    int max;
    std::string raw, want;
  };
  // Characters are filtered first and the length is cut afterwards: with a limit of 5, AB12-345
  // gives AB123, where cutting first would leave only AB12. An unknown charset works like alnum.
  // The limit counts characters, not bytes: the four kept in the non-ASCII case take seven bytes
  // in UTF-8.
  const Case cases[] = {
      {"alnum", 20, raw, "AB123456789"},   {"alnum_dash", 20, raw, "AB12-345_6789"},
      {"alnum", 5, raw, "AB123"},          {"alnum", 0, raw, ""},
      {"other", 20, raw, "AB123456789"},   {"alnum", 20, "", ""},
      {"alnum", 4, "Ü-n\u0663é!", "Ün\u0663é"},
      // Invalid UTF-8 (an overlong "A", a cut sequence) is never kept.
      {"alnum", 20, "a\xC1\x81" "b\xE2\x82" "c", "abc"},
  };
  for (const auto& c : cases) {
    drv.rules.tag_charset = c.charset;
    drv.rules.tag_max = c.max;
    EXPECT_EQ(drv.make_tag(c.raw), c.want) << c.charset << " " << c.max << " " << c.raw;
  }
}

TEST(BrokerBase, ProductBodyAndDates) {
  Order o;
  // Only the exact text MIS picks the first code. An empty product and a lower-case "mis" both
  // fall to the second.
  for (auto [product, want] : {std::pair{"MIS", "I"}, {"NRML", "C"}, {"", "C"}, {"mis", "C"}}) {
    o.product = product;
    EXPECT_EQ(BrokerDriver::product(o, "I", "C"), want) << product;
  }
  // An array, a number and a missing body all become an empty object, which lets parsers look up
  // keys without checking the type first.
  EXPECT_EQ(body(reply(200, Json::array({1}))), Json::object());
  EXPECT_EQ(body(reply(200, 5)), Json::object());
  EXPECT_EQ(body(reply(200)), Json::object());
  EXPECT_EQ(body(reply(200, {{"a", 1}})), (Json{{"a", 1}}));

  EXPECT_FALSE(ist_date(std::nullopt));
  EXPECT_FALSE(ist_date(std::string()));
  using namespace std::chrono;
  EXPECT_EQ(ist_date("2025-01-30"), year_month_day(year(2025), month(1), day(30)));
  // The whole text must be a date: a time after it is refused, and 30 February throws instead of
  // rolling over into March. Absent or empty text is no error but simply no date.
  EXPECT_THROW(ist_date("2025-01-30T10:00:00"), std::invalid_argument);
  EXPECT_THROW(ist_date("2025-02-30"), std::invalid_argument);
}

TEST(BrokerBase, ErrorsCarryTheirParts) {
  NeedInput plain("Type it", {TextMap{{"name", "otp"}, {"label", "OTP"}, {"secret", "1"}}});
  EXPECT_TRUE(plain.state.empty());
  EXPECT_EQ(plain.fields.at(0).get("label"), "OTP");
  NeedInput page("Open it", {}, TextMap{{"url", "https://x"}});
  EXPECT_EQ(page.state.get("url"), "https://x");
  // Pending is caught first, so it reads "pending" even if it is a BrokerError as well. NeedInput
  // and LiveBlocked have to be BrokerErrors to come back with the "broker:" prefix.
  auto kind = [](auto thrower) -> std::string {
    try {
      thrower();
    } catch (const Pending&) {
      return "pending";
    } catch (const BrokerError& e) {
      return std::string("broker:") + e.what();
    }
    return "";
  };
  EXPECT_EQ(kind([] { throw Pending("wait"); }), "pending");
  EXPECT_EQ(kind([] { throw NeedInput("type", {}); }), "broker:type");
  EXPECT_EQ(kind([] { throw LiveBlocked("off."); }), "broker:off.");
}

// ---------------------------------------------------------------- login methods

struct TotpDriver : Minimal {
  TotpDriver() {
    cred_fields = {{"api_key", "API key"}, {"totp_secret", "TOTP secret", true, false}};
    // totp_methods makes two ways to log in from the shared fields: one that computes the code
    // from a saved secret, and one that asks for the code each time.
    login_methods = totp_methods({"api_key"}, "Kite");
  }
};

TEST(BrokerBase, LoginMethodChoiceAndCredentials) {
  Minimal none;
  TextMap creds{{"api_key", "k"}, {"totp_secret", "S"}};
  // With no login methods there is nothing to choose from, and the credentials go through
  // unchanged.
  EXPECT_FALSE(none.method_of(creds));
  EXPECT_EQ(none.login_creds(creds), creds);

  TotpDriver drv;
  auto m = drv.login_methods;
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].id, "totp_auto");
  EXPECT_EQ(m[0].fields, (std::vector<std::string>{"api_key", "totp_secret"}));
  EXPECT_TRUE(m[0].auto_ && m[0].recommended);
  EXPECT_EQ(m[0].help, "Save your Kite TOTP secret once (the text under the QR code). Each login then needs nothing typed.");
  EXPECT_EQ(m[1].inputs, (std::vector<std::string>{"totp"}));
  EXPECT_EQ(drv.method_required(m[0]), (std::vector<std::string>{"api_key", "totp_secret"}));

  struct Case {
    TextMap creds;
    std::string method;
  };
  // The method is the one whose required fields are filled: key and secret give totp_auto, and a
  // blank secret counts as missing and gives totp_code. With the key blank too, neither fits and
  // the first in the list is taken. A saved login_method goes before the guess, trimmed of spaces,
  // but a name that no method has is ignored.
  const Case cases[] = {
      {{{"api_key", "k"}, {"totp_secret", "S"}}, "totp_auto"},
      {{{"api_key", "k"}, {"totp_secret", "   "}}, "totp_code"},
      {{{"api_key", " "}}, "totp_auto"},
      {{{"api_key", "k"}, {"totp_secret", "S"}, {"login_method", " totp_code "}}, "totp_code"},
      {{{"api_key", "k"}, {"login_method", "nonsense"}}, "totp_code"},
  };
  for (const auto& c : cases) EXPECT_EQ(drv.method_of(c.creds)->id, c.method) << c.creds.to_json();

  TextMap typed{{"api_key", "k"}, {"totp_secret", " "}, {"callback", "local"}};
  // The blank secret is dropped, while callback stays although it is no credential field of this
  // driver.
  EXPECT_EQ(drv.login_creds(typed), (TextMap{{"api_key", "k"}, {"callback", "local"}}));
}

TEST(BrokerBase, MethodWithoutRequiredFieldsFitsAnyCredentials) {
  Minimal drv;
  drv.cred_fields = {{"password", "Password"}};
  drv.login_methods = {{"pw", "Password", "", {"password"}}, {"open", "Open", "", {"note"}}};
  // "open" lists a field that is not among cred_fields, so nothing is required of it and it fits
  // empty credentials, although "pw" comes first. Once it is removed nothing fits, and the guess
  // falls back to the first method left; it relies on the list not being empty.
  EXPECT_EQ(drv.guess_method(TextMap{}).id, "open");
  drv.login_methods.pop_back();
  EXPECT_EQ(drv.guess_method(TextMap{}).id, "pw");
}

TEST(BrokerBase, TotpCodesMatchOathtool) {
  const std::string secret = "JBFHX9CSUMMI2IFV";
  const std::time_t at = 1767225600;  // 2026-01-01 00:00:00 UTC
  // The clock is fixed for both sides, or the test would fail whenever a 30-second step ended
  // between the two calculations. The oathtool program must be installed.
  auto expected = test::sh("oathtool --totp -b " + secret + " --now '2026-01-01 00:00:00 UTC'");
  ASSERT_EQ(expected.status, 0) << expected.output;
  std::string want = trim(expected.output);
  Account acct{"A", "b"};
  // The same secret as an authenticator page shows it, in small letters and groups of four; it has
  // to be normalized before decoding.
  acct.creds.set("totp_secret", "jbsw y3dp ehpk 3pxp");
  EXPECT_EQ(totp_now(acct, Json::object(), "Kite", at), want);
  // A typed code goes before the saved secret, with its spaces removed.
  EXPECT_EQ(totp_now(acct, Json{{"totp", " 12 34 56 "}}, "Kite", at), "123456");

  // A secret of spaces counts as none, and an empty typed code as not typed, so the user is asked.
  acct.creds.set("totp_secret", "   ");
  try {
    totp_now(acct, Json{{"totp", ""}}, "Kite", at);
    ADD_FAILURE() << "no code and no secret must ask for the code";
  } catch (const NeedInput& e) {
    EXPECT_STREQ(e.what(), "Enter the 6-digit code from your Kite authenticator app");
    ASSERT_EQ(e.fields.size(), 1u);
    EXPECT_EQ(e.fields[0], (TextMap{{"name", "totp"}, {"label", "TOTP code"}, {"secret", "0"}}));
  }
  // Here the secret exists but cannot be decoded. Asking for a code would hide the cause, so this
  // must be a plain BrokerError; NeedInput is caught first below because it is a BrokerError too.
  acct.creds.set("totp_secret", "NOT-BASE32!");
  try {
    totp_now(acct, Json::object(), "Kite", at);
    ADD_FAILURE() << "a bad secret must fail";
  } catch (const NeedInput&) {
    ADD_FAILURE() << "a bad secret is not a request for input";
  } catch (const BrokerError& e) {
    EXPECT_STREQ(e.what(), "Kite: the TOTP secret is not valid, copy it again");
  }
}

// The Windows build makes its codes without liboath: over secrets of every
// group length, bad letters and padding, and times around a step's edge,
// both take the same secrets and give the same codes.
TEST(BrokerBase, TotpWithoutLiboathTakesTheSameSecretsAndGivesTheSameCodes) {
  // Unpadded base32 can end in a group of 2, 4, 5 or 7 letters but not 1, 3 or 6, and both kinds
  // are here. Where a secret cannot be decoded, the two functions have to agree on giving no code.
  const std::vector<std::string> secrets = {
      "JBFHX9CSUMMI2IFV", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", "MZ", "MZXQ", "MZXW6", "MZXW6YQ", "MZXW6YTB",
      "MZXW6YTBOI", "M", "MZX", "MZXW6Y", "MZ======", "MZXQ====", "MZ=XQ===", "MZ======MZXW6YTB", "MZXW6YTB1",
      "MZXW6YTB8", "mzxw6ytb", "MZXW6YTB====", "", "========", "AAAAAAAA", "77777777"};
  // 0 and 29 lie in one 30-second step, 30 and 59 in the next; 1767225600 starts a step that
  // 1767225629 ends. The last time is larger than a signed 32-bit number can hold.
  const std::vector<std::time_t> times = {0, 29, 30, 59, 1767225600, 1767225629, 1767225630, 4102444800};
  for (const auto& secret : secrets) {
    for (std::time_t at : times) {
      EXPECT_EQ(totp_code_hmac(secret, at), totp_code(secret, at)) << "secret \"" << secret << "\" at " << at;
    }
  }
  // Not a table of absent codes: the usual secret gives one.
  EXPECT_TRUE(totp_code_hmac("JBFHX9CSUMMI2IFV", 1767225600));
}

// ---------------------------------------------------------------- symbols

TEST(BrokerBase, SymbolsFromMasterOrExchangeToken) {
  Minimal drv;
  drv.label = "Dhan";
  Instrument inst("NFO", "NIFTY", "CE", "2025-01-30", "23500", 75, "35012");
  Instrument bse("BFO", "SENSEX", "FUT", "2025-01-30", std::nullopt, 20, "9");
  EXPECT_FALSE(drv.from_exch_token(inst));
  // {seg} is replaced by the exchange's entry in token_segments, or by the exchange's own name if
  // it has none: NFO with 35012 gives NSE_FNO|35012, BFO with 9 gives BFO9.
  drv.token_from_exchange = "{seg}{token}";
  drv.token_segments = {{"NFO", "NSE_FNO|"}};
  auto row = drv.from_exch_token(inst);
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (MasterRow{inst.key(), inst.label(), "NSE_FNO|35012", "35012", 75, std::nullopt, 0}));
  EXPECT_EQ(drv.from_exch_token(bse)->broker_token, "BFO9");
  // An instrument without an exchange token gives no row, instead of a broker token with an empty
  // end.
  EXPECT_FALSE(drv.from_exch_token(Instrument("NFO", "NIFTY", "FUT")));

  MasterRow from_master{inst.key(), "NIFTY25JAN23500CE", "T1"};
  // The master's row wins even though a token could be built; the built row serves only when the
  // master lacks the instrument. With neither, the lookup throws and names the contract.
  EXPECT_EQ(drv.symbol_for(inst, Master{from_master}), from_master);
  EXPECT_EQ(drv.symbol_for(inst, {}).broker_token, "NSE_FNO|35012");
  drv.token_from_exchange.reset();
  try {
    drv.symbol_for(inst, {});
    ADD_FAILURE();
  } catch (const BrokerError& e) {
    EXPECT_EQ(std::string(e.what()), inst.label() + " is not in Dhan's symbol list today");
  }
  EXPECT_TRUE(drv.position_names(inst, std::nullopt).empty());
  // An empty broker symbol gives no name at all, so that it cannot match a position whose name is
  // empty.
  EXPECT_TRUE(drv.position_names(inst, MasterRow{inst.key(), ""}).empty());
  EXPECT_EQ(drv.position_names(inst, from_master), std::vector<std::string>{"NIFTY25JAN23500CE"});
}

// Rows of every shape, many more than one text block holds: the master must
// give each back exactly, in first-seen order, after replacements and copies.
TEST(BrokerBase, MasterKeepsEveryRowExactly) {
  // 0.05 and 0.050 are equal in value but not in writing, and -0, 1E+2 and -Infinity are easily
  // changed when a number is stored and read back.
  const std::vector<std::optional<Decimal>> ticks = {Decimal("0.05"), Decimal("0.050"), std::nullopt, Decimal("-0"),
                                                     Decimal("1E+2"), Decimal("0.5"), Decimal("-Infinity")};
  // Every third row has an empty token. A negative i works as well: the cast makes it a huge
  // unsigned number, and the remainder keeps the index inside the list.
  auto make = [&](int i, const std::string& mark) {
    std::string n = std::to_string(i);
    return MasterRow{"NFO|S" + n + "|CE|2025-01-30|" + n, mark + "SYM" + n, i % 3 ? "T" + n : "", n,
                     i, ticks[static_cast<std::size_t>(i) % ticks.size()], -i};
  };
  std::vector<MasterRow> want;
  Master m;
  for (int i = 0; i < 30000; ++i) {
    want.push_back(make(i, ""));
    m.put(want.back());
  }
  want[17].broker_symbol = std::string(3 << 20, 'x');  // larger than a block
  m.put(want[17]);
  // Each seventh row keeps its key and place but takes the other fields of the row after it. Its
  // tick thus goes from 0.05 to 0.050, a change that a comparison by value would miss. The huge
  // row 17 is not a multiple of 7 and stays.
  for (std::size_t i = 0; i < want.size(); i += 7) {
    want[i] = make(static_cast<int>(i) + 1, "NEW");
    want[i].inst_key = make(static_cast<int>(i), "").inst_key;
    m.put(want[i]);
  }

  // The ASSERT leaves only this lambda, not the test, but it keeps the loop from reading past the
  // end of the shorter list.
  auto same = [](const std::vector<MasterRow>& a, const std::vector<MasterRow>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(a[i], b[i]);  // ticks compare by value: also check how they are written
      EXPECT_EQ(a[i].tick ? a[i].tick->to_string() : "-", b[i].tick ? b[i].tick->to_string() : "-");
    }
  };
  same({m.begin(), m.end()}, want);
  for (std::size_t i = 0; i < want.size(); i += 101) EXPECT_EQ(m.find(want[i].inst_key), want[i]);
  // A key with one more character must not be found, so the whole key is compared and not just its
  // beginning.
  EXPECT_EQ(m.find(want[5].inst_key + "|"), std::nullopt);
  EXPECT_EQ(m.find(""), std::nullopt);

  // A copy is a master of its own that takes new rows into blocks of its own.
  Master copy = m;
  copy.put(make(-1, "COPY"));
  copy.put(make(3, "COPY"));
  // The original is checked after the copy has changed, as text blocks shared by the two must not
  // be written through.
  same({m.begin(), m.end()}, want);
  std::vector<MasterRow> copied = want;
  copied[3] = make(3, "COPY");
  // The new key was put first but stands last: it is appended, while row 3 is replaced where it
  // was.
  copied.push_back(make(-1, "COPY"));
  same({copy.begin(), copy.end()}, copied);
}

}  // namespace
}  // namespace executor::brokers
