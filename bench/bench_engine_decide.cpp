// The signal decision end to end: 20 strategies, each mapped to the same 10
// paper accounts, over 100,000 older orders rows. Each iteration decides one
// signed entry for the next strategy on a new contract (10 plans, 10 orders
// journalled), timed from the on_message call to its acknowledgement; with the
// store's sync off and with synchronous FULL, beside the bare cost of one
// synchronous commit in the same run. A second benchmark times one "*"
// kill-switch exit over all 200 plans. Each reports percentiles in µs; the
// entries also the store statements a decision runs up to its
// acknowledgement (BENCH_SQL_TRACE=1 prints those of the 100th).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "executor/accounts/accounts.h"
#include "executor/brokers/paper/paper_exchange.h"
#include "executor/core/signing.h"
#include "executor/engine/engine.h"
#include "executor/store/kv/kv.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"
#include "executor/store/raw/raw.h"
#include "executor/store/sql/sql.h"

namespace {

namespace fs = std::filesystem;
using namespace executor;
using Clock_ = std::chrono::steady_clock;

constexpr int STRATEGIES = 20;
constexpr int ACCOUNTS = 10;
constexpr int OLD_ORDERS = 100'000;

std::string nth(const char* prefix, int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%02d", prefix, i);
  return buf;
}

struct Bench {
  fs::path dir;
  boost::asio::io_context io;
  std::unique_ptr<Store> store;
  std::unique_ptr<Vault> vault;
  std::unique_ptr<Settings> settings;
  std::unique_ptr<AccountOwners> owners;
  std::unique_ptr<AccountParts> parts;
  Clock clock;
  Ed25519Key key = Ed25519Key::generate();
  KeyRing keyring{Json{{"bench", b64u(key.public_raw())}}};
  std::unique_ptr<Engine> engine;
  int contracts = 0;
  std::int64_t seq = 0;
  Clock_::time_point acked_at;
  // Statements run so far, and at the last acknowledgement.
  std::int64_t statements = 0, statements_at_ack = 0;
  bool trace = false;

  Bench() : dir(fs::temp_directory_path() / ("zexec-bench-decide-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(dir);
    store = std::make_unique<Store>((dir / "executor.db").string());
    vault = std::make_unique<Vault>(dir.string());
    settings = std::make_unique<Settings>(*store);
    owners = std::make_unique<AccountOwners>(*store, *vault, *settings);
    parts = std::make_unique<AccountParts>(*store, *owners, io.get_executor());
    {
      // A new data folder: the process's exchange starts as empty as at
      // start-up, not with the orders of the benchmark before.
      std::lock_guard guard(brokers::EXCHANGE.lock);
      for (auto* books : {&brokers::EXCHANGE.orders, &brokers::EXCHANGE.pos}) books->clear();
      brokers::EXCHANGE.quotes.clear();
      brokers::EXCHANGE.quote_day.clear();
    }
    brokers::EXCHANGE.attach(*store);
    engine =
        std::make_unique<Engine>(*store, *settings, clock, keyring,
                                 TradingAccounts{owners->rows, owners->roles, owners->sessions, owners->drivers,
                                                 parts->gateway, parts->masters, parts->reads, brokers::paper_venue()},
                                 io.get_executor());
    // The decision ends where its acknowledgement goes out; the orders are
    // sent from the loop's next turn.
    engine->notices().set_ack_sink("zentrovia", [this](Json) -> boost::asio::awaitable<void> {
      acked_at = Clock_::now();
      statements_at_ack = statements;
      trace = false;
      co_return;
    });
    seed();
    sqlite3_trace_v2(raw_connection(*store), SQLITE_TRACE_STMT, count_statement, this);
  }
  static int count_statement(unsigned, void* self, void* stmt, void*) {
    auto& b = *static_cast<Bench*>(self);
    ++b.statements;
    if (b.trace) {
      char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
      std::fprintf(stderr, "SQL %.160s\n", text ? text : "");
      sqlite3_free(text);
    }
    return 0;
  }
  ~Bench() {
    sqlite3_trace_v2(raw_connection(*store), 0, nullptr, nullptr);
    // The order tasks end before the engine they use goes.
    try {
      wait_for(engine->placement().tasks().stop());
    } catch (const std::exception&) {
    }
    engine.reset();
    brokers::EXCHANGE.store = nullptr;
    parts->client.close();
    parts.reset();
    store.reset();
    fs::remove_all(dir);
  }

  void seed() {
    store->sql().x("PRAGMA synchronous=OFF");
    const std::string stamp = iso(clock.local_now());
    const std::string yesterday = iso(clock.local_now() - std::chrono::hours(24));
    store->transaction([&] {
      Json mapping = Json::array();
      for (int a = 0; a < ACCOUNTS; ++a) {
        const std::string ref = nth("P", a);
        store->sql().upsert("accounts",
                            Json{{"account_ref", ref},
                                 {"broker", "paper"},
                                 {"label", ref},
                                 {"multiplier", 1.0},
                                 {"enabled", 1},
                                 {"mode", "paper"},
                                 {"kill", 0},
                                 {"created_at", stamp}},
                            "account_ref");
        mapping.push_back(Json{{"account_ref", ref}});
      }
      for (int s = 0; s < STRATEGIES; ++s)
        store->sql().upsert("strategies",
                            Json{{"id", nth("s", s)},
                                 {"name", nth("s", s)},
                                 {"source", "zentrovia"},
                                 {"code", nth("C", s)},
                                 {"enabled", 1},
                                 {"added", 1},
                                 {"kill", 0},
                                 {"created_at", stamp},
                                 {"settings", dumps(Json{{"accounts", mapping}})}},
                            "id");
      for (int i = 0; i < OLD_ORDERS; ++i)
        store->sql().x(
            "INSERT INTO orders (order_ref, alert_id, strategy, account_ref, inst_key, inst, side, qty, purpose, "
            "status, created_at, updated_at, applied_qty, group_id) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
            {"old" + std::to_string(i), "oa" + std::to_string(i / 10), nth("s", i % STRATEGIES), nth("P", i % ACCOUNTS),
             "NFO|NIFTY|CE|2026-01-29|" + std::to_string(18000 + i % 500), "{}", "buy", 75, "open", "complete",
             yesterday, yesterday, 75, "og" + std::to_string(i / 10)});
    });
  }

  // One signed entry for strategy `s` on a contract never seen before.
  Json entry(int s) {
    const DateTime now = clock.now();
    Json inst = {{"exch", "NFO"}, {"symbol", "NIFTY"}, {"type", "CE"}, {"expiry", "2026-12-31"},
                 {"strike", std::to_string(10000 + 50 * ++contracts)}, {"lot_size", 75}};
    Json env = {{"v", 1},
                {"kind", "entry"},
                {"id", "e" + std::to_string(contracts)},
                {"strategy", {{"id", nth("s", s)}, {"name", nth("s", s)}}},
                {"at", iso(now)},
                {"expires_at", iso(now + std::chrono::seconds(60))},
                {"body",
                 {{"legs", Json::array({Json{{"inst", inst}, {"side", "buy"}, {"qty", 75}, {"ref", {{"price", 100}}}}})},
                  {"target", Json::array({Json{{"inst", inst}, {"qty", 75}}})}}}};
    return sign(env, key, "bench");
  }
  Json kill_all_exit() {
    const DateTime now = clock.now();
    Json env = {{"v", 1},
                {"kind", "exit"},
                {"id", "k" + std::to_string(++contracts)},
                {"strategy", {{"id", "*"}}},
                {"at", iso(now)},
                {"expires_at", iso(now + std::chrono::seconds(60))},
                {"body", {{"reason", "kill_switch"}, {"legs", Json::array()}, {"target", Json::array()}}}};
    return sign(env, key, "bench");
  }

  // Decides one alert; µs from the call to its acknowledgement. The orders'
  // own tasks run afterwards, untimed.
  double decide(Json env, const std::string& want) {
    bool done = false;
    Json ack;
    auto t0 = Clock_::now();
    boost::asio::co_spawn(io, engine->on_message(std::move(env), ++seq, "zentrovia"), [&](std::exception_ptr e, Json a) {
      if (e) std::rethrow_exception(e);
      ack = std::move(a);
      done = true;
    });
    io.restart();
    while (!done) io.run_one();
    const double us = std::chrono::duration<double, std::micro>(acked_at - t0).count();
    if (!want.empty() && ack["result"] != want) throw std::runtime_error("unexpected decision: " + dumps(ack));
    // The orders are sent before the next alert, so that its time is its own:
    // their groups may wait for a sync made on the store's own thread, which
    // an empty poll would not wait for.
    wait_for(engine->placement().tasks().join());
    return us;
  }

  void wait_for(boost::asio::awaitable<void> work) {
    bool done = false;
    boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      done = true;
    });
    io.restart();
    while (!done) io.run_one();
  }
};

void report(benchmark::State& state, std::vector<double>& us, const char* prefix = "") {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
  state.counters[std::string(prefix) + "p50_us"] = at(0.50);
  state.counters[std::string(prefix) + "p99_us"] = at(0.99);
}

void BM_DecideEntry(benchmark::State& state) {
  Bench b;
  b.store->sql().x(state.range(0) ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
  std::vector<double> us, sync_us;
  std::int64_t statements = 0;
  int s = 0;
  for (auto _ : state) {
    b.trace = s == 100 && std::getenv("BENCH_SQL_TRACE");
    const std::int64_t before = b.statements;
    us.push_back(b.decide(b.entry(s++ % STRATEGIES), "traded"));
    statements += b.statements_at_ack - before;
    state.PauseTiming();
    // The bare cost of one commit at the same setting, for comparison.
    auto t0 = Clock_::now();
    b.store->kv().put("bench_sync", s);
    sync_us.push_back(std::chrono::duration<double, std::micro>(Clock_::now() - t0).count());
    state.ResumeTiming();
  }
  report(state, us);
  report(state, sync_us, "commit_");
  state.counters["statements"] = static_cast<double>(statements) / s;
}
BENCHMARK(BM_DecideEntry)->Arg(0)->Arg(1)->ArgName("sync_full")->UseRealTime()->Iterations(200);

void BM_KillSwitchExit(benchmark::State& state) {
  Bench b;
  std::vector<double> us;
  for (auto _ : state) {
    state.PauseTiming();
    for (int s = 0; s < STRATEGIES; ++s) b.decide(b.entry(s), "traded");
    state.ResumeTiming();
    us.push_back(b.decide(b.kill_all_exit(), ""));
  }
  report(state, us);
}
BENCHMARK(BM_KillSwitchExit)->UseRealTime()->Iterations(5);

}  // namespace
