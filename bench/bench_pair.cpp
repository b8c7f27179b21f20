// The executor pair on a real store:
// - the active executor's look every 2 s for a changed trading state
//   (build and hash, nothing changed, so nothing sealed or sent) over a
//   journal of 100,000 older orders and a day of 2,000 orders, 2,000 fills
//   and 5,000 alerts: wall p50/p99 per look;
// - the order gate asked before every order call and signal: p50/p99.
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "executor/core/util.h"
#include "executor/pair/pair.h"
#include "executor/store/store.h"
#include "tests/support/engine_env.h"

namespace {

using namespace executor;
using bench::ms_since;
using bench::quantile;
using bench::Steady;

void fill_journal(test::EngineEnv& env) {
  const std::string old = iso(now_ist() - std::chrono::hours(24 * 20));
  const std::string now = iso();
  const std::string day = now.substr(0, 10);
  env.add_paper("P1");
  env.store.transaction([&] {
    for (int i = 0; i < 100000; ++i)
      env.store.x("INSERT INTO orders(order_ref, strategy, account_ref, inst_key, side, qty, status, created_at) "
                  "VALUES(?, 's1', 'P1', 'NFO|X|FUT|2026-03-26|', 'buy', 75, 'complete', ?)",
                  {"old" + std::to_string(i), old});
    for (int i = 0; i < 2000; ++i)
      env.store.x("INSERT INTO orders(order_ref, strategy, account_ref, inst_key, side, qty, status, created_at) "
                  "VALUES(?, 's1', 'P1', 'NFO|X|FUT|2026-03-26|', 'buy', 75, 'complete', ?)",
                  {"day" + std::to_string(i), now});
    for (int i = 0; i < 2000; ++i)
      env.store.x("INSERT INTO fills(ts, day, strategy, account_ref, inst_key, side, qty, price) "
                  "VALUES(?, ?, 's1', 'P1', 'NFO|X|FUT|2026-03-26|', 'buy', 75, '101.5')",
                  {now, day});
    for (int i = 0; i < 5000; ++i)
      env.store.x("INSERT INTO alerts(id, seq, source, received_at, msg, result) VALUES(?, ?, 'zentrovia', ?, ?, 'done')",
                  {"a" + std::to_string(i), i, now, "{\"action\": \"buy\", \"qty\": 1}"});
  });
}

void BM_ActiveLookOverAFullDay(benchmark::State& state) {
  test::EngineEnv env;
  fill_journal(env);
  double mono = 1000;
  Pair pair(env.settings, env.store, env.acc_env.vault, env.engine, env.accounts, [&] { return mono; });
  pair.setup("primary", "");
  pair.active = true;
  pair.heard();
  if (pair.state_frame().is_null()) state.SkipWithError("the first look sent no frame");
  std::vector<double> ms;
  // The clock stands still: every look falls inside the 30-s resend.
  for (auto _ : state) {
    const auto t0 = Steady::now();
    Json f = pair.state_frame();
    ms.push_back(ms_since(t0));
    if (!f.is_null()) state.SkipWithError("an unchanged state was sent");
  }
  state.counters["look_p50_ms"] = quantile(ms, 0.5);
  state.counters["look_p99_ms"] = quantile(ms, 0.99);
}
BENCHMARK(BM_ActiveLookOverAFullDay)->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_BlockReason(benchmark::State& state) {
  test::EngineEnv env;
  double mono = 1000;
  Pair pair(env.settings, env.store, env.acc_env.vault, env.engine, env.accounts, [&] { return mono; });
  pair.setup("primary", "");
  pair.active = true;
  pair.heard();
  std::vector<double> us;
  us.reserve(200000);
  for (auto _ : state) {
    const auto t0 = Steady::now();
    std::string r = pair.block_reason();
    us.push_back(ms_since(t0) * 1000);
    benchmark::DoNotOptimize(r);
  }
  state.counters["gate_p50_us"] = quantile(us, 0.5);
  state.counters["gate_p99_us"] = quantile(us, 0.99);
}
BENCHMARK(BM_BlockReason)->Iterations(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
