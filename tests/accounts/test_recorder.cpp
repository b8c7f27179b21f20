// The traffic recorder: the recording window and its clock, the capture
// files and their lines, the four record kinds, the day budget and failures.
#include "executor/accounts/recorder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "executor/core/json.h"
#include "executor/core/signing.h"
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "executor/brokers/registry.h"
#include "executor/store/capture_mask.h"
#include "executor/accounts/live_switch.h"
#include "tests/support/accounts_env.h"
#include "tests/support/fake_broker.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_driver.h"

namespace executor {
namespace test {
struct RecorderPeer {
  static void set_written(Recorder& r, const std::string& day, std::uint64_t n) { r.bytes_[day] = n; }
};
}  // namespace test

namespace test_recorder {

namespace fs = std::filesystem;

// 2026-12-19 10:00:00 India time.
const DateTime T0 = DateTime::from_local(2026, 12, 19, 10, 0, 0);

class RecorderTest : public ::testing::Test {
 protected:
  test::AccountsEnv env;
  DateTime now = T0;
  double mono = 100.0;
  Recorder rec{env.settings, env.dir.str(), &env.rows, [this] { return now; }, [this] { return mono; }};

  void SetUp() override {
    env.add("A1", "zerodha");
    env.add("P1", "paper");
  }

  fs::path day_dir() const { return fs::path(rec.dir) / "2026-12-19"; }
  std::vector<Json> lines(const std::string& file) const {
    std::ifstream in(day_dir() / file);
    std::vector<Json> out;
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  std::string raw(const std::string& file) const {
    std::ifstream in(day_dir() / file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    if (!fs::exists(day_dir())) return out;
    for (const auto& e : fs::directory_iterator(day_dir())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  void store_window(const Json& window) {
    Json doc = env.store.kv().get("settings", Json::object());
    doc["recording"] = window;
    env.store.kv().put("settings", doc);
  }
};

TEST_F(RecorderTest, NoWindowIsOffAndStatusSaysSo) {
  EXPECT_FALSE(rec.on());
  EXPECT_EQ(rec.status(), object_of("on", false, "until", nullptr, "from", nullptr, "dir", rec.dir,
                                    "written_today", 0));
  EXPECT_EQ(rec.dir, (env.dir.path() / "captures").string());
  EXPECT_FALSE(fs::exists(rec.dir));
}

TEST_F(RecorderTest, HoursOpenAWindowInIndiaTimeAndZeroClosesIt) {
  now = T0 + std::chrono::milliseconds(700);
  const Json st = rec.set(2);
  EXPECT_EQ(st["until"], "2026-12-19T12:00:00+05:30");
  EXPECT_TRUE(st["on"]);
  EXPECT_EQ(env.store.kv().get("settings")["recording"], object_of("from", nullptr, "until", "2026-12-19T12:00:00+05:30"));
  EXPECT_TRUE(rec.on());
  // A start alone is not used: hours 0 switches recording off.
  EXPECT_FALSE(rec.set(0, "2026-12-19T09:00:00+05:30")["on"]);
  EXPECT_FALSE(rec.on());
  EXPECT_EQ(env.store.kv().get("settings")["recording"], object_of("from", nullptr, "until", nullptr));
}

TEST_F(RecorderTest, RefusedWindowsChangeNothing) {
  rec.set(1);
  const Json before = env.store.kv().get("settings");
  struct Case {
    std::string start, until;
  };
  for (const Case& c : {Case{"", "2026-12-19T12:00:00"}, Case{"2026-12-19T12:00:00+05:30", "2026-12-19T12:00:00+05:30"},
                        Case{"2026-12-19T11:00:00", "2026-12-19T12:00:00+05:30"},
                        Case{"2026-12-19T13:00:00+05:30", "2026-12-19T12:00:00+05:30"}}) {
    EXPECT_THROW(rec.set(0, c.start, c.until), RecordingWindowError) << c.start << " " << c.until;
  }
  EXPECT_THROW(rec.set(0, "", "tomorrow"), std::invalid_argument);
  EXPECT_EQ(env.store.kv().get("settings"), before);
  // One second apart is a window; the offset given is kept.
  const Json st = rec.set(0, "2026-12-19T06:29:59.9+00:00", "2026-12-19T06:31:00Z");
  EXPECT_EQ(st["from"], "2026-12-19T06:29:59+00:00");
  EXPECT_EQ(st["until"], "2026-12-19T06:31:00+00:00");
}

TEST_F(RecorderTest, TheStartCountsAndTheEndDoesNot) {
  rec.set(0, "2026-12-19T11:00:00+05:30", "2026-12-19T12:00:00+05:30");
  struct Case {
    Micros at;
    bool open;
  };
  for (const Case& c : {Case{std::chrono::minutes(59) + std::chrono::seconds(59), false},
                        Case{std::chrono::hours(1), true}, Case{std::chrono::hours(2) - Micros(1), true},
                        Case{std::chrono::hours(2), false}}) {
    now = T0 + c.at;
    EXPECT_EQ(rec.on(), c.open) << c.at.count();
  }
}

TEST_F(RecorderTest, AnotherWritersWindowIsSeenWithinFiveSeconds) {
  EXPECT_FALSE(rec.on());
  store_window(object_of("from", nullptr, "until", "2026-12-19T12:00:00+05:30"));
  mono += 4.9;
  EXPECT_FALSE(rec.on());
  mono += 0.2;
  EXPECT_TRUE(rec.on());
}

TEST_F(RecorderTest, UnreadableStoredWindowsKeepRecordingOff) {
  for (const Json& w : {Json("2026-12-19T12:00:00+05:30"), Json::array({1}),
                        object_of("from", nullptr, "until", "2026-12-19T12:00:00"),
                        object_of("from", "2026-12-19T09:00:00", "until", "2026-12-19T12:00:00+05:30"),
                        object_of("from", nullptr, "until", 12), object_of("from", nullptr, "until", "soon")}) {
    store_window(w);
    EXPECT_FALSE(rec.status()["on"]) << dumps(w);
    EXPECT_FALSE(rec.on());
  }
}

TEST_F(RecorderTest, FilesByBrokerAndAccountAndNoPaperLines) {
  rec.postback("A1", object_of("order_id", "1"), "ok");
  rec.postback("GONE", object_of("order_id", "2"), "ok");
  rec.postback("", object_of("order_id", "3"), "refused");
  rec.postback("P1", object_of("order_id", "4"), "ok");
  EXPECT_EQ(files(), (std::vector<std::string>{"unknown-GONE.jsonl", "zentrovia-all.jsonl", "zerodha-A1.jsonl"}));
  const Json line = lines("zerodha-A1.jsonl").at(0);
  std::vector<std::string> keys;
  for (const auto& [k, v] : line.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "account", "broker", "type", "status", "msg"}));
  EXPECT_EQ(line["at"], "2026-12-19T10:00:00.000+05:30");
  EXPECT_EQ(line["broker"], "zerodha");
  EXPECT_EQ(lines("zentrovia-all.jsonl").at(0)["account"], "");
  std::uint64_t chars = 0;
  for (const auto& f : files()) chars += utf8_length(raw(f));
  EXPECT_EQ(rec.status()["written_today"], chars);  // the paper line is neither written nor counted
}

// Captures hold account ids and order details: their folders and files are
// the owner's alone, as the other data files are.
TEST_F(RecorderTest, CapturesAreTheOwnersAlone) {
  const mode_t old = ::umask(022);
  rec.postback("A1", object_of("order_id", "1"), "ok");
  ::umask(old);
  struct Case {
    fs::path path;
    fs::perms perms;
  } cases[] = {{rec.dir, fs::perms::owner_all},
               {day_dir(), fs::perms::owner_all},
               {day_dir() / "zerodha-A1.jsonl", fs::perms::owner_read | fs::perms::owner_write}};
  for (const Case& c : cases)
    EXPECT_EQ(fs::status(c.path).permissions() & fs::perms::all, c.perms) << c.path;
}

// Every broker's login requests as the recorder captures them: the codes,
// request tokens and client ids they carry, and the secret inputs, never
// stand in clear in a body, a query or a path. The broker's answer is a
// failure, so each login stops at its first call.
TEST_F(RecorderTest, EveryBrokersLoginCallsAreCapturedMasked) {
  const std::vector<std::string> callback_keys = {"code",      "auth_code",    "authCode", "authcode", "request_token",
                                                  "requestToken", "RequestToken", "clientid", "clientId", "userId",
                                                  "totp",      "otp",          "pin",      "mpin",     "password"};
  // Credential fields that name the account rather than keep a secret.
  const std::vector<std::string> client_ids = {"client_code", "client_id", "user_id", "userid", "uid", "ucc",
                                               "login_id",    "mobile",    "username"};
  int calls = 0;
  std::set<std::string> codes, client_ids_seen;
  for (const auto& [broker, driver] : brokers::DRIVERS) {
    const std::string name = broker;
    if (name == "paper") continue;
    SCOPED_TRACE(name);
    int n = 0;
    std::vector<std::string> planted;
    auto plant = [&](bool check) {
      std::string v = "Plant" + std::to_string(++n) + "q" + name.substr(0, 3);
      if (check) planted.push_back(v);
      return v;
    };
    brokers::Account acct{.account_ref = "L1", .broker = name, .client_code = plant(true)};
    for (const auto* fields : {&driver->cred_fields, &driver->login_inputs})
      for (const brokers::CredField& f : *fields) {
        const bool id = std::find(client_ids.begin(), client_ids.end(), to_lower(f.name)) != client_ids.end();
        if (f.name.find("totp") != std::string::npos && f.name.find("secret") != std::string::npos)
          acct.creds.set(f.name, "JBSWY3DPEHPK3PXPJBSWY3DP");
        else
          acct.creds.set(f.name, plant(f.secret || id));
      }
    Json params = Json::object();
    for (const std::string& k : callback_keys) params[k] = plant(true);
    params["_state"] = "st";
    std::vector<Request> sent;
    brokers::Send send = [&sent](Request r) -> boost::asio::awaitable<Response> {
      sent.push_back(r);
      co_return Response{500, Json::object(), "{}"};
    };
    try {
      env.run(driver->login(acct, params, send));
    } catch (const std::exception&) {
      // A refused login is what the failing answer asks for.
    }
    // A redirect's own status words, where a broker sends them beside its code.
    const Json statuses = {{"s", "ok"}, {"status", "success"}, {"code", "200"}};
    for (const Json& extra : {Json::object(), statuses}) {
      Json with = params;
      with.update(extra);
      try {
        if (auto last = driver->complete_login(acct, with); last) sent.push_back(*last);
        break;
      } catch (const std::exception&) {
        // Tried again with the status words.
      }
    }
    for (const Request& r : sent) rec.rest("A1", r, Response{500, Json::object(), "{}"}, 1, false, "");
    calls += static_cast<int>(sent.size());
    const std::string text = raw("zerodha-A1.jsonl");
    for (const std::string& v : planted) EXPECT_EQ(text.find(v), std::string::npos) << v << " in clear:\n" << text;
    if (text.find(R"("code": "***")") != std::string::npos) codes.insert(name);
    if (text.find(R"("client_id": "***")") != std::string::npos) client_ids_seen.insert(name);
    fs::remove(day_dir() / "zerodha-A1.jsonl");
  }
  EXPECT_GT(calls, 20) << "the logins made too few calls to tell anything";
  // The token exchanges that carry a bare code and client id were among them.
  EXPECT_TRUE(codes.contains("upstox") && codes.contains("fyers"))
      << dumps(Json(std::vector<std::string>(codes.begin(), codes.end())));
  EXPECT_TRUE(client_ids_seen.contains("upstox"));
}

TEST_F(RecorderTest, FreeTextRefsStayInsideTheDayFolder) {
  // A signal-service alert's account ref is whatever its body says.
  for (const std::string& ref : std::vector<std::string>{"../x", "a/b", "..", "c:\\d", std::string(300, '/')})
    rec.zentrovia(object_of("kind", "signal", "body", object_of("account_ref", ref)), Json::object(), "zentrovia");
  rec.ws("acc_01HX-9", std::string("{}"), "order", std::nullopt);
  std::vector<std::string> names = files();
  EXPECT_EQ(names.size(), 6u);
  for (const auto& f : names) EXPECT_TRUE(fs::is_regular_file(day_dir() / f)) << f;
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(rec.dir)) top.push_back(e.path().filename().string());
  EXPECT_EQ(top, std::vector<std::string>{"2026-12-19"});
  EXPECT_EQ(lines("unknown-%2E%2E%2Fx.jsonl").at(0)["account"], "../x");
  EXPECT_TRUE(fs::exists(day_dir() / "unknown-%2E%2E.jsonl"));
  EXPECT_TRUE(fs::exists(day_dir() / "unknown-c%3A%5Cd.jsonl"));
  EXPECT_TRUE(fs::exists(day_dir() / "unknown-a%2Fb.jsonl"));
  EXPECT_TRUE(fs::exists(day_dir() / "unknown-acc_01HX-9.jsonl"));
  for (const auto& f : names) EXPECT_LE(f.size(), MAX_STEM_BYTES + 6) << f;
}

TEST_F(RecorderTest, LinesKeepTextAsUtf8WithBlanksAfterSeparators) {
  rec.postback("A1", object_of("note", "d\u00E9j\u00E0 \u20B9", "bad", std::string("x\xFFy")), "ok");
  const std::string text = raw("zerodha-A1.jsonl");
  EXPECT_NE(text.find("\"note\": \"d\u00E9j\u00E0 \u20B9\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"bad\": \"x\uFFFDy\""), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
  // The budget counts characters, not bytes.
  EXPECT_EQ(rec.status()["written_today"], utf8_length(text));
  EXPECT_LT(utf8_length(text), text.size());
}

TEST_F(RecorderTest, RestCallsOfAFailedAndAnAnsweredCall) {
  Request req{"POST", "https://User:pw@API.Kite.Trade:8443/orders/eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.abc/"
                      "x/abcdefghijklmnopqrs?api_key=zz#frag"};
  req.params = object_of("i", "NSE:INFY", "access_token", "t");
  req.content = "a=1&b=true&c&d=%41&a=2";
  std::string words;
  for (int i = 0; i < 100; ++i) words += "lost ";
  rec.rest("A1", req, std::nullopt, 12.345, true, "ConnectionError: " + words);
  Response resp{200, object_of("data", object_of("token", "abc")), ""};
  Request form{"GET", "http://host"};
  form.form = object_of("password", "p", "user", "u");
  rec.rest("A1", form, resp, 3, false, "");
  const std::vector<Json> got = lines("zerodha-A1.jsonl");
  ASSERT_EQ(got.size(), 2u);
  const Json& failed = got[0];
  EXPECT_EQ(failed["type"], "rest");
  EXPECT_EQ(failed["order_call"], true);
  EXPECT_EQ(failed["host"], "api.kite.trade");
  EXPECT_EQ(failed["path"], "/orders/***/x/abcdefghijklmnopqrs");
  EXPECT_EQ(failed["params"], object_of("i", "NSE:INFY", "access_token", "***"));
  EXPECT_EQ(failed["body"], object_of("a", 2, "b", true, "c", "", "d", "%41"));
  EXPECT_TRUE(failed["status"].is_null());
  EXPECT_EQ(failed["reply"], "");
  EXPECT_EQ(failed["ms"], 12.3);
  EXPECT_EQ(utf8_length(failed["error"].get<std::string>()), MAX_ERROR);
  const Json& answered = got[1];
  EXPECT_EQ(answered["host"], "host");
  EXPECT_EQ(answered["path"], "");
  EXPECT_EQ(answered["body"], object_of("password", "***", "user", "u"));
  EXPECT_EQ(answered["status"], 200);
  EXPECT_EQ(answered["reply"], object_of("data", object_of("token", "***")));
  EXPECT_FALSE(answered.contains("error"));
}

TEST_F(RecorderTest, ReplyTextsAreCutBeforeTheyAreRead) {
  std::string words;
  while (words.size() < 7000) words += "ab ";
  std::string big = "{\"k\": \"" + words + "\"}";
  rec.rest("A1", Request{"GET", "https://h/p"}, Response{500, std::nullopt, big}, 1, false, "");
  rec.rest("A1", Request{"GET", "https://h/p"}, Response{200, std::nullopt, "  [1, 2]  "}, 1, false, "");
  rec.rest("A1", Request{"GET", "https://h/p"}, Response{200, std::nullopt, "   "}, 1, false, "");
  const std::vector<Json> got = lines("zerodha-A1.jsonl");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0]["reply"].is_string());
  EXPECT_EQ(utf8_length(got[0]["reply"].get<std::string>()), MAX_RECORDED_BODY);
  EXPECT_EQ(got[1]["reply"], Json::array({1, 2}));
  EXPECT_EQ(got[2]["reply"], "");
}

// Calls that really went out: requests the test broker's driver builds, sent
// by the account layer to the fake broker on loopback, captured on their way back.
class WireCaptures : public ::testing::Test {
 protected:
  test::ScopedEnv live{LIVE_ENV, std::nullopt};
  test::TempDir tmp;
  test::FakeBroker fake{tmp.path()};
  test::AccountsEnv env{fake.ca_file().string()};
  Recorder rec{env.settings, env.dir.str(), &env.rows};

  void SetUp() override {
    test::install_test_driver("wirebroker", "Wire broker", fake.origin());
    env.add("W1", "wirebroker", Json::object(), {{"access_token", "tok-secret-1"}});
    env.gateway.set_recorder(&rec);
    rec.set(1);
  }
  void TearDown() override { env.gateway.set_recorder(nullptr); }
  fs::path file() const { return fs::path(rec.dir) / now_ist().date_str() / "wirebroker-W1.jsonl"; }
};

TEST_F(WireCaptures, AReadAndAnOrderCallAreCapturedMasked) {
  const std::string token(40, 'T');
  fake.on("GET", "/funds", test::Reply::json({{"available", 100}, {"session_token", "abc"}, {"note", "ref " + token}}));
  fake.on("POST", "/orders", test::Reply::json({{"order_id", "9001"}}));
  const brokers::BrokerDriver& d = env.drivers.driver("W1");
  env.run(env.gateway.send("W1", d.margin(env.drivers.account("W1"))));
  Request order{"POST", fake.origin() + "/orders"};
  order.json = Json{{"symbol", "NIFTY"}, {"pin", "1234"}};
  env.run(env.gateway.send("W1", order, true));

  std::ifstream in(file());
  std::stringstream text;
  text << in.rdbuf();
  std::vector<Json> got;
  for (std::string line; std::getline(text, line);) got.push_back(loads(line));
  ASSERT_EQ(got.size(), 2u) << text.str();
  EXPECT_EQ(got[0]["account"], "W1");
  EXPECT_EQ(got[0]["broker"], "wirebroker");
  EXPECT_EQ(got[0]["order_call"], false);
  EXPECT_EQ(got[0]["method"], "GET");
  EXPECT_EQ(got[0]["host"], "127.0.0.1");
  EXPECT_EQ(got[0]["path"], "/funds");
  EXPECT_EQ(got[0]["status"], 200);
  EXPECT_EQ(got[0]["reply"], (Json{{"available", 100}, {"session_token", "***"}, {"note", "ref ***"}}));
  EXPECT_EQ(got[1]["order_call"], true);
  EXPECT_EQ(got[1]["body"], (Json{{"symbol", "NIFTY"}, {"pin", "***"}}));
  EXPECT_EQ(got[1]["reply"], (Json{{"order_id", "9001"}}));
  // The session's token travels in a header, which is never recorded.
  EXPECT_EQ(text.str().find("tok-secret-1"), std::string::npos);
  EXPECT_EQ(text.str().find(token), std::string::npos);
}

TEST(RecorderBody, BinaryTextAndDeepMessages) {
  std::vector<std::uint8_t> bin(2000, 0xFF);
  EXPECT_EQ(_body(brokers::StreamMessage(bin)),
            object_of("binary_b64", b64_std(std::string(MAX_BINARY_SHOWN, '\xFF')), "len", 2000));
  const std::string json = R"({"jwt": "x"})";
  EXPECT_EQ(_body(brokers::StreamMessage(std::vector<std::uint8_t>(json.begin(), json.end()))),
            object_of("jwt", "***"));
  EXPECT_TRUE(_body(brokers::StreamMessage()).is_null());
  // Levels as deep as JSON is read are read without recursion and cut at twelve.
  const std::string deep = std::string(JSON_MAX_DEPTH, '[') + std::string(JSON_MAX_DEPTH, ']');
  Json v = _body(std::string_view(deep));
  int depth = 0;
  for (; v.is_array() && !v.empty(); v = Json(v[0])) ++depth;
  EXPECT_EQ(depth, 13);
  EXPECT_EQ(v, std::string(CUT_MARK));
  // A hundred thousand are no JSON the parser reads: kept as text, cut.
  const std::string deeper = std::string(100000, '[') + std::string(100000, ']');
  const Json text = _body(std::string_view(deeper));
  ASSERT_TRUE(text.is_string());
  EXPECT_TRUE(text.get<std::string>().starts_with("[[[["));
  EXPECT_LT(text.get<std::string>().size(), deeper.size());
}

TEST_F(RecorderTest, StreamMessagesKeepTheirEventAndZentroviaTheEnvelope) {
  rec.ws("A1", std::vector<std::uint8_t>{'{', '}'}, "order", std::string("/orders/ab1"));
  rec.ws("A1", std::string("PING"), "heartbeat", std::nullopt);
  const std::vector<Json> got = lines("zerodha-A1.jsonl");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["event"], "/orders/ab1");
  EXPECT_EQ(got[0]["msg"], Json::object());
  EXPECT_TRUE(got[1]["event"].is_null());
  EXPECT_EQ(got[1]["msg"], "PING");
  const Json env_ = object_of("kind", "manual", "id", "al_1", "strategy", object_of("id", "s1"), "body",
                              object_of("account_ref", "A1", "op", "flatten", "otp", "1234"));
  rec.zentrovia(env_, object_of("status", "ok"), "zentrovia");
  const Json z = lines("zerodha-A1.jsonl").at(2);
  EXPECT_EQ(z["type"], "zentrovia");
  EXPECT_EQ(z["source"], "zentrovia");
  EXPECT_EQ(z["kind"], "manual");
  EXPECT_EQ(z["id"], "al_1");
  EXPECT_EQ(z["strategy"], "s1");
  EXPECT_EQ(z["op"], "flatten");
  EXPECT_EQ(z["body"]["otp"], "***");
  EXPECT_EQ(z["ack"], object_of("status", "ok"));
  // A body nested a hundred thousand levels deep is walked only to level 12.
  Json deep_env = object_of("kind", "signal", "body", Json::parse(std::string(100000, '[') + std::string(100000, ']')));
  EXPECT_NO_THROW(rec.zentrovia(deep_env, Json::object(), "zentrovia"));
  EXPECT_EQ(lines("zentrovia-all.jsonl").size(), 1u);
  // An envelope that is no map is dropped without a word.
  EXPECT_NO_THROW(rec.zentrovia(Json("junk"), nullptr, "zentrovia"));
}

TEST_F(RecorderTest, TheDayBudgetLetsOneMoreLineThroughThenStops) {
  test::RecorderPeer::set_written(rec, "2026-12-19", MAX_DAY_BYTES);
  rec.postback("A1", Json::object(), "ok");
  rec.postback("A1", Json::object(), "ok");
  EXPECT_EQ(lines("zerodha-A1.jsonl").size(), 1u);
  EXPECT_GT(rec.status()["written_today"].get<std::uint64_t>(), MAX_DAY_BYTES);
  // A new India day starts from nothing.
  now = T0 + std::chrono::hours(14);
  rec.postback("A1", Json::object(), "ok");
  EXPECT_TRUE(fs::exists(fs::path(rec.dir) / "2026-12-20" / "zerodha-A1.jsonl"));
}

TEST_F(RecorderTest, AFolderRemovedWhileRecordingIsMadeAgain) {
  rec.set(1);
  rec.postback("A1", object_of("n", 1), "ok");
  fs::remove_all(rec.dir);
  rec.postback("A1", object_of("n", 2), "ok");
  const std::vector<Json> got = lines("zerodha-A1.jsonl");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["msg"], object_of("n", 2));
}

TEST_F(RecorderTest, AFullDiskDropsTheRecordUncounted) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  fs::create_directories(day_dir());
  fs::create_symlink("/dev/full", day_dir() / "zerodha-A1.jsonl");
  EXPECT_NO_THROW(rec.postback("A1", object_of("x", 1), "ok"));
  EXPECT_EQ(rec.status()["written_today"], 0);
  // A folder that cannot be made is a dropped record too.
  fs::remove_all(rec.dir);
  std::ofstream(rec.dir) << "a file";
  EXPECT_NO_THROW(rec.postback("A1", object_of("x", 1), "ok"));
  EXPECT_EQ(rec.status()["written_today"], 0);
}

}  // namespace test_recorder
}  // namespace executor
