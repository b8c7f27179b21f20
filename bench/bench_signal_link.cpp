// The signal-service link's costs on the loop: the status and the hello for
// ten users over 200,000 stored alerts (each under 2 ms), and alerts through
// the frame dispatch with a recording engine (2,000 a second or more). The
// database lives on tmpfs (/dev/shm) when there is one.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/sources/link_env.h"

namespace {

using executor::Json;
using executor::test::LinkEnv;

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
      env.env.store.x("INSERT INTO alerts(id, seq, source, client, result) VALUES(?,?,?,?,?)",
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
  for (auto _ : state) benchmark::DoNotOptimize(env->link._hello(c));
}
BENCHMARK(BM_HelloTenUsers)->Unit(benchmark::kMillisecond);

// Alerts of one accepted user, each decided, acknowledged (kept: no socket)
// and journalled before the next.
void BM_AlertFrames(benchmark::State& state) {
  auto env = make_env();
  env->run(env->link._frame(Json{{"t", "welcome"}, {"accepted", Json::array({{{"key", "k0"}, {"client", "U0"}}})}}));
  std::int64_t seq = 0;
  for (auto _ : state) {
    ++seq;
    Json frame{{"t", "alert"},
               {"client", "U0"},
               {"seq", seq},
               {"msg", {{"v", 1}, {"id", "al" + std::to_string(seq)}, {"client", "U0"}, {"kind", "entry"}}}};
    env->run(env->link._frame(std::move(frame)));
    if (seq % 1000 == 0) env->link.take_pending_acks();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AlertFrames)->Unit(benchmark::kMicrosecond);

}  // namespace
