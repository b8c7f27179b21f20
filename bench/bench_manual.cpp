// A manual "place" on a paper account, from on_message to its
// acknowledgement, on a real store (WAL, synchronous FULL): wall p50/p99,
// process CPU and the store commits of each operation, next to the bare
// disk sync of the same folder. The operation ends where the acknowledgement
// reaches the sink; the order is sent from the loop's next turn, drained
// between operations and not timed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "executor/store/raw/raw.h"
#include "tests/support/engine_env.h"

namespace {

using namespace executor;
using bench::bare_sync_ms;
using bench::count_commit;
using bench::cpu_ms;
using bench::quantile;
using bench::Steady;

void BM_ManualPlaceToAck(benchmark::State& state) {
  test::EngineEnv env;
  env.add_paper("P1");
  env.record();
  int commits = 0;
  Steady::time_point acked_at;
  double acked_cpu = 0;
  int acked_commits = 0;
  env.engine.notices().set_ack_sink("zentrovia", [&](Json) -> boost::asio::awaitable<void> {
    acked_at = Steady::now();
    acked_cpu = cpu_ms();
    acked_commits = commits;
    co_return;
  });
  const Json inst = {{"exch", "NFO"}, {"symbol", "NIFTY"},   {"type", "CE"},
                     {"expiry", "2026-03-26"}, {"strike", "22000"}, {"lot_size", 75}};
  sqlite3_commit_hook(raw_connection(env.store), count_commit, &commits);
  std::vector<double> wall, cpu;
  int op_commits = 0, bad = 0, n = 0;
  for (auto _ : state) {
    const DateTime now = env.clock.now();
    const Json env_ = env.sign(Json{{"v", 1},
                                    {"kind", "manual"},
                                    {"id", "m" + std::to_string(++n)},
                                    {"client", "c1"},
                                    {"at", iso(now)},
                                    {"expires_at", iso(now + std::chrono::seconds(30))},
                                    {"body",
                                     {{"op", "place"},
                                      {"account_ref", "P1"},
                                      {"inst", inst},
                                      {"side", n % 2 ? "buy" : "sell"},
                                      {"qty", 75},
                                      {"ref", {{"price", 100}}}}}});
    const int c0 = commits;
    const double cpu0 = cpu_ms();
    const auto t0 = Steady::now();
    const Json ack = env.run(env.engine.on_message(env_, n, "zentrovia"));
    wall.push_back(std::chrono::duration<double, std::milli>(acked_at - t0).count());
    cpu.push_back(acked_cpu - cpu0);
    op_commits += acked_commits - c0;
    if (ack.value("result", "") != "traded") ++bad;
    // The order's own task, outside the measure.
    state.PauseTiming();
    env.acc_env.io.restart();
    env.acc_env.io.run_for(std::chrono::milliseconds(50));
    state.ResumeTiming();
  }
  sqlite3_commit_hook(raw_connection(env.store), nullptr, nullptr);
  env.run(env.engine.placement().tasks().stop());
  if (bad) state.SkipWithError("a place was not traded");
  state.counters["wall_p50_ms"] = quantile(wall, 0.5);
  state.counters["wall_p99_ms"] = quantile(wall, 0.99);
  state.counters["cpu_p50_ms"] = quantile(cpu, 0.5);
  state.counters["commits_per_op"] = static_cast<double>(op_commits) / n;
  state.counters["bare_sync_p50_ms"] = bare_sync_ms(env.acc_env.dir.str());
}
BENCHMARK(BM_ManualPlaceToAck)->UseRealTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
