// The signal-service link's costs on the loop: the status and the hello for
// ten users over 200,000 stored alerts (each under 2 ms), alerts through
// the frame dispatch with a recording engine (2,000 a second or more), and a
// REST replay of 5,000 alerts in pages of 500 from the stand-in service
// (under 3 s). The database lives on tmpfs (/dev/shm) when there is one.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "executor/net/http_client.h"
#include "executor/store/sql/sql.h"
#include "tests/sources/link_env.h"
#include "tests/support/node_peer.h"
#include "tests/support/signal_source_peer.h"
#include "tests/support/support.h"

namespace {

using executor::Json;
using executor::test::LinkEnv;
using executor::test::SignalSourceTestPeer;

constexpr int USERS = 10;
constexpr int ALERTS = 200000;

std::unique_ptr<LinkEnv> make_env() {
  if (std::filesystem::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
  auto env = std::make_unique<LinkEnv>();
  Json keys = Json::array();
  for (int u = 0; u < USERS; ++u) {
    std::string n = std::to_string(u);
    keys.push_back({{"key", "k" + n}, {"client", "U" + n}});
    env->set_secret("k" + n, "secret-" + n);
  }
  env->configure("svc.example", keys);
  return env;
}

// 200,000 alerts spread over the ten users, nine in ten of them decided.
void fill_alerts(LinkEnv& env) {
  env.env.store.transaction([&] {
    for (int i = 0; i < ALERTS; ++i) {
      env.env.store.sql().x("INSERT INTO alerts(id, seq, source, client, result) VALUES(?,?,?,?,?)",
                            {"a" + std::to_string(i), i / USERS + 1, "zentrovia", "U" + std::to_string(i % USERS),
                             i % 10 == 9 ? Json() : Json("accepted")});
    }
  });
}

void BM_StatusTenUsers(benchmark::State& state) {
  auto env = make_env();
  fill_alerts(*env);
  for (auto _ : state) benchmark::DoNotOptimize(env->link.status());
}
BENCHMARK(BM_StatusTenUsers)->Unit(benchmark::kMillisecond);

void BM_HelloTenUsers(benchmark::State& state) {
  auto env = make_env();
  fill_alerts(*env);
  Json c = env->link.cfg();
  SignalSourceTestPeer link(env->link);
  for (auto _ : state) benchmark::DoNotOptimize(link.hello(c));
}
BENCHMARK(BM_HelloTenUsers)->Unit(benchmark::kMillisecond);

// Alerts of one accepted user, each decided, acknowledged (kept: no socket)
// and journalled before the next.
void BM_AlertFrames(benchmark::State& state) {
  auto env = make_env();
  SignalSourceTestPeer link(env->link);
  env->run(link.frame(Json{{"t", "welcome"}, {"accepted", Json::array({{{"key", "k0"}, {"client", "U0"}}})}}));
  std::int64_t seq = 0;
  for (auto _ : state) {
    ++seq;
    Json frame{{"t", "alert"},
               {"client", "U0"},
               {"seq", seq},
               {"msg", {{"v", 1}, {"id", "al" + std::to_string(seq)}, {"client", "U0"}, {"kind", "entry"}}}};
    env->run(link.frame(std::move(frame)));
    if (seq % 1000 == 0) env->link.take_pending_acks();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AlertFrames)->Unit(benchmark::kMicrosecond);

// 5,000 alerts of the operator's user fetched in ten pages, each decided and
// journalled; every run starts from an empty alerts table.
void BM_ReplayFiveThousand(benchmark::State& state) {
  if (std::filesystem::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
  executor::test::TempDir dir;
  executor::test::TestCa ca = executor::test::make_test_ca(dir.path());
  auto cert = ca.issue("service", "127.0.0.1");
  executor::test::NodePeer peer{"signal_service.js", {"--tls", cert.first.string(), cert.second.string()}};
  std::string address = "https://127.0.0.1:" + std::to_string(peer.port());
  LinkEnv env(ca.ca_cert.string());
  env.configure(address, Json::array({{{"key", "k1"}, {"client", "U1"}}}), {{"delivery", "webhook"}});
  env.set_secret("k1", "secret-one");
  executor::net::HttpClient control{env.env.io.get_executor(), {.tls = {.ca_file = ca.ca_cert.string()}}};
  auto ctl = [&](const std::string& path, const Json& body) {
    executor::Request req{.method = "POST", .url = address + path};
    req.json = body;
    env.run(control.request(std::move(req)));
  };
  ctl("/ctl/setup", {{"keys", {{"k1", {{"secret", "secret-one"}, {"client", "U1"}}}}}});
  ctl("/ctl/alerts", {{"client", "U1"}, {"count", 5000}, {"prefix", "r"}});
  std::int64_t handled = 0;
  for (auto _ : state) {
    state.PauseTiming();
    env.env.store.sql().x("DELETE FROM alerts");
    env.engine.calls.clear();
    state.ResumeTiming();
    handled += env.run(env.link.resync());
  }
  state.SetItemsProcessed(handled);
}
BENCHMARK(BM_ReplayFiveThousand)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
