// The resync routes as the browser reaches them: the web application of a
// real Core on the HTTP server over loopback, driven with curl, with a test
// broker on loopback whose order book can be held back.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <mutex>

#include "executor/api/app.h"
#include "executor/core/json.h"
#include "executor/engine/engine.h"
#include "executor/engine/operations/order_sync_port.h"
#include "executor/net/http_server.h"
#include "executor/net/loop.h"
#include "executor/server/core.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"
#include "executor/store/sql/sql.h"
#include "tests/support/fake_broker.h"
#include "tests/support/scoped_env.h"
#include "tests/support/server_run.h"
#include "tests/support/support.h"
#include "tests/support/test_driver.h"

namespace executor::test {
namespace test_resync_api {

const std::string PW = "correct horse";

class ResyncRoutes : public ::testing::Test {
 protected:
  // Members are built in declaration order, so both variables are set before Core is constructed
  // further down.
  struct Env : ScopedEnv {
    Env() { set("EXECUTOR_METADATA_URL", "").set("EXECUTOR_IP_ECHO_URL", ""); }
  } env;
  // Comes before the broker and Core, which both get its path, and so outlives them on
  // destruction.
  TempDir dir;
  FakeBroker fake{dir.path(), false};
  // Core and the server take this context's executor, so it has to be built before them and
  // destroyed after them.
  boost::asio::io_context io;
  Core core{io.get_executor(), dir.str()};
  net::HttpServer server{io.get_executor(), net::ServerOptions{}};
  std::future<void> serving;
  // While set, the broker holds its order-book answer back.
  std::mutex m;
  std::condition_variable cv;
  // Guarded by m: the broker's handler reads it under the lock, and tests set it under the lock.
  bool hold = false;

  void SetUp() override {
    fake.on("GET", "/orders", [this](const Received&) {
      std::unique_lock lock(m);
      // The predicate covers spurious wakeups. After 20 seconds the answer goes out even if hold
      // is still set, so a test that never releases can't block the broker for good.
      cv.wait_for(lock, std::chrono::seconds(20), [this] { return !hold; });
      return Reply::json({{"data", Json::array()}});
    });
    install_test_driver("testbroker", "Test broker", fake.origin());
    add("L", logged_in());
    create_app(core, server);
    core.bind_host = "127.0.0.1";
    server.listen();
    // This only queues the server's coroutine. It advances while something runs io, as send, ended
    // and TearDown do.
    serving = boost::asio::co_spawn(io, server.serve(), boost::asio::use_future);
    // Signs the admin in through the same cookie jar that later as_admin calls use, so it has to
    // be the first of them.
    ASSERT_EQ(as_admin("POST", "/api/setup", Json{{"password", PW}}).status, 200);
  }
  void TearDown() override {
    // Let go first, or a broker answer still held could delay the shutdown until its wait times
    // out.
    release();
    server.stop();
    // A context that has stopped or run out of work returns from run_one at once with 0 until it
    // is restarted.
    io.restart();
    // Waiting on the future directly would block the thread that has to run io for serve to
    // finish, so the loop turns io one handler at a time and polls with a zero wait.
    while (serving.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      if (io.run_one() == 0) io.restart();
    // Rethrows whatever ended serve with an exception.
    serving.get();
  }

  void add(const std::string& ref, const Json& extra = Json::object()) {
    Json row = {{"account_ref", ref}, {"broker", "testbroker"}, {"label", ref}, {"enabled", 1}, {"mode", "live"},
                {"creds", core.vault().seal(Json::object())}, {"risk", "{}"}, {"draft", 0}, {"kill", 0},
                {"created_at", iso()}};
    // Written last, so extra replaces the defaults: {"enabled", 0} turns the 1 above into 0.
    // Without session columns the row is an account that isn't logged in.
    for (const auto& [k, v] : extra.items()) row[k] = v;
    core.store().sql().upsert("accounts", row, "account_ref");
  }
  // The columns of an account logged in today.
  Json logged_in() {
    return Json{{"session", core.vault().seal(Json{{"access_token", "t1"}})}, {"session_day", iso().substr(0, 10)}};
  }
  void release() {
    {
      // Changing hold under the lock means a handler between its check and its sleep can't miss
      // the wakeup.
      std::lock_guard lock(m);
      hold = false;
    }
    cv.notify_all();
  }
  HttpReply send(HttpCall c) {
    const int port = server.port();
    // The curl call blocks, so it runs on another thread while this one runs io, which has to
    // serve that very request.
    return run(io, net::Blocking::shared().run([port, c] { return request(port, c); }));
  }
  HttpReply as_admin(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt) {
    return send(
        HttpCall{method, path, {}, body ? std::optional(body->dump()) : std::nullopt, dir.path() / "admin.jar"});
  }
  Json state() { return loads(as_admin("GET", "/api/resync").body); }
  // Lets the loop run until the resync under way has ended.
  Json ended() {
    Json s = state();
    // At most 200 pauses of 0.02 s, about 4 s plus the requests. The last state is returned even
    // if a resync is still running, so callers check that themselves.
    for (int i = 0; i < 200 && !s["running"].is_null(); ++i) {
      run(io, net::sleep_for(0.02));
      s = state();
    }
    return s;
  }
};

Json body_of(const HttpReply& r) { return loads(r.body); }

TEST_F(ResyncRoutes, NeedASignIn) {
  for (const char* method : {"POST", "GET"}) {
    // No cookie jar is given, so the request carries no session.
    HttpReply r = send(HttpCall{method, "/api/resync", {}, std::string("{}")});
    EXPECT_EQ(r.status, 401) << method;
    EXPECT_EQ(body_of(r), (Json{{"error", "login required"}}));
  }
}

TEST_F(ResyncRoutes, StartShowRunningThenTheSummary) {
  EXPECT_EQ(state(), (Json{{"running", nullptr}, {"last", nullptr}}));
  {
    std::lock_guard lock(m);
    // Set before the POST, so the resync can't finish before its running state is read.
    hold = true;
  }
  HttpReply r = as_admin("POST", "/api/resync", Json{{"account_ref", "L"}, {"hard", "yes"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json started = body_of(r);
  EXPECT_EQ(started["result"], "started");
  EXPECT_EQ(started["accounts"], Json{"L"});
  const std::string rid = started["resync_id"];
  // The prefix takes 3 of the 29 characters, which leaves 26.
  EXPECT_EQ(rid.size(), 29u);
  EXPECT_TRUE(rid.starts_with("ui_"));
  EXPECT_EQ(state()["running"], rid);

  release();
  const Json s = ended();
  EXPECT_TRUE(s["running"].is_null());
  EXPECT_EQ(s["last"]["id"], rid);
  EXPECT_EQ(s["last"]["by"], "ui:admin");
  EXPECT_EQ(s["last"]["accounts"]["L"]["ok"], true);
  EXPECT_EQ(s["last"]["accounts"]["L"]["session"], "valid") << "a hard resync keeps a session the broker still takes";
  const auto row = core.store().sql().one("SELECT detail FROM traffic WHERE kind='resync' AND status='started'");
  ASSERT_TRUE(row);
  // The request sent the text "yes"; the row holds a real boolean.
  EXPECT_EQ(loads((*row)["detail"].get<std::string>())["hard"], true);
}

TEST_F(ResyncRoutes, RefusalsStartNothing) {
  // OFF and DRAFT have no session either, yet expect 404 rather than the 409 of OUT: whether an
  // account may be used is decided before its login.
  add("OFF", {{"enabled", 0}});
  add("DRAFT", {{"draft", 1}});
  add("OUT", {{"label", "Out account"}});
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"unknown", R"({"account_ref": "GHOST"})", 404, "No such account"},
      {"switched off", R"({"account_ref": "OFF"})", 404, "No such account"},
      {"draft", R"({"account_ref": "DRAFT"})", 404, "No such account"},
      {"not an object", "[1]", 400, "The request body must be a JSON object"},
      {"not JSON", "{", 400, "The request body must be a JSON object"},
      {"ref not text", R"({"account_ref": 7})", 400, "Send the account reference as text"},
      {"logged out", R"({"account_ref": "OUT"})", 409,
       "Out account isn't logged in, so its orders can't be read: log in to it on the Accounts page, then resync."},
  };
  for (const auto& c : cases) {
    // Sent raw because as_admin takes parsed JSON and couldn't carry a body such as "{".
    HttpReply r = send(HttpCall{"POST", "/api/resync", {}, c.body, dir.path() / "admin.jar"});
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(body_of(r), (Json{{"detail", c.detail}})) << c.name;
  }
  EXPECT_TRUE(core.store().sql().q("SELECT * FROM traffic WHERE kind='resync'").empty());

  OrderSyncPort* sync = core.engine().operations().order_sync();
  // With no order sync port the route answers as it does during startup. The port is put back
  // below because the last request needs it.
  core.engine().operations().order_sync(nullptr);
  HttpReply starting = as_admin("POST", "/api/resync", Json::object());
  EXPECT_EQ(starting.status, 409);
  EXPECT_EQ(body_of(starting), (Json{{"detail", "The executor is starting; try again in a moment"}}));
  core.engine().operations().order_sync(sync);

  EXPECT_EQ(as_admin("POST", "/api/resync", std::nullopt).status, 200) << "no cooldown was set by the refusals";
}

TEST_F(ResyncRoutes, ASecondResyncWaitsForTheCooldown) {
  HttpReply first = as_admin("POST", "/api/resync", Json::object());
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(body_of(first)["accounts"].size(), 2u) << "the paper account and L";
  // The cooldown holds for all accounts, a single one and an empty reference alike.
  for (const Json& body : {Json::object(), Json{{"account_ref", "L"}}, Json{{"account_ref", ""}}}) {
    HttpReply again = as_admin("POST", "/api/resync", body);
    EXPECT_EQ(again.status, 409);
    const std::string detail = body_of(again)["detail"];
    int wait = 0;
    ASSERT_EQ(std::sscanf(detail.c_str(), "A resync ran less than a minute ago; try again in %d s", &wait), 1) << detail;
    // Counted down from a minute: a retry 2 s after the first would read 58. The lower bound
    // leaves about 5 s for slow requests.
    EXPECT_GE(wait, 55);
    EXPECT_LE(wait, 60);
  }
  // Lets the first resync finish before TearDown stops the server.
  ended();
}

}  // namespace
}  // namespace executor::test
