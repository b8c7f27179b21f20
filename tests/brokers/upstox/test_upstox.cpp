// The Upstox driver without I/O: every request against its golden wire form,
// both logins and the login notification against scripted replies, every
// parser against Upstox's published samples and the broken replies it must
// survive, the instrument files' rows and the stream's messages.
#include "executor/brokers/upstox/upstox.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "executor/brokers/registry.h"
#include "executor/core/json_reader.h"
#include "executor/core/wire.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/support.h"
#include "tests/support/zip_writer.h"

namespace executor::brokers {
namespace test_upstox {

using test::GoldenRequest;
using test::json_reply;
using test::matches_golden;
using test::refusal;
using test::reply_text;

const std::string SESSION_MISSING = "Upstox: log in first (today's session is missing)";
const std::string APPROVE =
    "Approve the login in your Upstox app or on WhatsApp. The executor is logged in as soon as you approve.";
const Headers READ = {{"Accept", "application/json"}, {"Authorization", "Bearer tok-1"}};
const Headers WRITE = {{"Accept", "application/json"}, {"Authorization", "Bearer tok-1"},
                       {"Content-Type", "application/json"}};

std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/brokers/upstox/fixtures" / name);
}
Response sample(const std::string& name, int status = 200) { return test::raw_reply(status, fixture(name)); }
Response data_reply(Json data) { return json_reply(200, {{"status", "success"}, {"data", std::move(data)}}); }
Response profile_of(Json data) { return data_reply(std::move(data)); }

class UpstoxTest : public ::testing::Test {
 protected:
  Upstox u;
  boost::asio::io_context io;
  test::ScriptedSend script;
  const Instrument ce{"NFO", "NIFTY", "CE", "2024-02-15", "19650", 50};
  const MasterRow ce_row{ce.key(), "NIFTY 19650 CE 15 FEB 24", "NSE_FO|37590", "37590", 50, Decimal("0.05"), 1800};

  Account acct(TextMap creds, std::string client_code = "") const {
    return Account{"U1", "upstox", std::move(client_code), std::move(creds), "", ""};
  }
  Account session() const { return acct({{"api_key", "key-1"}, {"api_secret", "sec-1"}, {"access_token", "tok-1"}}); }
  Order order(std::string product = "NRML", Decimal price = Decimal("101.55"), std::string tag = "ent-01",
              Side side = Side::buy) const {
    return Order{"o-1", ce, side, 100, price, std::move(product), std::move(tag)};
  }
  TextMap login(const Account& a, Json params = Json::object()) { return test::run(io, u.login(a, params, script.send())); }
  TextMap notified(const Account& a, const Json& payload) {
    return test::run(io, u.notified(a, payload, script.send()));
  }
};

// ---------------------------------------------------------------- set-up and browser login

TEST_F(UpstoxTest, IsOfferedWithTwoLoginsOfWhichOnlyApprovalRunsAlone) {
  const BrokerDriver* d = DRIVERS.find("upstox");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->label, "Upstox");
  EXPECT_TRUE(u.single_session && u.notifier && u.has_stream);
  EXPECT_EQ(u.notifier_where, "your Upstox app (account.upstox.com/developer/apps) > Notifier Webhook Endpoint");
  ASSERT_EQ(u.login_methods.size(), 2u);
  EXPECT_TRUE(u.login_methods[0].auto_ && u.login_methods[0].recommended);
  EXPECT_FALSE(u.login_methods[1].auto_);
  struct Case {
    TextMap creds;
    std::string method;
  };
  for (const Case& c : std::vector<Case>{{{}, "browser"},
                                         {{{"login_method", "totp"}}, "browser"},
                                         {{{"login_method", " approve "}}, "approve"},
                                         {{{"login_method", "browser"}}, "browser"}})
    EXPECT_EQ(u.method_of(c.creds)->id, c.method);
  // An approve account keeps no redirect address for its login.
  EXPECT_EQ(u.login_creds({{"login_method", "approve"}, {"api_key", "k"}, {"redirect_uri", "r"}}),
            (TextMap{{"login_method", "approve"}, {"api_key", "k"}}));
}

TEST_F(UpstoxTest, TheBrowserLoginTradesTheCodeForTheToken) {
  const Account a = acct({{"api_key", "key-1"}, {"api_secret", "sec-1"}, {"redirect_uri", "https://saved.test/cb"}});
  EXPECT_EQ(u.login_url(a, "https://exec.test/callback/upstox", "st-1"),
            "https://api.upstox.com/v2/login/authorization/dialog?response_type=code&client_id=key-1&redirect_uri="
            "https%3A%2F%2Fexec.test%2Fcallback%2Fupstox&state=st-1");
  EXPECT_EQ(u.login_url(a, "https://exec.test/cb", "")->find("state"), std::string::npos);

  script.script({sample("get_token.json")});
  EXPECT_EQ(login(a, {{"code", "c-1"}, {"redirect_uri", "https://exec.test/callback/upstox"}, {"state", "st-1"}}),
            (TextMap{{"access_token", "tok-browser-1"}}));
  ASSERT_EQ(script.sent.size(), 1u);
  EXPECT_TRUE(matches_golden(
      script.sent[0],
      GoldenRequest{"POST", "https://api.upstox.com/v2/login/authorization/token",
                    {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}},
                    "code=c-1&client_id=key-1&client_secret=sec-1&redirect_uri=https%3A%2F%2Fexec.test%2Fcallback%"
                    "2Fupstox&grant_type=authorization_code"}));
  // Without one in the callback, the saved address is the one sent.
  EXPECT_NE(u.complete_login(a, {{"code", "c-1"}})->form->dump().find("https://saved.test/cb"), std::string::npos);

  struct Case {
    Json params;
    std::optional<Response> reply;
    std::string refusal;
  };
  const Account bare = acct({{"api_key", "key-1"}});
  const std::vector<Case> cases = {
      {{{"error", "access_denied"}}, std::nullopt, "Upstox: no code in the redirect (access_denied)"},
      {Json::object(), std::nullopt, "Upstox: no code in the redirect"},
      {{{"code", "c"}}, std::nullopt, "Upstox: add the redirect URL saved in your Upstox app"},
      {{{"code", "c"}, {"redirect_uri", "r"}}, json_reply(200, {{"status", "success"}}),
       "Upstox login failed: {\"status\":\"success\"}"},
      {{{"code", "c"}, {"redirect_uri", "r"}}, sample("invalid_token.json", 401),
       "Upstox login failed: Invalid token used to access API (UDAPI100050)"},
      {{{"code", "c"}, {"redirect_uri", "r"}}, reply_text(502, ""), "Upstox login failed: HTTP 502"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    script.script(c.reply ? std::vector<Response>{*c.reply} : std::vector<Response>{});
    EXPECT_EQ(refusal([&] { login(bare, c.params); }), c.refusal);
    EXPECT_EQ(script.sent.size(), c.reply ? 1u : 0u);
  }
  EXPECT_EQ(refusal([&] { u.parse_login(bare, std::nullopt, Json::object()); }), "Upstox login failed: no reply");
}

TEST_F(UpstoxTest, TheProfileNeedsAUserIdInASuccessfulReply) {
  EXPECT_TRUE(matches_golden(*u.profile(session()), GoldenRequest{"GET", "https://api.upstox.com/v2/user/profile", READ, ""}));
  EXPECT_EQ(refusal([&] { u.profile(acct({})); }), SESSION_MISSING);
  struct Case {
    Response reply;
    std::string want;  // the map's JSON, or the refusal
  };
  const std::vector<Case> cases = {
      {profile_of({{"user_id", "AB1234"}, {"user_name", "Test"}, {"email", "t@x.in"}}),
       R"({"client_code":"AB1234","name":"Test","email":"t@x.in"})"},
      {profile_of({{"user_id", 123456}, {"user_name", nullptr}, {"email", ""}}), R"({"client_code":"123456","name":""})"},
      {profile_of(nullptr), "Upstox profile: {\"status\":\"success\",\"data\":null}"},
      {profile_of({{"user_name", "No Id"}}), "Upstox profile: {\"status\":\"success\",\"data\":{\"user_name\":\"No Id\"}}"},
      {json_reply(200, {{"status", "error"}, {"message", "down"}, {"data", {{"user_id", "AB1234"}}}}),
       "Upstox profile: down"},
      {json_reply(201, {{"status", "success"}, {"data", {{"user_id", "AB1234"}}}}),
       "Upstox profile: {\"status\":\"success\",\"data\":{\"user_id\":\"AB1234\"}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.text);
    std::string got;
    try {
      got = u.parse_profile(c.reply).to_json().dump();
    } catch (const BrokerError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(UpstoxTest, ErrorTextsPreferTheFirstErrorWithItsCode) {
  struct Case {
    Response reply;
    std::string text;
  };
  const std::string long_text(250, 'x');
  const std::vector<Case> cases = {
      {sample("invalid_token.json", 401), "Invalid token used to access API (UDAPI100050)"},
      {json_reply(400, {{"errors", {{{"message", "M"}, {"error_code", "C"}}}}}), "M (C)"},
      {json_reply(400, {{"errors", {{{"message", "M"}}}}}), "M"},
      {json_reply(400, {{"errors", {"plain text"}}, {"message", "top"}}), "top"},
      {json_reply(400, {{"errors", {{{"errorCode", "C"}}}}, {"message", "top"}}), "top"},
      {reply_text(500, long_text), std::string(200, 'x')},
      {reply_text(503, ""), "HTTP 503"},
  };
  for (const Case& c : cases) EXPECT_EQ(upstox::_err(c.reply), c.text) << c.reply.text;
  EXPECT_FALSE(upstox::_ok(json_reply(200, {{"status", "error"}})));
  EXPECT_FALSE(upstox::_ok(json_reply(201, {{"status", "success"}})));
  EXPECT_TRUE(upstox::_ok(json_reply(200, {{"status", "success"}})));
}

// ---------------------------------------------------------------- approve-in-app login

TEST_F(UpstoxTest, TheTokenRequestSendsTheKeyAsOnePathSegment) {
  struct Case {
    std::string key;
    std::string path;
  };
  for (const Case& c : std::vector<Case>{{" 678d46e1-91ac-4b8d ", "678d46e1-91ac-4b8d"},
                                         {"a/../b?c=1#d", "a%2F..%2Fb%3Fc%3D1%23d"},
                                         {"k y", "k%20y"}}) {
    const Request r = u.token_request(acct({{"api_key", c.key}, {"api_secret", "s 1"}}));
    EXPECT_TRUE(matches_golden(r, GoldenRequest{"POST", "https://api.upstox.com/v3/login/auth/token/request/" + c.path,
                                                {{"Accept", "application/json"}, {"Content-Type", "application/json"}},
                                                R"({"client_secret":"s 1"})"}));
  }
  for (const TextMap& creds : std::vector<TextMap>{{{"api_key", " "}, {"api_secret", "s"}}, {{"api_key", "k"}}})
    EXPECT_EQ(refusal([&] { u.token_request(acct(creds)); }), "Upstox: add your API key and API secret first");
}

TEST_F(UpstoxTest, AnApprovalLoginWaitsAndShowsWhereTheTokenGoesWithoutItsSecret) {
  const Account a = acct({{"api_key", "key-1"}, {"api_secret", "sec-1"}, {"login_method", "approve"}});
  auto asked = [](Json data) { return json_reply(200, {{"status", "success"}, {"data", std::move(data)}}); };
  const std::string far(100, 'h');
  struct Case {
    Response reply;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {asked({{"authorization_expiry", "1732226400000"}, {"notifier_url", "https://exec.example/notifier/U1/s3cr3t"}}),
       APPROVE + " Upstox sends it to https://exec.example/notifier/U1/\u2026."},
      {asked({{"notifier_url", "https://exec.example/notifier/upstox"}}),
       APPROVE + " Upstox sends it to https://exec.example/notifier/upstox/\u2026."},
      {asked({{"notifier_url", "https://" + far}}), APPROVE + " Upstox sends it to https://" + far.substr(0, 72) + "."},
      {asked(nullptr), APPROVE},
      {asked("text"), APPROVE},
      {json_reply(200, {{"status", "success"}}), APPROVE},
      {sample("invalid_token.json", 401), "Upstox login request failed: Invalid token used to access API (UDAPI100050)"},
  };
  for (const Case& c : cases) {
    script.script({c.reply});
    std::string got = "no error";
    bool pending = false;
    try {
      login(a);
    } catch (const Pending& e) {
      got = e.what();
      pending = true;
    } catch (const BrokerError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.sentence);
    EXPECT_EQ(pending, c.reply.status == 200);
    ASSERT_EQ(script.sent.size(), 1u);
    EXPECT_EQ(script.sent[0].url, "https://api.upstox.com/v3/login/auth/token/request/key-1");
  }
  // A browser return finishes as a browser login, even for an approve account.
  script.script({sample("get_token.json")});
  EXPECT_EQ(login(a, {{"code", "c-1"}, {"redirect_uri", "https://exec.test/cb"}}).get("access_token"), "tok-browser-1");
  EXPECT_EQ(script.sent[0].url, "https://api.upstox.com/v2/login/authorization/token");
  script.script({});
  EXPECT_EQ(refusal([&] { login(a, {{"error", "denied"}}); }), "Upstox: no code in the redirect (denied)");
}

TEST_F(UpstoxTest, ANotificationIsCheckedAgainstTheAppAndTheClient) {
  const Account a = acct({{"api_key", " key-1 "}, {"api_secret", "sec-1"}}, " ab1234 ");
  const Json good = {{"client_id", "key-1"},    {"user_id", "AB1234"},           {"access_token", "tok-new"},
                     {"token_type", "Bearer"}, {"expires_at", 1731457799000},    {"issued_at", 1731401689000},
                     {"message_type", "access_token"}};
  script.script({profile_of({{"user_id", "Ab1234"}, {"user_name", "T"}})});
  EXPECT_EQ(notified(a, good), (TextMap{{"access_token", "tok-new"}, {"token_validity", "2024-11-13T05:59:59+05:30"}}));
  ASSERT_EQ(script.sent.size(), 1u);
  EXPECT_TRUE(matches_golden(script.sent[0], GoldenRequest{"GET", "https://api.upstox.com/v2/user/profile",
                                                           {{"Accept", "application/json"},
                                                            {"Authorization", "Bearer tok-new"}},
                                                           ""}));

  auto with = [&](const char* key, Json v) {
    Json p = good;
    if (v.is_discarded())
      p.erase(key);
    else
      p[key] = std::move(v);
    return p;
  };
  const Json gone = Json(Json::value_t::discarded);
  struct Case {
    Json payload;
    std::optional<Response> profile;
    std::string refusal;
  };
  const std::vector<Case> refused = {
      {with("message_type", gone), std::nullopt, "not an access-token message"},
      {with("message_type", "order"), std::nullopt, "not an access-token message"},
      {with("access_token", ""), std::nullopt, "not an access-token message"},
      {with("access_token", nullptr), std::nullopt, "not an access-token message"},
      {with("client_id", "key-1 "), std::nullopt, "the token is for another Upstox app"},
      {with("client_id", "key-2"), std::nullopt, "the token is for another Upstox app"},
      {good, profile_of({{"user_id", "ZZ9"}}), "the token is for Upstox client ZZ9, not AB1234"},
      {good, profile_of(nullptr), "Upstox profile: {\"status\":\"success\",\"data\":null}"},
      {good, sample("invalid_token.json", 401), "Upstox profile: Invalid token used to access API (UDAPI100050)"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.payload.dump());
    script.script(c.profile ? std::vector<Response>{*c.profile} : std::vector<Response>{});
    EXPECT_EQ(refusal([&] { notified(a, c.payload); }), c.refusal);
  }

  struct Expiry {
    Json value;
    std::optional<std::string> validity;
  };
  const std::vector<Expiry> expiries = {
      {0, "1970-01-01T05:30:00+05:30"},
      {"1731457799000", "2024-11-13T05:59:59+05:30"},
      {1731457799999.9, "2024-11-13T05:59:59+05:30"},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {nullptr, std::nullopt},
      {gone, std::nullopt},
  };
  const Account anyone = acct({{"api_key", "key-1"}});
  for (const Expiry& e : expiries) {
    SCOPED_TRACE(e.value.is_discarded() ? "missing" : e.value.dump());
    script.script({profile_of({{"user_id", "OTHER1"}})});
    const TextMap got = notified(anyone, with("expires_at", e.value));
    EXPECT_EQ(got.get("access_token"), "tok-new");
    EXPECT_EQ(got.contains("token_validity"), e.validity.has_value());
    if (e.validity) {
      EXPECT_EQ(got.get("token_validity"), *e.validity);
    }
  }
}

// ---------------------------------------------------------------- orders and book

TEST_F(UpstoxTest, OrdersGoToTheOrderHostWithWholePricesAsIntegers) {
  EXPECT_TRUE(
      matches_golden(u.place(session(), order("MIS", Decimal("100.00"), "ent-01_x y"), ce_row),
                     GoldenRequest{"POST", "https://api-hft.upstox.com/v3/order/place", WRITE,
                                   R"({"quantity":100,"product":"I","validity":"DAY","price":100,"tag":"ent01xy",)"
                                   R"("instrument_token":"NSE_FO|37590","order_type":"LIMIT","transaction_type":"BUY",)"
                                   R"("disclosed_quantity":0,"trigger_price":0,"is_amo":false})"}));
  const Request sell = u.place(session(), order("NRML", Decimal("101.55"), "", Side::sell), ce_row);
  EXPECT_NE(wire(sell).body.find(R"("product":"D","validity":"DAY","price":101.55,"tag":"",)"), std::string::npos);
  EXPECT_NE(wire(sell).body.find(R"("transaction_type":"SELL")"), std::string::npos);
  EXPECT_EQ(u.place(session(), order("NRML", Decimal("1"), std::string(30, 'a')), ce_row).json->at("tag"),
            std::string(20, 'a'));

  EXPECT_TRUE(matches_golden(u.modify(session(), "2401", order(), ce_row, 75, Decimal("99.5")),
                             GoldenRequest{"PUT", "https://api-hft.upstox.com/v3/order/modify", WRITE,
                                           R"({"quantity":75,"validity":"DAY","price":99.5,"order_id":"2401",)"
                                           R"("order_type":"LIMIT","disclosed_quantity":0,"trigger_price":0})"}));
  EXPECT_TRUE(
      matches_golden(u.cancel(session(), "2401", order(), ce_row),
                     GoldenRequest{"DELETE", "https://api-hft.upstox.com/v3/order/cancel?order_id=2401", READ, ""}));
  EXPECT_TRUE(matches_golden(u.order_book(session()),
                             GoldenRequest{"GET", "https://api.upstox.com/v2/order/retrieve-all", READ, ""}));

  // The instrument key is checked before the session.
  MasterRow keyless = ce_row;
  keyless.broker_token.clear();
  EXPECT_EQ(refusal([&] { u.place(acct({}), order(), keyless); }), ce.key() + " has no Upstox instrument key");
  EXPECT_EQ(refusal([&] { u.place(acct({}), order(), ce_row); }), SESSION_MISSING);
  EXPECT_EQ(refusal([&] { u.cancel(acct({}), "1", order(), ce_row); }), SESSION_MISSING);
}

TEST_F(UpstoxTest, APlacementAcceptedWithoutAnIdIsLostWhileChangesWithoutOneAreRefused) {
  const OrderAck no_id_lost{false, std::nullopt, "Upstox: the order was accepted without an order id", true};
  const Response accepted_bare = json_reply(200, {{"status", "success"}, {"data", {{"order_id", nullptr}}}});
  struct Case {
    Response reply;
    OrderAck place, change;
  };
  const std::vector<Case> cases = {
      {sample("order_ok.json"), {true, "1644490272000", "", false}, {true, "1644490272000", "", false}},
      // Version 3's placement names its order in a list of one.
      {json_reply(200, {{"status", "success"},
                        {"data", {{"order_ids", Json::array({"250101000001"})}}},
                        {"metadata", {{"latency", 40}}}}),
       {true, "250101000001", "", false},
       {true, "250101000001", "", false}},
      {json_reply(200, {{"status", "success"}, {"data", {{"order_ids", Json::array()}}}}),
       no_id_lost,
       {false, std::nullopt, R"({"status":"success","data":{"order_ids":[]}})", false}},
      {accepted_bare, no_id_lost, {false, std::nullopt, accepted_bare.text, false}},
      {json_reply(200, {{"status", "success"}, {"data", {{"order_id", 0}}}}),
       no_id_lost,
       {false, std::nullopt, R"({"status":"success","data":{"order_id":0}})", false}},
      {sample("invalid_token.json", 400),
       {false, std::nullopt, "Invalid token used to access API (UDAPI100050)", false},
       {false, std::nullopt, "Invalid token used to access API (UDAPI100050)", false}},
      {reply_text(503, "busy"), {false, std::nullopt, "busy", true}, {false, std::nullopt, "busy", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.text);
    script.script({c.reply, c.reply, c.reply});
    EXPECT_EQ(test::run(io, u.fetch_place(session(), order(), ce_row, script.send())), c.place);
    EXPECT_EQ(test::run(io, u.fetch_modify(session(), "1", order(), ce_row, 50, Decimal("99"), script.send())), c.change);
    EXPECT_EQ(test::run(io, u.fetch_cancel(session(), "1", order(), ce_row, script.send())), c.change);
  }
}

TEST_F(UpstoxTest, TheBookReadsThePublishedRowsAndRefusesWhatIsNoBook) {
  Json rows = Json::parse(fixture("order_book_data.json"));
  rows.push_back(Json::parse(fixture("order_update.json")));
  rows.push_back({{"order_id", 77}, {"status", " Trigger Pending "}, {"quantity", "50"}, {"tag", "ent01"},
                  {"transaction_type", "buy"}, {"tradingsymbol", "OLD"}, {"trading_symbol", ""},
                  {"instrument_token", "NSE_FO|"}, {"price", "x"}});
  const auto book = u.parse_order_book(data_reply(rows));
  ASSERT_EQ(book.size(), 4u);
  EXPECT_EQ(book[0], (OrderState{"231019025057849", BrokerStatus::complete, 1, 1, Decimal("0.8"), Decimal("0.8"),
                                 Side::buy, "", "FCONSUMER", "INE220J01025", "", "", ""}));
  EXPECT_EQ(book[1], (OrderState{"231019025562880", BrokerStatus::rejected, 1500, 0, std::nullopt, Decimal("0"),
                                 Side::sell, "", "SBIN23OCTFUT", "52567",
                                 "You need to add Rs. 138385.27 in your account to place this trade.", "", ""}));
  EXPECT_EQ(book[2].status, BrokerStatus::cancelled);
  EXPECT_EQ(book[2].avg_price, std::nullopt);
  EXPECT_EQ(book[2].message, "");
  EXPECT_EQ(book[3], (OrderState{"77", BrokerStatus::open, 50, 0, std::nullopt, std::nullopt, Side::buy, "ent01", "OLD",
                                 std::nullopt, "", "", ""}));

  struct Status {
    Json word;
    BrokerStatus status;
  };
  for (const Status& s : std::vector<Status>{{"after market order req received", BrokerStatus::open},
                                             {"cancelled after market order", BrokerStatus::cancelled},
                                             {"put order req received", BrokerStatus::pending},
                                             {nullptr, BrokerStatus::pending}})
    EXPECT_EQ(upstox::_status(&s.word), s.status) << s.word;

  for (const Json& none : {Json(nullptr), Json::array(), Json::object(), Json("")})
    EXPECT_TRUE(u.parse_order_book(data_reply(none)).empty()) << none;
  EXPECT_TRUE(u.parse_order_book(json_reply(200, {{"status", "success"}})).empty());
  struct Refused {
    Response reply;
    std::string sentence;
  };
  const std::vector<Refused> refused = {
      {data_reply({{"order_id", "1"}, {"status", "open"}}), "Upstox order book: the reply's data is no list"},
      {data_reply("rows"), "Upstox order book: the reply's data is no list"},
      {json_reply(200, {{"status", "partial"}, {"data", Json::array()}, {"message", "try later"}}),
       "Upstox order book: try later"},
  };
  for (const Refused& r : refused) EXPECT_EQ(refusal([&] { u.parse_order_book(r.reply); }), r.sentence);
  // A quantity that is no number fails the whole read rather than counting as none.
  EXPECT_THROW(u.parse_order_book(data_reply(Json::array({{{"order_id", "1"}, {"quantity", "many"}}}))),
               std::invalid_argument);
}

// ---------------------------------------------------------------- positions, funds, quotes

TEST_F(UpstoxTest, PositionsAndFundsReadTheirPublishedShapes) {
  EXPECT_TRUE(matches_golden(u.positions(session()),
                             GoldenRequest{"GET", "https://api.upstox.com/v2/portfolio/short-term-positions", READ, ""}));
  EXPECT_TRUE(matches_golden(u.margin(session()),
                             GoldenRequest{"GET", "https://api.upstox.com/v2/user/get-funds-and-margin", READ, ""}));
  const auto pos = u.parse_positions(data_reply(Json::array(
      {{{"tradingsymbol", "NIFTY24FEB19650CE"}, {"quantity", -50}, {"average_price", 0}, {"product", "D"},
        {"instrument_token", "NSE_FO|37590"}, {"pnl", "-12.5"}, {"exchange", "NFO"}},
       {{"trading_symbol", "X"}, {"quantity", nullptr}, {"average_price", nullptr}, {"product", nullptr}}})));
  ASSERT_EQ(pos.size(), 2u);
  EXPECT_EQ(pos[0], (Position{"NIFTY24FEB19650CE", -50, Decimal("0"), "D", "37590", Decimal("-12.5"), "NFO"}));
  EXPECT_EQ(pos[1], (Position{"X", 0, std::nullopt, "", std::nullopt, std::nullopt, ""}));
  EXPECT_EQ(refusal([&] { u.parse_positions(data_reply({{"quantity", 5}})); }),
            "Upstox positions: the reply's data is no list");
  EXPECT_EQ(refusal([&] { u.parse_positions(sample("invalid_token.json", 200)); }),
            "Upstox positions: Invalid token used to access API (UDAPI100050)");

  EXPECT_EQ(u.parse_margin(sample("funds.json")), (Funds{Decimal("15507.46"), Decimal("0.8"), Decimal("15508.26"), {}}));
  EXPECT_EQ(u.parse_margin(data_reply({{"equity", {{"available_margin", 10}}}})),
            (Funds{Decimal("10"), std::nullopt, std::nullopt, {}}));
  EXPECT_EQ(u.parse_margin(data_reply(nullptr)), (Funds{}));
  EXPECT_EQ(refusal([&] { u.parse_margin(json_reply(200, {{"status", "error"}, {"message", "UDAPI100072"}})); }),
            "Upstox funds: UDAPI100072");
}

TEST_F(UpstoxTest, QuotesForSeveralRowsComeFromOneCall) {
  const MasterRow nhpc{"NSE|NHPC|EQ||", "NHPC", "NSE_EQ|INE848E01016", "17438", 1, std::nullopt, 0};
  const MasterRow by_name{"NSE|NHPC2|EQ||", "NHPC", "NSE_EQ|OTHER", "", 1, Decimal("0.01"), 0};
  const MasterRow missing{"NSE|ZZ|EQ||", "ZZ", "NSE_EQ|ZZ", "", 1, std::nullopt, 0};
  EXPECT_EQ(u.quote(session(), {}), std::nullopt);
  EXPECT_TRUE(matches_golden(*u.quote(session(), {nhpc, ce_row}),
                             GoldenRequest{"GET",
                                           "https://api.upstox.com/v2/market-quote/quotes?instrument_key=NSE_EQ%7C"
                                           "INE848E01016%2CNSE_FO%7C37590",
                                           READ, ""}));
  const auto q = u.parse_quote(sample("quotes.json"), {nhpc, by_name, missing});
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q.at(nhpc.inst_key), (Quote{Decimal("52.05"), std::nullopt, Decimal("52.04999923706055"), Decimal("0.05")}));
  EXPECT_EQ(q.at(by_name.inst_key).tick, Decimal("0.01"));
  EXPECT_EQ(q.at(nhpc.inst_key).mid(), Decimal("52.04999923706055"));
  Json empty_depth = {{"NSE_FO:NIFTY", {{"instrument_token", "NSE_FO|37590"}, {"last_price", 0}, {"depth", {{"buy", Json::array()}}}}}};
  const auto e = u.parse_quote(data_reply(empty_depth), {ce_row});
  EXPECT_EQ(e.at(ce_row.inst_key), (Quote{std::nullopt, std::nullopt, Decimal("0"), Decimal("0.05")}));
  for (const Response& r : {data_reply(nullptr), data_reply(Json::array()), sample("invalid_token.json", 200),
                            data_reply({{"NSE_FO:x", Json::object()}})})
    EXPECT_TRUE(u.parse_quote(r, {nhpc, ce_row}).empty()) << r.text;
}

// ---------------------------------------------------------------- stream

TEST_F(UpstoxTest, ThePortfolioStreamSortsItsMessages) {
  EXPECT_EQ(u.stream_spec(acct({})), std::nullopt);
  const StreamSpec spec = *u.stream_spec(session());
  EXPECT_EQ(spec.url, "wss://api.upstox.com/v2/feed/portfolio-stream-feed?update_types=order%2Cposition%2Cholding");
  EXPECT_EQ(spec.headers, (Headers{{"Authorization", "Bearer tok-1"}, {"Accept", "application/json"}}));
  EXPECT_EQ(spec.secrets, std::vector<std::string>{"tok-1"});
  EXPECT_TRUE(spec.on_open.empty() && !spec.ping_text && spec.protocol == "ws");

  const std::string pong = "PONG";
  struct Case {
    StreamMessage msg;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {std::vector<std::uint8_t>(pong.begin(), pong.end()), "heartbeat"},
      {std::string("  "), "heartbeat"},
      {std::string("ping"), "heartbeat"},
      {std::nullopt, "heartbeat"},
      {fixture("order_update.json"), "order"},
      {std::string(R"({"update_type":"order","order_id":"1"})"), "order"},
      {std::string(R"({"update_type":"position"})"), "other"},
      {std::string(R"({"type":"holding"})"), "other"},
      {std::string(R"({"type":"heartbeat"})"), "heartbeat"},
      {std::string(R"({"status":"error","errors":[{"errorCode":"udapi100050"}]})"), "auth_failed"},
      {std::string(R"({"status":"Error","message":"Invalid Token"})"), "auth_failed"},
      {std::string(R"({"status":"error","message":"too many connections"})"), "other"},
      {std::string("not json {"), "other"},
      {std::string("[1,2]"), "other"},
      {std::vector<std::uint8_t>{0xFF, 0xFE, 0x00}, "other"},
      {std::string(R"({"order_id":"1"})"), "order"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(u.stream_event(cases[i].msg), cases[i].kind) << i;
}

// ---------------------------------------------------------------- instrument files

Json file_row(Json overrides) {
  Json r = {{"segment", "NSE_FO"},           {"name", "NIFTY"},          {"exchange", "NSE"},
            {"expiry", 1706812199000},       {"instrument_key", "NSE_FO|35001"},
            {"exchange_token", 35001},       {"trading_symbol", "NIFTY 21500 CE 1 FEB 24"},
            {"tick_size", 5.0},              {"lot_size", 50},           {"instrument_type", "CE"},
            {"freeze_quantity", 1800.0},     {"underlying_symbol", "NIFTY"}, {"strike_price", 21500.0}};
  for (auto& [k, v] : overrides.items()) {
    if (v.is_discarded())
      r.erase(k);
    else
      r[k] = v;
  }
  return r;
}

TEST_F(UpstoxTest, InstrumentFilesBecomeDerivativeRows) {
  const Json gone = Json(Json::value_t::discarded);
  struct Case {
    Json overrides;
    std::optional<MasterRow> row;  // absent: skipped
  };
  const MasterRow base{"NFO|NIFTY|CE|2024-02-01|21500", "NIFTY 21500 CE 1 FEB 24", "NSE_FO|35001", "35001", 50,
                       Decimal("0.05"), 1800};
  auto with = [&](auto change) {
    MasterRow r = base;
    change(r);
    return r;
  };
  const std::vector<Case> cases = {
      {Json::object(), base},
      {{{"segment", "BSE_FO"}}, with([](MasterRow& r) { r.inst_key = "BFO|NIFTY|CE|2024-02-01|21500"; })},
      {{{"segment", "NSE_EQ"}}, std::nullopt},
      {{{"instrument_type", "ce"}}, base},
      {{{"instrument_type", "OPTIDX"}}, std::nullopt},
      // The symbol's date wins over the expiry field; without one the field (ms, India date) holds.
      {{{"expiry", 1}}, base},
      {{{"trading_symbol", "NIFTY24FEB21500CE"}}, with([](MasterRow& r) { r.broker_symbol = "NIFTY24FEB21500CE"; })},
      {{{"trading_symbol", "NIFTY 21500 CE 31 FEB 24"}, {"expiry", 1706725799000}},
       with([](MasterRow& r) {
         r.broker_symbol = "NIFTY 21500 CE 31 FEB 24";
         r.inst_key = "NFO|NIFTY|CE|2024-01-31|21500";
       })},
      {{{"trading_symbol", "NIFTY 21500 CE"}, {"expiry", 1706725800000}},
       with([](MasterRow& r) {
         r.broker_symbol = "NIFTY 21500 CE";
         r.inst_key = "NFO|NIFTY|CE|2024-02-01|21500";
       })},
      {{{"trading_symbol", "X"}, {"expiry", "1706725799000"}}, std::nullopt},
      {{{"trading_symbol", "X"}, {"expiry", 0}}, std::nullopt},
      {{{"trading_symbol", "X"}, {"expiry", -5}}, std::nullopt},
      {{{"trading_symbol", "X"}, {"expiry", gone}}, std::nullopt},
      {{{"strike_price", "x"}}, std::nullopt},
      {{{"strike_price", gone}}, std::nullopt},
      {{{"strike_price", 0}}, with([](MasterRow& r) { r.inst_key = "NFO|NIFTY|CE|2024-02-01|0"; })},
      {{{"strike_price", 50.50}}, with([](MasterRow& r) { r.inst_key = "NFO|NIFTY|CE|2024-02-01|50.5"; })},
      {{{"instrument_type", "FUT"}, {"trading_symbol", "NIFTY FUT 29 FEB 24"}},
       with([](MasterRow& r) {
         r.inst_key = "NFO|NIFTY|FUT|2024-02-29|";
         r.broker_symbol = "NIFTY FUT 29 FEB 24";
       })},
      {{{"underlying_symbol", ""}, {"asset_symbol", "NIFTY 50"}},
       with([](MasterRow& r) { r.inst_key = "NFO|NIFTY 50|CE|2024-02-01|21500"; })},
      {{{"underlying_symbol", ""}, {"name", ""}}, with([](MasterRow& r) { r.inst_key = "NFO||CE|2024-02-01|21500"; })},
      {{{"tick_size", 0}, {"lot_size", "75"}, {"freeze_quantity", gone}, {"exchange_token", 0}},
       with([](MasterRow& r) {
         r.tick.reset();
         r.lot_size = 75;
         r.freeze_qty = 0;
         r.exch_token = "";
       })},
      {{{"tick_size", "fine"}, {"lot_size", nullptr}}, with([](MasterRow& r) {
         r.tick.reset();
         r.lot_size = 0;
       })},
  };
  Json file = Json::array();
  for (const Case& c : cases) file.push_back(file_row(c.overrides));
  std::vector<MasterRow> want;
  for (const Case& c : cases)
    if (c.row) want.push_back(*c.row);
  const std::string text = file.dump();
  const auto rows = u.parse_master(upstox::MASTER_URLS[0], test::gzip_text(text));
  ASSERT_EQ(rows.size(), want.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], want[i]) << i;
  // Served without compression, the same file reads the same.
  EXPECT_EQ(u.parse_master(upstox::MASTER_URLS[1], text), rows);
  EXPECT_EQ(u.master_urls(), (std::vector<std::string>{"https://assets.upstox.com/market-quote/instruments/exchange/NSE.json.gz",
                                                       "https://assets.upstox.com/market-quote/instruments/exchange/BSE.json.gz"}));
}

TEST_F(UpstoxTest, PublishedRowsAndDamagedFilesOfTheInstrumentList) {
  // The option-contract list writes expiry as a date text: the symbol's date holds.
  const auto rows = u.parse_master("", fixture("option_contracts.json"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (MasterRow{"NFO|NIFTY|CE|2024-02-15|19650", "NIFTY 19650 CE 15 FEB 24", "NSE_FO|37590", "37590", 50,
                                Decimal("0.05"), 1800}));

  // Bytes that are no UTF-8, also where a chunk of the inflated text ends inside them.
  std::string name_text = "[" + file_row({{"name", "N@@"}, {"underlying_symbol", ""}}).dump() + "]";
  name_text.replace(name_text.find("@@"), 2, "\xFF");
  EXPECT_EQ(u.parse_master("", test::gzip_text(name_text)).at(0).inst_key, "NFO|N\uFFFD|CE|2024-02-01|21500");
  Json big = Json::array();
  for (int i = 0; i < 3000; ++i) big.push_back(file_row({{"underlying_symbol", "\u20B9" + std::to_string(i)}}));
  EXPECT_EQ(u.parse_master("", test::gzip_text(big.dump())).size(), 3000u);

  std::string damaged = test::gzip_text(big.dump());
  damaged[damaged.size() / 2] ^= 0x55;
  EXPECT_THROW(u.parse_master("", damaged), std::exception);
  EXPECT_THROW(u.parse_master("", test::gzip_text(R"({"data":[]})")), std::invalid_argument);
  EXPECT_THROW(u.parse_master("", "[1,2]"), std::invalid_argument);
  EXPECT_THROW(u.parse_master("", R"([{"segment":"NSE_FO"},)"), std::invalid_argument);
}

TEST_F(UpstoxTest, InstrumentsResolveFromTheMasterOrTheirExchangeToken) {
  MasterRow keyless = ce_row;
  keyless.inst_key = "NFO|NIFTY|PE|2024-02-15|19650";
  keyless.broker_token.clear();
  const Master master{ce_row, keyless};
  EXPECT_EQ(u.symbol_for(ce, master), ce_row);
  const Instrument pe{"NFO", "NIFTY", "PE", "2024-02-15", "19650", 50, "40001"};
  EXPECT_EQ(refusal([&] { u.symbol_for(pe, master); }), "NIFTY 2024-02-15 19650 PE is not in Upstox's symbol list today");
  const Instrument other{"NFO", "BANKNIFTY", "CE", "2024-02-14", "45000", 15, "40002"};
  EXPECT_EQ(u.symbol_for(other, master),
            (MasterRow{other.key(), other.label(), "NSE_FO|40002", "40002", 15, std::nullopt, 0}));
  const Instrument mcx{"MCX", "GOLD", "FUT", "2024-02-05", std::nullopt, 1, "999"};
  EXPECT_EQ(u.symbol_for(mcx, master).broker_token, "MCX|999");
  EXPECT_EQ(refusal([&] { u.symbol_for(Instrument{"NFO", "FINNIFTY", "FUT", "2024-02-27"}, master); }),
            "FINNIFTY 2024-02-27 FUT is not in Upstox's symbol list today");
}

}  // namespace test_upstox
}  // namespace executor::brokers
