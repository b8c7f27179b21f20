// The TradingView routes, the webhook and the test-alert route as TradingView
// and the browser reach them: the web application of a real Core on the HTTP
// server over loopback, driven with curl (127.0.0.2 as a second client
// address), with a recording engine in place of the engine's alert intake.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <functional>

#include "executor/api/app.h"
#include "executor/brokers/paper/venue.h"
#include "executor/core/json.h"
#include "executor/core/util.h"
#include "executor/net/http_server.h"
#include "executor/net/loop.h"
#include "executor/server/core.h"
#include "executor/sources/tradingview.h"
#include "executor/store/journal_cap.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/sql/sql.h"
#include "tests/support/recording_engine.h"
#include "tests/support/app_serving.h"
#include "tests/support/engine_peer.h"
#include "tests/support/full_disk.h"
#include "tests/support/power_cut.h"
#include "tests/support/scoped_env.h"
#include "tests/support/server_run.h"
#include "tests/support/support.h"

namespace executor::test {
namespace test_tradingview {

const std::string PW = "correct horse";
const std::string SECRET = "a secret of twenty chars";
const Json FUT = {{"exch", "NFO"}, {"symbol", "NIFTY"}, {"type", "FUT"}, {"expiry", "2026-03-26"}, {"lot_size", 75}};

// FUT with some fields replaced (null removes one).
Json contract(const Json& changes) {
  Json out = FUT;
  for (const auto& [k, v] : changes.items()) {
    if (v.is_null())
      out.erase(k);
    else
      out[k] = v;
  }
  return out;
}

// What a fixture's Core stands on, built before it.
struct Ground {
  // Set before Core is built; no machine lookups at its start.
  struct Env : ScopedEnv {
    Env() { set("EXECUTOR_METADATA_URL", "").set("EXECUTOR_IP_ECHO_URL", "").set("EXECUTOR_FEATURES", "tradingview"); }
  } env;
  // Under every connection the store opens, so a test can fill the disk.
  FullDisk disk;
  TempDir dir;
  boost::asio::io_context io;
};

class TvRoutes : public ::testing::Test, protected Ground {
 protected:
  RecordingEngine engine;
  Core core{io.get_executor(), dir.str(), &engine};
  net::HttpServer server{io.get_executor(), net::ServerOptions{}};
  std::optional<AppServing> app;

  void SetUp() override {
    create_app(core, server);
    core.bind_host = "127.0.0.1";
    app.emplace(io, server);
    ASSERT_EQ(as_admin("POST", "/api/setup", Json{{"password", PW}}).status, 200);
  }
  void TearDown() override { app.reset(); }

  HttpReply send(const HttpCall& c) { return app->send(c); }
  HttpReply as_admin(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt) {
    return send(
        HttpCall{method, path, {}, body ? std::optional(body->dump()) : std::nullopt, dir.path() / "admin.jar"});
  }
  HttpReply hook(const std::string& sid, const std::string& raw, const std::string& from = "") {
    return send(HttpCall{"POST", "/hook/tv/" + sid, {}, raw, {}, from});
  }
  Json alert(const Json& extra = Json::object()) {
    Json p{{"secret", SECRET}, {"ticker", "NIFTY1!"}, {"position", "long"}, {"position_size", "1"}};
    for (const auto& [k, v] : extra.items()) p[k] = v;
    return p;
  }
  void switch_on() { ASSERT_EQ(as_admin("POST", "/api/sources/tradingview", Json{{"enabled", true}}).status, 200); }
  Json save(const Json& src) {
    HttpReply r = as_admin("POST", "/api/sources/tv", src);
    EXPECT_EQ(r.status, 200) << r.body;
    return loads(r.body);
  }
  void add_source(const std::string& id, const Json& extra = Json::object()) {
    Json src{{"id", id}, {"secret", SECRET}, {"tickers", {{"NIFTY1!", {{"inst", FUT}}}}}};
    for (const auto& [k, v] : extra.items()) src[k] = v;
    save(src);
  }
  std::vector<Row> traffic() { return core.store().sql().q("SELECT * FROM traffic ORDER BY rowid"); }
  std::vector<Row> audits(const std::string& what) {
    return core.store().sql().q("SELECT who, detail FROM audit WHERE what=? ORDER BY rowid", {what});
  }
};

Json body_of(const HttpReply& r) { return loads(r.body); }

TEST_F(TvRoutes, ApiRoutesNeedASignIn) {
  for (auto [method, path] : {std::pair{"POST", "/api/sources/tradingview"}, std::pair{"POST", "/api/sources/tv"},
                              std::pair{"DELETE", "/api/sources/tv/tv_a"}, std::pair{"POST", "/api/test-alert"}}) {
    HttpReply r = send(HttpCall{method, path, {}, Json{{"enabled", true}, {"inst", FUT}}.dump()});
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(body_of(r), (Json{{"error", "login required"}})) << path;
  }
  EXPECT_TRUE(engine.calls.empty());
  EXPECT_TRUE(core.store().kv().get("tv_sources").is_null());
  EXPECT_TRUE(traffic().empty());
}

TEST_F(TvRoutes, TheFeatureSwitchClosesTheSourceRoutesAndTheHookButNotTheTestRoute) {
  ScopedEnv off("EXECUTOR_FEATURES", "");
  for (auto [method, path] : {std::pair{"POST", "/api/sources/tradingview"}, std::pair{"POST", "/api/sources/tv"},
                              std::pair{"DELETE", "/api/sources/tv/x"}}) {
    HttpReply r = as_admin(method, path, Json{{"enabled", true}});
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(body_of(r), (Json{{"detail", "TradingView alerts are not available"}}));
  }
  HttpReply h = hook("x", alert().dump(), "127.0.0.2");
  EXPECT_EQ(h.status, 404);
  EXPECT_EQ(body_of(h), (Json{{"detail", "not enabled"}}));
  auto rows = traffic();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["channel"], "webhook");
  EXPECT_EQ(rows[0]["direction"], "in");
  EXPECT_EQ(rows[0]["platform"], "tradingview");
  EXPECT_EQ(rows[0]["source"], "x");
  EXPECT_EQ(rows[0]["status"], "error");
  EXPECT_EQ(rows[0]["detail"], R"({"error": "TradingView is off"})");
  EXPECT_EQ(rows[0]["ip"], "127.0.0.2");
  EXPECT_TRUE(core.settings().section("sources")["tradingview"]["enabled"] == false);

  HttpReply t = as_admin("POST", "/api/test-alert", Json{{"inst", FUT}});
  EXPECT_EQ(t.status, 200) << t.body;
  ASSERT_EQ(engine.calls.size(), 1u);
  EXPECT_EQ(engine.calls[0].source, "test");
}

TEST_F(TvRoutes, TheUsersSwitchTakesTheTruthValueAndGatesTheHook) {
  add_source("tv_a");
  // Feature on, setting off (the default): the hook is off, the routes work.
  EXPECT_EQ(hook("tv_a", alert().dump()).status, 404);
  struct Case {
    Json body;
    bool on;
  };
  const Case cases[] = {{Json{{"enabled", "no"}}, true},     {Json::object(), false},
                        {Json{{"enabled", 0}}, false},       {Json{{"enabled", Json::array({0})}}, true},
                        {Json{{"enabled", nullptr}}, false}, {Json{{"enabled", true}}, true}};
  for (const auto& c : cases) {
    HttpReply r = as_admin("POST", "/api/sources/tradingview", c.body);
    EXPECT_EQ(body_of(r), (Json{{"enabled", c.on}})) << c.body.dump();
    EXPECT_EQ(core.settings().section("sources")["tradingview"]["enabled"], c.on);
  }
  EXPECT_EQ(hook("tv_a", alert().dump()).status, 200);
  auto rows = audits("tradingview_switched");
  ASSERT_EQ(rows.size(), std::size(cases));
  EXPECT_EQ(rows[0]["who"], "admin");
  EXPECT_EQ(rows[0]["detail"], R"({"on": true})");
  EXPECT_EQ(as_admin("POST", "/api/sources/tradingview", Json::array()).status, 400);
}

TEST_F(TvRoutes, SaveShowsAMadeSecretOnceAndRefusesShortOnes) {
  Json first = save(Json{{"name", "Desk"}});
  const std::string id = first["id"], secret = first["secret"];
  EXPECT_EQ(secret.size(), 24u);
  EXPECT_EQ(dumps(first["template"]),
            R"({"secret": "<this source's secret>", "strategy": "{{strategy.order.id}}", )"
            R"("action": "{{strategy.order.action}}", "contracts": "{{strategy.order.contracts}}", )"
            R"("position": "{{strategy.market_position}}", "position_size": "{{strategy.position_size}}", )"
            R"("ticker": "{{ticker}}", "price": "{{close}}"})");
  Json again = save(Json{{"id", id}, {"strategy", "S"}});
  EXPECT_EQ(again["id"], id);
  EXPECT_TRUE(again["secret"].is_null());
  EXPECT_EQ(core.store().kv().get("tv_sources")[0]["secret_hash"], sha256_hex(secret));
  EXPECT_EQ(audits("tv_source_saved")[0]["who"], "admin");

  const Json before = core.store().kv().get("tv_sources");
  HttpReply r = as_admin("POST", "/api/sources/tv", Json{{"id", id}, {"secret", "short"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_of(r)["detail"], "Use a secret of 16 or more characters, or leave it empty to get a new one");
  for (const std::string& bad : {std::string("[1]"), std::string("not json")}) {
    HttpReply b = send(HttpCall{"POST", "/api/sources/tv", {}, bad, dir.path() / "admin.jar"});
    EXPECT_EQ(b.status, 400) << bad;
    EXPECT_EQ(body_of(b)["detail"], "The request body must be a JSON object");
  }
  EXPECT_EQ(core.store().kv().get("tv_sources"), before);

  // A ticker's lots per contract that every later alert for it would be
  // refused for is refused when saved.
  for (const Json& lots : {Json(1e308), Json(-1), Json(0), Json("7"), Json(10001), Json(2.5), Json("x"), Json("1e308"),
                           Json::parse("-9223372036854775809"), Json::parse("0." + std::string(100000, '3'))}) {
    HttpReply l = as_admin("POST", "/api/sources/tv",
                           Json{{"id", id}, {"tickers", {{"NIFTY1!", {{"inst", FUT}, {"lots_per_contract", lots}}}}}});
    EXPECT_EQ(l.status, 400) << lots.dump();
    EXPECT_EQ(body_of(l)["detail"], "lots_per_contract of ticker 'NIFTY1!' must be a whole number from 1 to 10000")
        << lots.dump();
  }
  EXPECT_EQ(core.store().kv().get("tv_sources"), before);
  for (const Json& lots : {Json(10000), Json(1), Json(""), Json(nullptr)})
    save(Json{{"id", id}, {"tickers", {{"NIFTY1!", {{"inst", FUT}, {"lots_per_contract", lots}}}}}});
  save(Json{{"id", id}, {"tickers", Json::object()}});
  const Json kept = core.store().kv().get("tv_sources");

  EXPECT_EQ(body_of(as_admin("DELETE", "/api/sources/tv/tv_nothing")), (Json{{"ok", true}}));
  EXPECT_EQ(core.store().kv().get("tv_sources"), kept);
  EXPECT_EQ(as_admin("DELETE", "/api/sources/tv/" + id).status, 200);
  EXPECT_EQ(core.store().kv().get("tv_sources"), Json::array());
}

TEST_F(TvRoutes, WebhookChecksComeInOrderWithOneTrafficRowEach) {
  switch_on();
  add_source("tv_a");
  add_source("tv_off", Json{{"enabled", false}});
  add_source("tv_null", Json{{"enabled", nullptr}});
  add_source("tv_ip", Json{{"ip_allow", {"127.0.0.2"}}});
  struct Case {
    std::string sid;
    std::string raw;
    std::string from;
    int status;
    Json answer;
    std::string audit;  // what, or empty for none
  };
  const std::string big(16385, ' ');
  const std::string ok = alert().dump();
  const Case cases[] = {
      {"tv_x", big, "", 400, {{"ok", false}, {"error", "unknown source"}}, ""},
      {"tv_off", ok, "", 400, {{"ok", false}, {"error", "unknown source"}}, ""},
      {"tv_null", ok, "", 400, {{"ok", false}, {"error", "unknown source"}}, ""},
      {"tv_a", big, "", 400, {{"ok", false}, {"error", "too large"}}, ""},
      {"tv_a", "{not json", "", 400, {{"ok", false}, {"error", "body must be JSON"}}, ""},
      {"tv_a", "[1, 2]", "", 400, {{"ok", false}, {"error", "body must be JSON"}}, ""},
      {"tv_a", "\"\xff\"", "", 400, {{"ok", false}, {"error", "body must be JSON"}}, ""},
      {"tv_a", alert({{"secret", "wrong"}}).dump(), "", 400, {{"ok", false}, {"error", "bad secret"}}, "bad_secret"},
      {"tv_a", alert({{"secret", nullptr}}).dump(), "", 400, {{"ok", false}, {"error", "bad secret"}}, "bad_secret"},
      // The secret is checked before the address.
      {"tv_ip",
       alert({{"secret", "wrong"}}).dump(),
       "127.0.0.1",
       400,
       {{"ok", false}, {"error", "bad secret"}},
       "bad_secret"},
      {"tv_ip", ok, "127.0.0.1", 400, {{"ok", false}, {"error", "ip not allowed"}}, ""},
      {"tv_ip", ok, "127.0.0.2", 200, {{"ok", true}, {"result", "accepted"}, {"reason", "ok"}}, ""},
      {"tv_a",
       alert({{"ticker", "BANKNIFTY"}}).dump(),
       "",
       400,
       {{"ok", false}, {"error", "no instrument mapped for ticker 'BANKNIFTY'"}},
       "convert_failed"},
      // Numbers sent as text that no count or price can be: each is its
      // field's sentence, never a failure of the server.
      {"tv_a", alert({{"action", "buy"}, {"contracts", "6E3070400000"}}).dump(), "", 400,
       {{"ok", false}, {"error", "contracts is out of range: 6E3070400000"}}, "convert_failed"},
      {"tv_a", alert({{"action", "buy"}, {"contracts", "-1e999999999"}}).dump(), "", 400,
       {{"ok", false}, {"error", "contracts is out of range: -1e999999999"}}, "convert_failed"},
      {"tv_a", alert({{"action", "buy"}, {"contracts", "1e10"}}).dump(), "", 400,
       {{"ok", false}, {"error", "contracts is too large: 1E+10"}}, "convert_failed"},
      {"tv_a", alert({{"position_size", "1e999999999"}}).dump(), "", 400,
       {{"ok", false}, {"error", "position_size is out of range: 1e999999999"}}, "convert_failed"},
      {"tv_a", alert({{"action", "buy"}, {"contracts", "1"}, {"price", "1e30"}}).dump(), "", 400,
       {{"ok", false}, {"error", "price must be from 0.01 to 100000000: 1e30"}}, "convert_failed"},
      {"tv_a", alert({{"action", "buy"}, {"contracts", "1"}, {"price", "6E3070400000"}}).dump(), "", 400,
       {{"ok", false}, {"error", "price must be from 0.01 to 100000000: 6E3070400000"}}, "convert_failed"},
      {"tv_a",
       alert({{"position_size", "x"}}).dump(),
       "",
       400,
       {{"ok", false}, {"error", "position_size is not a number: x"}},
       "convert_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid + " " + c.raw.substr(0, 60));
    const size_t rows = traffic().size();
    const size_t bad = audits("bad_secret").size(), failed = audits("convert_failed").size();
    const size_t calls = engine.calls.size();
    HttpReply r = hook(c.sid, c.raw, c.from);
    EXPECT_EQ(r.status, c.status);
    // A decided alert's answer and row name it.
    Json answer = c.answer;
    Json alert_id = nullptr;
    if (engine.calls.size() > calls) {
      alert_id = engine.calls.back().envelope["id"];
      answer = Json{{"ok", true}, {"id", alert_id}};
      for (const auto& [k, v] : c.answer.items())
        if (k != "ok") answer[k] = v;
    }
    EXPECT_EQ(body_of(r), answer);
    auto all = traffic();
    ASSERT_EQ(all.size(), rows + 1);
    const Row& row = all.back();
    EXPECT_EQ(row["alert_id"], alert_id.is_null() ? Json("") : alert_id);
    EXPECT_EQ(row["channel"], "webhook");
    EXPECT_EQ(row["platform"], "tradingview");
    EXPECT_EQ(row["source"], c.sid);
    EXPECT_EQ(row["size"], static_cast<int64_t>(c.raw.size()));
    EXPECT_EQ(row["ip"], c.from.empty() ? "127.0.0.1" : c.from);
    EXPECT_EQ(row["status"], c.status == 200 ? "accepted" : "error");
    EXPECT_EQ(loads(row["detail"].get<std::string>()),
              (Json{{"error", c.answer.value("error", Json())}, {"reason", c.answer.value("reason", Json())}}));
    EXPECT_EQ(audits("bad_secret").size(), bad + (c.audit == "bad_secret"));
    EXPECT_EQ(audits("convert_failed").size(), failed + (c.audit == "convert_failed"));
  }
  EXPECT_EQ(loads(audits("bad_secret").back()["detail"].get<std::string>()),
            (Json{{"source", "tv_ip"}, {"ip", "127.0.0.1"}}));
  EXPECT_EQ(loads(audits("convert_failed").back()["detail"].get<std::string>()),
            (Json{{"source", "tv_a"}, {"error", "position_size is not a number: x"}}));
  // Only the one good call reached the engine. The secret is in no journal.
  EXPECT_EQ(engine.calls.size(), 1u);
  for (const char* table : {"traffic", "audit"})
    for (const Row& row : core.store().sql().q(std::string("SELECT * FROM ") + table))
      EXPECT_EQ(dumps(row).find(SECRET), std::string::npos) << table;
}

TEST_F(TvRoutes, FailedCallsPastTheCapAreAnsweredButOnlyCountedPerCaller) {
  switch_on();
  add_source("tv_a");
  const std::string wrong = alert({{"secret", "wrong"}}).dump();
  const size_t rows = traffic().size();
  // A flood of failing calls from one address: every one is answered, the
  // first 30 are journalled.
  for (int i = 0; i < 45; ++i) {
    const std::string sid = i % 3 == 0 ? "tv_x" : "tv_a";
    HttpReply r = hook(sid, i % 3 == 1 ? "{not json" : wrong);
    ASSERT_EQ(r.status, 400) << i;
  }
  EXPECT_EQ(traffic().size(), rows + 30);
  EXPECT_EQ(audits("bad_secret").size(), 10u);  // each journalled wrong secret, the first third
  // Another address, and a good call from the flooding one, are journalled.
  EXPECT_EQ(hook("tv_a", wrong, "127.0.0.2").status, 400);
  EXPECT_EQ(hook("tv_a", alert().dump()).status, 200);
  auto all = traffic();
  ASSERT_EQ(all.size(), rows + 32);
  EXPECT_EQ(all[all.size() - 2]["ip"], "127.0.0.2");
  EXPECT_EQ(all.back()["status"], "accepted");
  // One summary row tells what was dropped.
  core.journal_cap().flush(true);
  auto dropped =
      core.store().sql().q("SELECT channel, platform, source, ip, detail FROM traffic WHERE status='dropped'");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["source"], "/hook/tv");
  EXPECT_EQ(dropped[0]["ip"], "127.0.0.1");
  EXPECT_EQ(loads(dropped[0]["detail"].get<std::string>())["dropped"], 15);
}

TEST_F(TvRoutes, ABodyOfExactlyTheLimitIsReadAndOneByteMoreIsNot) {
  switch_on();
  add_source("tv_a");
  for (size_t size : {TV_MAX_BODY, TV_MAX_BODY + 1}) {
    Json p = alert({{"pad", ""}});
    p["pad"] = std::string(size - p.dump().size(), 'x');
    const std::string raw = p.dump();
    ASSERT_EQ(raw.size(), size);
    HttpReply r = hook("tv_a", raw);
    EXPECT_EQ(r.status, size == TV_MAX_BODY ? 200 : 400) << r.body;
    EXPECT_EQ(body_of(r).value("error", ""), size == TV_MAX_BODY ? "" : "too large");
    EXPECT_EQ(traffic().back()["size"], static_cast<int64_t>(size));
  }
}

TEST_F(TvRoutes, MessagesNestedPastTheLimitAreRefusedNotWalked) {
  switch_on();
  add_source("tv_a");
  auto nested = [&](size_t depth) {
    Json p = alert();
    const std::string head = p.dump().substr(0, p.dump().size() - 1) + ",\"deep\":";
    return head + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // The message map is the first level.
  EXPECT_EQ(hook("tv_a", nested(TV_MAX_DEPTH - 1)).status, 200);
  // As deep as the body limit allows: refused with one traffic row, no crash.
  for (size_t depth : {size_t(TV_MAX_DEPTH), size_t(8000)}) {
    HttpReply r = hook("tv_a", nested(depth));
    EXPECT_EQ(r.status, 400) << depth;
    EXPECT_EQ(body_of(r), (Json{{"ok", false}, {"error", "too deeply nested"}}));
  }
  EXPECT_EQ(engine.calls.size(), 1u);
  EXPECT_EQ(traffic().size(), 3u);
}

TEST_F(TvRoutes, AcceptedAlertsReachTheEngineTrustedUnderTheSourcesName) {
  switch_on();
  add_source("tv_a", Json{{"strategy", "Breakout"}});
  engine.result = "duplicate";
  engine.reason = "seen";
  const Json p = alert({{"action", "buy"}, {"contracts", "1"}, {"price", 22000}});
  for (int i = 0; i < 2; ++i) {
    HttpReply r = hook("tv_a", p.dump());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r),
              (Json{{"ok", true}, {"id", engine.calls.back().envelope["id"]}, {"result", "duplicate"}, {"reason", "seen"}}));
  }
  ASSERT_EQ(engine.calls.size(), 2u);
  const auto& call = engine.calls[0];
  EXPECT_EQ(call.source, "tv:tv_a");
  EXPECT_TRUE(call.seq.is_null());
  EXPECT_TRUE(call.trusted);
  EXPECT_FALSE(call.replay);
  EXPECT_EQ(call.envelope["strategy"]["id"], "tv_a:Breakout");
  EXPECT_EQ(call.envelope["body"]["target"][0]["qty"], 75);
  // The same message within the minute: the same id, for the engine to refuse.
  EXPECT_EQ(engine.calls[1].envelope["id"], call.envelope["id"]);
  const Row row = traffic().back();
  EXPECT_EQ(row["status"], "duplicate");
  EXPECT_EQ(row["strategy"], "tv_a:Breakout");
  EXPECT_EQ(row["kind"], "entry");
}

TEST_F(TvRoutes, AFullDiskRefusesAlertsInWordsAndTheStateSaysSoUntilAWriteWorks) {
  switch_on();
  add_source("tv_a");
  const std::string folder = fs::absolute(dir.path()).string();
  const Json test_alert{{"inst", FUT}, {"strategy", "demo"}};
  disk.fill();
  // The test alert's rows ride in its decision, which the disk refuses; the
  // webhook's only row comes after it, so that alert was taken and is named.
  HttpReply test = as_admin("POST", "/api/test-alert", test_alert);
  EXPECT_EQ(test.status, 503);
  EXPECT_EQ(body_of(test), (Json{{"detail", "The executor's disk is full: this alert was not taken. "
                                            "Free space on the disk of " + folder + "."}}));
  HttpReply webhook = hook("tv_a", alert().dump());
  EXPECT_EQ(webhook.status, 503);
  const std::string id = engine.calls.back().envelope["id"];
  EXPECT_EQ(body_of(webhook), (Json{{"detail", "The executor's disk is full: alert " + id + " was taken (accepted); "
                                               "do not send it again; check Today's signals once the disk is back. "
                                               "Free space on the disk of " + folder + "."},
                                    {"id", id},
                                    {"result", "accepted"}}));
  HttpReply change = as_admin("POST", "/api/sources/tradingview", Json{{"enabled", false}});
  EXPECT_EQ(change.status, 503);
  EXPECT_EQ(body_of(change)["detail"],
            "The executor's disk is full: this request was not saved. Free space on the disk of " + folder + ".");
  HttpReply state = as_admin("GET", "/api/state");
  ASSERT_EQ(state.status, 200) << state.body;
  EXPECT_EQ(body_of(state)["disk_warning"], "The executor's disk is full: new alerts and changes are refused. "
                                            "Free space on the disk of " + folder + ".");
  EXPECT_GT(disk.refused(), 0);

  disk.free();
  EXPECT_EQ(hook("tv_a", alert().dump()).status, 200);
  EXPECT_EQ(body_of(as_admin("GET", "/api/state"))["disk_warning"], nullptr);
  EXPECT_EQ(core.settings().section("sources")["tradingview"]["enabled"], true);
}

TEST_F(TvRoutes, AFailingDiskRefusesAlertsInWordsAndTheStateAnswersFromMemory) {
  switch_on();
  add_source("tv_a");
  const std::string folder = fs::absolute(dir.path()).string();
  for (const FullDisk::Reads reads : {FullDisk::Reads::Fail, FullDisk::Reads::Zeros}) {
    SCOPED_TRACE(reads == FullDisk::Reads::Fail ? "reads fail" : "reads give zeros");
    disk.break_reads(reads);
    // Decided by the engine, which stores nothing here: the webhook's row
    // after it fails, so the answer names the alert.
    HttpReply refused = hook("tv_a", alert().dump());
    EXPECT_EQ(refused.status, 503);
    const std::string id = engine.calls.back().envelope["id"];
    EXPECT_EQ(body_of(refused)["detail"], "The executor's disk fails to read or write: alert " + id +
                                              " was taken (accepted); do not send it again; check Today's signals "
                                              "once the disk is back. Check the disk of " + folder + ".");
    // The state reads the file, not the connection's cache of its pages.
    core.store().sql().x("PRAGMA shrink_memory");
    // Asked twice: once as the reads fail, once from what the first kept.
    for (int twice = 0; twice < 2; ++twice) {
      HttpReply state = as_admin("GET", "/api/state");
      ASSERT_EQ(state.status, 200) << state.body;
      EXPECT_EQ(body_of(state)["disk_warning"], "The executor's disk fails to read or write: new alerts and changes "
                                                "are refused. Check the disk of " + folder + ".");
      EXPECT_EQ(body_of(state)["kill_all"], false);
      EXPECT_EQ(body_of(state)["tradingview_enabled"], true);
    }

    disk.break_reads(FullDisk::Reads::Pass);
    EXPECT_EQ(hook("tv_a", alert().dump()).status, 200);
    HttpReply state = as_admin("GET", "/api/state");
    EXPECT_EQ(body_of(state)["disk_warning"], nullptr);
    EXPECT_TRUE(body_of(state)["accounts"].is_array());
  }
}

TEST_F(TvRoutes, TestAlertsAreBuiltFromTheBodyAuditedJournalledAndAnsweredWithTheAck) {
  engine.result = "refused";
  engine.reason = "manual_not_allowed";
  HttpReply r = as_admin("POST", "/api/test-alert",
                     Json{{"kind", "manual"},
                          {"strategy", "s1"},
                          {"inst", FUT},
                          {"side", "sell"},
                          {"lots", "2"},
                          {"price", 101.5},
                          {"target_lots", -1.9},
                          {"bid", 101},
                          {"ask", "102"}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(engine.calls.size(), 1u);
  const auto& call = engine.calls[0];
  const std::string id = call.envelope["id"];
  EXPECT_EQ(
      body_of(r),
      (Json{{"t", "ack"}, {"seq", nullptr}, {"id", id}, {"result", "refused"}, {"reason", "manual_not_allowed"}}));
  EXPECT_EQ(call.source, "test");
  EXPECT_TRUE(call.trusted);
  EXPECT_TRUE(call.seq.is_null());
  EXPECT_EQ(call.envelope["kind"], "manual");
  EXPECT_EQ(call.envelope["strategy"], (Json{{"id", "test:s1"}, {"name", "s1 (test)"}}));
  EXPECT_EQ(dumps(call.envelope["body"]["legs"]),
            dumps(Json::array({{{"inst", FUT},
                                {"side", "sell"},
                                {"qty", 150},
                                {"ref", {{"price", "101.5"}, {"src", "bidask"}, {"bid", "101"}, {"ask", "102"}}}}})));
  EXPECT_EQ(call.envelope["body"]["target"], Json::array({{{"inst", FUT}, {"qty", -75}}}));

  auto audit = audits("test_alert");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["who"], "admin");
  EXPECT_EQ(audit[0]["detail"], dumps(Json{{"id", id}}));
  auto rows = traffic();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["channel"], "ui");
  EXPECT_EQ(rows[0]["direction"], "in");
  EXPECT_EQ(rows[0]["platform"], "test");
  EXPECT_EQ(rows[0]["source"], "");
  EXPECT_EQ(rows[0]["strategy"], "test:s1");
  EXPECT_EQ(rows[0]["kind"], "manual");
  EXPECT_EQ(rows[0]["alert_id"], id);
  EXPECT_EQ(rows[0]["status"], "refused");
  EXPECT_EQ(rows[0]["detail"], R"({"reason": "manual_not_allowed"})");
}

TEST_F(TvRoutes, TestAlertBodiesThatCantBeReadAreRefusedWithASentence) {
  struct Case {
    Json body;
    std::string detail;
  };
  const Case cases[] = {
      {Json::object(), "inst must be an instrument map"},
      {Json{{"inst", "NIFTY"}}, "inst must be an instrument map"},
      {Json{{"inst", FUT}, {"lots", "2.5"}}, "lots must be a whole number"},
      {Json{{"inst", FUT}, {"lots", true}}, "lots must be a whole number"},
      {Json{{"inst", FUT}, {"target_lots", "x"}}, "target_lots must be a whole number"},
      {Json{{"inst", FUT}, {"price", {{"v", 1}}}}, "price must be a text or a number"},
      {Json{{"inst", {{"symbol", "X"}, {"lot_size", "many"}}}}, "The lot size is not a whole number."},
      {Json::array({1}), "The request body must be a JSON object"},
      // Contracts that cannot exist, which the paper exchange would fill.
      {Json{{"inst", contract({{"symbol", ""}})}}, "Give the instrument's symbol."},
      {Json{{"inst", contract({{"symbol", "  "}})}}, "Give the instrument's symbol."},
      {Json{{"inst", contract({{"type", nullptr}})}}, "The instrument's type must be FUT, CE, PE or EQ."},
      {Json{{"inst", contract({{"type", "XX"}})}}, "The instrument's type must be FUT, CE, PE or EQ."},
      {Json{{"inst", contract({{"expiry", nullptr}})}}, "A future or option needs its expiry date."},
      {Json{{"inst", contract({{"type", "CE"}, {"expiry", ""}, {"strike", 24500}})}},
       "A future or option needs its expiry date."},
      {Json{{"inst", contract({{"type", "PE"}})}}, "An option needs its strike price."},
      {Json{{"inst", contract({{"type", "CE"}, {"strike", "0"}})}}, "An option needs its strike price."},
      // A price nothing trades at.
      {Json{{"inst", FUT}, {"price", -5}}, "Enter a price above 0."},
      {Json{{"inst", FUT}, {"price", "0"}}, "Enter a price above 0."},
      {Json{{"inst", FUT}, {"price", "a lot"}}, "Enter a price above 0."},
      // A price, bid or ask the order path cannot hold.
      {Json{{"inst", FUT}, {"price", 1e30}}, "Enter a price from 0.01 to 100000000."},
      {Json{{"inst", FUT}, {"price", "100000000.05"}}, "Enter a price from 0.01 to 100000000."},
      {Json{{"inst", FUT}, {"price", "6E3070400000"}}, "Enter a price from 0.01 to 100000000."},
      {Json{{"inst", FUT}, {"price", "1e-999999999"}}, "Enter a price from 0.01 to 100000000."},
      {Json{{"inst", FUT}, {"bid", "1e30"}, {"ask", "101"}}, "Enter the bid from 0.01 to 100000000."},
      {Json{{"inst", FUT}, {"bid", "99"}, {"ask", "-1"}}, "Enter the ask above 0."},
  };
  for (const auto& c : cases) {
    HttpReply r = as_admin("POST", "/api/test-alert", c.body);
    EXPECT_EQ(r.status, 400) << c.body.dump();
    EXPECT_EQ(body_of(r)["detail"], c.detail) << c.body.dump();
  }
  EXPECT_TRUE(engine.calls.empty());
  EXPECT_TRUE(traffic().empty());
  EXPECT_TRUE(audits("test_alert").empty());
  // An option with its strike, and a share without expiry, are decided.
  for (const Json& inst :
       {contract({{"type", "ce"}, {"strike", "24500"}}), Json{{"exch", "NSE"}, {"symbol", "INFY"}, {"type", "EQ"}}}) {
    HttpReply r = as_admin("POST", "/api/test-alert", Json{{"inst", inst}});
    EXPECT_EQ(r.status, 200) << inst.dump() << r.body;
  }
  EXPECT_EQ(engine.calls.size(), 2u);
  // What was typed in lower case is the upper-case contract, not one of its own.
  HttpReply r = as_admin("POST", "/api/test-alert",
                         Json{{"inst", contract({{"symbol", " nifty "}, {"exch", "nfo"}, {"type", "fut"}})}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json& leg = engine.calls.back().envelope["body"]["legs"][0]["inst"];
  EXPECT_EQ(leg["symbol"], "NIFTY");
  EXPECT_EQ(leg["exch"], "NFO");
  EXPECT_EQ(leg["type"], "FUT");
}

// The real engine on the paper account, on a disk that dies at one moment
// after another of an alert's handling: its decision's commit, the sync
// after it, the order's sent mark and fill, the traffic row and its sync.
// Whatever moment it dies at, an alert the disk holds is never answered
// "not taken", and the answer names it; what the answer says holds on the
// disk as written and on what a power cut at the answer leaves once a
// restart has settled the orders.
class DyingDisk : public ::testing::Test, protected Ground {
 protected:
  // Over the dying disk, a record of what it had synced at each answer.
  struct Recording {
    PowerCut power;
    std::unique_ptr<FileLayer::AsDefault> opening = power.opening();
  } recording;
  Core core{io.get_executor(), dir.str()};
  net::HttpServer server{io.get_executor(), net::ServerOptions{}};
  std::optional<AppServing> app;
  const Json contract = {{"exch", "NFO"}, {"symbol", "NIFTY"}, {"type", "FUT"}, {"expiry", "2027-01-28"}, {"lot_size", 75}};
  // A weekday morning, so that the paper exchange trades.
  const double at = DateTime::from_local(2026, 12, 28, 10, 0, 0).timestamp();

  void SetUp() override {
    // Only the store's own connections are recorded, not a restart's.
    recording.opening.reset();
    core.clock() = Clock([at = at] { return at; });
    create_app(core, server);
    core.bind_host = "127.0.0.1";
    app.emplace(io, server);
    ASSERT_EQ(as_admin("POST", "/api/setup", Json{{"password", PW}}).status, 200);
    ASSERT_EQ(as_admin("POST", "/api/sources/tradingview", Json{{"enabled", true}}).status, 200);
    ASSERT_EQ(as_admin("POST", "/api/sources/tv",
                       Json{{"id", "tv_a"}, {"secret", SECRET}, {"tickers", {{"NIFTY1!", {{"inst", contract}}}}}})
                  .status,
              200);
  }
  void TearDown() override { app.reset(); }

  HttpReply as_admin(const std::string& method, const std::string& path, const Json& body) {
    return app->send(HttpCall{method, path, {}, body.dump(), dir.path() / "admin.jar"});
  }

  // What a restart on the cut finds of the run's alert once it has settled
  // the orders the cut left working, and what the same webhook call sent
  // again is answered there.
  struct AfterCut {
    std::optional<Row> alert;  // id, result, reason
    Json resent;               // the webhook's answer; null for the test alert
    std::int64_t rows = 0;     // the alert's journal rows after it
  };
  AfterCut restart_on(const fs::path& cut, const std::string& strategy, const std::optional<std::string>& resend) {
    TempDir again;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.is_regular_file() && !entry.path().filename().string().starts_with("executor.db"))
        fs::copy_file(entry.path(), again.path() / entry.path().filename());
    for (const auto& entry : fs::directory_iterator(cut)) fs::copy_file(entry.path(), again.path() / entry.path().filename());
    AfterCut out;
    {
      boost::asio::io_context io2;
      Core restarted(io2.get_executor(), again.str());
      restarted.clock() = Clock([at = at] { return at; });
      run(io2, EnginePeer(restarted.engine()).placement().tasks().join());
      auto& sql = restarted.store().sql();
      out.alert = sql.one("SELECT id, result, reason FROM alerts WHERE strategy=?", {strategy});
      if (resend) {
        out.resent = run(io2, restarted.tv().handle("tv_a", *resend, "127.0.0.1"));
        run(io2, EnginePeer(restarted.engine()).placement().tasks().join());
        if (out.resent.value("id", Json()).is_string())
          out.rows =
              sql.one("SELECT COUNT(*) AS n FROM alerts WHERE id=?", {out.resent["id"]})->at("n").get<std::int64_t>();
      }
      run(io2, restarted.stop());
    }
    // The paper exchange is one per process: it goes back to this test's
    // store, whose saved books it holds again.
    brokers::paper_venue().attach(core.store());
    return out;
  }
};

TEST_F(DyingDisk, AnAlertOnDiskIsNeverToldNotTakenAndItsAnswerNamesIt) {
  struct Door {
    const char* name;
    std::function<HttpReply(const std::string& strategy)> send;
    std::string prefix;  // of the strategy's id
    std::function<std::optional<std::string>(const std::string& strategy)> hook_body;  // the webhook's call
  };
  auto hook_body = [&](const std::string& s) {
    return Json{{"secret", SECRET}, {"ticker", "NIFTY1!"}, {"strategy", s}, {"action", "buy"}, {"contracts", "1"},
                {"position", "long"}, {"position_size", "1"}, {"price", 100}}
        .dump();
  };
  const Door doors[] = {
      {"test alert",
       [&](const std::string& s) {
         return as_admin("POST", "/api/test-alert", Json{{"inst", contract}, {"strategy", s}, {"target_lots", 1}});
       },
       "test:", [](const std::string&) { return std::optional<std::string>(); }},
      {"webhook", [&](const std::string& s) { return app->send(HttpCall{"POST", "/hook/tv/tv_a", {}, hook_body(s)}); },
       "tv_a:", [&](const std::string& s) { return std::optional<std::string>(hook_body(s)); }},
  };
  const std::string folder = fs::absolute(dir.path()).string();
  for (const Door& door : doors) {
    SCOPED_TRACE(door.name);
    int not_taken = 0, maybe = 0, decided = 0, taken = 0, taken_again = 0;
    for (int at = 0;; ++at) {
      ASSERT_LT(at, 400) << "the alert's handling never ended before the disk died";
      SCOPED_TRACE(fmt::format("the disk dies at moment {}", at));
      // Each run's strategy is new, so the first page that holds its name
      // is written by its decision.
      const std::string strategy = fmt::format("dies{}at{}", door.name[0], at);
      disk.die_at(strategy, at);
      HttpReply r = door.send(strategy);
      const int seen = disk.moments();
      // What the disk had synced when the answer came.
      TempDir cut;
      recording.power.cut_now(cut.path());
      disk.revive();
      run(io, EnginePeer(core.engine()).placement().tasks().join());
      // The log is copied back between runs. Left to grow, it calls for a
      // checkpoint inside some run, and that checkpoint's page writes, each a
      // moment, kill the disk before the alert's own work in every later run.
      // Copied back and synced, the files' record starts again from them.
      core.store().sql().q("PRAGMA wal_checkpoint(TRUNCATE)");
      recording.power.forget();
      const std::optional<Row> stored =
          core.store().sql().one("SELECT id, result FROM alerts WHERE strategy=?", {door.prefix + strategy});
      const AfterCut after = restart_on(cut.path(), door.prefix + strategy, door.hook_body(strategy));
      const std::string after_text = after.alert ? after.alert->dump() : "no alert";
      const Json body = loads(r.body);
      if (r.status == 200) {
        ASSERT_TRUE(stored) << r.body;
        EXPECT_EQ(body["id"], (*stored)["id"]);
        EXPECT_EQ(body["result"], "traded") << r.body;
        EXPECT_TRUE(after.alert && (*after.alert)["result"] == body["result"]) << "after a cut: " << after_text;
        if (seen < at) break;  // handled whole before the disk would have died
        continue;
      }
      ASSERT_EQ(r.status, 503) << r.body;
      const std::string detail = body["detail"];
      // Sent again after the restart, a webhook call is taken only when
      // nothing of it is on disk or the restart proved none of its orders
      // went out, and then over the same journal row.
      if (door.hook_body(strategy)) {
        const bool none_out = !after.alert || ((*after.alert)["result"] == "rejected" &&
                                               (*after.alert)["reason"] == "not_sent");
        EXPECT_EQ(after.resent["result"], none_out ? "traded" : "duplicate")
            << after.resent.dump() << "; after a cut: " << after_text;
        EXPECT_EQ(after.rows, 1);
        if (none_out && after.alert) ++taken_again;
      }
      if (detail == "The executor's disk fails to read or write: this alert was not taken. Check the disk of " +
                        folder + ".") {
        EXPECT_FALSE(stored) << "told not taken, but on disk as " << (*stored)["result"];
        EXPECT_FALSE(after.alert) << "told not taken, but a cut keeps it: " << after_text;
        ++not_taken;
        continue;
      }
      // A decision that was committed: its answer names it.
      ASSERT_TRUE(body["id"].is_string()) << r.body;
      const std::string id = body["id"];
      if (stored) {
        EXPECT_EQ((*stored)["id"], id);
      }
      const std::string lead = "The executor's disk fails to read or write: alert " + id;
      const std::string check = " Check the disk of " + folder + ".";
      const std::string back = "; do not send it again; check Today's signals once the disk is back." + check;
      if (body["result"].is_null() && !body.contains("decision")) {
        EXPECT_EQ(detail, lead + " may have been taken" + back);
        ++maybe;
        continue;
      }
      ASSERT_TRUE(stored) << "told decided, but not on disk: " << r.body;
      EXPECT_TRUE(after.alert) << "told decided, but a cut loses it: " << r.body;
      if (body["result"].is_null()) {
        // Decided, its orders' going out not yet durable: nothing more is said.
        EXPECT_EQ(detail, lead + " was decided, and whether its orders went out is known once the disk is back; "
                                 "check Today's signals before sending it again." + check);
        // The decision's own word, never the wait's "sending".
        EXPECT_EQ(body["decision"], "traded") << r.body;
        ++decided;
        continue;
      }
      EXPECT_EQ(detail, lead + " was taken (" + body["result"].get<std::string>() + ")" + back);
      EXPECT_EQ((*stored)["result"], body["result"]) << r.body;
      EXPECT_TRUE(after.alert && (*after.alert)["result"] == body["result"])
          << "told " << body["result"] << ", but after a cut and a restart: " << after_text;
      ++taken;
    }
    // The sweep met each kind of answer: the decision's commit failing, its
    // sync, and the work after it, which names a result only when the
    // orders' going out was durable as the answer read it (as it happens).
    EXPECT_GT(not_taken, 0);
    EXPECT_GT(maybe, 0);
    EXPECT_GT(decided, 0);
    if (door.hook_body("x")) {
      EXPECT_GT(taken_again, 0);
    }
  }
}

}  // namespace
}  // namespace executor::test
