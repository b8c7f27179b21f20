// A manual "place" on a paper account, from on_message to its
// acknowledgement, on a real store (WAL, synchronous FULL): wall p50/p99,
// process CPU and the store commits of each operation, next to the bare
// disk sync of the same folder. The order's sending runs after the
// acknowledgement, as its own task; it is drained between operations and
// not timed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "executor/brokers/paper/paper_exchange.h"
#include "tests/support/engine_env.h"

namespace {

using namespace executor;
using Steady = std::chrono::steady_clock;

double ms_since(Steady::time_point t0) { return std::chrono::duration<double, std::milli>(Steady::now() - t0).count(); }

double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

int count_commit(void* n) {
  ++*static_cast<int*>(n);
  return 0;  // go on with the commit
}

// One small write and fdatasync in the store's folder: what one durable
// commit cannot go below on this disk.
double bare_sync_ms(const std::string& dir) {
  const std::string path = dir + "/sync-probe";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return -1;
  std::vector<double> ms;
  for (int i = 0; i < 50; ++i) {
    auto t0 = Steady::now();
    if (::pwrite(fd, "x", 1, 0) != 1 || ::fdatasync(fd) != 0) break;
    ms.push_back(ms_since(t0));
  }
  ::close(fd);
  ::unlink(path.c_str());
  return quantile(ms, 0.5);
}

void BM_ManualPlaceToAck(benchmark::State& state) {
  test::EngineEnv env;
  env.add_paper("P1");
  env.record();
  {
    // The paper exchange stands in for the broker: its own saves are not
    // the engine's commits.
    std::lock_guard guard(brokers::EXCHANGE.lock);
    brokers::EXCHANGE.store = nullptr;
  }
  const Json inst = {{"exch", "NFO"}, {"symbol", "NIFTY"},   {"type", "CE"},
                     {"expiry", "2026-03-26"}, {"strike", "22000"}, {"lot_size", 75}};
  int commits = 0;
  sqlite3_commit_hook(env.store.db, count_commit, &commits);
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
    wall.push_back(ms_since(t0));
    cpu.push_back(cpu_ms() - cpu0);
    op_commits += commits - c0;
    if (ack.value("result", "") != "traded") ++bad;
    // The order's own task, outside the measure.
    state.PauseTiming();
    env.acc_env.io.restart();
    env.acc_env.io.run_for(std::chrono::milliseconds(50));
    state.ResumeTiming();
  }
  sqlite3_commit_hook(env.store.db, nullptr, nullptr);
  env.run(env.engine._tasks.stop());
  if (bad) state.SkipWithError("a place was not traded");
  state.counters["wall_p50_ms"] = quantile(wall, 0.5);
  state.counters["wall_p99_ms"] = quantile(wall, 0.99);
  state.counters["cpu_p50_ms"] = quantile(cpu, 0.5);
  state.counters["commits_per_op"] = static_cast<double>(op_commits) / n;
  state.counters["bare_sync_p50_ms"] = bare_sync_ms(env.acc_env.dir.str());
}
BENCHMARK(BM_ManualPlaceToAck)->UseRealTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
