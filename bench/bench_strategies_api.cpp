// The money and journal routes over loopback on a real Core: GET
// /api/traffic (a 300-row page with its facets) over a journal of 100,000
// rows (< 20 ms), and POST /api/funds/refresh over 20 live accounts whose
// broker answers each read after 200 ms (< 300 ms: the reads overlap).
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "executor/api/app.h"
#include "executor/net/http_client.h"
#include "executor/net/http_server.h"
#include "executor/server/core.h"
#include "executor/server/sessions/sessions.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"
#include "executor/store/sql/sql.h"
#include "tests/support/app_serving.h"
#include "tests/support/node_peer.h"
#include "tests/support/scoped_env.h"
#include "tests/support/support.h"
#include "tests/support/test_driver.h"

namespace {

using namespace executor;

// A whole server and its client in one object. Members are built in order and destroyed in
// reverse: the two environment settings are in place before Core is constructed, and io outlives
// everything that runs on it.
struct App {
  test::ScopedEnv env{"EXECUTOR_METADATA_URL", ""};
  test::ScopedEnv echo{"EXECUTOR_IP_ECHO_URL", ""};
  test::TempDir dir;
  boost::asio::io_context io;
  Core core{io.get_executor(), dir.str()};
  net::HttpServer server{io.get_executor(), net::ServerOptions{}};
  net::HttpClient client{io.get_executor()};
  std::optional<test::AppServing> serving;
  std::string cookie;

  // Routes, the admin user and a session for that user are all set up before serving starts, so
  // the first call can already be authenticated by its cookie.
  App() {
    create_app(core, server);
    core.bind_host = "127.0.0.1";
    core.store().kv().put("ui_users", Json{{"admin", {{"role", "admin"}, {"created", iso()}}}});
    cookie = "xs=" + core.sessions().new_("admin");
    // SQLite then doesn't wait for the disk on a commit, so the figures are mostly the routes' own
    // work.
    core.store().sql().x("PRAGMA synchronous=OFF");
    serving.emplace(io, server);
  }
  // Client and server share one io_context, so running it until the reply comes drives both ends
  // on this thread. The port is read per call, as it belongs to the running server.
  net::HttpReply call(const std::string& method, const std::string& path) {
    Request req{.method = method, .url = "http://127.0.0.1:" + std::to_string(server.port()) + path};
    req.headers.emplace_back("Cookie", cookie);
    if (method == "POST") req.json = Json::object();
    return test::run(io, client.request(std::move(req)));
  }
};

void BM_TrafficPageOver100kRows(benchmark::State& state) {
  App app;
  const char* channels[] = {"ws", "webhook", "broker", "rest", "ui"};
  app.core.store().transaction([&] {
    for (int i = 0; i < 100000; ++i) {
      // The remainders mix the values a page's facets count. Row 35, for example, is channel ws,
      // direction in, platform8, strategy s35, and an error because 35 % 7 is 0.
      TrafficFields f;
      f.strategy = "s" + std::to_string(i % 40);
      f.status = i % 7 ? "ok" : "error";
      f.detail = Json{{"n", i}};
      app.core.store().traffic(channels[i % 5], i % 2 ? "in" : "out", "platform" + std::to_string(i % 9), f);
    }
  });
  for (auto _ : state) {
    net::HttpReply r = app.call("GET", "/api/traffic");
    if (r.status != 200) state.SkipWithError("traffic failed");
  }
}
BENCHMARK(BM_TrafficPageOver100kRows)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Read one after another, twenty accounts at 200 ms each would take at least 4,000 ms, so a figure
// near 200 ms shows that the reads overlap.
void BM_FundsRefreshOf20SlowAccounts(benchmark::State& state) {
  test::NodePeer broker("slow_broker.js", {"200"});
  // The name given here must match the broker column of the account rows below.
  test::install_test_driver("slowbroker", "Slow broker", "http://127.0.0.1:" + std::to_string(broker.port()));
  App app;
  // The first ten characters of the timestamp are its date: 2026-01-05T09:15:00.000+05:30 gives
  // 2026-01-05. Stored as session_day beside a token stamped now, it makes the session today's.
  const std::string today = iso().substr(0, 10);
  for (int i = 0; i < 20; ++i) {
    app.core.store().sql().upsert("accounts",
                                 Json{{"account_ref", "L" + std::to_string(i)},
                                      {"broker", "slowbroker"},
                                      {"label", "L"},
                                      {"client_code", ""},
                                      {"multiplier", 1.0},
                                      {"enabled", 1},
                                      {"mode", "live"},
                                      {"creds", app.core.vault().seal(Json::object())},
                                      {"session", app.core.vault().seal(Json{{"access_token", "t"}, {"_at", iso()}})},
                                      {"session_day", today},
                                      {"kill", 0},
                                      {"risk", "{}"},
                                      {"draft", 0},
                                      {"created_at", iso()}},
                                 "account_ref");
  }
  for (auto _ : state) {
    net::HttpReply r = app.call("POST", "/api/funds/refresh");
    // Status 200 alone is not enough: the word error anywhere in the body also fails the run, so a
    // failure reported there isn't timed as a quick refresh.
    if (r.status != 200 || r.body.find("error") != std::string::npos) state.SkipWithError(r.body.c_str());
  }
}
// Waiting for the broker uses hardly any CPU, so only wall-clock time shows it.
BENCHMARK(BM_FundsRefreshOf20SlowAccounts)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
