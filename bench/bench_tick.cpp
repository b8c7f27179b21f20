// One engine tick over 1,000 working paper orders (10 accounts x 100): the
// whole tick and the longest time it holds the event loop without yielding,
// seen as the worst lateness of a 1 ms heartbeat timer running beside it.
// Cases: none due with the tick's own polling, none due with an order sync
// (no polling), and 100 entries due for time-out (with polling). Targets:
// longest hold under 5 ms, tick under 50 ms. The database lives on tmpfs
// (/dev/shm) when there is one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "executor/brokers/paper/paper_exchange.h"
#include "executor/engine/operations/order_sync_port.h"
#include "executor/store/sql/sql.h"
#include "tests/support/engine_env.h"
#include "tests/support/loop_hold.h"

namespace {

using namespace executor;
using Steady = std::chrono::steady_clock;

constexpr int ACCOUNTS = 10;
constexpr int PER_ACCOUNT = 100;
constexpr int DUE = 100;
const std::string KEY = "NFO|NIFTY|FUT|2026-03-26|";

struct TickBench {
  std::unique_ptr<test::EngineEnv> env;

  TickBench() {
    if (std::filesystem::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
    env = std::make_unique<test::EngineEnv>();
    // Paper books keep the machine's day, so the engine does too.
    env->time.seconds = system_seconds();
    env->add_strategy("s1");
    Quote q;
    q.bid = dec("100");
    q.ask = dec("101");
    brokers::EXCHANGE.set_quote(KEY, q);
    const Instrument inst("NFO", "NIFTY", "FUT", "2026-03-26", std::nullopt, 75);
    for (int a = 0; a < ACCOUNTS; ++a) {
      const std::string acct = "P" + std::to_string(a);
      env->add_paper(acct);
      const auto& d = env->acc_env.drivers.order_driver(acct);
      auto sym = env->run(env->acc_env.reads.symbol(acct, inst, &d));
      for (int i = 0; i < PER_ACCOUNT; ++i) {
        const std::string ref = acct + "-" + std::to_string(i);
        Order o;
        o.order_ref = ref;
        o.inst = inst;
        o.side = Side::buy;
        o.qty = 75;
        o.price = *dec("90");
        o.tag = "T" + ref;
        OrderAck ack =
            env->run(d.fetch_place(env->acc_env.drivers.account(acct), o, sym, env->placement().order_sender(acct)));
        env->add_order(ref, "s1", acct, KEY, "buy", 75,
                       Json{{"status", "open"}, {"broker_order_id", ack.broker_order_id.value_or("")},
                            {"price", "90"}, {"inst", dumps(inst.to_dict())}, {"tag", o.tag},
                            {"group_id", "g-" + acct}, {"sent_at", env->engine.stamp()}});
      }
    }
    // The day's first tick also runs the settlement sweep: not measured.
    env->run(env->engine.operations().tick());
  }

  // Runs one tick beside a 1 ms heartbeat; gives (tick ms, worst lateness ms).
  std::pair<double, double> measure() {
    double tick_ms = 0;
    auto timed = [&]() -> boost::asio::awaitable<void> {
      const auto t0 = Steady::now();
      co_await env->engine.operations().tick();
      tick_ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
    };
    const double hold_ms = env->run(test::loop_hold_ms(timed()));
    return {tick_ms, hold_ms};
  }
};

void report(benchmark::State& state, double tick_ms, double hold_ms) {
  state.SetIterationTime(tick_ms / 1000.0);
  state.counters["tick_ms_max"] = std::max(state.counters["tick_ms_max"].value, tick_ms);
  state.counters["hold_ms_max"] = std::max(state.counters["hold_ms_max"].value, hold_ms);
}

void BM_TickNoneDue(benchmark::State& state) {
  TickBench b;
  const bool synced = state.range(0) != 0;
  // Only tested for being set: the tick then leaves book reads to the sync.
  if (synced) b.env->engine.operations().order_sync(reinterpret_cast<OrderSyncPort*>(&b));
  for (auto _ : state) {
    auto [tick_ms, hold_ms] = b.measure();
    report(state, tick_ms, hold_ms);
  }
  b.env->engine.operations().order_sync(nullptr);
}
BENCHMARK(BM_TickNoneDue)->Arg(0)->Arg(1)->ArgNames({"book_sync"})->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TickHundredEntriesDue(benchmark::State& state) {
  TickBench b;
  for (auto _ : state) {
    state.PauseTiming();
    // The first ten orders of each account (still open) become due.
    b.env->store.sql().x(
        "UPDATE orders SET sent_at=? WHERE CAST(substr(order_ref, instr(order_ref, '-') + 1) AS INTEGER) < ?",
        {iso(b.env->clock.local_now() - std::chrono::seconds(60)), DUE / ACCOUNTS});
    state.ResumeTiming();
    auto [tick_ms, hold_ms] = b.measure();
    report(state, tick_ms, hold_ms);
  }
}
BENCHMARK(BM_TickHundredEntriesDue)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
