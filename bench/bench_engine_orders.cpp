// The order path on a real store (WAL, synchronous FULL):
// - one paper order of one alert from `journal`, where a decision's orders
//   enter, to the filled book row:
//   wall p50/p99 of the whole path and of its two parts (the journal, then
//   placing up to the booked fill), process CPU, and the store commits and
//   statements of each part, next to the bare disk sync of the same folder
//   (BENCH_SQL_TRACE=1 prints each statement);
// - applying a 1,000-entry order book that holds nothing new: wall per
//   pass, with the writes and events it made (both must stay 0). A pass
//   reads 1,000 working rows; with glibc's default trim threshold the
//   allocator hands that memory back and maps it again on every pass, which
//   is most of the pass's time. Compare with
//   GLIBC_TUNABLES=glibc.malloc.trim_threshold=268435456:glibc.malloc.mmap_threshold=268435456.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "executor/brokers/paper/paper_exchange.h"
#include "executor/store/raw/raw.h"
#include "executor/store/sql/sql.h"
#include "tests/support/engine_env.h"

namespace {

using namespace executor;
using bench::bare_sync_ms;
using bench::count_commit;
using bench::cpu_ms;
using bench::ms_since;
using bench::quantile;
using bench::Steady;

const Instrument CALL("NFO", "NIFTY", "CE", "2026-03-26", "22000", 75);

void percentiles(benchmark::State& state, const std::string& name, const std::vector<double>& ms) {
  state.counters[name + "_p50_ms"] = quantile(ms, 0.5);
  state.counters[name + "_p99_ms"] = quantile(ms, 0.99);
}

// Counts each statement SQLite starts in the int it is given; with
// BENCH_SQL_TRACE set, also prints it.
int count_statement(unsigned, void* n, void* stmt, void*) {
  ++*static_cast<int*>(n);
  static const bool trace = std::getenv("BENCH_SQL_TRACE") != nullptr;
  if (trace) {
    char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
    std::fprintf(stderr, "SQL %.160s\n", text ? text : "");
    sqlite3_free(text);
  }
  return 0;
}

void BM_PaperOrderJournalToFill(benchmark::State& state) {
  test::EngineEnv env;
  env.add_strategy("s1", Json{{"code", "ABCD"}});
  env.add_paper("P1");
  {
    // The paper exchange stands in for the broker: its own saves are not
    // the engine's commits.
    std::lock_guard guard(brokers::EXCHANGE.lock);
    brokers::EXCHANGE.store = nullptr;
  }
  int commits = 0, statements = 0;
  sqlite3_commit_hook(raw_connection(env.store), count_commit, &commits);
  sqlite3_trace_v2(raw_connection(env.store), SQLITE_TRACE_STMT, count_statement, &statements);
  const Strategy s = env.engine.registry().strategy("s1");
  std::vector<double> wall, journal, place, cpu;
  int journal_commits = 0, place_commits = 0, journal_statements = 0, place_statements = 0, bad = 0, n = 0;
  for (auto _ : state) {
    const Side side = n % 2 ? Side::sell : Side::buy;  // stays flat over two rounds
    const Planned p{CALL, side, 75, Purpose::open, Json{{"price", 100}}};
    const int c0 = commits, s0 = statements;
    const double cpu0 = cpu_ms();
    const auto t0 = Steady::now();
    auto rows = env.placement().journal("a" + std::to_string(++n), s, "P1", {p}, "NRML");
    const double journalled = ms_since(t0);
    const int c1 = commits, s1 = statements;
    env.run(env.placement().execute_group(rows[0].group_id));
    wall.push_back(ms_since(t0));
    cpu.push_back(cpu_ms() - cpu0);
    journal.push_back(journalled);
    place.push_back(wall.back() - journalled);
    journal_commits += c1 - c0;
    place_commits += commits - c1;
    journal_statements += s1 - s0;
    place_statements += statements - s1;
    auto done = env.store.sql().one("SELECT applied_qty FROM orders WHERE order_ref=?", {rows[0].order_ref});
    if (!done || (*done)["applied_qty"] != 75) ++bad;
  }
  sqlite3_commit_hook(raw_connection(env.store), nullptr, nullptr);
  sqlite3_trace_v2(raw_connection(env.store), 0, nullptr, nullptr);
  if (bad) state.SkipWithError("an order was not filled");
  percentiles(state, "wall", wall);
  percentiles(state, "journal", journal);
  percentiles(state, "to_fill", place);
  state.counters["cpu_p50_ms"] = quantile(cpu, 0.5);
  state.counters["commits_journal"] = static_cast<double>(journal_commits) / n;
  state.counters["commits_to_fill"] = static_cast<double>(place_commits) / n;
  state.counters["statements_journal"] = static_cast<double>(journal_statements) / n;
  state.counters["statements_to_fill"] = static_cast<double>(place_statements) / n;
  state.counters["bare_sync_p50_ms"] = bare_sync_ms(env.acc_env.dir.str());
}
BENCHMARK(BM_PaperOrderJournalToFill)->UseRealTime()->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_ApplyBookWithNothingNew(benchmark::State& state) {
  test::EngineEnv env;
  env.add_paper("P1");
  const std::string inst = dumps(CALL.to_dict());
  std::vector<OrderState> book;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "B" + std::to_string(i);
    const bool part = i % 2 == 1;  // half of them partly filled and booked
    env.add_order("o" + std::to_string(i), "s1", "P1", CALL.key(), "buy", 75,
                  Json{{"inst", inst}, {"status", "open"}, {"broker_order_id", id}, {"tag", "ABCD" + std::to_string(i)},
                       {"filled_qty", part ? 25 : 0}, {"applied_qty", part ? 25 : 0},
                       {"avg_price", part ? Json("100.5") : Json()}, {"message", "placed"}});
    OrderState e;
    e.broker_order_id = id;
    e.status = BrokerStatus::open;
    e.qty = 75;
    e.filled_qty = part ? 25 : 0;
    if (part) e.avg_price = dec("100.5");
    book.push_back(std::move(e));
  }
  std::size_t events = 0;
  env.engine.notices().add_listener([&](const std::string&, const Json&) { ++events; });
  int commits = 0;
  sqlite3_commit_hook(raw_connection(env.store), count_commit, &commits);
  const brokers::BrokerDriver& d = env.acc_env.drivers.order_driver("P1");
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Steady::now();
    env.run(env.tracking()._apply_book("P1", d, book));
    ms.push_back(ms_since(t0));
  }
  sqlite3_commit_hook(raw_connection(env.store), nullptr, nullptr);
  if (commits || events) state.SkipWithError("a book with nothing new wrote or told something");
  percentiles(state, "pass", ms);
  state.counters["commits"] = commits;
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_ApplyBookWithNothingNew)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
