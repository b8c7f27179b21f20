// The engine's hottest small calls: a notice on a full list (200 notices of
// about 200 characters) with the store's sync off and with synchronous FULL,
// and a trading-window check with default settings and today's timings
// stored. Each reports the 50th and 99th percentile of single calls in µs.
// A notice rewrites a list of about 45 kB; with glibc's default trim
// threshold the allocator hands that memory back to the system and takes it
// again on every call, which costs more than the write itself. Compare with
// GLIBC_TUNABLES=glibc.malloc.trim_threshold=268435456.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "executor/accounts/accounts.h"
#include "executor/core/signing.h"
#include "executor/engine/engine.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"
#include "executor/store/sql/sql.h"
#include "tests/support/engine_peer.h"

namespace {

namespace fs = std::filesystem;
using namespace executor;
using Clock_ = std::chrono::steady_clock;

// An engine on a scratch data folder.
struct Bench {
  fs::path dir;
  boost::asio::io_context io;
  std::unique_ptr<Store> store;
  std::unique_ptr<Vault> vault;
  std::unique_ptr<Settings> settings;
  std::unique_ptr<AccountOwners> owners;
  std::unique_ptr<AccountParts> parts;
  Clock clock;
  KeyRing keyring;
  std::unique_ptr<Engine> engine;

  Bench() : dir(fs::temp_directory_path() / ("zexec-bench-engine-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(dir);
    store = std::make_unique<Store>((dir / "executor.db").string());
    vault = std::make_unique<Vault>(dir.string());
    settings = std::make_unique<Settings>(*store);
    owners = std::make_unique<AccountOwners>(*store, *vault, *settings);
    parts = std::make_unique<AccountParts>(*store, *owners, io.get_executor());
    engine =
        std::make_unique<Engine>(*store, *settings, clock, keyring,
                                 TradingAccounts{owners->rows, owners->roles, owners->sessions, owners->drivers,
                                                 parts->gateway, parts->masters, parts->reads, brokers::paper_venue()},
                                 io.get_executor());
  }
  ~Bench() {
    engine.reset();
    parts->client.close();
    parts.reset();
    store.reset();
    fs::remove_all(dir);
  }
};

void report(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

void BM_NotifyFullList(benchmark::State& state) {
  Bench b;
  b.store->sql().x(state.range(0) ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
  b.engine->notices().add_listener([](const std::string&, const Json&) {});
  const std::string text(200, 'n');
  for (int i = 0; i < 200; ++i) b.engine->notices().notify("info", text);
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock_::now();
    b.engine->notices().notify("warn", text, nullptr, "order_failed");
    us.push_back(std::chrono::duration<double, std::micro>(Clock_::now() - t0).count());
  }
  report(state, us);
}
BENCHMARK(BM_NotifyFullList)->Arg(0)->Arg(1)->ArgName("sync_full")->UseRealTime()->MinTime(2.0);

void BM_InWindow(benchmark::State& state) {
  Bench b;
  DateTime now = b.clock.local_now();
  std::string day = now.date_str();
  b.engine->calendar().set_market(Json{{"NFO", {{"is_open_today", true},
                                     {"open", day + "T09:15:00+05:30"},
                                     {"close", day + "T15:30:00+05:30"}}}});
  Instrument inst("NFO", "NIFTY", "CE", day, "22000", 75);
  std::vector<double> us;
  bool inside = false;
  DecisionReads& reads = test::EnginePeer(*b.engine).reads();
  for (auto _ : state) {
    auto t0 = Clock_::now();
    inside ^= reads.in_window(AccountMode::live, "open", now, inst);
    us.push_back(std::chrono::duration<double, std::micro>(Clock_::now() - t0).count());
  }
  benchmark::DoNotOptimize(inside);
  report(state, us);
}
BENCHMARK(BM_InWindow)->UseRealTime()->MinTime(2.0);

}  // namespace
