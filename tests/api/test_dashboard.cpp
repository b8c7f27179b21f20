// The dashboard routes as the browser reaches them: the web application of a
// real Core on the HTTP server over loopback, driven with curl, over a data
// folder seeded through the Core's own store.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>
#include <cstdio>
#include <functional>
#include <sstream>
#include <thread>
#include <sqlite3.h>

#include "executor/accounts/accounts.h"
#include "executor/accounts/live_switch.h"
#include "executor/api/app.h"
#include "executor/api/dashboard.h"
#include "executor/brokers/base.h"
#include "executor/core/json.h"
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "executor/engine/engine.h"
#include "executor/ledger/marks.h"
#include "executor/net/http_server.h"
#include "executor/net/loop.h"
#include "executor/pair/pair.h"
#include "executor/pair/peerlink.h"
#include "executor/server/core.h"
#include "executor/sources/signal_source.h"
#include "executor/updates/updater.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/sync/sync.h"
#include "executor/store/raw/raw.h"
#include "executor/store/sql/sql.h"
#include "tests/support/scoped_env.h"
#include "tests/support/app_serving.h"
#include "tests/support/server_run.h"
#include "tests/support/signal_source_peer.h"
#include "tests/support/support.h"
#include "tests/support/test_driver.h"

namespace executor::test {
namespace test_dashboard {

const std::string PW = "correct horse";
const Json CE = {{"exch", "NFO"},          {"symbol", "NIFTY"}, {"type", "CE"},
                 {"expiry", "2025-01-30"}, {"strike", "24500"}, {"lot_size", 75}};
const std::string CE_LABEL = "NIFTY 2025-01-30 24500 CE";
// The label of an instrument no stored text gave, and of one named by its key alone.
const std::string NO_LABEL = Instrument().label();
std::string key_label(const std::string& key) { return Instrument("", key, "").label(); }

std::string day_of(int days_back) {
  return iso(now_ist() - std::chrono::hours(24 * days_back)).substr(0, 10);
}
const std::string TODAY = day_of(0);
const std::string YESTERDAY = day_of(1);

class Dashboard : public ::testing::Test {
 protected:
  struct Env : ScopedEnv {
    Env() {
      set("EXECUTOR_METADATA_URL", "").set("EXECUTOR_IP_ECHO_URL", "").set("EXECUTOR_FEATURES", std::nullopt);
      set("EXECUTOR_UPDATE_KIND", std::nullopt).set("EXECUTOR_DEV", std::nullopt).set("EXECUTOR_TLS", std::nullopt);
    }
  } env;
  TempDir dir;
  boost::asio::io_context io;
  Core core{io.get_executor(), dir.str()};
  Store& S = core.store();
  net::HttpServer server{io.get_executor(), net::ServerOptions{}};
  std::optional<AppServing> app;

  void SetUp() override {
    create_app(core, server);
    core.bind_host = "127.0.0.1";
    app.emplace(io, server);
    ASSERT_EQ(as("admin", "POST", "/api/setup", Json{{"password", PW}}).status, 200);
  }
  void TearDown() override { app.reset(); }

  HttpReply as(const std::string& who, const std::string& method, const std::string& path,
               const std::optional<Json>& body = std::nullopt) {
    return app->send(HttpCall{method, path, {}, body ? std::optional(body->dump()) : std::nullopt,
                              who.empty() ? fs::path() : dir.path() / (who + ".jar")});
  }
  Json get(const std::string& path) {
    HttpReply r = as("admin", "GET", path);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return loads(r.body);
  }
  void add_member() {
    ASSERT_EQ(as("admin", "POST", "/api/users", Json{{"username", "bob"}, {"password", "bob password 1"}}).status, 200);
    ASSERT_EQ(as("bob", "POST", "/api/login", Json{{"username", "bob"}, {"password", "bob password 1"}}).status, 200);
  }

  void alert(const std::string& id, const std::string& at, const Json& fields = Json::object()) {
    Json row{{"id", id}, {"source", "zentrovia"}, {"kind", "entry"}, {"strategy", "s1"}, {"received_at", at},
             {"result", "traded"}, {"reason", "ok"}};
    for (const auto& [k, v] : fields.items()) row[k] = v;
    S.sql().upsert("alerts", row, "id");
  }
  void order(const std::string& ref, const std::string& at, const Json& fields = Json::object()) {
    Json row{{"order_ref", ref},   {"alert_id", nullptr}, {"strategy", "s1"}, {"account_ref", "A1"},
             {"inst", dumps(CE)},  {"side", "sell"},      {"qty", 150},       {"status", "complete"},
             {"created_at", at},   {"group_id", "g-" + ref}, {"purpose", "open"}};
    for (const auto& [k, v] : fields.items()) row[k] = v;
    S.sql().upsert("orders", row, "order_ref");
  }
  // A write, and what of the answer after it shows it.
  struct StateCase {
    const char* what;
    std::function<void()> write;
    std::function<Json(const Json&)> shown;
    Json expected;
  };
  void strategy(const std::string& id, const std::string& created, const Json& fields = Json::object()) {
    Json row{{"id", id}, {"name", "Strategy " + id}, {"source", "zentrovia"}, {"code", "C" + id},
             {"created_at", created}};
    for (const auto& [k, v] : fields.items()) row[k] = v;
    S.sql().upsert("strategies", row, "id");
  }
};

std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

// ---- state snapshot

TEST_F(Dashboard, AFreshExecutorsStateHasItsKeysInOrderAndEmptyJournals) {
  EXPECT_EQ(as("", "GET", "/api/state").status, 401);
  Json s = get("/api/state");
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{
                            "app", "version", "ui_build", "now", "live_allowed", "kill_all", "default_product",
                            "server_mode", "dev_keys", "dev_mode", "features", "auto_paper", "tradingview_enabled",
                            "signal", "accounts", "pair", "resync", "strategies", "counts", "working_orders",
                            "notices", "pnl", "mtm_last", "money", "pending_confirm", "tv_sources",
                            "disk_warning"}));
  EXPECT_EQ(s["app"], "Zentrovia Executor");
  EXPECT_EQ(s["now"].get<std::string>().substr(0, 10), TODAY);
  EXPECT_EQ(s["ui_build"].get<std::string>().size(), 12u);
  for (const char* k : {"counts", "mtm_last"}) EXPECT_EQ(s[k], Json::object()) << k;
  for (const char* k : {"strategies", "notices", "pnl", "money", "pending_confirm", "tv_sources"})
    EXPECT_EQ(s[k], Json::array()) << k;
  EXPECT_EQ(s["working_orders"], 0);
  EXPECT_EQ(s["disk_warning"], nullptr);
  EXPECT_EQ(s["resync"], (Json{{"running", nullptr}, {"last", nullptr}}));
  EXPECT_EQ(s["default_product"], "NRML");
  EXPECT_EQ(s["auto_paper"], true);
  EXPECT_EQ(s["dev_mode"], false);
  EXPECT_EQ(s["tradingview_enabled"], false);
  EXPECT_EQ(s["features"].size(), 9u);
}

TEST_F(Dashboard, StateCountsTodaysAlertsWorkingOrdersNoticesAndMoney) {
  alert("old", YESTERDAY + "T23:59:59.999+05:30");
  alert("midnight", TODAY + "T00:00:00.000+05:30");
  alert("null", TODAY + "T09:00:00.000+05:30", {{"result", nullptr}});
  alert("empty", TODAY + "T09:00:01.000+05:30", {{"result", ""}});
  order("o1", "2020-01-01T10:00:00.000+05:30", {{"status", "unknown"}});
  order("o2", TODAY + "T10:00:00.000+05:30", {{"status", "open"}});
  order("o3", TODAY + "T10:00:00.000+05:30", {{"status", "complete"}});
  Json notices = Json::array();
  for (int i = 0; i < 200; ++i) notices.push_back(Json{{"ts", std::to_string(i)}, {"level", "info"}, {"text", "n"}});
  S.kv().put("notices", notices);
  S.kv().put("mtm_last", Json{{"at", "t"}, {"lines", Json::array({1, 2})}, {"totals", Json{{"pnl", 5}}}});
  S.kv().put("money:" + TODAY + ":s:1:A1", Json{{"peak", 1}});
  S.kv().put("money_stop:" + TODAY + ":s:1:A1", Json{{"at", "t"}, {"why", "loss"}});
  S.kv().put("money_stop:" + TODAY + ":s2:A2", Json{{"at", "t"}, {"why", "loss"}});
  S.kv().put("money:" + YESTERDAY + ":s3:A1", Json{{"peak", 1}});
  S.sql().x("INSERT INTO pending_confirm(alert_id, expires_at, plan) VALUES('a1', '2020-01-01', '{\"x\": 1}')");
  S.sql().x(
      "INSERT INTO book(strategy, account_ref, inst_key, qty, realized) VALUES('s1','A1','k1',0,'10.5'),"
      "('s1','A1','k2',75,'-0.25')");
  const Json paper = S.sql().one("SELECT account_ref FROM accounts WHERE broker='paper'")->at("account_ref");
  core.settings().update(Json{{"orders", {{"product", ""}}}, {"new_strategy", {{"auto_paper", false}}},
                             {"auto_login", {{"off", Json::array({paper})}}}});

  Json s = get("/api/state");
  EXPECT_EQ(s["counts"], (Json{{"pending", 2}, {"traded", 1}}));
  EXPECT_EQ(s["working_orders"], 2);
  ASSERT_EQ(s["notices"].size(), 30u);
  EXPECT_EQ(s["notices"][0], (Json{{"ts", "0"}, {"level", "info"}, {"text", "n"}}));
  EXPECT_EQ(s["mtm_last"], (Json{{"at", "t"}, {"totals", {{"pnl", 5}}}}));
  EXPECT_EQ(s["money"], (Json::array({Json{{"strategy", "s:1"}, {"account_ref", "A1"}, {"state", {{"peak", 1}}},
                                           {"stop", {{"at", "t"}, {"why", "loss"}}}},
                                      Json{{"strategy", "s2"}, {"account_ref", "A2"},
                                           {"stop", {{"at", "t"}, {"why", "loss"}}}}})));
  EXPECT_EQ(s["pending_confirm"],
            (Json::array({Json{{"alert_id", "a1"}, {"expires_at", "2020-01-01"}, {"plan", "{\"x\": 1}"}}})));
  EXPECT_EQ(s["pnl"], (Json::array({Json{{"strategy", "s1"}, {"account_ref", "A1"}, {"realized", 10.25}}})));
  EXPECT_EQ(s["default_product"], "NRML");
  EXPECT_EQ(s["auto_paper"], false);
  bool paper_seen = false;
  for (const Json& a : s["accounts"]) {
    const std::vector<std::string> k = keys_of(a);
    EXPECT_EQ(std::vector<std::string>(k.end() - 4, k.end()),
              (std::vector<std::string>{"sync", "auto_login", "auto_login_off", "symbol_list"}));
    EXPECT_EQ(a["auto_login_off"], a["account_ref"] == paper);
    EXPECT_EQ(a["symbol_list"], nullptr);
    EXPECT_TRUE(a["sync"].is_object()) << a["sync"];
    paper_seen |= a["account_ref"] == paper;
  }
  EXPECT_TRUE(paper_seen) << s["accounts"];
}

TEST_F(Dashboard, TradingViewSourcesShowOnlyWithTheFeatureAndNeverTheirSecret) {
  S.kv().put("tv_sources", Json::array({Json{{"id", "t1"}, {"secret_hash", "h"}, {"name", "x"}}}));
  core.settings().update(Json{{"sources", {{"tradingview", {{"enabled", true}}}}}});
  Json s = get("/api/state");
  EXPECT_EQ(s["tradingview_enabled"], false);
  EXPECT_EQ(s["tv_sources"], Json::array());
  ScopedEnv on("EXECUTOR_FEATURES", "tradingview");
  core.settings().update(Json{{"sources", {{"tradingview", {{"enabled", false}}}}}});
  s = get("/api/state");
  EXPECT_EQ(s["tradingview_enabled"], false);
  EXPECT_EQ(s["tv_sources"], (Json::array({Json{{"id", "t1"}, {"name", "x"}}})));
  for (const Json& src : s["tv_sources"]) EXPECT_FALSE(src.contains("secret_hash")) << src;
  EXPECT_EQ(dumps(s).find("\"h\""), std::string::npos);
}

TEST_F(Dashboard, StrategyRowsCarryEffectiveSettingsOwnerCountsAndTheLatestAlert) {
  core.settings().update(Json{{"sources", {{"zentrovia", {{"keys", Json::array({
                                                                Json{{"client", "c1"}, {"label", "Asha"}},
                                                                Json{{"client", "c2"}, {"label", ""}},
                                                            })}}}}}});
  strategy("s2", "2025-01-02", {{"client", "c2"}});
  strategy("s1", "2025-01-01",
           {{"client", "c1"}, {"settings", dumps(Json{{"money", {{"max_loss", 500}}}})}});
  strategy("s3", "2025-01-03", {{"client", "c9"}, {"settings", "not json"}});
  strategy("s4", "2025-01-04", {{"client", ""}});
  S.kv().put("target:s1", Json{{"as_of", "t"}, {"target", Json::array()}, {"seq", 3}});
  S.sql().x(
      "INSERT INTO book(strategy, account_ref, inst_key, qty) VALUES('s1','A1','k',75),('s1','A2','k',-75),"
      "('s1','A1','z',0)");
  order("w1", "t1", {{"status", "open"}});
  order("w2", "t2", {{"status", "rejected"}});
  alert("a1", TODAY + "T09:00:00.000+05:30");
  alert("a2", TODAY + "T09:00:01.000+05:30", {{"detail", dumps(Json{{"accounts", Json::array()}})}});
  order("o-a2", "t3", {{"alert_id", "a2"}, {"inst", nullptr}});

  Json rows = get("/api/state")["strategies"];
  ASSERT_EQ(rows.size(), 4u);
  std::vector<std::string> order_ids;
  for (const Json& r : rows) order_ids.push_back(r["id"]);
  EXPECT_EQ(order_ids, (std::vector<std::string>{"s1", "s2", "s3", "s4"}));
  const Json& s1 = rows[0];
  EXPECT_FALSE(s1.contains("client"));
  const std::vector<std::string> k = keys_of(s1);
  EXPECT_EQ(std::vector<std::string>(k.end() - 6, k.end()),
            (std::vector<std::string>{"owner", "target", "open_legs", "working_orders", "signals", "last_alert"}));
  EXPECT_EQ(s1["owner"], "Asha");
  EXPECT_EQ(rows[1]["owner"], "Zentrovia user");
  EXPECT_EQ(rows[2]["owner"], "Zentrovia user");
  EXPECT_EQ(rows[3]["owner"], "");
  EXPECT_EQ(s1["settings"]["money"]["max_loss"], 500);
  EXPECT_EQ(s1["settings"].size(), STRATEGY_DEFAULTS.size());
  for (const auto& [key, v] : STRATEGY_DEFAULTS["money"].items())
    if (key != "max_loss") {
      EXPECT_EQ(s1["settings"]["money"][key], v) << key;
    }
  EXPECT_EQ(rows[2]["settings"], STRATEGY_DEFAULTS);  // unreadable settings: the defaults
  EXPECT_EQ(s1["target"]["seq"], 3);
  EXPECT_EQ(rows[1]["target"], nullptr);
  EXPECT_EQ(s1["open_legs"], 2);
  EXPECT_EQ(s1["working_orders"], 1);
  EXPECT_EQ(s1["signals"], 2);
  EXPECT_EQ(rows[1]["signals"], 0);
  EXPECT_EQ(rows[1]["last_alert"], nullptr);
  const Json& last = s1["last_alert"];
  EXPECT_EQ(last["id"], "a2");
  EXPECT_EQ(last["detail"], (Json{{"accounts", Json::array()}}));
  ASSERT_EQ(last["orders"].size(), 1u);
  EXPECT_EQ(keys_of(last["orders"][0]), (std::vector<std::string>{"side", "qty", "status", "filled_qty", "avg_price",
                                                                   "account_ref", "inst_label"}));
  EXPECT_EQ(last["orders"][0]["inst_label"], NO_LABEL);  // no instrument stored: an empty label, not a failure
}

// The stored part of the answer is kept between requests: every kind of
// write that changes what it shows must show in the very next answer, made
// through the store, by the engine, through the settings, by another
// connection, and to every signed-in user alike.
TEST_F(Dashboard, StateShowsEveryWriteMadeSinceTheAnswerBefore) {
  add_member();
  strategy("s1", "2025-01-01", {{"client", "c1"}});
  get("/api/state");
  // A commit of another connection to the same file, as a second program would make.
  auto other_connection = [&](const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(S.path.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  const std::vector<StateCase> cases = {
      {"an alert", [&] { alert("a1", TODAY + "T09:00:00.000+05:30"); },
       [](const Json& s) {
         return Json::array({s["counts"], s["strategies"][0]["signals"]});
       },
       Json::array({Json{{"traded", 1}}, 1})},
      {"an alert's result", [&] { S.sql().x("UPDATE alerts SET result='refused' WHERE id='a1'"); },
       [](const Json& s) { return s["strategies"][0]["last_alert"]["result"]; }, "refused"},
      {"a working order",
       [&] {
         order("w1", "t1", {{"status", "open"}});
       },
       [](const Json& s) {
         return Json::array({s["working_orders"], s["strategies"][0]["working_orders"]});
       },
       Json::array({1, 1})},
      {"a book row",
       [&] {
         S.sql().x("INSERT INTO book(strategy, account_ref, inst_key, qty, realized) VALUES('s1','A1','k',75,'2.5')");
       },
       [](const Json& s) {
         return Json::array({s["pnl"].size(), s["strategies"][0]["open_legs"]});
       },
       Json::array({1, 1})},
      {"a notice of the engine", [&] { core.engine().notices().notify("info", "a notice of the engine"); },
       [](const Json& s) { return s["notices"][0]["text"]; }, "a notice of the engine"},
      {"a money state",
       [&] {
         S.kv().put("money:" + TODAY + ":s1:A1", Json{{"peak", 2}});
       },
       [](const Json& s) { return s["money"][0]["state"]; }, Json{{"peak", 2}}},
      {"a target",
       [&] {
         S.kv().put("target:s1", Json{{"seq", 9}});
       },
       [](const Json& s) { return s["strategies"][0]["target"]; }, Json{{"seq", 9}}},
      {"a settings change",
       [&] {
         core.settings().update(
             Json{{"sources", {{"zentrovia", {{"keys", Json::array({Json{{"client", "c1"}, {"label", "Asha"}}})}}}}}});
       },
       [](const Json& s) { return s["strategies"][0]["owner"]; }, "Asha"},
      {"a pending plan",
       [&] { S.sql().x("INSERT INTO pending_confirm(alert_id, expires_at, plan) VALUES('p1', 'x', '{}')"); },
       [](const Json& s) { return s["pending_confirm"].size(); }, 1},
      {"a strategy", [&] { strategy("s2", "2025-01-02"); }, [](const Json& s) { return s["strategies"].size(); }, 2},
      {"another connection's alert",
       [&] {
         other_connection("INSERT INTO alerts(id, strategy, received_at, result) VALUES('a2', 's1', '" + TODAY +
                          "T09:00:01.000+05:30', 'traded')");
       },
       [](const Json& s) {
         return Json::array({s["counts"], s["strategies"][0]["signals"]});
       },
       Json::array({Json{{"refused", 1}, {"traded", 1}}, 2})},
      {"another connection's key", [&] { other_connection("DELETE FROM kv WHERE k='target:s1'"); },
       [](const Json& s) { return s["strategies"][0]["target"]; }, nullptr},
  };
  for (const StateCase& c : cases) {
    c.write();
    EXPECT_EQ(c.shown(get("/api/state")), c.expected) << c.what;
    EXPECT_EQ(c.shown(loads(as("bob", "GET", "/api/state").body)), c.expected) << c.what << ", to bob";
  }
}

// Each account's members that follow from its row are written once and kept
// with the row: a change to the row, and to what is read beside it, shows in
// the next answer, and the list follows accounts added and removed.
TEST_F(Dashboard, TheAccountListShowsEveryChangeToAnAccount) {
  const std::string ref = S.sql().one("SELECT account_ref FROM accounts WHERE broker='paper'")->at("account_ref");
  const std::vector<std::string> order = keys_of(get("/api/state")["accounts"][0]);
  const std::vector<StateCase> cases = {
      {"its label and kill switch",
       [&] { S.sql().x("UPDATE accounts SET label='Desk', kill=1 WHERE account_ref=?", {ref}); },
       [](const Json& a) {
         return Json::array({a[0]["label"], a[0]["kill"]});
       },
       Json::array({"Desk", true})},
      {"its risk limits", [&] { S.sql().x("UPDATE accounts SET risk='{\"max_loss\": 5}' WHERE account_ref=?", {ref}); },
       [](const Json& a) { return a[0]["risk"]; }, Json{{"max_loss", 5}}},
      {"its role",
       [&] {
         S.kv().put("account_roles", Json{{"accounts", {{ref, "standby"}}}, {"main", {{ref, "Main desk"}}}});
       },
       [](const Json& a) {
         return Json::array({a[0]["role"], a[0]["main_label"]});
       },
       Json::array({"standby", "Main desk"})},
      {"another account",
       [&] {
         S.sql().x(
             "INSERT INTO accounts(account_ref, broker, label, mode, created_at) VALUES('B1', 'paper', 'B', 'paper', "
             "'9999-01-01')");
       },
       [](const Json& a) {
         return Json::array({a.size(), a[1]["label"]});
       },
       Json::array({2, "B"})},
      {"the other account removed", [&] { S.sql().x("DELETE FROM accounts WHERE account_ref='B1'"); },
       [](const Json& a) { return a.size(); }, 1},
  };
  for (const StateCase& c : cases) {
    c.write();
    const Json accounts = get("/api/state")["accounts"];
    EXPECT_EQ(c.shown(accounts), c.expected) << c.what;
    EXPECT_EQ(keys_of(accounts[0]), order) << c.what;
  }
}

// A broker whose symbol list could not be downloaded, with none in memory,
// refuses every order that needs a symbol: each of its accounts shows what
// failed and when an order tries again, from the next answer on.
TEST_F(Dashboard, AnAccountShowsItsBrokersSymbolListThatFailedToLoad) {
  install_test_driver("listless", "Listless", "http://127.0.0.1:9").masters = {"http://127.0.0.1:9/list.csv"};
  HttpReply saved = as("admin", "POST", "/api/accounts",
                       Json{{"account_ref", "L1"}, {"broker", "listless"}, {"creds", {{"api_key", "k1"}}}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto shown = [&] {
    Json out = Json::object();
    const Json accounts = get("/api/state")["accounts"];
    for (const Json& a : accounts) out[a["account_ref"].get<std::string>()] = a["symbol_list"];
    return out;
  };
  EXPECT_EQ(shown()["L1"], nullptr);
  const double wall = std::floor(system_seconds());
  core.wall_clock().set([&] { return wall; });
  const Instrument inst = Instrument::from_dict(CE);
  EXPECT_THROW(run(io, core.reads().symbol("L1", inst)), brokers::BrokerError);
  const Json now = shown();
  ASSERT_TRUE(now["L1"].is_object()) << now.dump();
  EXPECT_FALSE(now["L1"]["error"].get<std::string>().empty());
  EXPECT_EQ(now["L1"]["failed_at"], iso(DateTime::from_timestamp(wall)));
  EXPECT_EQ(now["L1"]["retry_at"], iso(DateTime::from_timestamp(wall + MASTER_RETRY_S)));
  for (const auto& [ref, list] : now.items()) {
    if (ref != "L1") {
      EXPECT_EQ(list, nullptr) << ref;
    }
  }
  core.wall_clock().set(system_seconds);
}

// A broker login turns "expiring" and then "expired" by the clock alone, no
// table or in-memory state changing: each next answer shows the turn at its
// moment, though the accounts' clock stays within one minute throughout.
TEST_F(Dashboard, StateShowsALoginTurningByTheClockAlone) {
  install_test_driver("clocked", "Clocked", "http://127.0.0.1:9");
  HttpReply saved = as("admin", "POST", "/api/accounts",
                       Json{{"account_ref", "K1"}, {"broker", "clocked"}, {"creds", {{"api_key", "k1"}}}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  // Its end half a minute past a whole minute, so that both turns fall
  // mid-minute.
  const double end = std::floor(system_seconds() / 60) * 60 + 86400 + 30;
  core.account_sessions().save_session(
      "K1", Json{{"access_token", "tok"}, {"expires_at", iso(DateTime::from_timestamp(end))}});
  double wall = end - EXPIRING_S - 20;
  core.wall_clock().set([&] { return wall; });
  auto login = [&] {
    const Json accounts = get("/api/state")["accounts"];
    for (const Json& a : accounts)
      if (a["account_ref"] == "K1") return Json::array({a["session"]["status"], a["logged_in"]});
    return Json();
  };
  const struct {
    double at;  // seconds from the login's end
    Json shown;
  } steps[] = {
      {-EXPIRING_S - 10, Json::array({"valid", true})},   {-EXPIRING_S - 5, Json::array({"valid", true})},
      {-EXPIRING_S + 5, Json::array({"expiring", true})}, {-20, Json::array({"expiring", true})},
      {-5, Json::array({"expiring", true})},              {5, Json::array({"expired", false})},
  };
  for (const auto& step : steps) {
    wall = end + step.at;
    EXPECT_EQ(login(), step.shown) << step.at << " s from the end";
  }
  core.wall_clock().set(system_seconds);
}

// Each member read from memory shows its change in the next answer, though
// none of the tables moved: the signal link's state and the clock's offset,
// the pair's members, the peer link, a resync, the kill switch and the
// switches in the environment.
TEST_F(Dashboard, StateShowsEveryChangeOfAMemberReadFromMemory) {
  SignalSourceTestPeer link{core.signal()};
  link.update_required(Json{{"min_version", "9.0.0"}});
  get("/api/state");
  auto pair = [](const Json& s) { return s["pair"]; };
  const std::vector<StateCase> cases = {
      {"the service's demand", [&] { link.update_required(Json{{"min_version", "9.1.0"}}); },
       [](const Json& s) { return s["signal"]["update_required"]["min_version"]; }, "9.1.0"},
      {"the clock's offset", [&] { core.clock().offset_s = 2.5; },
       [](const Json& s) { return s["signal"]["clock_offset_s"]; }, 2.5},
      {"the pair's phase", [&] { core.pair().phase = "taking_over"; },
       [&](const Json& s) { return pair(s)["phase"]; }, "taking_over"},
      {"the other executor", [&] { core.pair().peer = Json{{"connected", true}}; },
       [&](const Json& s) { return pair(s)["peer"]; }, Json{{"connected", true}}},
      {"the last takeover", [&] { core.pair().last_takeover = Json{{"at", "then"}}; },
       [&](const Json& s) { return pair(s)["last_takeover"]; }, Json{{"at", "then"}}},
      {"a resync started", [&] { core.sync().start_resync({}, "r1", "admin"); },
       [](const Json& s) {
         const Json& r = s["resync"];
         return r["running"] == "r1" || (r["last"].is_object() && r["last"]["id"] == "r1");
       },
       true},
      {"the kill switch", [&] { core.engine().decider().set_kill_all(true); }, [](const Json& s) { return s["kill_all"]; }, true},
      {"a feature switched on", [&] { env.set("EXECUTOR_FEATURES", "late_entry"); },
       [](const Json& s) { return s["features"]["late_entry"]; }, true},
      {"the live switch", [&] { env.set(LIVE_ENV, "0"); }, [](const Json& s) { return s["live_allowed"]; }, false},
      {"paired", [&] { core.settings().update(Json{{"pair", {{"role", "backup"}, {"id", "p1"}}}}); },
       [&](const Json& s) { return Json::array({pair(s)["role"], pair(s)["link"]["state"]}); },
       Json::array({"backup", "not_syncing"})},
      {"the peer link's last exchange", [&] { core.peerlink().out = Json{{"ok", false}, {"error", "refused here"}}; },
       [&](const Json& s) { return pair(s)["link"]["why"]; }, "refused here"},
      {"the pair turning active", [&] { core.pair().active = true; },
       [&](const Json& s) { return Json::array({pair(s)["active"], pair(s)["ready"]}); },
       Json::array({true, nullptr})},
  };
  for (const StateCase& c : cases) {
    c.write();
    EXPECT_EQ(c.shown(get("/api/state")), c.expected) << c.what;
  }
}

// The pair's quiet time and its gate turn by the clock alone: each next
// answer shows the time since the service's last frame to the tenth, and
// the fence closing once it passes, with nothing else changing.
TEST_F(Dashboard, StateShowsThePairsQuietTimeAndFenceByTheClock) {
  // Not sharing logins: the peer link's ages would move the answer anyway.
  core.settings().update(
      Json{{"pair", {{"role", "primary"}, {"id", "p1"}, {"fence_s", 0.35}, {"share_logins", false}}}});
  core.pair().active = true;
  core.pair().heard();
  auto shown = [&] {
    const Json p = get("/api/state")["pair"];
    return std::pair<double, std::string>(p["quiet_for_s"].get<double>(), p["blocked"].get<std::string>());
  };
  const auto [quiet, blocked] = shown();
  if (quiet < 0.3) {
    EXPECT_EQ(blocked, "");
  }
  double last = quiet;
  for (int step = 0; step < 4; ++step) {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    const auto [later, gate] = shown();
    // A tenth or more has passed since the answer before (shown rounded).
    EXPECT_GE(later, last + 0.09) << step;
    if (later >= 0.4) {
      EXPECT_EQ(gate, FENCED_SENTENCE) << later;
    }
    last = later;
  }
  EXPECT_EQ(shown().second, FENCED_SENTENCE);
}

// The header `name` of an answer's header block, empty when it has none.
std::string header_in(const std::string& block, const std::string& name) {
  std::istringstream lines(block);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() <= name.size() || line[name.size()] != ':' || !iequals(line.substr(0, name.size()), name)) continue;
    return std::string(trim_view(std::string_view(line).substr(name.size() + 1), " \t\r"));
  }
  return "";
}

// The answer goes out with an ETag: asked again with it over the same state
// it is a 304 without a body, and any change gives a full answer under a new
// tag, also to a client that holds an older one.
TEST_F(Dashboard, StateCarriesAnETagAndIsNotSentAgainWhileUnchanged) {
  auto ask = [&](const std::string& tag) {
    return app->send(HttpCall{"GET", "/api/state", tag.empty() ? std::vector<std::string>{}
                                                               : std::vector<std::string>{"If-None-Match: " + tag},
                              std::nullopt, dir.path() / "admin.jar"});
  };
  const HttpReply first = ask("");
  ASSERT_EQ(first.status, 200);
  const std::string tag = header_in(first.headers, "ETag");
  ASSERT_TRUE(tag.starts_with('"') && tag.ends_with('"')) << first.headers;
  EXPECT_EQ(header_in(first.headers, "Cache-Control"), "no-cache");
  const HttpReply same = ask(tag);
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(header_in(same.headers, "ETag"), tag);
  EXPECT_EQ(ask("\"other\", W/" + tag).status, 304);
  EXPECT_EQ(ask("\"other\"").status, 200);

  S.kv().put("notices", Json::array({Json{{"ts", TODAY + "T09:00:00.000+05:30"}, {"level", "info"}, {"text", "new"}}}));
  const HttpReply changed = ask(tag);
  ASSERT_EQ(changed.status, 200);
  EXPECT_EQ(loads(changed.body)["notices"][0]["text"], "new");
  const std::string next = header_in(changed.headers, "ETag");
  EXPECT_NE(next, tag);
  EXPECT_EQ(ask(next).status, 304);
}

// A conditional ask in each situation it may meet, one after the other over
// the same server: 304 only to a signed-in user whose tag (or "*") names the
// answer as it stands now; any change in between, stored or held in memory,
// gives 200 with the new answer under a new tag; and a request without a
// valid session is refused as any other, whatever tag it holds.
TEST_F(Dashboard, AConditionalStateIsNotModifiedOnlyForTheCurrentTagAndOnlyWithASession) {
  add_member();
  std::string tag = header_in(as("admin", "GET", "/api/state").headers, "ETag");
  ASSERT_FALSE(tag.empty());
  const std::string first = tag;
  enum class Tag { same, moved, none };
  struct Case {
    const char* what;
    std::function<void()> before;
    std::string who;                                           // the jar's user; empty: none
    std::function<std::vector<std::string>()> headers;         // besides the jar's cookie
    int status;
    Tag tag;
  };
  auto asking = [&](std::function<std::string()> value) {
    return [value] { return std::vector<std::string>{"If-None-Match: " + value()}; };
  };
  auto held = [&] { return tag; };
  auto star = [] { return std::string("*"); };
  auto nothing = [] {};
  const Case cases[] = {
      {"the tag held", nothing, "admin", asking(held), 304, Tag::same},
      {"another user holding the same tag", nothing, "bob", asking(held), 304, Tag::same},
      {"\"*\"", nothing, "admin", asking(star), 304, Tag::same},
      {"the weak form, among others", nothing, "admin", asking([&] { return "\"x\", W/" + tag; }), 304, Tag::same},
      {"an unknown tag", nothing, "admin", asking([] { return std::string("\"unknown\""); }), 200, Tag::same},
      {"the tag with its count changed", nothing, "admin",
       asking([&] { return tag.substr(0, tag.size() - 1) + "0\""; }), 200, Tag::same},
      {"the tag unquoted", nothing, "admin", asking([&] { return tag.substr(1, tag.size() - 2); }), 200, Tag::same},
      {"no condition", nothing, "admin", [] { return std::vector<std::string>{}; }, 200, Tag::same},
      {"a stored write since",
       [&] { S.kv().put("notices", Json::array({Json{{"ts", TODAY + "T09:00:00.000+05:30"}, {"text", "n"}}})); },
       "admin", asking(held), 200, Tag::moved},
      {"the tag before that write", nothing, "admin", asking([&] { return first; }), 200, Tag::same},
      {"a switch read from the environment since", [&] { env.set("EXECUTOR_DEV", "1"); }, "admin", asking(held), 200,
       Tag::moved},
      {"the kill switch since", [&] { core.engine().decider().set_kill_all(true); }, "bob", asking(held), 200,
       Tag::moved},
      {"\"*\" after a write: the new tag", [&] { strategy("s9", TODAY); }, "admin", asking(star), 304, Tag::moved},
      {"no session, the tag held", nothing, "", asking(held), 401, Tag::none},
      {"no session, \"*\"", nothing, "", asking(star), 401, Tag::none},
      {"a cookie of no session",
       nothing, "", [&] { return std::vector<std::string>{"Cookie: xs=not-a-session", "If-None-Match: *"}; }, 401,
       Tag::none},
      {"a disabled user",
       [&] {
         Json users = S.kv().get("ui_users");
         users["bob"]["disabled"] = true;
         S.kv().put("ui_users", users);
       },
       "bob", asking(held), 401, Tag::none},
      {"a signed-out user", [&] { ASSERT_EQ(as("admin", "POST", "/api/logout").status, 200); }, "admin",
       asking(star), 401, Tag::none},
  };
  for (const Case& c : cases) {
    c.before();
    const HttpReply r = app->send(HttpCall{"GET", "/api/state", c.headers(), std::nullopt,
                                           c.who.empty() ? fs::path() : dir.path() / (c.who + ".jar")});
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    const std::string now = header_in(r.headers, "ETag");
    if (c.tag == Tag::none) {
      EXPECT_EQ(now, "") << c.what;
    } else {
      EXPECT_EQ(now != tag, c.tag == Tag::moved) << c.what << ": " << now << " after " << tag;
    }
    if (c.status == 304) {
      EXPECT_EQ(r.body, "") << c.what;
    }
    if (c.status == 200) {
      EXPECT_TRUE(loads(r.body).contains("accounts")) << c.what;
    }
    if (!now.empty()) tag = now;
  }
}

// A state asked again over unchanged tables runs no statement: neither the
// session check nor the answer reads a row, and the other programs' commits
// are looked at once in the loop's turn at most.
TEST_F(Dashboard, AnUnchangedStateRunsNoStatement) {
  add_member();
  // The book sync's rounds read on their own clock, not for a request.
  core.sync().stop();
  // The statements the store's connection runs while it lives.
  struct Traced {
    Store& S;
    int looks = 0;  // at other programs' commits
    std::vector<std::string> others;
    explicit Traced(Store& store) : S(store) {
      std::lock_guard guard(raw_lock(S));
      sqlite3_trace_v2(raw_connection(S), SQLITE_TRACE_STMT, &Traced::note, this);
    }
    ~Traced() {
      std::lock_guard guard(raw_lock(S));
      sqlite3_trace_v2(raw_connection(S), 0, nullptr, nullptr);
    }
    static int note(unsigned, void* self, void* stmt, void*) {
      auto& t = *static_cast<Traced*>(self);
      const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
      if (sql && std::string_view(sql) == "PRAGMA data_version")
        ++t.looks;
      else
        t.others.emplace_back(sql ? sql : "?");
      return 0;
    }
  };
  // The engine's tick runs on its own clock and may fall inside a traced
  // request on a loaded machine: a few tries, of which one must be clean.
  for (const char* who : {"admin", "bob"}) {
    get("/api/state");
    ASSERT_EQ(as(who, "GET", "/api/state").status, 200);
    std::vector<std::string> ran;
    int looks = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
      Traced traced(S);
      EXPECT_EQ(as(who, "GET", "/api/state").status, 200);
      ran = traced.others;
      looks = traced.looks;
      if (ran.empty() && looks <= 1) break;
    }
    EXPECT_EQ(ran, std::vector<std::string>{}) << who;
    EXPECT_LE(looks, 1) << who;
  }
  // Once something changes, the answer reads again.
  alert("a1", TODAY + "T09:00:00.000+05:30");
  Traced traced(S);
  EXPECT_EQ(get("/api/state")["counts"], (Json{{"traded", 1}}));
  EXPECT_FALSE(traced.others.empty());
}

// A transaction rolled back after the answer read what it wrote leaves an
// answer without it, though nothing else was written in between.
TEST_F(Dashboard, StateDropsWhatARolledBackTransactionWrote) {
  get("/api/state");
  EXPECT_THROW(S.transaction([&] {
    strategy("gone", "2025-01-01");
    EXPECT_EQ(get("/api/state")["strategies"].size(), 1u);
    throw std::runtime_error("undone");
  }),
               std::runtime_error);
  EXPECT_EQ(get("/api/state")["strategies"], Json::array());
}

// Each request's session check keeps what it read of the users document and
// the session rows only while neither changed, however they changed.
TEST_F(Dashboard, SessionChecksFollowTheUsersAndSessionsWhereverTheyChange) {
  add_member();
  auto bob = [&] { return as("bob", "GET", "/api/state").status; };
  EXPECT_EQ(bob(), 200);
  Json users = S.kv().get("ui_users");
  users["bob"]["disabled"] = true;
  S.kv().put("ui_users", users);
  EXPECT_EQ(bob(), 401);
  users["bob"].erase("disabled");
  S.kv().put("ui_users", users);
  EXPECT_EQ(bob(), 200);
  // Another connection's commits: the users document, then the sessions.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(S.path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  ASSERT_EQ(sqlite3_exec(db, ("UPDATE kv SET v=json_set(v, '$.bob.disabled', json('true')) WHERE k='ui_users'"),
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(bob(), 401);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE kv SET v=json_remove(v, '$.bob.disabled') WHERE k='ui_users'", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  EXPECT_EQ(bob(), 200);
  ASSERT_EQ(sqlite3_exec(db, "DELETE FROM sessions WHERE user='bob'", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(bob(), 401);
  EXPECT_EQ(get("/api/auth")["user"], "admin");
}

// ---- activity

// A group of the engine's own orders says what became of it, so that its
// label never calls a close done that failed.
TEST_F(Dashboard, AnOrderGroupSaysWhatBecameOfItsOrders) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> orders;  // status, message
    const char* outcome;
    Json text;
  };
  const Case cases[] = {
      {{{"complete", ""}, {"complete", ""}}, "done", nullptr},
      {{{"complete", ""}, {"open", ""}}, "working", nullptr},
      {{{"failed", "NIFTY stopped trading at 15:30, its expiry day"}, {"cancelled", ""}},
       "refused",
       "NIFTY stopped trading at 15:30, its expiry day"},
      {{{"rejected", ""}}, "refused", "rejected"},
      {{{"complete", ""}, {"failed", "No price"}}, "partly", nullptr},
      {{{"cancelled", ""}}, "partly", nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string group = "g" + std::to_string(++n);
    int k = 0;
    for (const auto& [status, message] : c.orders)
      order(group + "-" + std::to_string(++k), TODAY + "T15:3" + std::to_string(n) + ":00.000+05:30",
            {{"alert_id", "money_limit:" + group}, {"group_id", group}, {"status", status}, {"message", message}});
  }
  const Json feed = get("/api/activity");
  ASSERT_EQ(feed.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Json& g = feed[std::size(cases) - 1 - i];  // newest first
    SCOPED_TRACE(dumps(g["orders"]));
    EXPECT_EQ(g["cause"], "money_limit");
    EXPECT_EQ(g["outcome"], cases[i].outcome);
    EXPECT_EQ(g["outcome_text"], cases[i].text);
  }
}

TEST_F(Dashboard, ActivityAttachesOrdersToAlertsGroupsTheRestAndSortsNewestFirst) {
  alert("a1", TODAY + "T09:00:00.000+05:30",
        {{"msg", dumps(Json{{"body", {{"reason", "breakout"},
                                      {"legs", Json::array({Json{{"inst", CE}, {"side", "sell"}, {"qty", 150},
                                                                 {"ref", {{"price", 101.5}}}},
                                                            Json{{"side", "buy"}}, 7})}}}})}});
  alert("broken", TODAY + "T09:00:01.000+05:30", {{"msg", "{not json"}, {"detail", "[also"}});
  alert("nobody", TODAY + "T09:00:02.000+05:30", {{"msg", dumps(Json{{"body", "a text"}})}});
  order("o1", TODAY + "T09:00:00.500+05:30", {{"alert_id", "a1"}, {"message", "{\"ref\": 1}"}});
  order("o2", TODAY + "T09:00:03.000+05:30", {{"alert_id", "gone:1"}, {"group_id", "g"}});
  order("o3", TODAY + "T09:00:04.000+05:30", {{"alert_id", "manual_exit_all:x"}, {"group_id", "g"}});
  order("o4", TODAY + "T09:00:00.000+05:30", {{"alert_id", "a1"}, {"message", "RMS: margin"}, {"inst", "[bad"}});
  S.kv().put("notices", Json::array({Json{{"ts", TODAY + "T09:00:00.000+05:30"}, {"level", "info"}, {"text", "hi"}}}));

  Json feed = get("/api/activity");
  std::vector<std::string> types;
  for (const Json& i : feed) types.push_back(i["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"orders", "alert", "alert", "alert", "notice"}));
  // The group's ts, strategy and cause come from its newest order.
  EXPECT_EQ(feed[0]["cause"], "manual_exit_all");
  EXPECT_EQ(feed[0]["orders"].size(), 2u);
  EXPECT_EQ(feed[0]["orders"][0]["order_ref"], "o3");
  const Json& a1 = feed[3];
  EXPECT_EQ(a1["id"], "a1");
  EXPECT_EQ(a1["why"], "breakout");
  EXPECT_EQ(a1["legs"][0], (Json{{"inst", CE_LABEL}, {"side", "sell"}, {"qty", 150}, {"lot", 75}, {"price", 101.5}}));
  EXPECT_EQ(a1["legs"][1], (Json{{"inst", NO_LABEL}, {"side", "buy"}, {"qty", nullptr}, {"lot", 1}, {"price", nullptr}}));
  ASSERT_EQ(a1["orders"].size(), 2u);
  EXPECT_EQ(a1["orders"][0]["order_ref"], "o1");
  EXPECT_EQ(a1["orders"][0]["message"], "");
  EXPECT_EQ(a1["orders"][0]["inst"], CE_LABEL);
  EXPECT_EQ(a1["orders"][0]["lot"], 75);
  EXPECT_EQ(a1["orders"][1]["message"], "RMS: margin");
  EXPECT_EQ(a1["orders"][1]["inst"], NO_LABEL);
  // Rows that don't decode are shown without the broken parts.
  EXPECT_EQ(feed[2]["id"], "broken");
  EXPECT_EQ(feed[2]["detail"], nullptr);
  EXPECT_EQ(feed[2]["legs"], Json::array());
  EXPECT_EQ(feed[1]["why"], nullptr);
}

TEST_F(Dashboard, ActivityFiltersByAccountAndProblemsBeforeTheCut) {
  alert("mine", TODAY + "T09:00:01.000+05:30");
  alert("refused-for-me", TODAY + "T09:00:02.000+05:30",
        {{"result", "refused"}, {"reason", "risk"},
         {"detail", dumps(Json{{"accounts", Json::array({Json{{"account", "A1"}}})}})}});
  alert("not-added", TODAY + "T09:00:03.000+05:30", {{"result", "refused"}, {"reason", "not_added"}});
  alert("other", TODAY + "T09:00:04.000+05:30");
  order("m1", TODAY + "T09:00:01.500+05:30", {{"alert_id", "mine"}, {"status", "rejected"}});
  order("x1", TODAY + "T09:00:04.500+05:30", {{"alert_id", "other"}, {"account_ref", "B1"}});
  order("u1", TODAY + "T09:00:05.000+05:30", {{"status", "unknown"}});
  S.kv().put("notices", Json::array({Json{{"ts", TODAY + "T09:00:06.000+05:30"}, {"level", "warn"}, {"text", "w"}},
                                Json{{"ts", TODAY + "T09:00:07.000+05:30"}, {"level", "info"}, {"text", "i"}}}));

  auto ids = [&](const std::string& query) {
    std::vector<std::string> out;
    for (const Json& i : get("/api/activity" + query))
      out.push_back(i["type"] == "alert" ? i["id"].get<std::string>()
                                         : i["type"] == "orders" ? "group:" + i["orders"][0]["order_ref"].get<std::string>()
                                                                 : "notice:" + i["text"].get<std::string>());
    return out;
  };
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"", {"notice:i", "notice:w", "group:u1", "other", "not-added", "refused-for-me", "mine"}},
      {"?account=A1", {"group:u1", "refused-for-me", "mine"}},
      {"?problems=1", {"notice:w", "group:u1", "refused-for-me", "mine"}},
      // The alert window holds the two newest alerts only, so m1 shows in a group of its own.
      {"?account=A1&problems=1&limit=2", {"group:u1", "group:m1"}},
      {"?strategy=none", {}},
      {"?limit=0", {}},
      {"?limit=-5", {}},
      {"?limit=3", {"notice:i", "notice:w", "group:u1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.query), c.ids) << c.query;
  for (const char* q : {"?limit=abc", "?problems=x", "?limit=1.5"}) {
    HttpReply r = as("admin", "GET", std::string("/api/activity") + q);
    EXPECT_EQ(r.status, 422) << q;
    EXPECT_TRUE(loads(r.body)["detail"].is_array()) << r.body;
  }
}

TEST_F(Dashboard, ManualTargetsNameTheOrderAndTheChange) {
  order("r1", "2025-01-01T10:00:00.000+05:30", {{"price", "99.05"}, {"broker_order_id", "12345"}});
  order("r2", "2025-01-01T10:00:00.000+05:30", {{"qty", 75}, {"side", "BUY"}, {"price", nullptr}});
  order("r3", "2025-01-01T10:00:00.000+05:30", {{"qty", 10}, {"inst", nullptr}});
  struct Case {
    Json body;
    std::string target;
  };
  const std::string sell2 = "Sell 2 lots " + CE_LABEL;
  const std::vector<Case> cases = {
      {{{"op", "modify"}, {"order_ref", "r1"}, {"price", 101.5}, {"qty", 75}}, sell2 + " \u2192 limit 101.5, qty 75"},
      {{{"op", "modify"}, {"order_ref", "r1"}, {"price", ""}, {"qty", nullptr}}, sell2 + " \u2192 unchanged"},
      {{{"op", "modify"}, {"order_ref", "r1"}, {"price", 0}}, sell2 + " \u2192 limit 0"},
      {{{"op", "cancel"}, {"order_ref", "r1"}}, sell2 + " limit 99.05"},
      {{{"op", "cancel"}, {"order_id", 12345}}, sell2 + " limit 99.05"},
      {{{"op", "cancel"}, {"order_ref", "r2"}}, "Buy 1 lot " + CE_LABEL},
      {{{"op", "cancel"}, {"order_ref", "r3"}}, "Sell 10 lots " + NO_LABEL},
      {{{"op", "cancel"}, {"order_id", "777"}}, "broker order 777"},
      {{{"op", "cancel"}, {"order_ref", "missing"}}, ""},
      {{{"op", "place"}, {"order_ref", "r1"}}, ""},
      {Json::object(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(_manual_target(S, c.body), c.target) << c.body;
  order("r4", "2025-01-01T10:00:00.000+05:30", {{"qty", 0}});
  EXPECT_EQ(_manual_target(S, {{"op", "cancel"}, {"order_ref", "r4"}}), "Sell 0 lots " + CE_LABEL);

  alert("m", TODAY + "T09:00:00.000+05:30",
        {{"kind", "manual"}, {"msg", dumps(Json{{"body", {{"op", "cancel"}, {"order_ref", "r1"}}}})}});
  Json feed = get("/api/activity");
  EXPECT_EQ(feed[0]["op"], "cancel");
  EXPECT_EQ(feed[0]["target"], sell2 + " limit 99.05");
}

// ---- journal lists

TEST_F(Dashboard, JournalListsHoldTheirLimitsAndShowBrokenRowsWithoutTheBrokenPart) {
  for (int i = 0; i < 1005; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "a%04d", i);
    alert(id, TODAY + "T01:" + id);
  }
  alert("z-legs", TODAY + "T99",
        {{"msg", dumps(Json{{"body", {{"reason", "why"},
                                      {"legs", Json::array({Json{{"inst", CE}, {"side", "sell"}, {"qty", 75},
                                                                 {"ref", {{"price", "101"}}}},
                                                            Json{{"ref", 5}}, "odd"})}}}})},
         {"detail", dumps(Json{{"accounts", Json::array()}})}});
  alert("z-broken", TODAY + "T98", {{"msg", "{"}, {"detail", "nope"}});
  alert("z-textbody", TODAY + "T97", {{"msg", dumps(Json{{"body", "x"}})}});
  struct Case {
    std::string path;
    size_t rows;
  };
  const std::vector<Case> cases = {{"/api/alerts", 200},          {"/api/alerts?limit=5000", 1000},
                                   {"/api/alerts?limit=0", 0},    {"/api/alerts?limit=-1", 0},
                                   {"/api/orders", 0},            {"/api/audit?limit=-3", 0},
                                   {"/api/alerts?limit=+3", 3}};
  for (const auto& c : cases) EXPECT_EQ(get(c.path).size(), c.rows) << c.path;
  for (const char* p : {"/api/alerts?limit=abc", "/api/orders?limit=", "/api/audit?limit=1e3"})
    EXPECT_EQ(as("admin", "GET", p).status, 422) << p;

  Json top = get("/api/alerts?limit=3");
  EXPECT_EQ(top[0]["id"], "z-legs");
  EXPECT_EQ(keys_of(top[0]),
            (std::vector<std::string>{"id", "seq", "source", "kind", "strategy", "strategy_name", "received_at", "at",
                                      "expires_at", "replay", "result", "reason", "detail", "legs", "body_reason"}));
  EXPECT_EQ(top[0]["legs"], (Json::array({Json{{"inst", CE_LABEL}, {"side", "sell"}, {"qty", 75}, {"price", "101"}},
                                           Json{{"inst", NO_LABEL}, {"side", nullptr}, {"qty", nullptr}, {"price", nullptr}},
                                           Json{{"inst", NO_LABEL}, {"side", nullptr}, {"qty", nullptr}, {"price", nullptr}}})));
  EXPECT_EQ(top[0]["body_reason"], "why");
  EXPECT_EQ(top[0]["detail"], (Json{{"accounts", Json::array()}}));
  EXPECT_EQ(top[1]["detail"], nullptr);
  EXPECT_EQ(top[1]["legs"], Json::array());
  EXPECT_EQ(top[2]["body_reason"], nullptr);
}

TEST_F(Dashboard, OrdersHideJournalReferenceDataAndPositionsAlwaysHaveALabel) {
  order("o1", "2025-01-02", {{"message", "{\"ref\": {}}"}});
  order("o2", "2025-01-01", {{"message", "RMS: margin exceeds"}});
  order("o3", "2025-01-03", {{"message", nullptr}});
  Json rows = get("/api/orders");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["order_ref"], "o3");
  EXPECT_EQ(rows[0]["message"], nullptr);
  EXPECT_EQ(rows[1]["message"], "");
  EXPECT_EQ(rows[2]["message"], "RMS: margin exceeds");
  EXPECT_FALSE(rows[0].contains("inst"));
  EXPECT_EQ(keys_of(rows[0]).back(), "inst_label");
  EXPECT_EQ(rows[0]["inst_label"], CE_LABEL);

  S.sql().x(
      "INSERT INTO book(strategy, account_ref, inst_key, inst, qty) VALUES"
      "('s2','A1','NFO|BANKNIFTY|FUT||',NULL,0),('s1','B','k',?,75),('s1','A','x','{}',1),('s1','A','y','[1',1)",
      {dumps(CE)});
  Json book = get("/api/positions");
  std::vector<std::string> labels;
  for (const Json& r : book) labels.push_back(r["inst_label"]);
  EXPECT_EQ(labels, (std::vector<std::string>{key_label("x"), key_label("y"), CE_LABEL, key_label("NFO|BANKNIFTY|FUT||")}));
  EXPECT_EQ(book[2]["inst"], dumps(CE));  // stays JSON text

  S.audit("ui", "one", Json{{"a", 1}});
  S.audit("ui", "two");
  Json audit = get("/api/audit?limit=1");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["what"], "two");
}

// A flat leg's last close by a fallback says what priced it: an expiry the
// sweep settled had no settlement price, whatever price it was booked at; a
// close at an earlier day's mark keeps its price and day; a leg closed again
// since, at a price of its own, says nothing.
TEST_F(Dashboard, AClosedLegSaysWhetherItsFallbackCloseWasASettlement) {
  struct Case {
    const char* key;
    const char* ref;       // the mark's
    const char* last_fill;  // the leg's latest fill's order reference
    const char* price;
    const char* day;
    Json closed_by;  // null for none
    Json realized;   // what its realized figure rests on
  };
  const Case cases[] = {
      {"k1", "settle:fallback:2027-01-05", "settle:fallback:2027-01-05", "150", "2027-01-05",
       Json{{"price", "150"}, {"day", "2027-01-05"}, {"text", "no settlement price"}, {"settlement", true}},
       Json{{"value", nullptr}, {"state", "settled_unknown"}}},
      {"k2", "ui:c1", "ui:c1", "26200", "2027-01-01",
       Json{{"price", "26200"},
            {"day", "2027-01-01"},
            {"text", "26,200.00, the last price known, from 1 Jan"},
            {"settlement", false}},
       Json{{"value", "0"}, {"state", "old_mark"}, {"old_marks", 1}, {"old_mark_day", "2027-01-01"}}},
      {"k3", "ui:c2", "ui:c9", "101", "2027-01-01", nullptr, Json{{"value", "0"}, {"state", "known"}}},
  };
  for (const Case& c : cases) {
    S.sql().x("INSERT INTO book(strategy, account_ref, inst_key, inst, qty) VALUES('s1', 'A', ?, '{}', 0)", {c.key});
    S.sql().x("INSERT INTO fills(ts, day, order_ref, strategy, account_ref, inst_key, side, qty, price, realized) "
              "VALUES('2027-01-06T09:20:00.000+05:30', '2027-01-06', ?, 's1', 'A', ?, 'buy', 75, ?, '0')",
              {c.last_fill, c.key, c.price});
    Marks(S).set_fallback_price(
        FallbackPrice{"s1", "A", c.key, c.ref, "2027-01-06T09:20:00.000+05:30", std::string(c.price), c.day});
  }
  std::map<std::string, Json> by_key;
  for (const Json& r : get("/api/positions")) by_key[r["inst_key"]] = r;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const Json& r = by_key.at(c.key);
    if (c.closed_by.is_null())
      EXPECT_FALSE(r.contains("closed_by")) << r.dump();
    else
      EXPECT_EQ(r["closed_by"], c.closed_by);
    EXPECT_EQ(r["realized_figure"], c.realized);
  }
}

// ---- the market's state

// The header's market state at chosen moments: the weekend, a listed
// holiday, the day's timings from the signal service, before the open and
// after the close, each with the next opening.
TEST_F(Dashboard, TheMarketStateSaysWhyItIsClosedAndWhenItOpens) {
  const auto at = [&](const std::string& when) { return get("/api/market?at=" + when); };
  Json m = at("2026-12-19T19:47:00%2B05:30");  // a Saturday evening
  EXPECT_EQ(m["open"], false);
  EXPECT_EQ(m["text"], "Closed: Saturday");
  EXPECT_EQ(m["next_open"], "2026-12-21T09:15:00.000+05:30");
  EXPECT_EQ(m["next_open_text"], "Mon 21 Dec 09:15");

  m = at("2026-12-18T10:00:00%2B05:30");  // a Friday morning, the fixed close of the season
  EXPECT_EQ(m["open"], true);
  EXPECT_EQ(m["text"], "Open until 15:45");
  EXPECT_FALSE(m.contains("next_open"));

  m = at("2026-12-18T08:00:00%2B05:30");
  EXPECT_EQ(m["text"], "Closed: opens at 09:15");
  EXPECT_EQ(m["next_open_text"], "today 09:15");
  m = at("2026-12-18T15:45:00%2B05:30");  // the closing moment is after the market
  EXPECT_EQ(m["text"], "Closed for the day");
  EXPECT_EQ(m["next_open_text"], "Mon 21 Dec 09:15");

  core.settings().update(Json{{"window", {{"holidays", {"2026-12-21"}}}}});
  m = at("2026-12-21T11:00:00%2B05:30");
  EXPECT_EQ(m["text"], "Closed: holiday");
  EXPECT_EQ(m["next_open_text"], "Tue 22 Dec 09:15");

  // The signal service's timings of the day win over the fixed ones.
  core.engine().calendar().set_market(
      Json{{"NFO",
            {{"is_open_today", true}, {"open", "2026-12-22T10:00:00+05:30"}, {"close", "2026-12-22T14:00:00+05:30"}}}});
  EXPECT_EQ(at("2026-12-22T09:30:00%2B05:30")["text"], "Closed: opens at 10:00");
  EXPECT_EQ(at("2026-12-22T13:00:00%2B05:30")["text"], "Open until 14:00");
  core.engine().calendar().set_market(Json{
      {"NFO",
       {{"is_open_today", false}, {"open", "2026-12-22T09:15:00+05:30"}, {"close", "2026-12-22T15:30:00+05:30"}}}});
  EXPECT_EQ(at("2026-12-22T11:00:00%2B05:30")["text"], "Closed: no trading today");

  HttpReply bad = as("admin", "GET", "/api/market?at=tomorrow");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(loads(bad.body)["detail"], "Give the moment as an ISO date and time.");
  EXPECT_EQ(as("", "GET", "/api/market").status, 401);
  EXPECT_EQ(get("/api/market")["at"].get<std::string>().substr(0, 10), TODAY);
}

// ---- quit and machine identity

TEST_F(Dashboard, QuitIsForAdminsOnAWindowsInstallAndLeavesNoAuditRowWhenRefused) {
  add_member();
  HttpReply r = as("bob", "POST", "/api/quit");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(loads(r.body)["detail"], "Only an admin can stop the executor");
  for (const std::optional<std::string>& kind : {std::optional<std::string>(), std::optional<std::string>("docker"),
                                               std::optional<std::string>("Windows-x64")}) {
    ScopedEnv k("EXECUTOR_UPDATE_KIND", kind);
    r = as("admin", "POST", "/api/quit");
    EXPECT_EQ(r.status, 409) << kind.value_or("unset");
    EXPECT_EQ(loads(r.body)["detail"], "Stop a server install from its host (docker stop)");
  }
  EXPECT_TRUE(S.sql().q("SELECT * FROM audit WHERE what='quit'").empty());
  EXPECT_FALSE(core.updater().restart_code);

  ScopedEnv k("EXECUTOR_UPDATE_KIND", "windows-setup");
  r = as("admin", "POST", "/api/quit");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(loads(r.body), (Json{{"result", "stopping"}}));
  EXPECT_EQ(core.updater().restart_code, 0);
  auto rows = S.sql().q("SELECT who, detail FROM audit WHERE what='quit'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["who"], "admin");
  EXPECT_EQ(rows[0]["detail"], "{}");
}

// ---- updates

TEST_F(Dashboard, UpdateRoutesReportForEveryoneAndLeaveChecksAndInstallsToAdmins) {
  add_member();
  HttpReply r = as("bob", "GET", "/api/updates");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(loads(r.body)["kind"], "source");
  EXPECT_EQ(keys_of(loads(r.body)).size(), 16u);
  r = as("bob", "POST", "/api/updates/check");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(loads(r.body)["detail"], "Only an admin can check for updates");
  r = as("bob", "POST", "/api/updates/install");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(loads(r.body)["detail"], "Only an admin can install an update");
  // A check that cannot reach the release server is recorded, not failed:
  // the page's own words name the server, a notice keeps them, and no
  // newest release is claimed.
  core.settings().update(Json{{"updates", {{"url", "http://127.0.0.1:9/rel/manifest.json"}}}});
  r = as("admin", "POST", "/api/updates/check");
  ASSERT_EQ(r.status, 200);
  const std::string unreached =
      "couldn't reach the release server (127.0.0.1:9): check this computer's internet connection, then try again";
  EXPECT_EQ(loads(r.body)["error"], unreached) << r.body;
  EXPECT_TRUE(loads(r.body)["newest"].is_null()) << r.body;
  const Json notices = core.store().kv().get("notices");
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices[0]["text"], "The update check failed: " + unreached + ".");
  struct Case {
    std::optional<Json> body;
    int status;
    std::string detail;
  } cases[] = {
      {Json::array({1}), 400, "The request body must be a JSON object"},
      {Json(true), 400, "The request body must be a JSON object"},
      {Json(false), 409, "this executor runs from source; updates are installed by the launcher (Docker image or exe)"},
      {Json{{"anyway", true}}, 409,
       "this executor runs from source; updates are installed by the launcher (Docker image or exe)"},
  };
  for (const Case& c : cases) {
    r = as("admin", "POST", "/api/updates/install", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(loads(r.body)["detail"], c.detail);
  }
  ScopedEnv k("EXECUTOR_UPDATE_KIND", "windows-setup");
  r = as("admin", "POST", "/api/updates/install");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(loads(r.body)["detail"], "no newer release has been downloaded");
  EXPECT_FALSE(core.updater().restart_code);
}

TEST_F(Dashboard, MachineDetectionAuditsOnlyWhereTheValuesCameFrom) {
  add_member();
  ScopedEnv ip("EXECUTOR_PUBLIC_IP", "203.0.113.7");
  ScopedEnv host("EXECUTOR_PUBLIC_HOST", std::nullopt);
  core.settings().update(Json{{"machine", {{"mac", "AA:BB:CC:DD:EE:01"}}}});
  HttpReply r = as("bob", "POST", "/api/machine/detect");
  ASSERT_EQ(r.status, 200) << r.body;
  Json got = loads(r.body);
  EXPECT_EQ(keys_of(got), (std::vector<std::string>{"in_use", "detected", "public_ip_why"}));
  EXPECT_EQ(got["public_ip_why"].is_null(), !got["in_use"]["public_ip"].get<std::string>().empty());
  EXPECT_EQ(got["in_use"]["mac"], "AA:BB:CC:DD:EE:01");
  EXPECT_EQ(got["in_use"]["mac_source"], "settings");
  auto rows = S.sql().q("SELECT who, detail FROM audit WHERE what='machine_detect'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["who"], "bob");
  Json detail = loads(rows[0]["detail"].get<std::string>());
  EXPECT_EQ(keys_of(detail), (std::vector<std::string>{"mac_source", "public_ip_source"}));
  for (const auto& [k, v] : got["detected"].items())
    if (!k.ends_with("source") && !v.get<std::string>().empty()) {
      EXPECT_EQ(rows[0]["detail"].get<std::string>().find(v.get<std::string>()), std::string::npos) << k;
    }

  Json m = get("/api/machine");
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"in_use", "detected", "settings", "public_ip_why"}));
  EXPECT_EQ(m["detected"], got["detected"]);
  EXPECT_EQ(m["settings"]["mac"], "AA:BB:CC:DD:EE:01");
}

// An empty public address comes with its reason: not looked up yet, the
// lookup switched off, or the echo service gave none.
TEST_F(Dashboard, AnEmptyPublicAddressSaysWhy) {
  ScopedEnv ip("EXECUTOR_PUBLIC_IP", std::nullopt);
  ScopedEnv host("EXECUTOR_PUBLIC_HOST", std::nullopt);
  struct Case {
    std::optional<std::string> echo;
    const char* method;
    const char* path;
    const char* why;
  };
  const Case cases[] = {
      {"", "GET", "/api/machine", "the public IP lookup is off here (EXECUTOR_IP_ECHO_URL is empty)"},
      {"", "POST", "/api/machine/detect", "the public IP lookup is off here (EXECUTOR_IP_ECHO_URL is empty)"},
      {"http://127.0.0.1:9/ip", "GET", "/api/machine", "Not looked up yet: the installer set none and no cloud "
                                                      "metadata service answered; \"Detect again\" asks 127.0.0.1"},
      {"http://127.0.0.1:9/ip", "POST", "/api/machine/detect",
       "Not known: the installer set none and no cloud metadata service answered, and 127.0.0.1 gave no public "
       "address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " echo " + c.echo.value_or("unset"));
    ScopedEnv echo("EXECUTOR_IP_ECHO_URL", c.echo);
    HttpReply r = as("admin", c.method, c.path);
    ASSERT_EQ(r.status, 200) << r.body;
    Json got = loads(r.body);
    EXPECT_EQ(got["in_use"]["public_ip"], "");
    ASSERT_TRUE(got["public_ip_why"].is_string()) << r.body;
    EXPECT_NE(got["public_ip_why"].get<std::string>().find(c.why), std::string::npos) << got["public_ip_why"];
  }
}

// ---- broker list

TEST(Redirectable, ABrokersOwnLoginPageOrItsExtraRedirectMethodCounts) {
  struct Case {
    std::string kind;
    bool redirect_login;
    bool passes;
  };
  for (const Case& c : std::vector<Case>{{"redirect", false, true},
                                         {"totp", true, true},
                                         {"token", false, false},
                                         {"none", false, false}}) {
    brokers::BrokerDriver d;
    d.login_kind = c.kind;
    d.redirect_login = c.redirect_login;
    EXPECT_EQ(_redirectable(d), c.passes) << c.kind;
  }
}

}  // namespace
}  // namespace executor::test
