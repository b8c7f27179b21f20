// Exits made by the test-alert route, through the real engine on the paper
// account: each stays valid until its contract's close that day, so an exit
// in the last quarter hour before a 15:45 close trades; after the close the
// accounts' windows judge it.
#include <gtest/gtest.h>

#include <atomic>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "executor/api/app.h"
#include "executor/core/json.h"
#include "executor/core/models.h"
#include "executor/core/util.h"
#include "executor/engine/engine.h"
#include "executor/net/http_server.h"
#include "executor/server/core.h"
#include "executor/sources/test_alerts.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"
#include "executor/store/sql/sql.h"
#include "tests/support/app_serving.h"
#include "tests/support/scoped_env.h"
#include "tests/support/server_run.h"
#include "tests/support/support.h"

namespace executor::test {
namespace test_exit_window {

const std::string PW = "correct horse";
const Json NIFTY_JAN = {
    {"exch", "NFO"}, {"symbol", "NIFTY"}, {"type", "FUT"}, {"expiry", "2027-01-28"}, {"lot_size", 75}};

class ExitWindow : public ::testing::Test {
 protected:
  struct Env : ScopedEnv {
    Env() { set("EXECUTOR_METADATA_URL", "").set("EXECUTOR_IP_ECHO_URL", "").set("EXECUTOR_FEATURES", std::nullopt); }
  } env;
  TempDir dir;
  boost::asio::io_context io;
  Core core{io.get_executor(), dir.str()};
  net::HttpServer server{io.get_executor(), net::ServerOptions{}};
  std::optional<AppServing> app;
  std::atomic<double> now_s{0};

  void SetUp() override {
    core.clock() = Clock([this] { return now_s.load(); });
    at(2026, 12, 28, 10, 0);
    create_app(core, server);
    core.bind_host = "127.0.0.1";
    app.emplace(io, server);
    ASSERT_EQ(as_admin("POST", "/api/setup", Json{{"password", PW}}).status, 200);
  }
  void TearDown() override { app.reset(); }

  // India time on the machine's clock.
  void at(int y, int mo, int d, int h, int mi) { now_s = DateTime::from_local(y, mo, d, h, mi, 0).timestamp(); }
  HttpReply as_admin(const std::string& method, const std::string& path,
                     const std::optional<Json>& body = std::nullopt) {
    return app->send(
        HttpCall{method, path, {}, body ? std::optional(body->dump()) : std::nullopt, dir.path() / "admin.jar"});
  }
  // The test alert's answer, with the stored alert's expiry added.
  Json test_alert(const Json& body) {
    HttpReply r = as_admin("POST", "/api/test-alert", body);
    EXPECT_EQ(r.status, 200) << r.body;
    Json ack = loads(r.body);
    auto row = core.store().sql().one("SELECT expires_at, result FROM alerts WHERE id=?", {ack.value("id", "")});
    ack["expires_at"] = row ? (*row)["expires_at"] : Json();
    ack["stored_result"] = row ? (*row)["result"] : Json();
    return ack;
  }
  // The paper position of the test strategy in `inst_key`, once it holds
  // `want`; what it holds after 20 s otherwise.
  std::int64_t held(const std::string& inst_key, std::int64_t want) {
    std::int64_t qty = 0;
    for (int i = 0; i < 200; ++i) {
      auto row = core.store().sql().one("SELECT COALESCE(SUM(qty), 0) AS q FROM book WHERE inst_key=?", {inst_key});
      qty = row ? (*row)["q"].get<std::int64_t>() : 0;
      if (qty == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return qty;
  }
};

TEST_F(ExitWindow, AnExitAt1540BeforeA1545CloseTrades) {
  const std::string key = Instrument::from_dict(NIFTY_JAN).key();
  at(2026, 12, 28, 15, 39);
  const Json entry = test_alert(Json{{"inst", NIFTY_JAN}, {"target_lots", 1}});
  ASSERT_EQ(entry["result"], "traded") << entry.dump();
  ASSERT_EQ(held(key, 75), 75);

  at(2026, 12, 28, 15, 40);
  const Json exit = test_alert(Json{{"kind", "exit"}, {"inst", NIFTY_JAN}, {"side", "sell"}});
  EXPECT_EQ(exit["result"], "traded") << exit.dump();
  EXPECT_EQ(exit["expires_at"], "2026-12-28T15:45:00.000+05:30");
  EXPECT_EQ(held(key, 0), 0);
  EXPECT_EQ(core.store().sql().one("SELECT result FROM alerts WHERE id=?", {exit["id"]})->at("result"), "traded");
}

TEST_F(ExitWindow, AnExitExpiresAtItsContractsCloseOfThatDay) {
  const Json stock = {
      {"exch", "NFO"}, {"symbol", "RELIANCE"}, {"type", "FUT"}, {"expiry", "2026-12-29"}, {"lot_size", 500}};
  const Json index_expiring = {
      {"exch", "NFO"}, {"symbol", "NIFTY"}, {"type", "FUT"}, {"expiry", "2026-12-29"}, {"lot_size", 75}};
  struct Case {
    const char* what;
    int y, mo, d, h, mi;
    Json inst;
    Json timings;  // the signal service's for that day, or null
    std::string expires;
  };
  const Case cases[] = {
      {"a day before the later close", 2026, 12, 4, 15, 0, NIFTY_JAN, nullptr, "2026-12-04T15:30:00.000+05:30"},
      {"the first day of the later close", 2026, 12, 7, 15, 0, NIFTY_JAN, nullptr, "2026-12-07T15:45:00.000+05:30"},
      {"an index contract on its expiry day", 2026, 12, 29, 15, 0, index_expiring, nullptr,
       "2026-12-29T15:30:00.000+05:30"},
      {"a stock contract on its expiry day", 2026, 12, 29, 15, 0, stock, nullptr, "2026-12-29T15:45:00.000+05:30"},
      {"the signal service's own close", 2026, 12, 30, 15, 0, NIFTY_JAN,
       Json{{"NFO", {{"open", "2026-12-30T09:15:00+05:30"}, {"close", "2026-12-30T15:40:00+05:30"}}}},
       "2026-12-30T15:40:00.000+05:30"},
      {"after the close, as long as an entry", 2026, 12, 31, 15, 50, NIFTY_JAN, nullptr,
       "2026-12-31T15:50:45.000+05:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    at(c.y, c.mo, c.d, c.h, c.mi);
    if (!c.timings.is_null()) core.engine().calendar().set_market(c.timings);
    const Json ack = test_alert(Json{{"kind", "exit"}, {"inst", c.inst}, {"lots", 0}});
    EXPECT_EQ(ack["expires_at"], c.expires) << ack.dump();
  }
}

// After the close an exit lives as long as an entry, and each account's
// window judges both: the paper account, which takes alerts at any hour,
// trades the exit that follows its entry and ends flat; an account held to
// the market's hours refuses both as outside its window, not as expired.
TEST_F(ExitWindow, AfterTheCloseTheAccountsWindowJudgesTheExitAsItDoesTheEntry) {
  const std::string key = Instrument::from_dict(NIFTY_JAN).key();
  at(2026, 12, 28, 21, 13);
  const Json entry = test_alert(Json{{"inst", NIFTY_JAN}, {"target_lots", 1}});
  ASSERT_EQ(entry["result"], "traded") << entry.dump();
  ASSERT_EQ(held(key, 75), 75);
  now_s = now_s + 1;
  const Json exit = test_alert(Json{{"kind", "exit"}, {"inst", NIFTY_JAN}, {"side", "sell"}});
  EXPECT_EQ(exit["result"], "traded") << exit.dump();
  EXPECT_EQ(exit["expires_at"], "2026-12-28T21:13:46.000+05:30");
  EXPECT_EQ(held(key, 0), 0);

  now_s = now_s + 60;
  ASSERT_EQ(test_alert(Json{{"inst", NIFTY_JAN}, {"target_lots", 1}})["result"], "traded");
  ASSERT_EQ(held(key, 75), 75);
  ASSERT_EQ(as_admin("POST", "/api/settings", Json{{"window", {{"paper_any_time", false}}}}).status, 200);
  now_s = now_s + 60;
  for (const Json& body : {Json{{"kind", "exit"}, {"inst", NIFTY_JAN}, {"side", "sell"}},
                           Json{{"inst", NIFTY_JAN}, {"target_lots", 2}}}) {
    const Json ack = test_alert(body);
    EXPECT_EQ(ack["result"], "refused") << ack.dump();
    EXPECT_EQ(ack["reason"], "outside_window") << ack.dump();
    EXPECT_EQ(ack["stored_result"], "refused");
  }
  EXPECT_EQ(held(key, 75), 75);
}

// A test alert refused on live accounts that are not logged in: the form's
// answer names each account by its label, beside the refs and the reason
// word the decision gave; the journal's record, from which every signal
// service is answered, keeps the refs alone.
TEST_F(ExitWindow, ATestAlertRefusedOnAccountsNotLoggedInNamesEachByItsLabel) {
  const std::pair<const char*, const char*> live[] = {{"L1", "My HDFC"}, {"L2", "My Zerodha"}};
  Json mapping = Json::array();
  for (const auto& [ref, label] : live) {
    core.store().sql().upsert("accounts",
                              Json{{"account_ref", ref}, {"broker", "zerodha"}, {"label", label}, {"client_code", ""},
                                   {"multiplier", 1.0}, {"enabled", 1}, {"mode", "live"},
                                   {"creds", core.vault().seal(Json::object())}, {"kill", 0}, {"risk", "{}"},
                                   {"draft", 0}, {"created_at", iso()}},
                              "account_ref");
    mapping.push_back(Json{{"account_ref", ref}});
  }
  core.store().sql().upsert("strategies",
                            Json{{"id", "test:demo"}, {"name", "demo (test)"}, {"source", "test"}, {"code", "TDEMO"},
                                 {"enabled", 1}, {"settings", dumps(Json{{"accounts", mapping}})}, {"kill", 0},
                                 {"created_at", iso()}, {"added", 1}},
                            "id");
  const Json ack = test_alert(Json{{"inst", NIFTY_JAN}, {"target_lots", 1}});
  EXPECT_EQ(ack["result"], "refused") << ack.dump();
  EXPECT_EQ(ack["reason"], "not_logged_in");
  Json want = Json::array();
  for (const auto& [ref, label] : live)
    want.push_back(Json{{"account", ref}, {"result", "refused"}, {"reason", "not_logged_in"}, {"label", label}});
  EXPECT_EQ(ack["accounts"], want);
  const auto stored = core.store().sql().one("SELECT reason, detail FROM alerts WHERE id=?", {ack["id"]});
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["reason"], "not_logged_in");
  const Json detail = loads((*stored)["detail"].get<std::string>());
  ASSERT_EQ(detail["accounts"].size(), 2u) << detail.dump();
  for (const Json& a : detail["accounts"]) {
    EXPECT_EQ(a["reason"], "not_logged_in");
    EXPECT_FALSE(a.contains("label")) << a.dump();
  }
}

// What a test alert or a TradingView alert is answered when none of its
// orders can leave the executor: the alert's own outcome, never "traded".
TEST_F(ExitWindow, AlertsWhoseOrdersCannotGoOutAreAnsweredRejectedWithTheReason) {
  ScopedEnv on("EXECUTOR_FEATURES", "tradingview");
  ASSERT_EQ(as_admin("POST", "/api/sources/tradingview", Json{{"enabled", true}}).status, 200);
  const std::string secret = "a secret of twenty chars";
  auto with = [](Json inst, const Json& changes) {
    for (const auto& [k, v] : changes.items()) inst[k] = v;
    return inst;
  };
  struct Case {
    const char* what;
    Json inst;
    std::string price;
    std::string text;  // the refusal's words, as the answer carries them
  };
  const Case cases[] = {
      {"an unknown symbol", with(NIFTY_JAN, {{"symbol", "FOOBARXYZ"}}), "100",
       "FOOBARXYZ is not an index or stock with derivatives on NSE, so FOOBARXYZ 2027-01-28 FUT cannot be traded, "
       "not even on paper"},
      {"an expired contract", with(NIFTY_JAN, {{"expiry", "2026-12-24"}}), "100", "contract expired on 2026-12-24"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Json test = test_alert(Json{{"inst", c.inst}, {"price", c.price}, {"target_lots", 1}});
    EXPECT_EQ(test["result"], "rejected") << test.dump();
    EXPECT_EQ(test["reason"], "not_sent");
    EXPECT_EQ(test["text"], c.text);
    EXPECT_EQ(test["stored_result"], "rejected");
    EXPECT_EQ(test["accounts"].at(0)["result"], "rejected") << test.dump();
    EXPECT_EQ(test["orders"].at(0)["status"], "failed");
    auto traffic = core.store().sql().one("SELECT status FROM traffic WHERE alert_id=?", {test["id"]});
    ASSERT_TRUE(traffic);
    EXPECT_EQ((*traffic)["status"], "rejected");

    const std::string ticker = "T" + std::to_string(++n);
    ASSERT_EQ(as_admin("POST", "/api/sources/tv",
                       Json{{"id", "tv_" + ticker}, {"secret", secret}, {"tickers", {{ticker, {{"inst", c.inst}}}}}})
                  .status,
              200);
    const Json message{{"secret", secret},      {"ticker", ticker}, {"action", "buy"}, {"contracts", "1"},
                       {"position", "long"},    {"position_size", "1"}, {"price", c.price}};
    HttpReply hook = app->send(HttpCall{"POST", "/hook/tv/tv_" + ticker, {}, message.dump()});
    EXPECT_EQ(hook.status, 200) << hook.body;
    // The webhook's row and answer name the alert, as the test alert's do.
    auto row = core.store().sql().one(
        "SELECT alert_id FROM traffic WHERE platform='tradingview' AND source=? ORDER BY id DESC", {"tv_" + ticker});
    ASSERT_TRUE(row);
    const Json id = (*row)["alert_id"];
    EXPECT_EQ(core.store().sql().one("SELECT result FROM alerts WHERE id=?", {id}).value_or(Json())["result"], "rejected");
    EXPECT_EQ(loads(hook.body),
              (Json{{"ok", true}, {"id", id}, {"result", "rejected"}, {"reason", "not_sent"}, {"text", c.text}}));
  }
  // A price no order can carry is refused at the door, before any decision.
  HttpReply door = as_admin("POST", "/api/test-alert", Json{{"inst", NIFTY_JAN}, {"price", "1e30"}, {"target_lots", 1}});
  EXPECT_EQ(door.status, 400);
  EXPECT_EQ(loads(door.body)["detail"], "Enter a price from 0.01 to 100000000.");
  // Nothing became a position.
  EXPECT_TRUE(core.store().sql().q("SELECT 1 FROM book WHERE qty != 0").empty());
  // One notice per alert and account: the entry's rejection, with no ids.
  Json notices = Json::array();
  for (const Json& notice : core.store().kv().get("notices"))
    if (notice["level"] != "info") notices.push_back(notice);  // "New strategy ..." is another cause
  ASSERT_EQ(notices.size(), 2 * std::size(cases)) << notices.dump();
  for (const Json& notice : notices) {
    EXPECT_NE(notice["text"].get<std::string>().find(": Entry rejected on Paper 1: "), std::string::npos)
        << notice.dump();
    EXPECT_EQ(notice["text"].get<std::string>().find("(alert "), std::string::npos) << notice.dump();
  }
}

// The executor is killed after a decision's commit and before its orders
// are sent: at the restart the orders never reached the paper exchange, and
// the alert ends as a refused placement would.
TEST(AlertKilledBeforePlacement, EndsRejectedNotSentAfterTheRestart) {
  ScopedEnv env;
  env.set("EXECUTOR_METADATA_URL", "").set("EXECUTOR_IP_ECHO_URL", "");
  TempDir dir;
  const double now = DateTime::from_local(2026, 12, 28, 10, 0, 0).timestamp();
  TestAlert a;
  a.inst = NIFTY_JAN;
  a.target_lots = 1;
  const Json alert = test_alert(a, DateTime::from_local(2026, 12, 28, 10, 0, 0), TimeOfDay::hms(15, 30));
  const std::string id = alert["id"];
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      boost::asio::io_context io;
      Core core{io.get_executor(), dir.str()};
      core.clock() = Clock([now] { return now; });
      bool traded = false;
      // The loop stops once the decision has its answer; the commit follows
      // in the same turn, the placements would in a later one.
      auto decide = core.engine().on_message(alert, nullptr, "test", false, true, [&](const Json& ack) {
        traded = ack["result"] == "traded";
        io.stop();
      });
      boost::asio::co_spawn(io, std::move(decide), boost::asio::detached);
      io.run();
      ::_exit(traded ? 0 : 2);  // killed: nothing is closed or stopped
    } catch (...) {
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  boost::asio::io_context io;
  Core core{io.get_executor(), dir.str()};
  auto outcome = [&] { return core.store().sql().one("SELECT result, reason FROM alerts WHERE id=?", {id}).value(); };
  for (int i = 0; i < 100 && outcome()["result"] != "rejected"; ++i) io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(outcome(), (Json{{"result", "rejected"}, {"reason", "not_sent"}}));
  const auto orders = core.store().sql().q("SELECT status, message FROM orders WHERE alert_id=?", {id});
  ASSERT_FALSE(orders.empty());
  for (const Row& o : orders)
    EXPECT_EQ(o, (Row{{"status", "failed"}, {"message", "never sent (the executor stopped before sending it)"}}));
  std::vector<std::string> texts;
  for (const Json& n : core.store().kv().get("notices"))
    if (n["level"] != "info") texts.push_back(n["text"]);  // not "New strategy ..."
  EXPECT_EQ(texts, std::vector<std::string>{"demo (test): Entry rejected on Paper 1: never sent (the executor "
                                            "stopped before sending it). Nothing was bought or sold there, so the "
                                            "strategy is flat on Paper 1."});
}

}  // namespace test_exit_window
}  // namespace executor::test
