// The state reports over a store holding 100,000 older orders, against the
// stand-in signal service on loopback: a fill (its row written, the engine's
// event raised) until the trades delta has gone and been journalled; an
// unforced cycle with nothing due over 20 accounts; and the orders frames
// plus the trades of one account with 5,000 orders and 10,000 fills today.
// Each reports percentiles in ms.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "executor/store/store.h"
#include "executor/store/sql/sql.h"
#include "tests/reports/reports_env.h"

namespace {

using namespace executor;

constexpr int OLD_ORDERS = 100'000;
const std::string KEY = "NFO:NIFTY:FUT:2026-03-26";
const std::string INST = dumps(Json{{"exch", "NFO"}, {"symbol", "NIFTY"}, {"type", "FUT"}, {"expiry", "2026-03-26"},
                                    {"lot_size", 75}, {"exch_token", 812}});

// All rows go in under one commit, dated 27 February 2026 so that they fall before the engine's
// day. They are ballast: a report that scanned the whole table would show it in its times.
void older_orders(test::ReportsEnv& t, const std::string& acct) {
  t.e.store.transaction([&] {
    for (int i = 0; i < OLD_ORDERS; ++i)
      t.e.store.sql().x(
          "INSERT INTO orders(order_ref, strategy, account_ref, inst_key, inst, side, qty, status, "
          "broker_order_id, created_at, updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,?)",
          {"old" + std::to_string(i), "s1", acct, KEY, INST, "buy", 75, "complete",
           "P2026020" + std::to_string(1000000 + i), "2026-02-27T10:00:00.000+05:30", "2026-02-27T10:00:00.000+05:30"});
  });
}

void today_orders(test::ReportsEnv& t, const std::string& acct, int orders, int fills_each) {
  // Stamped by the engine's own clock, not the system's, so that the rows belong to the day the
  // reporter takes as today.
  const std::string at = t.e.engine.stamp();
  t.e.store.transaction([&] {
    for (int i = 0; i < orders; ++i) {
      const std::string ref = "t" + std::to_string(i);
      t.e.store.sql().x(
          "INSERT INTO orders(order_ref, strategy, account_ref, inst_key, inst, side, qty, filled_qty, "
          "status, broker_order_id, price, avg_price, created_at, sent_at, updated_at) "
          "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
          {ref, "s1", acct, KEY, INST, "buy", 75, 75, "complete", "P2026030" + std::to_string(1000000 + i), "100.5",
           "100.25", at, at, at});
      for (int f = 0; f < fills_each; ++f) t.add_fill(ref, acct, KEY, "buy", 75 / fills_each, "100.25", at);
    }
  });
}

void report(benchmark::State& state, const std::vector<double>& ms) {
  state.counters["p50_ms"] = bench::quantile(ms, 0.5);
  state.counters["p99_ms"] = bench::quantile(ms, 0.99);
  state.counters["max_ms"] = bench::quantile(ms, 1.0);
}

void BM_FillToTradesDelta(benchmark::State& state) {
  test::ReportsEnv t;
  t.e.add_paper("P1");
  older_orders(t, "P1");
  t.go_live();
  // Wait for the first cycle's reports to go out, or their work would run into the first measured
  // fill.
  t.until([&] { return !t.traffic("report positions").empty(); }, "the first cycle");
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    const std::string ref = "f" + std::to_string(n++);
    const std::string at = t.e.engine.stamp();
    // The order is stored before the clock starts; only the fill and what follows from it are
    // timed.
    t.e.add_order(ref, "s1", "P1", KEY, "buy", 75,
                  {{"status", "complete"}, {"broker_order_id", "P2026030" + std::to_string(2000000 + n)},
                   {"filled_qty", 75}, {"inst", INST}});
    // The journal keeps the rows of earlier passes, so the new delta is recognised by the count
    // rising above this one.
    const std::size_t before = t.e.store.sql().q("SELECT id FROM traffic WHERE kind='report trades'").size();
    const auto t0 = bench::Steady::now();
    t.add_fill(ref, "P1", KEY, "buy", 75, "100");
    t.reporter._on_event("fill", {{"order_ref", ref}});
    // Running the sleep on the loop gives the reporter's tasks their turn. The wait goes in steps
    // of half a millisecond plus a query, which limits how finely the delay is resolved.
    while (t.e.store.sql().q("SELECT id FROM traffic WHERE kind='report trades'").size() == before)
      t.e.run(net::sleep_for(0.0005));
    ms.push_back(bench::ms_since(t0));
    // Left out of the measure, yet needed: otherwise that frame's work would fall into the next
    // pass.
    t.e.run(net::sleep_for(0.03));  // the positions frame that follows
  }
  report(state, ms);
}
// The library's own time per iteration also includes the order insert and the 30 ms wait, so read
// the counters instead.
BENCHMARK(BM_FillToTradesDelta)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_CycleWithNothingDue(benchmark::State& state) {
  test::ReportsEnv t;
  for (int i = 0; i < 20; ++i) t.e.add_paper("P" + std::to_string(10 + i));
  older_orders(t, "P10");
  t.go_live();
  // Twenty position reports for twenty accounts, P10 to P29. Only then does a further periodic()
  // find nothing due.
  t.until([&] { return t.traffic("report positions").size() == 20; }, "the first cycle");
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = bench::Steady::now();
    t.e.run(t.reporter.periodic());
    ms.push_back(bench::ms_since(t0));
  }
  report(state, ms);
}
BENCHMARK(BM_CycleWithNothingDue)->Iterations(200)->Unit(benchmark::kMillisecond);

// There is no go_live() here: the frames and trades are built by direct calls.
void BM_OrdersFramesAndTrades(benchmark::State& state) {
  test::ReportsEnv t;
  t.e.add_paper("P1");
  older_orders(t, "P1");
  today_orders(t, "P1", 5000, 2);
  std::vector<double> ms, orders_ms;
  for (auto _ : state) {
    const auto t0 = bench::Steady::now();
    auto frames = t.e.run(t.reporter.orders_frames());
    // Both figures start at t0, so orders_ms is the first part of ms and not a separate measure.
    orders_ms.push_back(bench::ms_since(t0));
    Json trades = t.reporter.trades("P1");
    benchmark::DoNotOptimize(frames);
    benchmark::DoNotOptimize(trades);
    ms.push_back(bench::ms_since(t0));
    // 5,000 orders with 2 fills each make 10,000 trades. The count of 5,000 also shows that the
    // 100,000 older orders stayed out of the frame.
    if (frames[0].second != 5000 || trades.size() != 10000) state.SkipWithError("wrong row counts");
  }
  report(state, ms);
  state.counters["orders_p50_ms"] = bench::quantile(orders_ms, 0.5);
}
BENCHMARK(BM_OrdersFramesAndTrades)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
