// The executor pair on a real store:
// - the active executor's look every 2 s for a changed trading state
//   (build and hash, nothing changed, so nothing sealed or sent) over a
//   journal of 100,000 older orders and a day of 2,000 orders, 2,000 fills
//   and 5,000 alerts: wall p50/p99 per look;
// - the order gate asked before every order call and signal: p50/p99;
// - loading that day's state with 10 accounts and 20 strategies on
//   takeover (the backup copy aside), references translated: wall per load;
// - renaming one account reference over 200,000 traffic rows and 100,000
//   orders that hold it, one transaction: wall per rename.
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "executor/core/util.h"
#include "executor/pair/pair.h"
#include "executor/store/store.h"
#include "executor/store/sql/sql.h"
#include "tests/support/engine_env.h"

namespace {

using namespace executor;
using bench::ms_since;
using bench::quantile;
using bench::Steady;

// Old and new orders share strategy, account and instrument, so apart from the reference prefix
// only created_at tells the day's 2,000 from the 100,000 before them.
void fill_journal(test::EngineEnv& env) {
  const std::string old = iso(now_ist() - std::chrono::hours(24 * 20));
  const std::string now = iso();
  const std::string day = now.substr(0, 10);
  env.add_paper("P1");
  // One transaction for all 109,000 inserts; a commit for each would make the setup far longer
  // than the measure.
  env.store.transaction([&] {
    for (int i = 0; i < 100000; ++i)
      env.store.sql().x(
          "INSERT INTO orders(order_ref, strategy, account_ref, inst_key, side, qty, status, created_at) "
          "VALUES(?, 's1', 'P1', 'NFO|X|FUT|2026-03-26|', 'buy', 75, 'complete', ?)",
          {"old" + std::to_string(i), old});
    for (int i = 0; i < 2000; ++i)
      env.store.sql().x(
          "INSERT INTO orders(order_ref, strategy, account_ref, inst_key, side, qty, status, created_at) "
          "VALUES(?, 's1', 'P1', 'NFO|X|FUT|2026-03-26|', 'buy', 75, 'complete', ?)",
          {"day" + std::to_string(i), now});
    for (int i = 0; i < 2000; ++i)
      env.store.sql().x(
          "INSERT INTO fills(ts, day, strategy, account_ref, inst_key, side, qty, price) "
          "VALUES(?, ?, 's1', 'P1', 'NFO|X|FUT|2026-03-26|', 'buy', 75, '101.5')",
          {now, day});
    for (int i = 0; i < 5000; ++i)
      env.store.sql().x(
          "INSERT INTO alerts(id, seq, source, received_at, msg, result) VALUES(?, ?, 'zentrovia', ?, ?, 'done')",
          {"a" + std::to_string(i), i, now, "{\"action\": \"buy\", \"qty\": 1}"});
  });
}

void BM_ActiveLookOverAFullDay(benchmark::State& state) {
  test::EngineEnv env;
  fill_journal(env);
  // The pair reads its time through the lambda, so it stays at 1000 unless this variable is
  // changed. It is captured by reference and must outlive the pair.
  double mono = 1000;
  Pair pair(env.settings, env.store, env.acc_env.vault, env.engine, env.acc_env.pair_accounts, [&] { return mono; });
  pair.setup("primary", "");
  pair.active = true;
  pair.heard();
  // The first look has to give a frame, as it sets the state that later looks are compared with.
  // If it gave none, the null test in the loop would pass without proving that an unchanged state
  // was recognised.
  if (pair.state_frame().is_null()) state.SkipWithError("the first look sent no frame");
  std::vector<double> ms;
  // The clock stands still: every look falls inside the 30-s resend.
  for (auto _ : state) {
    const auto t0 = Steady::now();
    Json f = pair.state_frame();
    // The time is taken before the null test, so the test is not part of the look.
    ms.push_back(ms_since(t0));
    if (!f.is_null()) state.SkipWithError("an unchanged state was sent");
  }
  state.counters["look_p50_ms"] = quantile(ms, 0.5);
  state.counters["look_p99_ms"] = quantile(ms, 0.99);
}
// With a fixed count the library does not call the function again with growing counts, which would
// build the whole journal anew each time.
BENCHMARK(BM_ActiveLookOverAFullDay)->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_BlockReason(benchmark::State& state) {
  test::EngineEnv env;
  double mono = 1000;
  Pair pair(env.settings, env.store, env.acc_env.vault, env.engine, env.acc_env.pair_accounts, [&] { return mono; });
  pair.setup("primary", "");
  pair.active = true;
  pair.heard();
  std::vector<double> us;
  // Room for more than the 100,000 iterations, so the vector never reallocates and copies its
  // contents between two measured calls.
  us.reserve(200000);
  for (auto _ : state) {
    const auto t0 = Steady::now();
    std::string r = pair.block_reason();
    // Milliseconds times 1000 gives microseconds. The returned string is built inside the measure
    // but destroyed after it.
    us.push_back(ms_since(t0) * 1000);
    benchmark::DoNotOptimize(r);
  }
  state.counters["gate_p50_us"] = quantile(us, 0.5);
  state.counters["gate_p99_us"] = quantile(us, 0.99);
}
BENCHMARK(BM_BlockReason)->Iterations(100000)->Unit(benchmark::kMicrosecond);

// The same pair builds the state and loads it back, so from the first pass on the store already
// holds the orders that arrive. The pair is neither set up nor made active here, as both calls are
// made directly.
void BM_LoadStateOnTakeover(benchmark::State& state) {
  test::EngineEnv env;
  fill_journal(env);
  for (int i = 0; i < 10; ++i)
    env.store.sql().x(
        "INSERT INTO accounts(account_ref, broker, client_code, label, enabled) VALUES(?, 'zerodha', ?, ?, 1)",
        {"acc_mine0" + std::to_string(i), "C" + std::to_string(i), "Kite " + std::to_string(i)});
  Json accounts = Json::array();
  for (int i = 0; i < 10; ++i) accounts.push_back("acc_mine0" + std::to_string(i));
  // Twenty strategies share ten accounts by i % 10: s3 and s13 both trade acc_mine03. Their
  // settings therefore hold references that need translating, while the journal's orders belong to
  // P1, which is left as it is.
  for (int i = 0; i < 20; ++i)
    env.add_strategy("s" + std::to_string(i),
                     Json{{"settings", Json{{"accounts", {{{"account_ref", accounts[i % 10]}, {"qty", 1}}}}}}});
  double mono = 1000;
  Pair pair(env.settings, env.store, env.acc_env.vault, env.engine, env.acc_env.pair_accounts, [&] { return mono; });
  // The other executor names the same accounts by its own references.
  std::string text = dumps(pair.build_state());
  // Both stems are nine characters long, so the text keeps its length and the search goes on right
  // behind the replaced part. The digit after the stem stays: acc_mine03 becomes acc_them03.
  for (std::size_t at = 0; (at = text.find("acc_mine0", at)) != std::string::npos; at += 9) text.replace(at, 9, "acc_them0");
  // Parsed once, ahead of the loop, so the measure holds the load alone. Each pass gets the same
  // state.
  const Json st = loads(text);
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Steady::now();
    Json r = pair.load_state(st);
    ms.push_back(ms_since(t0));
    // 2000 is the day's orders only. A higher count would mean that some of the 100,000 older ones
    // had come along.
    if (r["counts"]["orders"] != 2000) state.SkipWithError("the day's orders were not all loaded");
  }
  state.counters["load_p50_ms"] = quantile(ms, 0.5);
  state.counters["load_max_ms"] = quantile(ms, 1.0);
}
BENCHMARK(BM_LoadStateOnTakeover)->Iterations(10)->Unit(benchmark::kMillisecond);

// The reference is held in two ways: inside the JSON text of the traffic details, and as a plain
// column value in the orders.
void BM_RenameReference(benchmark::State& state) {
  test::EngineEnv env;
  env.store.sql().x(
      "INSERT INTO accounts(account_ref, broker, client_code, label, enabled) VALUES('acc_rn0000', 'zerodha', "
      "'C1', 'Kite', 1)");
  const std::string now = iso();
  env.store.transaction([&] {
    for (int i = 0; i < 200000; ++i)
      env.store.sql().x(
          "INSERT INTO traffic(ts, channel, direction, platform, kind, detail) VALUES(?, 'broker', 'out', "
          "'zerodha', 'order', ?)",
          {now, "{\"account_ref\": \"acc_rn0000\", \"n\": " + std::to_string(i) + "}"});
    for (int i = 0; i < 100000; ++i)
      env.store.sql().x(
          "INSERT INTO orders(order_ref, strategy, account_ref, inst_key, side, qty, status, created_at) "
          "VALUES(?, 's1', 'acc_rn0000', 'NFO|X|FUT|2026-03-26|', 'buy', 75, 'complete', ?)",
          {"o" + std::to_string(i), now});
  });
  double mono = 1000;
  Pair pair(env.settings, env.store, env.acc_env.vault, env.engine, env.acc_env.pair_accounts, [&] { return mono; });
  std::vector<double> ms;
  // True while the rows carry acc_rn1111. Each pass renames in the other direction, so it finds
  // the full set of rows again; renaming the same way twice would find nothing to do the second
  // time.
  bool back = false;
  for (auto _ : state) {
    const auto t0 = Steady::now();
    if (back)
      pair.rename_ref("acc_rn1111", "acc_rn0000");
    else
      pair.rename_ref("acc_rn0000", "acc_rn1111");
    ms.push_back(ms_since(t0));
    back = !back;
  }
  // Checked once, under the name the last pass left: after four passes `back` is false and the
  // orders must be under acc_rn0000 again. A count gives a row even when nothing matches, so the
  // result can be read directly.
  if (env.store.sql()
          .one("SELECT count(*) AS n FROM orders WHERE account_ref=?", {back ? "acc_rn1111" : "acc_rn0000"})
          ->at("n") != 100000)
    state.SkipWithError("the orders were not all renamed");
  // With only four passes a p99 would say no more than the maximum, so the maximum is reported.
  state.counters["rename_p50_ms"] = quantile(ms, 0.5);
  state.counters["rename_max_ms"] = quantile(ms, 1.0);
}
BENCHMARK(BM_RenameReference)->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace
