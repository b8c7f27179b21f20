// One money check over 50 strategies x 4 paper accounts, every pair holding
// two positions priced from the paper exchange and a fill of the day: the
// process CPU of one check, the store commits it makes, and the longest time
// it holds the event loop without yielding (the worst lateness of a 1 ms
// heartbeat timer running beside it). Targets: CPU under 50 ms, longest hold
// under 10 ms. The database lives on tmpfs (/dev/shm) when there is one.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "executor/brokers/paper/paper_exchange.h"
#include "executor/store/raw/raw.h"
#include "executor/store/sql/sql.h"
#include "tests/support/engine_env.h"
#include "tests/support/loop_hold.h"

namespace {

using namespace executor;

constexpr int STRATEGIES = 50;
constexpr int ACCOUNTS = 4;
const std::string KEYS[] = {"NFO|NIFTY|FUT|2026-03-26|", "NFO|BANKNIFTY|FUT|2026-03-26|"};

double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

int count_commit(void* n) {
  ++*static_cast<int*>(n);
  return 0;  // go on with the commit
}

struct MoneyBench {
  std::unique_ptr<test::EngineEnv> env;
  int commits = 0;

  MoneyBench() {
    if (std::filesystem::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
    env = std::make_unique<test::EngineEnv>();
    Quote q;
    q.ltp = dec("101.5");
    for (const std::string& key : KEYS) brokers::EXCHANGE.set_quote(key, q);
    for (int a = 0; a < ACCOUNTS; ++a) env->add_paper("P" + std::to_string(a));
    const std::string today = env->clock.local_now().date_str();
    // A loss limit no pair reaches: every pair is valued and its state written.
    const Json settings = {{"money", {{"max_loss", 1000000000}}}};
    for (int s = 0; s < STRATEGIES; ++s) {
      const std::string sid = "s" + std::to_string(s);
      env->add_strategy(sid, {{"settings", settings}});
      for (int a = 0; a < ACCOUNTS; ++a) {
        const std::string acct = "P" + std::to_string(a);
        for (const std::string& key : KEYS) env->set_book(sid, acct, key, 75);
        env->store.sql().x("UPDATE book SET avg_price='100' WHERE strategy=? AND account_ref=?", {sid, acct});
        env->store.sql().x(
            "INSERT INTO fills (ts, day, order_ref, strategy, account_ref, inst_key, side, qty, price, "
            "realized) VALUES (?, ?, 'f', ?, ?, ?, 'sell', 75, '100', '12.5')",
            {env->engine.stamp(), today, sid, acct, KEYS[0]});
      }
    }
    sqlite3_commit_hook(raw_connection(env->store), count_commit, &commits);
  }
  ~MoneyBench() { sqlite3_commit_hook(raw_connection(env->store), nullptr, nullptr); }

  struct Figures {
    double cpu_ms, hold_ms;
    int commits;
  };

  Figures measure() {
    Figures f{};
    auto check = [&]() -> boost::asio::awaitable<void> {
      const int c0 = commits;
      const double t0 = cpu_ms();
      co_await env->engine.operations().money_check(env->clock.local_now());
      f.cpu_ms = cpu_ms() - t0;
      f.commits = commits - c0;
    };
    f.hold_ms = env->run(test::loop_hold_ms(check()));
    return f;
  }
};

void BM_MoneyCheck(benchmark::State& state) {
  MoneyBench b;
  for (auto _ : state) {
    b.env->time.advance(10);
    const auto f = b.measure();
    state.SetIterationTime(f.cpu_ms / 1000.0);
    state.counters["cpu_ms_max"] = std::max(state.counters["cpu_ms_max"].value, f.cpu_ms);
    state.counters["hold_ms_max"] = std::max(state.counters["hold_ms_max"].value, f.hold_ms);
    state.counters["commits"] = f.commits;
  }
}
BENCHMARK(BM_MoneyCheck)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
